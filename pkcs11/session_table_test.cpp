// The session table under threads: sessions opened while others are in use, closed while a call
// still uses them, and agent exchanges on different sessions running side by side.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agentlink/testing/fake_agent_posix.h"
#include "pkcs11/testing/loaded_module.h"

namespace {

using namespace testing_support;

// An agent whose searches by class agree with one another, as the real one's do: the class a
// session learns of an object is shared by every session, so answers that put one handle in every
// class would let concurrent searches see it change class under them.
std::string one_certificate_and_its_key(const std::string& request) {
    if (request.find("FIND_OBJECTS_INIT|CKA_CLASS:CKO_CERTIFICATE") != std::string::npos) return "7";
    if (request.find("FIND_OBJECTS_INIT|CKA_CLASS:CKO_PRIVATE_KEY") != std::string::npos) return "10007";
    return "";
}

TEST(SessionTable, OpeningWhileOthersAreInUseKeepsEverySessionIntact) {
    FakeAgent agent(FakeAgent::Instant{&one_certificate_and_its_key, 4});
    // The certificate, the public key made from it, the private key.
    const std::vector<CK_OBJECT_HANDLE> every_object{7, 0xFFFF0007, 10007};
    constexpr int openers = 4, per_opener = 300;
    std::vector<std::vector<CK_SESSION_HANDLE>> opened(openers);
    std::atomic<bool> done{false};
    std::atomic<int> failures{0};

    // Two users keep searching on their own sessions while the table grows past several blocks.
    std::vector<std::thread> users;
    for (int u = 0; u < 2; ++u) {
        users.emplace_back([&] {
            const CK_SESSION_HANDLE mine = open_session();
            while (!done) {
                CK_OBJECT_HANDLE handles[4];
                CK_ULONG count = 0;
                if (module()->C_FindObjectsInit(mine, nullptr, 0) != CKR_OK ||
                    module()->C_FindObjects(mine, handles, 4, &count) != CKR_OK ||
                    std::vector<CK_OBJECT_HANDLE>(handles, handles + count) != every_object) {
                    ++failures;
                }
            }
        });
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < openers; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < per_opener; ++i) {
                opened[t].push_back(open_session());
                CK_UTF8CHAR pin[] = "1234";
                if (module()->C_Login(opened[t].back(), CKU_USER, pin, 4) != CKR_OK) ++failures;
            }
        });
    }
    for (auto& t : threads) t.join();
    done = true;
    for (auto& u : users) u.join();

    std::set<CK_SESSION_HANDLE> all;
    for (const auto& list : opened) all.insert(list.begin(), list.end());
    EXPECT_EQ(all.size(), static_cast<std::size_t>(openers * per_opener));  // no handle handed out twice
    EXPECT_EQ(failures, 0);
}

// A call that is still inside a session keeps it alive when another thread closes the session:
// the call completes, and only then is the session released.
TEST(SessionTable, ASessionClosedDuringACallLivesUntilTheCallReturns) {
    FakeAgent agent;
    agent.script({{"CKK_RSA"}, {"AQID", Answer::How::in_pieces, 1}});  // the key's type, then slowly
    const CK_SESSION_HANDLE session = open_session();
    CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(module()->C_SignInit(session, &mechanism, 10001), CKR_OK);
    const std::size_t before = agent.requests().size();
    CK_RV rv = CKR_GENERAL_ERROR;
    CK_BYTE signature[8] = {};
    CK_ULONG length = sizeof signature;
    std::thread signer([&] {
        CK_BYTE data[] = {1, 2, 3};
        rv = module()->C_Sign(session, data, sizeof data, signature, &length);
    });
    while (agent.requests().size() == before) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(module()->C_CloseSession(session), CKR_OK);
    signer.join();
    EXPECT_EQ(rv, CKR_OK);
    EXPECT_EQ(std::vector<CK_BYTE>(signature, signature + length), (std::vector<CK_BYTE>{1, 2, 3}));
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(module()->C_Sign(session, signature, 1, nullptr, &length), CKR_SESSION_HANDLE_INVALID);
    ::testing::internal::GetCapturedStderr();
}

