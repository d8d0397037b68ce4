// Hash objects wrap a hash of the delegate context; every hash operation is passed on to it.
#include "csp/entry_points.h"
#include "csp/records.h"

#include "csp/algorithms.h"
#include "csp/context.h"
#include "csp/outcome.h"
#include "csp/param_names.h"
#include "csp/platform.h"
#include "csp/log.h"

namespace csp {
namespace {

Outcome create_hash(CSP_CONTEXT* context, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags, HCRYPTHASH* phHash) {
    if (phHash != nullptr) *phHash = 0;
    if (dwFlags != 0) return Outcome::fail(NTE_BAD_FLAGS);
    const HashAlgorithm* algorithm = find_hash_algorithm(Algid);
    if (algorithm == nullptr) return Outcome::fail(NTE_BAD_ALGID);
    rolling_log.line(algorithm->log_line);
    if (hKey != 0) return Outcome::fail(ERROR_INVALID_PARAMETER);  // keyed hashes are not offered
    if (context == nullptr) return Outcome::fail(NTE_BAD_UID);
    if (phHash == nullptr) return Outcome::fail(ERROR_INVALID_PARAMETER);

    HCRYPTHASH delegate = 0;
    if (!platform.create_hash(context->delegate, Algid, 0, 0, &delegate))
        return Outcome::fail(GetLastError());
    auto* hash = static_cast<CSP_HASH*>(heap_zalloc(context->heap, sizeof(CSP_HASH)));
    if (hash == nullptr) {
        platform.destroy_hash(delegate);
        return Outcome::fail(NTE_NO_MEMORY);
    }
    hash->algid = Algid;
    hash->delegate = delegate;
    ListsLock lists(context, ListsLock::Mode::exclusive);
    hash->next = context->hashes;
    context->hashes = hash;
    *phHash = reinterpret_cast<HCRYPTHASH>(hash);
    return Outcome::ok();
}

Outcome get_hash_param(CSP_HASH* hash, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags) {
    BOOL result = hash != nullptr && platform.get_hash_param(hash->delegate, dwParam, pbData, pdwDataLen, dwFlags);
    DWORD error = hash != nullptr ? GetLastError() : NTE_BAD_HASH;
    rolling_log.line(result ? L"CPGetHashParam OK" : L"CPGetHashParam error");
    return Outcome::from_call(result, error);
}

Outcome set_hash_param(CSP_HASH* hash, DWORD dwParam, const BYTE* pbData, DWORD dwFlags) {
    if (dwFlags != 0) return Outcome::fail(NTE_BAD_FLAGS);
    if (hash == nullptr) return Outcome::fail(NTE_BAD_HASH);
    BOOL result = platform.set_hash_param(hash->delegate, dwParam, pbData, 0);
    DWORD error = GetLastError();
    rolling_log.line(result ? L"SetHashParam OK" : L"Failed to set Hash Param");
    return Outcome::from_call(result, error);
}

Outcome destroy_hash(CSP_CONTEXT* context, CSP_HASH* hash) {
    if (hash == nullptr) return Outcome::fail(NTE_BAD_HASH);
    if (!platform.destroy_hash(hash->delegate)) {
        DWORD error = GetLastError();
        rolling_log.line(L"CPDestroyHash Error");
        return Outcome::fail(error);
    }
    for (CSP_HASH** link = &context->hashes; *link != nullptr; link = &(*link)->next) {
        if (*link == hash) {
            *link = hash->next;
            break;
        }
    }
    heap_release(context->heap, hash);
    rolling_log.line(L"CPDestroyHash OK");
    return Outcome::ok();
}

}  // namespace
}  // namespace csp

using namespace csp;

extern "C" BOOL WINAPI CPCreateHash(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags,
                                    HCRYPTHASH* phHash) {
    rolling_log.line(L"CPCreateHash");
    return finish(create_hash(context_of(hProv), Algid, hKey, dwFlags, phHash));
}

extern "C" BOOL WINAPI CPHashData(HCRYPTPROV hProv, HCRYPTHASH hHash, const BYTE* pbData, DWORD cbDataLen,
                                  DWORD dwFlags) {
    rolling_log.line(L"CPHashData");
    if (dwFlags != 0) return finish(Outcome::fail(NTE_BAD_FLAGS));
    ListsLock lists(context_of(hProv), ListsLock::Mode::shared);
    CSP_HASH* hash = hash_of(context_of(hProv), hHash);
    if (hash == nullptr) return finish(Outcome::fail(NTE_BAD_HASH));
    BOOL result = platform.hash_data(hash->delegate, pbData, cbDataLen, 0);
    return finish(Outcome::from_call(result, GetLastError()));
}

extern "C" BOOL WINAPI CPGetHashParam(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwParam, BYTE* pbData,
                                      DWORD* pdwDataLen, DWORD dwFlags) {
    rolling_log.line(L"CPGetHashParam");
    log_hash_param(dwParam);
    ListsLock lists(context_of(hProv), ListsLock::Mode::shared);
    return finish(get_hash_param(hash_of(context_of(hProv), hHash), dwParam, pbData, pdwDataLen, dwFlags));
}

extern "C" BOOL WINAPI CPSetHashParam(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwParam, const BYTE* pbData,
                                      DWORD dwFlags) {
    rolling_log.line(L"CPSetHashParam");
    log_hash_param(dwParam);
    ListsLock lists(context_of(hProv), ListsLock::Mode::shared);
    return finish(set_hash_param(hash_of(context_of(hProv), hHash), dwParam, pbData, dwFlags));
}

extern "C" BOOL WINAPI CPDestroyHash(HCRYPTPROV hProv, HCRYPTHASH hHash) {
    rolling_log.line(L"CPDestroyHash");
    // Found, destroyed and unlinked in one step: no other thread sees the record half gone.
    ListsLock lists(context_of(hProv), ListsLock::Mode::exclusive);
    return finish(destroy_hash(context_of(hProv), hash_of(context_of(hProv), hHash)));
}
