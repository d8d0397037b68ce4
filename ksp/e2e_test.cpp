// Against the development agent that scripts/test-windows.sh starts: its profile directory (as a
// Windows path) comes in KORVALIN_E2E_PROFILE. Without it the test is skipped.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "agentlink/testing/scripted_agent_win.h"
#include "ksp/e2e_flow.h"

namespace {

TEST(KspEndToEnd, SignaturesFromTheAgentVerifyWithBcrypt) {
    const wchar_t* profile = _wgetenv(L"KORVALIN_E2E_PROFILE");
    if (profile == nullptr || *profile == 0) GTEST_SKIP() << "KORVALIN_E2E_PROFILE not set: no development agent";
    agentlink::testing::set_env(L"USERPROFILE", profile);
    const NCRYPT_KEY_STORAGE_FUNCTION_TABLE* table = ksp::e2e::load_provider();
    ASSERT_NE(nullptr, table);
    auto checks = ksp::e2e::sign_and_verify(*table, "Korvalin end-to-end test");
    ASSERT_EQ(3u, checks.size());
    for (const auto& check : checks) {
        SCOPED_TRACE(check.label);
        EXPECT_EQ("", check.failure);
        EXPECT_TRUE(check.verified);
        EXPECT_TRUE(check.tamper_rejected);
    }
    EXPECT_EQ(256u, checks[0].signature_size);
    EXPECT_EQ(256u, checks[1].signature_size);
    EXPECT_EQ(64u, checks[2].signature_size);  // raw r||s on P-256
}

}  // namespace
