#include "agentlink/exchange_posix.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "agentlink/testing/fake_agent_posix.h"

namespace {

using agentlink::ExchangeStatus;
using testing_support::Answer;
using testing_support::FakeAgent;

// A request of any line, with the bounds of an answer the agent gives at once unless told.
agentlink::TokenRequest request(std::string line, agentlink::ExchangeLimits limits = agentlink::limits_of(
                                                      agentlink::Operation::get_attribute_value)) {
    return {std::move(line), agentlink::TOKEN_REPLY_BYTES, limits};
}

agentlink::ExchangeResult exchange(const std::string& line) { return agentlink::exchange(request(line)); }

constexpr agentlink::ExchangeLimits SHORT_REPLY{1000, 1000, 300};

TEST(PosixExchange, SendsTheRequestThenLineFeedAndCarriageReturn) {
    FakeAgent agent;
    agent.script({{"256"}});
    const agentlink::ExchangeResult e = exchange("PKCS11|SIGN_SIZE|10007");
    EXPECT_EQ(e.status, ExchangeStatus::ok);
    EXPECT_EQ(e.reply, "256");
    EXPECT_EQ(agent.requests(), std::vector<std::string>{"PKCS11|SIGN_SIZE|10007\n\r"});
}

TEST(PosixExchange, TakesAFullBufferAndRefusesLongerReplies) {
    FakeAgent agent;
    const std::string full(agentlink::TOKEN_REPLY_BYTES, 'A');
    agent.script({{full}, {full + "B"}, {full + "BBBB", Answer::How::in_pieces, 700}});
    EXPECT_EQ(exchange("x").reply, full);
    for (int longer = 0; longer < 2; ++longer) {
        const agentlink::ExchangeResult cut = exchange("x");  // a cut signature must not pass for one
        EXPECT_EQ(cut.status, ExchangeStatus::reply_too_long);
        EXPECT_EQ(cut.reply, "");
    }
}

TEST(PosixExchange, JoinsAReplySplitAcrossSegments) {
    FakeAgent agent;
    agent.script({{"AQIDBAUGBwgJ", Answer::How::in_pieces, 5}});
    EXPECT_EQ(exchange("x").reply, "AQIDBAUGBwgJ");
}

TEST(PosixExchange, AnAgentClosingWithoutAnswerGivesTheEmptyReply) {
    FakeAgent agent;
    agent.script({{"", Answer::How::close_silently}});
    const agentlink::ExchangeResult e = exchange("x");
    EXPECT_EQ(e.status, ExchangeStatus::ok);
    EXPECT_EQ(e.reply, "");
}

TEST(PosixExchange, NoAgentMeansNoConnection) {
    EXPECT_EQ(exchange("PKCS11|SIGN_SIZE|1").status, ExchangeStatus::not_connected);
}

TEST(PosixExchange, AnAgentThatNeverAnswersIsGivenUpOn) {
    FakeAgent agent;
    agent.script({{"", Answer::How::never}});
    const agentlink::ExchangeResult e = agentlink::exchange(request("x", SHORT_REPLY));
    EXPECT_EQ(e.status, ExchangeStatus::timed_out);
    EXPECT_EQ(e.reply, "");
}

// The reply's bound is one for the whole reply: an agent that sends a byte now and then, each gap
// well within the bound, is still given up on when the bound has passed.
TEST(PosixExchange, ATrickleCannotStretchTheReplyBound) {
    FakeAgent agent;
    agent.script({{std::string(40, 'A'), Answer::How::in_pieces, 1}});  // 40 bytes, 20 ms apart
    const agentlink::ExchangeResult e = agentlink::exchange(request("x", SHORT_REPLY));
    EXPECT_EQ(e.status, ExchangeStatus::timed_out);
    EXPECT_EQ(e.reply, "");
}

// What the caller does while an agent takes its time runs once, after the request went out, and
// the exchange goes on as before.
TEST(PosixExchange, TheCallerWorksWhileASlowAgentWaits) {
    FakeAgent agent;
    agent.script({{"", Answer::How::never}});
    struct Seen {
        int runs = 0;
        bool sent_whole = false;
    } seen;
    const agentlink::WhileWaiting waiting{[](void* context, bool sent_whole) {
                                              Seen& s = *static_cast<Seen*>(context);
                                              ++s.runs;
                                              s.sent_whole = sent_whole;
                                          },
                                          &seen};
    const agentlink::ExchangeResult e = agentlink::exchange(request("x", SHORT_REPLY), waiting);
    EXPECT_EQ(e.status, ExchangeStatus::timed_out);
    EXPECT_EQ(seen.runs, 1);
    EXPECT_TRUE(seen.sent_whole);
}

TEST(PosixExchange, AnAgentClosingEarlyCannotEndTheProcess) {
    // SIGPIPE keeps its default action (ending the process) throughout.
    ASSERT_EQ(signal(SIGPIPE, SIG_DFL), SIG_DFL);
    FakeAgent agent;
    agent.script({{"", Answer::How::hang_up}});
    // Far more than the socket buffers hold: the agent closes after reading the first part.
    const agentlink::ExchangeResult e = exchange(std::string(16 * 1024 * 1024, 'A'));
    EXPECT_NE(e.status, ExchangeStatus::not_connected);  // it got that far, and the process lives on
}

}  // namespace
