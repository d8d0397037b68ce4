// Against the development agent that scripts/test-windows.sh starts: its profile directory (as a
// Windows path) comes in KORVALIN_E2E_PROFILE. Without it the tests are skipped.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cwchar>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agentlink/testing/scripted_agent_win.h"
#include "ksp/e2e_flow.h"

namespace {

class KspEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        const wchar_t* profile = _wgetenv(L"KORVALIN_E2E_PROFILE");
        if (profile == nullptr || *profile == 0) GTEST_SKIP() << "KORVALIN_E2E_PROFILE not set: no development agent";
        agentlink::testing::set_env(L"USERPROFILE", profile);
        table = ksp::e2e::load_provider();
        ASSERT_NE(nullptr, table);
    }

    const NCRYPT_KEY_STORAGE_FUNCTION_TABLE* table = nullptr;
};

TEST_F(KspEndToEnd, SignaturesFromTheAgentVerifyWithBcrypt) {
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

// The algorithm group of a key, asked of the agent through a provider opened for the purpose.
std::wstring algorithm_group(const NCRYPT_KEY_STORAGE_FUNCTION_TABLE& t, const wchar_t* key_name) {
    NCRYPT_PROV_HANDLE provider = 0;
    NCRYPT_KEY_HANDLE key = 0;
    wchar_t group[32] = {};
    DWORD size = 0;
    if (t.OpenProvider(&provider, L"Quenlora Korvalin Key Storage Provider", 0) == ERROR_SUCCESS &&
        t.OpenKey(provider, &key, key_name, 0, 0) == ERROR_SUCCESS) {
        t.GetKeyProperty(provider, key, NCRYPT_ALGORITHM_GROUP_PROPERTY, reinterpret_cast<PBYTE>(group),
                         sizeof group - sizeof(wchar_t), &size, 0);
    }
    if (key != 0) t.FreeKey(provider, key);
    if (provider != 0) t.FreeProvider(provider);
    return group;
}

// Eight threads at once, each opening the provider and keys, asking a property, exporting, signing
// and verifying every signature with bcrypt, then freeing, over and over: nothing one call leaves
// behind may reach another.
TEST_F(KspEndToEnd, EightThreadsSignAndVerifyAtOnce) {
    constexpr int threads = 8, iterations = 50;
    std::atomic<int> good{0};
    std::mutex mutex;
    std::string first_failure;
    auto failed = [&](const std::string& what) {
        std::lock_guard<std::mutex> lock(mutex);
        if (first_failure.empty()) first_failure = what;
    };
    std::vector<std::thread> workers;
    for (int w = 0; w < threads; ++w) {
        workers.emplace_back([&, w] {
            for (int i = 0; i < iterations; ++i) {
                const std::string message = "thread " + std::to_string(w) + " iteration " + std::to_string(i);
                bool all = algorithm_group(*table, L"korvalin-rsa") == L"RSA" &&
                           algorithm_group(*table, L"korvalin-ec") == L"ECDSA";
                if (!all) failed(message + ": algorithm group");
                for (const auto& check : ksp::e2e::sign_and_verify(*table, message)) {
                    if (!check.verified || !check.tamper_rejected) {
                        all = false;
                        failed(message + ", " + check.label + ": " + check.failure);
                    }
                }
                if (all) ++good;
            }
        });
    }
    for (auto& worker : workers) worker.join();
    EXPECT_EQ(threads * iterations, good.load()) << first_failure;
}

}  // namespace
