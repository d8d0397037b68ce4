// Hash objects: the provider's own refusals, and everything else passed through to the delegate.
#include "csp/test_support.h"

namespace csp::testing {
namespace {

TEST_F(ProviderTest, HashesThroughTheDelegate) {
    HCRYPTPROV prov = acquire("c");
    HCRYPTHASH hash = 0;
    ASSERT_TRUE(CSP_EXPORT(CPCreateHash)(prov, CALG_SHA_256, 0, 0, &hash));
    EXPECT_TRUE(has_run(log(), {"CPCreateHash", "    Algid: CALG_SHA_256"}));
    const BYTE abc[] = {'a', 'b', 'c'};
    ASSERT_TRUE(CSP_EXPORT(CPHashData)(prov, hash, abc, 3, 0));
    BYTE value[32];
    DWORD length = sizeof value;
    ASSERT_TRUE(CSP_EXPORT(CPGetHashParam)(prov, hash, HP_HASHVAL, value, &length, 0));
    EXPECT_EQ(length, 32u);
    EXPECT_EQ(value[0], 0xBA);  // SHA-256("abc") = ba7816bf...
    EXPECT_EQ(value[31], 0xAD);
    EXPECT_TRUE(has_run(log(), {"CPGetHashParam", "    dwParam: HP_HASHVAL", "CPGetHashParam OK"}));
    ASSERT_TRUE(CSP_EXPORT(CPDestroyHash)(prov, hash));
    EXPECT_TRUE(has_run(log(), {"CPDestroyHash", "CPDestroyHash OK"}));
    release(prov);
}

TEST_F(ProviderTest, OnlyTheListedAlgorithmsWithoutKeyOrFlags) {
    HCRYPTPROV prov = acquire("c");
    auto create = CSP_EXPORT(CPCreateHash);
    HCRYPTHASH hash = 0x55;
    for (ALG_ID refused : {ALG_ID{CALG_HMAC}, ALG_ID{CALG_MD2}}) {
        EXPECT_FALSE(create(prov, refused, 0, 0, &hash));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_ALGID));
        EXPECT_EQ(hash, 0u);
    }
    for (const std::string& line : log()) EXPECT_EQ(line.find("Algid"), std::string::npos) << line;

    hash = 0x55;
    EXPECT_FALSE(create(prov, CALG_SHA1, 0x77, 0, &hash));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(hash, 0u);
    EXPECT_TRUE(has_run(log(), {"CPCreateHash", "    Algid: CALG_SHA1"}));

    EXPECT_FALSE(create(prov, CALG_SHA1, 0, 1, &hash));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_FLAGS));
    ASSERT_TRUE(create(prov, CALG_SHA1, 0, 0, &hash));
    BYTE data[20] = {};
    EXPECT_FALSE(CSP_EXPORT(CPHashData)(prov, hash, data, 1, 1));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_FLAGS));
    EXPECT_FALSE(CSP_EXPORT(CPSetHashParam)(prov, hash, HP_HASHVAL, data, 1));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_FLAGS));
    EXPECT_FALSE(CSP_EXPORT(CPDestroyHash)(prov, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_HASH));
    release(prov);
}

TEST_F(ProviderTest, HashParametersComeFromTheDelegate) {
    HCRYPTPROV prov = acquire("c");
    auto get = CSP_EXPORT(CPGetHashParam);
    HCRYPTHASH hash = 0;
    ASSERT_TRUE(CSP_EXPORT(CPCreateHash)(prov, CALG_SHA_384, 0, 0, &hash));
    DWORD value = 0, length = sizeof value;
    ASSERT_TRUE(get(prov, hash, HP_HASHSIZE, reinterpret_cast<BYTE*>(&value), &length, 0));
    EXPECT_EQ(value, 48u);
    ASSERT_TRUE(get(prov, hash, HP_ALGID, reinterpret_cast<BYTE*>(&value), &length, 0));
    EXPECT_EQ(value, static_cast<DWORD>(CALG_SHA_384));

    BYTE short_buffer[16];
    length = sizeof short_buffer;
    EXPECT_FALSE(get(prov, hash, HP_HASHVAL, short_buffer, &length, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
    EXPECT_EQ(length, 48u);
    EXPECT_TRUE(has_run(log(), {"CPGetHashParam", "    dwParam: HP_HASHVAL", "CPGetHashParam error"}));
    release(prov);
}

TEST_F(ProviderTest, AHashValueSetFromOutsideIsReadBack) {
    HCRYPTPROV prov = acquire("c");
    std::vector<BYTE> value(20);
    for (std::size_t i = 0; i < value.size(); ++i) value[i] = static_cast<BYTE>(i * 7);
    HCRYPTHASH hash = hash_of_value(prov, CALG_SHA1, value);
    EXPECT_TRUE(has_run(log(), {"CPSetHashParam", "    dwParam: HP_HASHVAL", "SetHashParam OK"}));
    BYTE read[20];
    DWORD length = sizeof read;
    ASSERT_TRUE(CSP_EXPORT(CPGetHashParam)(prov, hash, HP_HASHVAL, read, &length, 0));
    EXPECT_EQ(std::vector<BYTE>(read, read + length), value);

    EXPECT_FALSE(CSP_EXPORT(CPSetHashParam)(prov, hash, 99, read, 0));
    EXPECT_TRUE(has_run(log(), {"CPSetHashParam", "    dwParam: ???", "Failed to set Hash Param"}));
    release(prov);
}

}  // namespace
}  // namespace csp::testing
