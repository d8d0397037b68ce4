#include "tools/devagent/identity.h"
#include "tools/devagent/test_support.h"
#include "agentlink/testing/scratch_directory_posix.h"

#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

namespace devagent {
namespace {

namespace fs = std::filesystem;
using test::verifies;

class IdentityTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        rsa_ = new Identity(generate_identity("rsa", KeyKind::rsa));
        ec_ = new Identity(generate_identity("ec", KeyKind::ec));
    }
    static void TearDownTestSuite() {
        delete rsa_;
        delete ec_;
    }
    static Identity* rsa_;
    static Identity* ec_;
};
Identity* IdentityTest::rsa_ = nullptr;
Identity* IdentityTest::ec_ = nullptr;

TEST_F(IdentityTest, RawPkcs1OverDigestInfoIsAnOrdinaryRsaSignature) {
    auto sig = sign_rsa_raw(*rsa_, test::sha256_digest_info("hello"));
    ASSERT_TRUE(sig);
    EXPECT_EQ(sig->size(), rsa_->signature_size());
    EXPECT_TRUE(verifies(*rsa_, EVP_sha256(), "hello", *sig));
    EXPECT_FALSE(verifies(*rsa_, EVP_sha256(), "other", *sig));
}

TEST_F(IdentityTest, DigestAndPssSignaturesVerify) {
    auto pkcs1 = sign_rsa_digest(*rsa_, EVP_sha384(), test::digest(EVP_sha384(), "m"));
    ASSERT_TRUE(pkcs1);
    EXPECT_TRUE(verifies(*rsa_, EVP_sha384(), "m", *pkcs1));

    auto pss = sign_rsa_pss(*rsa_, EVP_sha256(), 32, test::digest(EVP_sha256(), "m"));
    ASSERT_TRUE(pss);
    EXPECT_TRUE(verifies(*rsa_, EVP_sha256(), "m", *pss, 32));

    // A hash of the wrong length for the named algorithm is not signed.
    EXPECT_FALSE(sign_rsa_digest(*rsa_, EVP_sha256(), test::digest(EVP_sha1(), "m")));
}

TEST_F(IdentityTest, EcdsaGivesFixedSizeRAndS) {
    for (int i = 0; i < 8; ++i) {  // r or s with leading zero bytes must still be padded
        std::string message = "message " + std::to_string(i);
        auto sig = sign_ecdsa(*ec_, test::digest(EVP_sha256(), message));
        ASSERT_TRUE(sig);
        EXPECT_EQ(sig->size(), 64u);
        EXPECT_TRUE(verifies(*ec_, EVP_sha256(), message, *sig));
    }
}

TEST_F(IdentityTest, WrongKeyOrOversizedInputIsRefused) {
    EXPECT_FALSE(sign_ecdsa(*rsa_, Bytes(32)));
    EXPECT_FALSE(sign_rsa_raw(*ec_, Bytes(32)));
    EXPECT_FALSE(sign_rsa_pss(*ec_, EVP_sha256(), 32, Bytes(32)));
    EXPECT_FALSE(sign_rsa_raw(*rsa_, Bytes(256 - 10)));  // no room for PKCS#1 padding
    EXPECT_FALSE(capi_public_blob(*ec_));
}

TEST_F(IdentityTest, AttributesAreTheCertificatesOwn) {
    // CKA_ID is the subject key identifier of the certificate.
    const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(rsa_->cert.get());
    ASSERT_NE(ski, nullptr);
    EXPECT_EQ(rsa_->id(), Bytes(ASN1_STRING_get0_data(ski), ASN1_STRING_get0_data(ski) + ASN1_STRING_length(ski)));
    EXPECT_EQ(rsa_->id().size(), 20u);

    Bytes serial = rsa_->serial_der();
    const unsigned char* p = serial.data();
    ASN1_INTEGER* parsed = d2i_ASN1_INTEGER(nullptr, &p, static_cast<long>(serial.size()));
    ASSERT_NE(parsed, nullptr);
    EXPECT_EQ(ASN1_INTEGER_cmp(parsed, X509_get0_serialNumber(rsa_->cert.get())), 0);
    ASN1_INTEGER_free(parsed);

    EXPECT_EQ(rsa_->modulus().size(), 256u);
    EXPECT_EQ(ec_->ec_params(), (Bytes{0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07}));
    EXPECT_TRUE(ec_->modulus().empty());
    EXPECT_EQ(rsa_->subject_der(), rsa_->issuer_der());  // self-signed
}

TEST_F(IdentityTest, ExpiredCertificateKeepsKeyAndNamesWithAPastValidity) {
    Identity expired = *rsa_;
    ASSERT_TRUE(expire_certificate(expired));
    EXPECT_LT(X509_cmp_current_time(X509_get0_notAfter(expired.cert.get())), 0);
    EXPECT_EQ(X509_verify(expired.cert.get(), rsa_->key.get()), 1);
    EXPECT_EQ(expired.subject_der(), rsa_->subject_der());
    EXPECT_EQ(expired.id(), rsa_->id());
    EXPECT_NE(expired.cert_der(), rsa_->cert_der());
}

