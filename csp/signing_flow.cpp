#include "csp/signing_flow.h"

#include <cstdio>

namespace csp::flow {
namespace {

std::string failed(const char* step) {
    char text[96];
    std::snprintf(text, sizeof text, "%s failed (0x%08lx)", step, GetLastError());
    return text;
}

struct Algorithm {
    ALG_ID algid;
    const char* label;
};

const Algorithm ALGORITHMS[] = {{CALG_MD5, "MD5"},         {CALG_SHA1, "SHA-1"},     {CALG_SHA_256, "SHA-256"},
                                {CALG_SHA_384, "SHA-384"}, {CALG_SHA_512, "SHA-512"}, {CALG_SSL3_SHAMD5, "SSL3 SHAMD5"}};

std::vector<BYTE> digest(ALG_ID algid, const std::vector<BYTE>& message) {
    std::vector<BYTE> value;
    HCRYPTPROV helper = 0;
    if (!CryptAcquireContextW(&helper, nullptr, MS_ENH_RSA_AES_PROV_W, PROV_RSA_AES, CRYPT_VERIFYCONTEXT)) return value;
    HCRYPTHASH hash = 0;
    BYTE bytes[64];
    DWORD length = sizeof bytes;
    if (CryptCreateHash(helper, algid, 0, 0, &hash) &&
        CryptHashData(hash, message.data(), static_cast<DWORD>(message.size()), 0) &&
        CryptGetHashParam(hash, HP_HASHVAL, bytes, &length, 0))
        value.assign(bytes, bytes + length);
    if (hash != 0) CryptDestroyHash(hash);
    CryptReleaseContext(helper, 0);
    return value;
}

// One signature through the provider and its check with the public key on the Microsoft provider.
void sign_one(HCRYPTPROV prov, HCRYPTPROV microsoft, HCRYPTKEY public_key, const std::vector<BYTE>& message,
              SignCheck& check) {
    HCRYPTHASH hash = hash_message(prov, check.algid, message);
    if (hash == 0) {
        check.failure = failed("hashing");
        return;
    }
    DWORD length = 0;
    std::vector<BYTE> signature;
    if (CryptSignHashW(hash, AT_SIGNATURE, nullptr, 0, nullptr, &length)) {
        signature.resize(length);
        if (!CryptSignHashW(hash, AT_SIGNATURE, nullptr, 0, signature.data(), &length)) signature.clear();
    }
    if (signature.empty()) check.failure = failed("CryptSignHashW");
    CryptDestroyHash(hash);
    if (signature.empty()) return;
    check.signature_size = length;

    HCRYPTHASH expected = hash_message(microsoft, check.algid, message);
    check.verified = expected != 0 && CryptVerifySignatureW(expected, signature.data(), length, public_key, nullptr, 0);
    if (!check.verified) check.failure = failed("CryptVerifySignatureW");
    signature[length / 2] ^= 1;
    check.tamper_rejected =
        expected != 0 && !CryptVerifySignatureW(expected, signature.data(), length, public_key, nullptr, 0);
    if (expected != 0) CryptDestroyHash(expected);
}

}  // namespace

HCRYPTHASH hash_message(HCRYPTPROV prov, ALG_ID algid, const std::vector<BYTE>& message) {
    HCRYPTHASH hash = 0;
    if (!CryptCreateHash(prov, algid, 0, 0, &hash)) return 0;
    bool done;
    if (algid == CALG_SSL3_SHAMD5) {
        std::vector<BYTE> value = digest(CALG_MD5, message);
        std::vector<BYTE> sha1 = digest(CALG_SHA1, message);
        value.insert(value.end(), sha1.begin(), sha1.end());
        done = value.size() == 36 && CryptSetHashParam(hash, HP_HASHVAL, value.data(), 0);
    } else {
        done = CryptHashData(hash, message.data(), static_cast<DWORD>(message.size()), 0);
    }
    if (!done) {
        DWORD error = GetLastError();
        CryptDestroyHash(hash);
        SetLastError(error);
        return 0;
    }
    return hash;
}

std::vector<SignCheck> sign_and_verify(const wchar_t* container, const std::string& text, std::string& failure) {
    std::vector<SignCheck> checks;
    const std::vector<BYTE> message(text.begin(), text.end());
    HCRYPTPROV prov = 0, microsoft = 0;
    HCRYPTKEY key = 0, public_key = 0;
    DWORD blob_length = 0;
    std::vector<BYTE> blob;
    if (!CryptAcquireContextW(&prov, container, PROVIDER, PROV_RSA_AES, 0)) {
        failure = failed("CryptAcquireContextW");
    } else if (!CryptGetUserKey(prov, AT_SIGNATURE, &key)) {
        failure = failed("CryptGetUserKey");
    } else if (!CryptExportKey(key, 0, PUBLICKEYBLOB, 0, nullptr, &blob_length) ||
               (blob.resize(blob_length), !CryptExportKey(key, 0, PUBLICKEYBLOB, 0, blob.data(), &blob_length))) {
        failure = failed("CryptExportKey");
    } else if (!CryptAcquireContextW(&microsoft, nullptr, MS_ENH_RSA_AES_PROV_W, PROV_RSA_AES, CRYPT_VERIFYCONTEXT) ||
               !CryptImportKey(microsoft, blob.data(), blob_length, 0, 0, &public_key)) {
        failure = failed("importing the exported public key");
    } else {
        for (const Algorithm& algorithm : ALGORITHMS) {
            SignCheck check;
            check.algid = algorithm.algid;
            check.label = algorithm.label;
            sign_one(prov, microsoft, public_key, message, check);
            checks.push_back(check);
        }
    }
    if (public_key != 0) CryptDestroyKey(public_key);
    if (microsoft != 0) CryptReleaseContext(microsoft, 0);
    if (key != 0) CryptDestroyKey(key);
    if (prov != 0) CryptReleaseContext(prov, 0);
    return checks;
}

}  // namespace csp::flow
