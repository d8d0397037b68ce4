// CPExportKey and CPSignHash: the two entry points that ask the agent.
#include <algorithm>
#include <cstring>

#include "agentlink/agent_socket.h"
#include "agentlink/base64.h"
#include "agentlink/program_path_win.h"
#include "csp/entry_points.h"
#include "csp/agent_request.h"
#include "csp/algorithms.h"
#include "csp/context.h"
#include "csp/hash.h"
#include "csp/outcome.h"
#include "csp/param_names.h"
#include "csp/platform.h"
#include "ksp/rolling_log.h"

namespace csp {
namespace {

// A reply is at most REPLY_SIZE - 1 characters, so its decoded bytes fit here.
constexpr std::size_t DECODED_SIZE = agentlink::base64_decoded_max(REPLY_SIZE - 1);

struct Decoded {
    unsigned char bytes[DECODED_SIZE];
    DWORD length;
};

void decode_reply(const char* reply, Decoded& out) {
    out.length = static_cast<DWORD>(agentlink::base64_decode_to(reply, std::strlen(reply), false, out.bytes));
}

// A reply that is not the "{error}" marker and yet holds no key, signature or size: failing is the
// only safe answer, since the caller would take an empty blob or size 0 for the real thing.
Outcome invalid_reply(const wchar_t* caller) {
    log_format(L"%ls: Invalid agent reply ERROR", caller);
    return Outcome::error(NTE_FAIL);
}

// The decoded bytes go to the caller's buffer only when they fit; the needed length is reported either way.
Outcome deliver(const Decoded& decoded, BYTE* buffer, DWORD* length) {
    if (buffer != nullptr && *length < decoded.length) {
        *length = decoded.length;
        return Outcome::error(ERROR_MORE_DATA);
    }
    if (buffer != nullptr) std::memcpy(buffer, decoded.bytes, decoded.length);
    *length = decoded.length;
    return Outcome::ok();
}

Outcome export_key(CSP_CONTEXT* context, BYTE* pbData, DWORD* pdwDataLen) {
    if (context == nullptr) return Outcome::error(NTE_BAD_UID);
    if (pdwDataLen == nullptr) return Outcome::error(ERROR_INVALID_PARAMETER);
    char reply[REPLY_SIZE];
    Outcome asked = ask_agent(L"CPExportKey", {"EXPORT_KEY", context->container, nullptr, 0}, reply);
    if (!asked.succeeded()) return asked;
    Decoded decoded;
    decode_reply(reply, decoded);
    if (decoded.length == 0) return invalid_reply(L"CPExportKey");
    Outcome delivered = deliver(decoded, pbData, pdwDataLen);
    if (delivered.succeeded()) log_line(L"CPExportKey OK");
    return delivered;
}

// The hash value of the delegate hash, as base64 text.
Outcome hash_value_base64(CSP_CONTEXT* context, const CSP_HASH* hash, char* out) {
    DWORD size = 0;
    DWORD size_length = sizeof size;
    if (!platform.get_hash_param(hash->delegate, HP_HASHSIZE, reinterpret_cast<BYTE*>(&size), &size_length, 0)) {
        log_line(L"CPSignHash: CryptGetHashParam ERROR");
        return Outcome::error(NTE_BAD_HASH);
    }
    // Hash values are at most 64 bytes; anything the delegate calls bigger is not a hash we sign.
    if (size == 0 || size > 64) {
        log_line(L"CPSignHash: CryptGetHashParam ERROR");
        return Outcome::error(NTE_BAD_HASH);
    }
    auto* value = static_cast<BYTE*>(heap_zalloc(context->heap, size));
    if (value == nullptr) {
        log_line(L"CPSignHash: Allocate memory for the hash ERROR");
        return Outcome::error(NTE_NO_MEMORY);
    }
    DWORD value_length = size;
    BOOL read = platform.get_hash_param(hash->delegate, HP_HASHVAL, value, &value_length, 0);
    if (read) out[agentlink::base64_encode_to(value, value_length, out)] = '\0';
    heap_release(context->heap, value);
    if (!read) {
        log_line(L"CPSignHash: CryptGetHashParam ERROR");
        return Outcome::error(NTE_BAD_HASH);
    }
    return Outcome::ok();
}

Outcome sign_hash(CSP_CONTEXT* context, const CSP_HASH* hash, BYTE* pbSignature, DWORD* pdwSigLen) {
    if (context == nullptr) return Outcome::error(NTE_BAD_UID);
    if (hash == nullptr) return Outcome::error(NTE_BAD_HASH);
    if (pdwSigLen == nullptr) return Outcome::error(ERROR_INVALID_PARAMETER);
    const HashAlgorithm* algorithm = find_hash_algorithm(hash->algid);
    const char* algorithm_name = algorithm != nullptr ? algorithm->agent_name : "";

    char hash_base64[agentlink::base64_encoded_size(64) + 1];
    Outcome hashed = hash_value_base64(context, hash, hash_base64);
    if (!hashed.succeeded()) return hashed;
    char program[agentlink::PROGRAM_PATH_CAPACITY];
    agentlink::program_path_utf8(program);

    const bool size_only = pbSignature == nullptr;
    const char* rest[] = {algorithm_name, program, hash_base64};
    char reply[REPLY_SIZE];
    Outcome asked = ask_agent(L"CPSignHash",
                              {size_only ? "SIGN_SIZE" : "SIGN_HASH", context->container, rest, 3}, reply);
    if (!asked.succeeded()) return asked;

    if (size_only) {
        unsigned long size = 0;
        if (!agentlink::read_size_reply(reply, size)) return invalid_reply(L"CPSignHash");
        *pdwSigLen = static_cast<DWORD>(size);
    } else {
        Decoded decoded;
        decode_reply(reply, decoded);
        if (decoded.length == 0) return invalid_reply(L"CPSignHash");
        Outcome delivered = deliver(decoded, pbSignature, pdwSigLen);
        if (!delivered.succeeded()) return delivered;
        // The agent sends the signature most significant byte first; CryptoAPI wants it the other way.
        std::reverse(pbSignature, pbSignature + decoded.length);
    }
    log_line(L"CPSignHash OK");
    return Outcome::ok();
}

}  // namespace
}  // namespace csp

using namespace csp;

extern "C" BOOL WINAPI CPExportKey(HCRYPTPROV hProv, HCRYPTKEY, HCRYPTKEY, DWORD dwBlobType, DWORD dwFlags,
                                   BYTE* pbData, DWORD* pdwDataLen) {
    log_line(L"CPExportKey");
    if (pbData == nullptr) log_line(L"    Request for size");
    log_blob_type(dwBlobType);
    log_export_flags(dwFlags);
    return finish(export_key(context_of(hProv), pbData, pdwDataLen));
}

extern "C" BOOL WINAPI CPSignHash(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD, LPCWSTR, DWORD, BYTE* pbSignature,
                                  DWORD* pdwSigLen) {
    log_line(L"CPSignHash");
    return finish(sign_hash(context_of(hProv), hash_of(context_of(hProv), hHash), pbSignature, pdwSigLen));
}
