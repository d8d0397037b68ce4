// The user key: a placeholder object with fixed answers. The key itself stays with the agent.
#include <cstring>

#include "csp/entry_points.h"
#include "csp/context.h"
#include "csp/records.h"
#include "csp/outcome.h"
#include "csp/param_names.h"
#include "csp/platform.h"
#include "csp/log.h"

namespace csp {
namespace {

Outcome get_user_key(CSP_CONTEXT* context, DWORD dwKeySpec, HCRYPTKEY* phUserKey) {
    if (phUserKey != nullptr) *phUserKey = 0;
    if ((dwKeySpec & (AT_KEYEXCHANGE | AT_SIGNATURE)) == 0) {
        rolling_log.line(L"CPGetUserKey Error: Not a signature or keyexchange key");
        rolling_log.format(L"    dwKeySpec: %d", static_cast<int>(dwKeySpec));
        return Outcome::fail(NTE_NO_KEY);
    }
    if (context == nullptr) return Outcome::fail(NTE_BAD_UID);
    if (phUserKey == nullptr) return Outcome::fail(ERROR_INVALID_PARAMETER);
    if (is_verify_context(context)) {
        rolling_log.line(L"CPGetUserKey Error: No user key in a verification context");
        return Outcome::fail(NTE_NO_KEY);
    }

    auto* key = static_cast<CSP_KEY*>(heap_zalloc(context->heap, sizeof(CSP_KEY)));
    if (key == nullptr) {
        rolling_log.line(L"CPGetUserKey Error: No memory");
        return Outcome::fail(NTE_NO_MEMORY);
    }
    key->salt = static_cast<BYTE*>(heap_zalloc(context->heap, 1));
    key->iv = static_cast<BYTE*>(heap_zalloc(context->heap, 8));
    if (key->salt == nullptr || key->iv == nullptr) {
        rolling_log.line(L"CPGetUserKey Error: NTE_NO_MEMORY");
        heap_release(context->heap, key->salt);
        heap_release(context->heap, key->iv);
        heap_release(context->heap, key);
        return Outcome::fail(NTE_NO_MEMORY);
    }
    key->algid = CALG_RSA_SIGN;
    key->key_spec = dwKeySpec;
    key->salt_len = 1;
    key->permissions = CRYPT_READ | CRYPT_WRITE;
    key->iv_len = 8;
    key->padding = PKCS5_PADDING;
    key->mode = CRYPT_MODE_CBC;
    key->mode_bits = 8;
    ListsLock lists(context, ListsLock::Mode::exclusive);
    key->next = context->keys;
    context->keys = key;
    *phUserKey = reinterpret_cast<HCRYPTKEY>(key);
    rolling_log.line(L"CPGetUserKey OK");
    return Outcome::ok();
}

// Size query: the length the parameter would need.
Outcome key_param_size(const CSP_KEY* key, DWORD dwParam, DWORD* pdwDataLen) {
    switch (dwParam) {
    case KP_IV:
        *pdwDataLen = key->iv_len;
        break;
    case KP_SALT:
        *pdwDataLen = key->salt_len;
        break;
    case KP_PADDING:
    case KP_MODE:
    case KP_MODE_BITS:
    case KP_PERMISSIONS:
    case KP_ALGID:
    case KP_BLOCKLEN:
    case KP_KEYLEN:
        *pdwDataLen = sizeof(DWORD);
        break;
    case KP_EFFECTIVE_KEYLEN:
        return Outcome::fail(NTE_BAD_FLAGS);  // not an RC2 key
    default:
        return Outcome::fail(NTE_BAD_TYPE);
    }
    rolling_log.line(L"CPGetKeyParam OK");
    return Outcome::ok();
}

// A value copied into the caller's buffer. CryptoAPI's length contract: *pdwDataLen becomes the
// size stored, or the size needed when the buffer is too small, so a caller that grows its buffer
// to the answer and asks again gets the value.
Outcome copy_out(const void* value, DWORD size, BYTE* pbData, DWORD* pdwDataLen, bool ok_line) {
    if (*pdwDataLen < size) {
        *pdwDataLen = size;
        return Outcome::fail(ERROR_MORE_DATA);
    }
    std::memcpy(pbData, value, size);
    *pdwDataLen = size;
    if (ok_line) rolling_log.line(L"CPGetKeyParam OK");
    return Outcome::ok();
}

Outcome key_param_value(const CSP_KEY* key, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen) {
    switch (dwParam) {
    case KP_IV:
        return copy_out(key->iv, key->iv_len, pbData, pdwDataLen, true);
    case KP_SALT:
        return copy_out(key->salt, key->salt_len, pbData, pdwDataLen, true);
    case KP_PADDING:
        return copy_out(&key->padding, sizeof(DWORD), pbData, pdwDataLen, true);
    case KP_MODE:
        return copy_out(&key->mode, sizeof(DWORD), pbData, pdwDataLen, true);
    case KP_MODE_BITS:
        return copy_out(&key->mode_bits, sizeof(DWORD), pbData, pdwDataLen, true);
    case KP_PERMISSIONS:
        return copy_out(&key->permissions, sizeof(DWORD), pbData, pdwDataLen, false);
    case KP_ALGID:
        return copy_out(&key->algid, sizeof(DWORD), pbData, pdwDataLen, true);
    case KP_BLOCKLEN:
    case KP_KEYLEN:
        if (*pdwDataLen < sizeof(DWORD)) {
            *pdwDataLen = sizeof(DWORD);
            return Outcome::fail(ERROR_MORE_DATA);
        }
        return Outcome::fail(NTE_BAD_KEY);
    case KP_EFFECTIVE_KEYLEN:
        return Outcome::fail(NTE_BAD_FLAGS);
    case KP_CERTIFICATE:
        return Outcome::fail(NTE_BAD_KEY);
    default:
        return Outcome::fail(NTE_BAD_TYPE);
    }
}

Outcome get_key_param(CSP_CONTEXT* context, HCRYPTKEY hKey, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen,
                      DWORD dwFlags) {
    if (dwFlags != 0) return Outcome::fail(NTE_BAD_FLAGS);
    if (context == nullptr) return Outcome::fail(NTE_BAD_UID);
    ListsLock lists(context, ListsLock::Mode::shared);
    const CSP_KEY* key = user_key_of(context, hKey);
    if (key == nullptr || key->kind == KeyKind::destroyed) return Outcome::fail(NTE_BAD_KEY);
    if (pdwDataLen == nullptr) return Outcome::fail(ERROR_INVALID_PARAMETER);
    if (key->kind == KeyKind::imported) {
        return delegate_outcome(platform.get_key_param(key->delegate, dwParam, pbData, pdwDataLen, 0));
    }
    if (pbData == nullptr) {
        rolling_log.line(L"    Request for size");
        return key_param_size(key, dwParam, pdwDataLen);
    }
    return key_param_value(key, dwParam, pbData, pdwDataLen);
}

}  // namespace
}  // namespace csp

