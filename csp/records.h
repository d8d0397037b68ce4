// The provider's own records and the provider-interface declarations that mingw-w64's headers lack.
#pragma once

#include <windows.h>
#include <wincrypt.h>

// The structure CryptoAPI hands to CPAcquireContext; mingw declares it only for pre-XP targets.
struct KorvalinVTableProvStruc {
    DWORD Version;
    FARPROC FuncVerifyImage;
    FARPROC FuncReturnhWnd;
    DWORD dwProvType;
    BYTE* pbContextInfo;
    DWORD cbContextInfo;
    LPSTR pszProvName;
};
typedef KorvalinVTableProvStruc* PKorvalinVTableProvStruc;

namespace csp {

inline constexpr DWORD PROVIDER_TYPE = PROV_RSA_AES;  // 24

struct CSP_KEY;
struct CSP_HASH;

// One per acquired context; HCRYPTPROV is its address. Everything of the context lives in `heap`.
struct CSP_CONTEXT {
    DWORD prov_type;
    HANDLE heap;
    char* container;  // null when acquired without a container name
    DWORD flags;
    HCRYPTPROV delegate;
    CSP_KEY* keys;  // the user keys made in this context, so key handles can be checked without reading them
    CSP_HASH* hashes;  // the same for hash handles: one from another context or destroyed is refused
    SRWLOCK lists_lock;  // guards keys, hashes and the container listing: threads may share a context
                         // (zero-filled = unlocked)
    // PP_ENUMCONTAINERS: the names read from the store at the listing's start, NUL-separated, and
    // where the next call goes on; null until a listing starts.
    char* listed_names;
    DWORD listed_size;
    DWORD listed_next;
};

// A verification context holds no private key: no user key, no signature, no agent request.
inline bool is_verify_context(const CSP_CONTEXT* context) {
    return (context->flags & CRYPT_VERIFYCONTEXT) != 0;
}

// One per hash object; HCRYPTHASH is its address. The delegate hash does the hashing.
struct CSP_HASH {
    ALG_ID algid;
    HCRYPTHASH delegate;
    CSP_HASH* next;  // the context's list of hashes
};

// What a key handle stands for: the placeholder user key, a public key imported into the
// delegate, or such a key after CPDestroyKey (its record stays until the context ends).
enum class KeyKind : DWORD { user, imported, destroyed };

// The placeholder user key (fixed answers, no key material), or an imported public key whose
// delegate key does the work.
struct CSP_KEY {
    ALG_ID algid;
    DWORD key_spec;
    DWORD salt_len;
    BYTE* salt;
    DWORD permissions;
    DWORD iv_len;
    BYTE* iv;
    DWORD padding;
    DWORD mode;
    DWORD mode_bits;
    CSP_KEY* next;  // the context's list of keys
    KeyKind kind;
    HCRYPTKEY delegate;  // the imported key in the delegate context; 0 for the user key
};

// The record behind a handle when it is on the context's list (made in this context and not
// destroyed); only addresses are compared, so a stale, foreign or unwritten handle is never read.
// Call it, and use the record, under one of the context's list locks (csp/context.h).
template <typename Record, typename Handle>
Record* record_of(Record* first, Handle handle) {
    for (Record* record = first; record != nullptr; record = record->next)
        if (reinterpret_cast<Handle>(record) == handle) return record;
    return nullptr;
}

// The hash behind hHash (CPCreateHash).
inline CSP_HASH* hash_of(const CSP_CONTEXT* context, HCRYPTHASH hHash) {
    return context == nullptr ? nullptr : record_of(context->hashes, hHash);
}

// The key behind hKey (CPGetUserKey or CPImportKey).
inline CSP_KEY* user_key_of(const CSP_CONTEXT* context, HCRYPTKEY hKey) {
    return context == nullptr ? nullptr : record_of(context->keys, hKey);
}

}  // namespace csp
