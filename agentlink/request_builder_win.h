// The Windows providers' requests, built in a fixed 1024-byte buffer: the family ("KSP" or "CSP")
// and the operation, then each field behind a "|". Each request carries the bounds of its
// operation's exchange (agentlink/protocol.h), so the exchange never reads the line back. Texts
// from outside (key and container names, hash algorithm ids, the program path) travel as UTF-8
// and are checked: one that would break the line (a "|", CR, LF or NUL) or a line that would not
// fit is never sent. The first problem met is the one reported; fields added after it are ignored.
// The builders below are the one place each provider request's fields are put in order.
#pragma once

#include <cstddef>
#include <string_view>

#include "agentlink/protocol.h"

namespace agentlink {

inline constexpr std::size_t REQUEST_SIZE = 1024;

class ProviderRequest {
public:
    enum class Problem { none, too_long, unsafe_field };

    ProviderRequest(Family family, Operation operation) noexcept;

    void add(std::string_view ours) noexcept;      // fixed texts and numbers of the module
    void add_outside(const char* utf8) noexcept;   // narrow text from outside, UTF-8
    void add_outside(const wchar_t* text) noexcept;
    void add_ansi(const char* text) noexcept;  // text from outside in the system's ANSI code page
    void add_base64(const unsigned char* data, std::size_t length) noexcept;  // a caller's bytes, any length

    Problem problem() const noexcept { return problem_; }
    const char* text() const noexcept { return text_; }
    const ExchangeLimits& limits() const noexcept { return limits_; }
    std::size_t reply_bytes() const noexcept { return reply_bytes_; }
    // Other bounds than the operation's (tests use short ones).
    void bound_by(const ExchangeLimits& limits) noexcept { limits_ = limits; }

private:
    bool open_field() noexcept;
    void check_from(std::size_t start) noexcept;

    char text_[REQUEST_SIZE];
    std::size_t used_ = 0;
    Problem problem_ = Problem::none;
    ExchangeLimits limits_;
    std::size_t reply_bytes_;
};

// KSP|KEY_ALGORITHM|<key> and KSP|EXPORT_KEY|<key>.
ProviderRequest ksp_key_request(Operation operation, const wchar_t* key_name) noexcept;

// A key storage provider's signature: how to pad, and the hash with the program asking.
struct KspSignature {
    const wchar_t* key_name;
    const wchar_t* hash_algorithm;  // the caller's algorithm id, sent unchanged ("EC" for an EC key)
    std::string_view padding;       // KSP_PADDING_PKCS1, KSP_PADDING_PSS or KSP_PADDING_NONE
    unsigned long salt;             // PSS only, 0 otherwise
    const char* program;            // UTF-8
    const unsigned char* hash;
    std::size_t hash_length;
};
// KSP|SIGN_SIZE or SIGN_HASH|<key>|<hash algorithm>|<padding>|<salt>|<program>|<hash as base64>.
ProviderRequest ksp_sign_request(bool size_only, const KspSignature& signature) noexcept;

// CSP|EXPORT_KEY|<container>: the container name arrives in the system's ANSI code page and
// travels as UTF-8.
ProviderRequest csp_export_request(const char* container) noexcept;

// CSP|SIGN_SIZE or SIGN_HASH|<container>|<hash algorithm>|<program>|<hash as base64>.
ProviderRequest csp_sign_request(bool size_only, const char* container, std::string_view hash_algorithm,
                                 const char* program, const unsigned char* hash, std::size_t hash_length) noexcept;

}  // namespace agentlink
