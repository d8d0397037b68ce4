// CPExportKey and CPSignHash: the two entry points that ask the agent.
#include <algorithm>
#include <cstring>

#include "agentlink/program_path_win.h"
#include "agentlink/reply_win.h"
#include "agentlink/sign_size.h"
#include "csp/algorithms.h"
#include "csp/context.h"
#include "csp/entry_points.h"
#include "csp/exchange.h"
#include "csp/records.h"
#include "csp/log.h"
#include "csp/outcome.h"
#include "csp/param_names.h"
#include "csp/platform.h"

namespace csp {
namespace {

// The provider's decoder stops at the first character outside the alphabet (a line end, a space).
constexpr bool SKIP_WHITESPACE = false;

// The decoded bytes go to the caller's buffer only when they fit; the needed length is reported either way.
Outcome deliver(const agentlink::DecodedReply& decoded, BYTE* buffer, DWORD* length) {
    const auto size = static_cast<DWORD>(decoded.size);
    if (buffer != nullptr && *length < size) {
        *length = size;
        return Outcome::fail(ERROR_MORE_DATA);
    }
    if (buffer != nullptr) std::memcpy(buffer, decoded.bytes, size);
    *length = size;
    return Outcome::ok();
}

// Only a context opened on a container has an agent key behind it; a verification context never
// asks the agent.
Outcome refuse_without_container(const CSP_CONTEXT* context, const wchar_t* line) {
    if (!is_verify_context(context) && context->container != nullptr) return Outcome::ok();
    rolling_log.line(line);
    return Outcome::fail(NTE_NO_KEY);
}

// An imported public key is the delegate's to export.
bool export_imported(CSP_CONTEXT* context, HCRYPTKEY hKey, DWORD dwBlobType, DWORD dwFlags, BYTE* pbData,
                     DWORD* pdwDataLen, Outcome& outcome) {
    ListsLock lists(context, ListsLock::Mode::shared);
    const CSP_KEY* key = user_key_of(context, hKey);
    if (key == nullptr || key->kind == KeyKind::user) return false;
    if (key->kind == KeyKind::destroyed) {
        outcome = Outcome::fail(NTE_BAD_KEY);
        return true;
    }
    outcome = delegate_outcome(platform.export_key(key->delegate, 0, dwBlobType, dwFlags, pbData, pdwDataLen));
    return true;
}

Outcome export_key(CSP_CONTEXT* context, HCRYPTKEY hKey, DWORD dwBlobType, DWORD dwFlags, BYTE* pbData,
                   DWORD* pdwDataLen) {
    if (context == nullptr) return Outcome::fail(NTE_BAD_UID);
    if (pdwDataLen == nullptr) return Outcome::fail(ERROR_INVALID_PARAMETER);
    Outcome exported = Outcome::ok();
    if (export_imported(context, hKey, dwBlobType, dwFlags, pbData, pdwDataLen, exported)) return exported;
    Outcome keyed = refuse_without_container(context, L"CPExportKey ERROR: No key container");
    if (!keyed.succeeded()) return keyed;
    Reply reply;
    Outcome asked = agent_exchange.ask(L"CPExportKey", agentlink::csp_export_request(context->container), reply);
    if (!asked.succeeded()) return asked;
    agentlink::DecodedReply decoded;
    agentlink::decode_reply(reply, SKIP_WHITESPACE, decoded);
    if (decoded.size == 0) return agent_exchange.invalid_reply(L"CPExportKey");
    Outcome delivered = deliver(decoded, pbData, pdwDataLen);
    if (delivered.succeeded()) rolling_log.line(L"CPExportKey OK");
    return delivered;
}

// The hash value of the delegate hash, at most 64 bytes.
Outcome hash_value(CSP_CONTEXT* context, const CSP_HASH* hash, BYTE (&out)[64], DWORD& out_length) {
    DWORD size = 0;
    DWORD size_length = sizeof size;
    if (!platform.get_hash_param(hash->delegate, HP_HASHSIZE, reinterpret_cast<BYTE*>(&size), &size_length, 0)) {
        rolling_log.line(L"CPSignHash: CryptGetHashParam ERROR");
        return Outcome::fail(NTE_BAD_HASH);
    }
    // Hash values are at most 64 bytes; anything the delegate calls bigger is not a hash we sign.
    if (size == 0 || size > 64) {
        rolling_log.line(L"CPSignHash: CryptGetHashParam ERROR");
        return Outcome::fail(NTE_BAD_HASH);
    }
    auto* value = static_cast<BYTE*>(heap_zalloc(context->heap, size));
    if (value == nullptr) {
        rolling_log.line(L"CPSignHash: Allocate memory for the hash ERROR");
        return Outcome::fail(NTE_NO_MEMORY);
    }
    DWORD value_length = size;
    BOOL read = platform.get_hash_param(hash->delegate, HP_HASHVAL, value, &value_length, 0) && value_length <= size;
    if (read) {
        std::memcpy(out, value, value_length);
        out_length = value_length;
    }
    heap_release(context->heap, value);
    if (!read) {
        rolling_log.line(L"CPSignHash: CryptGetHashParam ERROR");
        return Outcome::fail(NTE_BAD_HASH);
    }
    return Outcome::ok();
}

Outcome sign_hash(CSP_CONTEXT* context, HCRYPTHASH hHash, BYTE* pbSignature, DWORD* pdwSigLen) {
    if (context == nullptr) return Outcome::fail(NTE_BAD_UID);
    Outcome keyed = refuse_without_container(context, L"CPSignHash ERROR: No key container");
    if (!keyed.succeeded()) return keyed;
    const char* algorithm_name = "";
    BYTE value[64];
    DWORD value_length = 0;
    {
        // The hash is read under the context's lock; the exchange, which may wait for a person,
        // is made without it.
        ListsLock lists(context, ListsLock::Mode::shared);
        const CSP_HASH* hash = hash_of(context, hHash);
        if (hash == nullptr) return Outcome::fail(NTE_BAD_HASH);
        if (pdwSigLen == nullptr) return Outcome::fail(ERROR_INVALID_PARAMETER);
        const HashAlgorithm* algorithm = find_hash_algorithm(hash->algid);
        if (algorithm != nullptr) algorithm_name = algorithm->agent_name;
        Outcome hashed = hash_value(context, hash, value, value_length);
        if (!hashed.succeeded()) return hashed;
    }
    char program[agentlink::PROGRAM_PATH_CAPACITY];
    agentlink::program_path_utf8(program);

    const bool size_only = pbSignature == nullptr;
    Reply reply;
    Outcome asked = agent_exchange.ask(
        L"CPSignHash",
        agentlink::csp_sign_request(size_only, context->container, algorithm_name, program, value, value_length),
        reply);
    if (!asked.succeeded()) return asked;

    if (size_only) {
        const std::optional<unsigned long> size = agentlink::read_sign_size(reply);
        if (!size) return agent_exchange.invalid_reply(L"CPSignHash");
        *pdwSigLen = static_cast<DWORD>(*size);
    } else {
        agentlink::DecodedReply decoded;
        agentlink::decode_reply(reply, SKIP_WHITESPACE, decoded);
        if (decoded.size == 0) return agent_exchange.invalid_reply(L"CPSignHash");
        Outcome delivered = deliver(decoded, pbSignature, pdwSigLen);
        if (!delivered.succeeded()) return delivered;
        // The agent sends the signature most significant byte first; CryptoAPI wants it the other way.
        std::reverse(pbSignature, pbSignature + decoded.size);
    }
    rolling_log.line(L"CPSignHash OK");
    return Outcome::ok();
}

}  // namespace
}  // namespace csp

using namespace csp;

extern "C" BOOL WINAPI CPExportKey(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTKEY, DWORD dwBlobType, DWORD dwFlags,
                                   BYTE* pbData, DWORD* pdwDataLen) {
    rolling_log.line(L"CPExportKey");
    if (pbData == nullptr) rolling_log.line(L"    Request for size");
    log_blob_type(dwBlobType);
    log_export_flags(dwFlags);
    return finish(export_key(context_of(hProv), hKey, dwBlobType, dwFlags, pbData, pdwDataLen));
}

extern "C" BOOL WINAPI CPSignHash(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD, LPCWSTR, DWORD, BYTE* pbSignature,
                                  DWORD* pdwSigLen) {
    rolling_log.line(L"CPSignHash");
    return finish(sign_hash(context_of(hProv), hHash, pbSignature, pdwSigLen));
}