TEST_F(IdentityTest, BcryptBlobsCarryTheKey) {
    auto rsa = bcrypt_public_blob(*rsa_);
    ASSERT_TRUE(rsa);
    ASSERT_EQ(rsa->size(), 24u + 3 + 256);
    EXPECT_EQ(Bytes(rsa->begin(), rsa->begin() + 24),
              (Bytes{'R', 'S', 'A', '1', 0x00, 0x08, 0, 0, 3, 0, 0, 0, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(Bytes(rsa->begin() + 24, rsa->begin() + 27), (Bytes{0x01, 0x00, 0x01}));
    EXPECT_EQ(Bytes(rsa->begin() + 27, rsa->end()), rsa_->modulus());

    auto ec = bcrypt_public_blob(*ec_);
    ASSERT_TRUE(ec);
    ASSERT_EQ(ec->size(), 8u + 64);
    EXPECT_EQ(Bytes(ec->begin(), ec->begin() + 8), (Bytes{'E', 'C', 'S', '1', 32, 0, 0, 0}));
    // X and Y are the uncompressed point of the certificate's key.
    unsigned char point[65];
    std::size_t length = 0;
    EVP_PKEY_get_octet_string_param(X509_get0_pubkey(ec_->cert.get()), "encoded-pub-key", point, sizeof point, &length);
    ASSERT_EQ(length, 65u);
    EXPECT_EQ(Bytes(ec->begin() + 8, ec->end()), Bytes(point + 1, point + 65));
}

TEST_F(IdentityTest, CapiBlobHasLittleEndianModulus) {
    auto blob = capi_public_blob(*rsa_);
    ASSERT_TRUE(blob);
    ASSERT_EQ(blob->size(), 20u + 256);
    EXPECT_EQ(Bytes(blob->begin(), blob->begin() + 20),
              (Bytes{0x06, 0x02, 0, 0, 0x00, 0x24, 0, 0, 'R', 'S', 'A', '1', 0x00, 0x08, 0, 0, 0x01, 0x00, 0x01, 0x00}));
    Bytes modulus = rsa_->modulus();
    EXPECT_EQ(Bytes(blob->begin() + 20, blob->end()), Bytes(modulus.rbegin(), modulus.rend()));
}

class IdentityDirTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(scratch_.path().empty()); }

    testing_support::ScratchDirectory scratch_{"devagent-test"};
    const fs::path root_ = scratch_.path();
};

TEST_F(IdentityDirTest, MissingDirGetsTwoIdentitiesThatLoadAgain) {
    std::string error;
    auto created = load_or_create_identities((root_ / "keys").string(), error);
    ASSERT_TRUE(created) << error;
    ASSERT_EQ(created->size(), 2u);
    const Identity& rsa = (*created)[0];
    const Identity& ec = (*created)[1];
    EXPECT_EQ(rsa.name, "korvalin-rsa");
    EXPECT_EQ(rsa.kind(), KeyKind::rsa);
    EXPECT_EQ(rsa.cert_handle, 1u);
    EXPECT_EQ(rsa.key_handle, 10001u);
    EXPECT_EQ(ec.name, "korvalin-ec");
    EXPECT_EQ(ec.kind(), KeyKind::ec);
    EXPECT_EQ(ec.cert_handle, 2u);
    EXPECT_EQ(ec.key_handle, 10002u);
    EXPECT_EQ(fs::status(root_ / "keys" / "korvalin-rsa.key.pem").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    auto loaded = load_or_create_identities((root_ / "keys").string(), error);
    ASSERT_TRUE(loaded) << error;
    ASSERT_EQ(loaded->size(), 2u);
    EXPECT_EQ((*loaded)[0].cert_der(), rsa.cert_der());
    EXPECT_EQ((*loaded)[1].cert_der(), ec.cert_der());
    EXPECT_EQ((*loaded)[1].key_handle, 10002u);
}

TEST_F(IdentityDirTest, KeyWithoutItsCertificateIsAnError) {
    std::string error;
    ASSERT_TRUE(load_or_create_identities(root_.string(), error));
    fs::rename(root_ / "korvalin-ec.cert.pem", root_ / "spare.pem");
    EXPECT_FALSE(load_or_create_identities(root_.string(), error));
    EXPECT_NE(error.find("korvalin-ec.cert.pem"), std::string::npos) << error;

    // A certificate of another key is refused too.
    fs::copy_file(root_ / "korvalin-rsa.cert.pem", root_ / "korvalin-ec.cert.pem");
    EXPECT_FALSE(load_or_create_identities(root_.string(), error));
    EXPECT_NE(error.find("does not belong"), std::string::npos) << error;
}

}  // namespace
}  // namespace devagent