// Sessions opened, used and closed on several threads while another keeps closing all of them:
// every call either works or finds its session gone, and no handle is ever handed out twice.
TEST(SessionTable, OpeningUsingAndClosingAcrossThreads) {
    FakeAgent agent;
    agent.fallback({"7"});
    constexpr int workers = 4, rounds = 150;
    std::vector<std::vector<CK_SESSION_HANDLE>> opened(workers);
    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    ::testing::internal::CaptureStderr();
    std::thread closer([&] {
        while (!done) {
            module()->C_CloseAllSessions(9492);
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> threads;
    for (int w = 0; w < workers; ++w) {
        threads.emplace_back([&, w] {
            for (int i = 0; i < rounds; ++i) {
                const CK_SESSION_HANDLE session = open_session();
                opened[w].push_back(session);
                CK_OBJECT_HANDLE found[2];
                CK_ULONG count = 0;
                CK_ATTRIBUTE label_length{CKA_LABEL, nullptr, 0};  // its reply stays with the session
                for (const CK_RV rv : {module()->C_FindObjectsInit(session, nullptr, 0),
                                       module()->C_FindObjects(session, found, 2, &count),
                                       module()->C_GetAttributeValue(session, 7, &label_length, 1),
                                       module()->C_CloseSession(session)}) {
                    if (rv != CKR_OK && rv != CKR_SESSION_HANDLE_INVALID) ++failures;
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    done = true;
    closer.join();
    ::testing::internal::GetCapturedStderr();

    std::set<CK_SESSION_HANDLE> all;
    for (const auto& list : opened) all.insert(list.begin(), list.end());
    EXPECT_EQ(all.size(), static_cast<std::size_t>(workers * rounds));
    EXPECT_EQ(failures, 0);
}

TEST(SessionTable, ExchangesOnDifferentSessionsRunSideBySide) {
    FakeAgent agent;
    // The agent answers only once both requests are open at the same time; a module that
    // serialised its exchanges would get "{error}" here after a few seconds.
    agent.answer_when_concurrent(2);
    agent.fallback({"10011|10012"});
    std::vector<CK_ULONG> found(2, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
        threads.emplace_back([&, i] {
            const CK_SESSION_HANDLE session = open_session();
            CK_OBJECT_HANDLE handles[4];
            // One search each: private keys are known by their numbers, so nothing else is asked.
            CK_OBJECT_CLASS private_key = CKO_PRIVATE_KEY;
            CK_ATTRIBUTE by_class{CKA_CLASS, &private_key, sizeof private_key};
            module()->C_FindObjectsInit(session, &by_class, 1);
            module()->C_FindObjects(session, handles, 4, &found[i]);
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(found, (std::vector<CK_ULONG>{2, 2}));
}

// Sessions that asked only lengths and were never used again: their kept replies go once they
// expire, with the module's next call on any session, and an idle session is small again.
TEST(SessionTable, IdleSessionsLetTheirKeptRepliesGoOnceTheyExpire) {
    FakeAgent agent;
    agent.script({{"7"}});  // the search that tells the module handle 7 is a certificate
    agent.fallback({std::string(5000, 'A')});  // as long as a reply may be
    CK_OBJECT_CLASS certificate = CKO_CERTIFICATE;
    CK_ATTRIBUTE by_class{CKA_CLASS, &certificate, sizeof certificate};
    ASSERT_EQ(module()->C_FindObjectsInit(open_session(), &by_class, 1), CKR_OK);
    // Few enough that a loaded machine makes them all well within their life.
    constexpr int idle = 50;
    const std::size_t before = mallinfo2().uordblks;
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < idle; ++i) {
        CK_ATTRIBUTE lengths[] = {{CKA_VALUE, nullptr, 0}, {CKA_SUBJECT, nullptr, 0}, {CKA_ISSUER, nullptr, 0}};
        ASSERT_EQ(module()->C_GetAttributeValue(open_session(), 7, lengths, 3), CKR_OK);
        ASSERT_EQ(lengths[0].ulValueLen, 3750u);
    }
    const std::size_t kept = mallinfo2().uordblks;
    if (kept == before) GTEST_SKIP() << "the allocator in use (a sanitizer's) does not report through mallinfo2";
    if (std::chrono::steady_clock::now() - started > std::chrono::seconds(1)) {
        GTEST_SKIP() << "the machine took longer than the replies' life allows to make the idle sessions";
    }
    EXPECT_GT(kept - before, idle * std::size_t{15000});

    std::this_thread::sleep_for(std::chrono::milliseconds(2200));  // past their life
    open_session();
    const std::size_t after = mallinfo2().uordblks;
    // What stays is the sessions themselves and the scripted agent's own record of its
    // connections (about a tenth of what the replies took).
    EXPECT_LT(after - before, (kept - before) / 4);
}

}  // namespace
