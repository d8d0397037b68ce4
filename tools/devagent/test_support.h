// Test helpers: checks a signature the way a consumer would, with OpenSSL and the certificate's
// public key only.
#pragma once

#include "tools/devagent/identity.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/rsa.h>

#include <string>

namespace devagent::test {

inline Bytes digest(const EVP_MD* md, const std::string& message) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(message.data(), message.size(), out, &length, md, nullptr);
    return Bytes(out, out + length);
}

// DigestInfo of a SHA-256 hash, written out here rather than taken from the code under test.
inline Bytes sha256_digest_info(const std::string& message) {
    Bytes info = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                  0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    Bytes hash = digest(EVP_sha256(), message);
    info.insert(info.end(), hash.begin(), hash.end());
    return info;
}

inline Bytes ecdsa_rs_to_der(const Bytes& rs) {
    ECDSA_SIG* sig = ECDSA_SIG_new();
    std::size_t half = rs.size() / 2;
    ECDSA_SIG_set0(sig, BN_bin2bn(rs.data(), static_cast<int>(half), nullptr),
                   BN_bin2bn(rs.data() + half, static_cast<int>(half), nullptr));
    unsigned char* der = nullptr;
    int length = i2d_ECDSA_SIG(sig, &der);
    Bytes out(der, der + (length > 0 ? length : 0));
    OPENSSL_free(der);
    ECDSA_SIG_free(sig);
    return out;
}

// Whether signature is a valid signature of message under md by the certificate's key:
// PKCS#1 v1.5 (or PSS with the salt length given) for RSA, r||s ECDSA for EC.
inline bool verifies(const Identity& id, const EVP_MD* md, const std::string& message, const Bytes& signature,
                     int pss_salt = -1) {
    EVP_PKEY* key = X509_get0_pubkey(id.cert.get());
    Bytes sig = EVP_PKEY_get_base_id(key) == EVP_PKEY_EC ? ecdsa_rs_to_der(signature) : signature;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    bool ok = EVP_DigestVerifyInit(ctx, &pctx, md, nullptr, key) == 1;
    if (ok && pss_salt >= 0)
        ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) > 0 &&
             EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, pss_salt) > 0;
    ok = ok && EVP_DigestVerify(ctx, sig.data(), sig.size(), reinterpret_cast<const unsigned char*>(message.data()),
                                message.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
}

}  // namespace devagent::test
