#include "agentlink/request_builder_win.h"

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string_view>

#include "agentlink/base64.h"
#include "agentlink/program_path_win.h"
#include "agentlink/request_line.h"

namespace agentlink {

ProviderRequest::ProviderRequest(Family family, Operation operation) noexcept
    : limits_(limits_of(operation)), reply_bytes_(reply_bytes_of(family)) {
    const std::string_view name = family_name(family);
    std::memcpy(text_, name.data(), name.size());
    used_ = name.size();
    text_[used_] = 0;
    add(operation_name(operation));
}

bool ProviderRequest::open_field() noexcept {
    if (problem_ != Problem::none) return false;
    if (used_ + 2 > REQUEST_SIZE) {
        problem_ = Problem::too_long;
        return false;
    }
    text_[used_++] = FIELD_SEPARATOR;
    text_[used_] = 0;
    return true;
}

void ProviderRequest::check_from(std::size_t start) noexcept {
    if (problem_ == Problem::none && !field_is_safe(std::string_view(text_ + start, used_ - start))) {
        problem_ = Problem::unsafe_field;
    }
}

void ProviderRequest::add_outside(const char* utf8) noexcept { add(utf8 != nullptr ? utf8 : ""); }

void ProviderRequest::add(std::string_view field) noexcept {
    if (!open_field()) return;
    std::size_t start = used_;
    std::size_t length = field.size();
    if (used_ + length + 1 > REQUEST_SIZE) {
        problem_ = Problem::too_long;
        return;
    }
    if (length > 0) std::memcpy(text_ + used_, field.data(), length);
    used_ += length;
    text_[used_] = 0;
    check_from(start);
}

void ProviderRequest::add_outside(const wchar_t* text) noexcept {
    if (!open_field()) return;
    std::size_t start = used_;
    bool fits = utf8_from_wide(text, text_ + used_, REQUEST_SIZE - used_);
    used_ += std::strlen(text_ + used_);
    if (!fits) {
        problem_ = Problem::too_long;
        return;
    }
    check_from(start);
}

void ProviderRequest::add_ansi(const char* text) noexcept {
    wchar_t wide[REQUEST_SIZE];
    if (MultiByteToWideChar(CP_ACP, 0, text != nullptr ? text : "", -1, wide, static_cast<int>(REQUEST_SIZE)) == 0) {
        // Only a text longer than any request fails to convert.
        if (open_field()) problem_ = Problem::too_long;
        return;
    }
    add_outside(wide);
}

void ProviderRequest::add_base64(const unsigned char* data, std::size_t length) noexcept {
    if (!open_field()) return;
    // Counted in groups of three bytes, so that no length a caller passes can wrap the sum.
    const std::size_t groups = length / 3 + (length % 3 != 0 ? 1 : 0);
    if (groups > (REQUEST_SIZE - 1 - used_) / 4) {
        problem_ = Problem::too_long;
        return;
    }
    used_ += base64_encode_to(data, length, text_ + used_);
    text_[used_] = 0;
}

ProviderRequest ksp_key_request(Operation operation, const wchar_t* key_name) noexcept {
    ProviderRequest request(Family::ksp, operation);
    request.add_outside(key_name);
    return request;
}

ProviderRequest ksp_sign_request(bool size_only, const KspSignature& signature) noexcept {
    char salt[16];
    std::snprintf(salt, sizeof salt, "%lu", signature.salt);
    ProviderRequest request(Family::ksp, size_only ? Operation::sign_size : Operation::sign_hash);
    request.add_outside(signature.key_name);
    request.add_outside(signature.hash_algorithm);
    request.add(signature.padding);
    request.add(salt);
    request.add_outside(signature.program);
    request.add_base64(signature.hash, signature.hash_length);
    return request;
}

ProviderRequest csp_export_request(const char* container) noexcept {
    ProviderRequest request(Family::csp, Operation::export_key);
    request.add_ansi(container);
    return request;
}

ProviderRequest csp_sign_request(bool size_only, const char* container, std::string_view hash_algorithm,
                                 const char* program, const unsigned char* hash, std::size_t hash_length) noexcept {
    ProviderRequest request(Family::csp, size_only ? Operation::sign_size : Operation::sign_hash);
    request.add_ansi(container);
    request.add(hash_algorithm);
    request.add_outside(program);
    request.add_base64(hash, hash_length);
    return request;
}

}  // namespace agentlink
