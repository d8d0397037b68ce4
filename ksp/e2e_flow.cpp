#include "ksp/e2e_flow.h"

#include <cstdio>
#include <cstring>

namespace ksp::e2e {

namespace {

std::string hex(long status) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(status));
    return text;
}

bool sha256(const std::string& message, unsigned char (&hash)[32]) {
    BCRYPT_ALG_HANDLE alg = nullptr;
    BCRYPT_HASH_HANDLE h = nullptr;
    bool done = BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0) == 0 &&
                BCryptCreateHash(alg, &h, nullptr, 0, nullptr, 0, 0) == 0 &&
                BCryptHashData(h, reinterpret_cast<PUCHAR>(const_cast<char*>(message.data())),
                               static_cast<ULONG>(message.size()), 0) == 0 &&
                BCryptFinishHash(h, hash, sizeof hash, 0) == 0;
    if (h != nullptr) BCryptDestroyHash(h);
    if (alg != nullptr) BCryptCloseAlgorithmProvider(alg, 0);
    return done;
}

struct Case {
    const char* label;
    const wchar_t* key;
    const wchar_t* algorithm;  // bcrypt's algorithm for the imported public key
    const wchar_t* blob_type;
    DWORD flags;
};

void run(const NCRYPT_KEY_STORAGE_FUNCTION_TABLE& t, const Case& c, const unsigned char (&hash)[32], Check& check) {
    BCRYPT_PKCS1_PADDING_INFO pkcs1{BCRYPT_SHA256_ALGORITHM};
    BCRYPT_PSS_PADDING_INFO pss{BCRYPT_SHA256_ALGORITHM, 32};
    void* padding = c.flags == BCRYPT_PAD_PKCS1 ? static_cast<void*>(&pkcs1)
                    : c.flags == BCRYPT_PAD_PSS ? static_cast<void*>(&pss)
                                                : nullptr;
    NCRYPT_PROV_HANDLE provider = 0;
    NCRYPT_KEY_HANDLE key = 0;
    BCRYPT_ALG_HANDLE alg = nullptr;
    BCRYPT_KEY_HANDLE public_key = nullptr;
    std::vector<unsigned char> blob, signature;
    DWORD size = 0;
    long status;
    auto step = [&](const char* what, long result) {
        if (result != 0 && check.failure.empty()) check.failure = std::string(what) + " " + hex(result);
        return result == 0;
    };
    if (step("OpenProvider", t.OpenProvider(&provider, L"Quenlora Korvalin Key Storage Provider", 0)) &&
        step("OpenKey", t.OpenKey(provider, &key, c.key, 0, 0)) &&
        step("ExportKey (size)", t.ExportKey(provider, key, 0, c.blob_type, nullptr, nullptr, 0, &size, 0)) &&
        (blob.resize(size), step("ExportKey", t.ExportKey(provider, key, 0, c.blob_type, nullptr, blob.data(), size,
                                                        &size, 0))) &&
        step("BCryptOpenAlgorithmProvider", BCryptOpenAlgorithmProvider(&alg, c.algorithm, nullptr, 0)) &&
        step("BCryptImportKeyPair",
             BCryptImportKeyPair(alg, nullptr, c.blob_type, &public_key, blob.data(), size, 0)) &&
        step("SignHash (size)", t.SignHash(provider, key, padding, const_cast<PBYTE>(hash), 32, nullptr, 0, &size,
                                           c.flags)) &&
        (signature.resize(size), step("SignHash", t.SignHash(provider, key, padding, const_cast<PBYTE>(hash), 32,
                                                             signature.data(), size, &size, c.flags)))) {
        check.signature_size = size;
        status = BCryptVerifySignature(public_key, padding, const_cast<PUCHAR>(hash), 32, signature.data(), size,
                                       c.flags);
        check.verified = step("BCryptVerifySignature", status);
        signature[size / 2] ^= 0x01;
        check.tamper_rejected = BCryptVerifySignature(public_key, padding, const_cast<PUCHAR>(hash), 32,
                                                      signature.data(), size, c.flags) != 0;
    }
    if (public_key != nullptr) BCryptDestroyKey(public_key);
    if (alg != nullptr) BCryptCloseAlgorithmProvider(alg, 0);
    if (key != 0) t.FreeKey(provider, key);
    if (provider != 0) t.FreeProvider(provider);
}

}  // namespace

std::vector<Check> sign_and_verify(const NCRYPT_KEY_STORAGE_FUNCTION_TABLE& table, const std::string& message) {
    static const Case cases[] = {
        {"korvalin-rsa PKCS#1", L"korvalin-rsa", BCRYPT_RSA_ALGORITHM, BCRYPT_RSAPUBLIC_BLOB, BCRYPT_PAD_PKCS1},
        {"korvalin-rsa PSS", L"korvalin-rsa", BCRYPT_RSA_ALGORITHM, BCRYPT_RSAPUBLIC_BLOB, BCRYPT_PAD_PSS},
        {"korvalin-ec ECDSA", L"korvalin-ec", BCRYPT_ECDSA_P256_ALGORITHM, BCRYPT_ECCPUBLIC_BLOB, 0},
    };
    std::vector<Check> checks;
    unsigned char hash[32];
    if (!sha256(message, hash)) {
        checks.push_back({"SHA-256", false, false, 0, "BCryptHash failed"});
        return checks;
    }
    for (const Case& c : cases) {
        checks.push_back({c.label, false, false, 0, {}});
        run(table, c, hash, checks.back());
    }
    return checks;
}

const NCRYPT_KEY_STORAGE_FUNCTION_TABLE* load_provider() {
    HMODULE module = LoadLibraryW(L"KorvalinKSP.dll");
    if (module == nullptr) return nullptr;
    auto entry = reinterpret_cast<GetKeyStorageInterfaceFn>(
        reinterpret_cast<void*>(GetProcAddress(module, "GetKeyStorageInterface")));
    NCRYPT_KEY_STORAGE_FUNCTION_TABLE* table = nullptr;
    if (entry == nullptr || entry(L"Quenlora Korvalin Key Storage Provider", &table, 0) != 0) return nullptr;
    return table;
}

}  // namespace ksp::e2e