using namespace csp;

extern "C" BOOL WINAPI CPGetUserKey(HCRYPTPROV hProv, DWORD dwKeySpec, HCRYPTKEY* phUserKey) {
    rolling_log.line(L"CPGetUserKey");
    return finish(get_user_key(context_of(hProv), dwKeySpec, phUserKey));
}

extern "C" BOOL WINAPI CPGetKeyParam(HCRYPTPROV hProv, HCRYPTKEY hKey, DWORD dwParam, BYTE* pbData,
                                     DWORD* pdwDataLen, DWORD dwFlags) {
    rolling_log.line(L"CPGetKeyParam");
    // The mode byte is read only from a buffer the caller says holds at least one byte.
    bool readable = pbData != nullptr && pdwDataLen != nullptr && *pdwDataLen > 0;
    log_key_param(dwParam, readable ? pbData : nullptr);
    return finish(get_key_param(context_of(hProv), hKey, dwParam, pbData, pdwDataLen, dwFlags));
}

extern "C" BOOL WINAPI CPSetKeyParam(HCRYPTPROV, HCRYPTKEY, DWORD dwParam, const BYTE* pbData, DWORD) {
    rolling_log.line(L"CPSetKeyParam");
    log_key_param(dwParam, pbData);
    rolling_log.line(L"CPSetKeyParam OK");
    return finish(Outcome::ok());
}

// Key records stay in their context's heap until the context is released, so a destroyed handle
// that a caller still uses is recognised instead of pointing at freed memory. A user key keeps
// answering; an imported key gives its delegate key back and is refused from then on.
extern "C" BOOL WINAPI CPDestroyKey(HCRYPTPROV hProv, HCRYPTKEY hKey) {
    rolling_log.line(L"CPDestroyKey");
    CSP_CONTEXT* context = context_of(hProv);
    if (context == nullptr) return finish(Outcome::ok());
    ListsLock lists(context, ListsLock::Mode::exclusive);
    CSP_KEY* key = user_key_of(context, hKey);
    if (key == nullptr || key->kind != KeyKind::imported) return finish(Outcome::ok());
    key->kind = KeyKind::destroyed;
    return finish(delegate_outcome(platform.destroy_key(key->delegate)));
}
