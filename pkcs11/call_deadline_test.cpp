// One deadline per call: the bounds each exchange of a call gets, and what a silent or a slow agent
// costs a call that makes several exchanges.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "agentlink/protocol.h"
#include "agentlink/testing/fake_agent_posix.h"
#include "pkcs11/call_deadline.h"
#include "pkcs11/testing/loaded_module.h"

namespace {

using korvalin::CallDeadline;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const agentlink::ExchangeLimits search = agentlink::limits_of(agentlink::Operation::find_objects_init);
const agentlink::ExchangeLimits signature = agentlink::limits_of(agentlink::Operation::sign_hash);

TEST(CallDeadline, LaterExchangesGetWhatIsLeftOfTheFirstOnesBound) {
    const Clock::time_point t0 = Clock::now();
    const struct {
        const char* what;
        agentlink::ExchangeLimits own;
        Clock::duration after_first;
        long whole_ms;  // -1: nothing is sent
    } cases[] = {
        {"the first exchange", search, 0ms, static_cast<long>(search.reply_ms)},
        {"a second, 3 s in", search, 3s, static_cast<long>(search.reply_ms) - 3000},
        {"one at the bound", search, std::chrono::milliseconds(search.reply_ms), -1},
        {"a signature, 3 s in", signature, 3s, static_cast<long>(signature.reply_ms) - 3000},
    };
    for (const auto& c : cases) {
        CallDeadline call;
        ASSERT_TRUE(call.next_exchange(search, t0));
        const auto limits = call.next_exchange(c.own, t0 + c.after_first);
        if (c.after_first == 0ms) {
            ASSERT_TRUE(limits);
            EXPECT_EQ(limits->whole_ms, search.reply_ms) << c.what;
            continue;
        }
        EXPECT_EQ(limits ? static_cast<long>(limits->whole_ms) : -1, c.whole_ms) << c.what;
        if (limits) {
            EXPECT_EQ(limits->reply_ms, c.own.reply_ms) << c.what;  // its own bounds stay
        }
    }
}

TEST(CallDeadline, NothingIsSentAfterATimeOut) {
    CallDeadline call;
    const Clock::time_point t0 = Clock::now();
    ASSERT_TRUE(call.next_exchange(search, t0));
    call.timed_out();
    EXPECT_FALSE(call.next_exchange(search, t0 + 1ms));
}

TEST(CallDeadline, TheOutermostOnAThreadIsTheCalls) {
    EXPECT_EQ(CallDeadline::current(), nullptr);
    {
        CallDeadline outer;
        {
            CallDeadline inner;
            EXPECT_EQ(CallDeadline::current(), &outer);
        }
        EXPECT_EQ(CallDeadline::current(), &outer);
    }
    EXPECT_EQ(CallDeadline::current(), nullptr);
}

using testing_support::Answer;
using testing_support::FakeAgent;
using testing_support::module;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A search of every object makes one search per class; an agent that accepts and never answers
// holds it for one bound, and the later searches are never sent.
TEST(CallDeadline, ASilentAgentHoldsASearchOfEverythingForOneBound) {
    FakeAgent agent;
    agent.fallback({"", Answer::How::never});
    const CK_SESSION_HANDLE session = testing_support::open_session();
    ::testing::internal::CaptureStderr();
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(module()->C_FindObjectsInit(session, nullptr, 0), CKR_OK);
    const double took = seconds_since(start);
    const std::string errors = ::testing::internal::GetCapturedStderr();
    EXPECT_LT(took, agentlink::REPLY_MS / 1000.0 + 1.5);
    EXPECT_EQ(agent.request_lines().size(), 1u);
    EXPECT_NE(errors.find("No time left for this call; request not sent"), std::string::npos) << errors;
}

// An agent that answers each search just within the bound: the call still ends at one bound,
// cutting the second search short and never sending the third.
TEST(CallDeadline, ASlowAgentHoldsASearchOfEverythingForOneBound) {
    FakeAgent agent;
    std::string slow = "7";
    while (slow.size() < 150) slow += "|7";  // 20 ms a character: 3 s a reply
    agent.fallback({slow, Answer::How::in_pieces, 1});
    const CK_SESSION_HANDLE session = testing_support::open_session();
    ::testing::internal::CaptureStderr();
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(module()->C_FindObjectsInit(session, nullptr, 0), CKR_OK);
    const double took = seconds_since(start);
    ::testing::internal::GetCapturedStderr();
    EXPECT_LT(took, agentlink::REPLY_MS / 1000.0 + 1.5);
    EXPECT_EQ(agent.request_lines().size(), 2u);
    CK_OBJECT_HANDLE found[4];
    CK_ULONG count = 0;
    EXPECT_EQ(module()->C_FindObjects(session, found, 4, &count), CKR_OK);
    EXPECT_EQ(count, 2u);  // the first search's answer stands: the certificate and the public key made from it
}

}  // namespace
