// CPImportKey and CPVerifySignature: public keys and signature checks, done by the delegate (the
// Microsoft provider) as hashing is. Only public keys come in: the provider has no use for
// session or private keys, whose operations it does not offer.
#include "csp/context.h"
#include "csp/entry_points.h"
#include "csp/records.h"
#include "csp/log.h"
#include "csp/outcome.h"
#include "csp/platform.h"

namespace csp {
namespace {

Outcome import_key(CSP_CONTEXT* context, const BYTE* pbData, DWORD cbDataLen, HCRYPTKEY hPubKey, DWORD dwFlags,
                   HCRYPTKEY* phKey) {
    if (context == nullptr) return Outcome::fail(NTE_BAD_UID);
    if (phKey == nullptr) return Outcome::fail(ERROR_INVALID_PARAMETER);
    if (pbData == nullptr || cbDataLen < sizeof(BLOBHEADER)) return Outcome::fail(NTE_BAD_DATA);
    if (reinterpret_cast<const BLOBHEADER*>(pbData)->bType != PUBLICKEYBLOB) {
        rolling_log.line(L"CPImportKey ERROR: Not a public key");
        return Outcome::fail(NTE_BAD_TYPE);
    }
    // A public key is never wrapped in another key.
    if (hPubKey != 0) return Outcome::fail(NTE_BAD_KEY);

    HCRYPTKEY imported = 0;
    Outcome delegated = delegate_outcome(platform.import_key(context->delegate, pbData, cbDataLen, 0, dwFlags, &imported));
    if (!delegated.succeeded()) {
        rolling_log.line(L"CPImportKey ERROR: The key was refused");
        return delegated;
    }
    auto* key = static_cast<CSP_KEY*>(heap_zalloc(context->heap, sizeof(CSP_KEY)));
    if (key == nullptr) {
        platform.destroy_key(imported);
        rolling_log.line(L"CPImportKey ERROR: No memory");
        return Outcome::fail(NTE_NO_MEMORY);
    }
    key->algid = reinterpret_cast<const BLOBHEADER*>(pbData)->aiKeyAlg;
    key->kind = KeyKind::imported;
    key->delegate = imported;
    ListsLock lists(context, ListsLock::Mode::exclusive);
    key->next = context->keys;
    context->keys = key;
    *phKey = reinterpret_cast<HCRYPTKEY>(key);
    rolling_log.line(L"CPImportKey OK");
    return Outcome::ok();
}

Outcome verify_signature(CSP_CONTEXT* context, HCRYPTHASH hHash, const BYTE* pbSignature, DWORD dwSigLen,
                         HCRYPTKEY hPubKey, DWORD dwFlags) {
    if (context == nullptr) return Outcome::fail(NTE_BAD_UID);
    ListsLock lists(context, ListsLock::Mode::shared);
    const CSP_HASH* hash = hash_of(context, hHash);
    if (hash == nullptr) return Outcome::fail(NTE_BAD_HASH);
    // The user key has no public key here: a caller verifies with the certificate's key, imported.
    const CSP_KEY* key = user_key_of(context, hPubKey);
    if (key == nullptr || key->kind != KeyKind::imported) {
        rolling_log.line(L"CPVerifySignature ERROR: Not an imported public key");
        return Outcome::fail(NTE_BAD_KEY);
    }
    Outcome verified =
        delegate_outcome(platform.verify_signature(hash->delegate, pbSignature, dwSigLen, key->delegate, nullptr, dwFlags));
    if (verified.succeeded()) rolling_log.line(L"CPVerifySignature OK");
    return verified;
}

}  // namespace
}  // namespace csp

using namespace csp;

extern "C" BOOL WINAPI CPImportKey(HCRYPTPROV hProv, const BYTE* pbData, DWORD cbDataLen, HCRYPTKEY hPubKey,
                                   DWORD dwFlags, HCRYPTKEY* phKey) {
    rolling_log.line(L"CPImportKey");
    return finish(import_key(context_of(hProv), pbData, cbDataLen, hPubKey, dwFlags, phKey));
}

extern "C" BOOL WINAPI CPVerifySignature(HCRYPTPROV hProv, HCRYPTHASH hHash, const BYTE* pbSignature, DWORD dwSigLen,
                                         HCRYPTKEY hPubKey, LPCWSTR, DWORD dwFlags) {
    rolling_log.line(L"CPVerifySignature");
    return finish(verify_signature(context_of(hProv), hHash, pbSignature, dwSigLen, hPubKey, dwFlags));
}
