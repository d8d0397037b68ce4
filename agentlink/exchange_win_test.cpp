#include "agentlink/exchange_win.h"

#include <winsock2.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "agentlink/testing/scripted_agent_win.h"

namespace agentlink {
namespace {

using testing::ScriptedAgent;

std::string port_text(unsigned short port) { return std::to_string(port); }

// A request the agent answers at once, with other bounds if told.
ProviderRequest export_request(const ExchangeLimits* limits = nullptr) {
    ProviderRequest request = ksp_key_request(Operation::export_key, L"k");
    if (limits != nullptr) request.bound_by(*limits);
    return request;
}

// A loopback port on which nothing listens: a scripted agent's, after it has gone.
std::string closed_port() {
    auto agent = std::make_unique<ScriptedAgent>();
    std::string port = port_text(agent->port());
    agent.reset();
    return port;
}

TEST(WindowsExchange, SendsTheRequestAloneAndReturnsTheReply) {
    ScriptedAgent agent;
    agent.reply("RSA");
    const ExchangeResult r =
        exchange(ksp_key_request(Operation::key_algorithm, L"k"), port_text(agent.port()).c_str());
    EXPECT_EQ(ExchangeStatus::ok, r.status);
    EXPECT_STREQ("RSA", r.reply);
    EXPECT_EQ(3u, r.reply_length);
    EXPECT_EQ(0, r.system_error);
    // No terminator: the end of the sending side ends the request.
    EXPECT_EQ("KSP|KEY_ALGORITHM|k", agent.last_request());
}

TEST(WindowsExchange, LongRequestArrivesWhole) {
    ScriptedAgent agent;
    agent.reply("ok");
    ProviderRequest request(Family::ksp, Operation::export_key);
    request.add(std::string(1023 - std::strlen("KSP|EXPORT_KEY|"), 'q'));
    ASSERT_EQ(1023u, std::strlen(request.text()));
    const ExchangeResult r = exchange(request, port_text(agent.port()).c_str());
    EXPECT_EQ(ExchangeStatus::ok, r.status);
    EXPECT_EQ(request.text(), agent.last_request());
    EXPECT_STREQ("ok", r.reply);
}

// The reply is everything the agent sends before it closes, within the reply bound and the buffer.
struct ReplyCase {
    const char* name;
    std::vector<std::string> pieces;  // more than one: sent 100 ms apart
    unsigned long reply_ms;
    ExchangeStatus status;
    int err;
    std::string reply;
};

void PrintTo(const ReplyCase& c, std::ostream* out) { *out << c.name; }

class AgentReplies : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(AgentReplies, AreJoinedOrRefused) {
    const ReplyCase& c = GetParam();
    ScriptedAgent agent;
    if (c.pieces.size() == 1) agent.reply(c.pieces[0]);
    if (c.pieces.size() > 1) agent.reply_in_pieces(c.pieces, 100);
    const ExchangeLimits limits{2000, 2000, c.reply_ms};
    const ExchangeResult r = exchange(export_request(&limits), port_text(agent.port()).c_str());
    EXPECT_EQ(c.status, r.status);
    EXPECT_EQ(c.err, r.system_error);
    EXPECT_EQ(c.reply, r.reply);
    // Whatever ends the reply, a provider's log prints the receive failure's number.
    if (c.status != ExchangeStatus::ok) {
        EXPECT_EQ(8, logged_status_number(r.status));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, AgentReplies,
    ::testing::Values(
        ReplyCase{"split", {"QUJD", "REVG", "R0g="}, 5000, ExchangeStatus::ok, 0, "QUJDREVGR0g="},
        ReplyCase{"fills_the_buffer", {std::string(1023, 'r')}, 5000, ExchangeStatus::ok, 0, std::string(1023, 'r')},
        ReplyCase{"fills_the_buffer_in_pieces", {std::string(1000, 'r'), std::string(23, 's')}, 5000, ExchangeStatus::ok, 0,
                  std::string(1000, 'r') + std::string(23, 's')},
        // A cut reply would pass for a shorter signature.
        ReplyCase{"one_byte_too_long", {std::string(1024, 'r')}, 5000, ExchangeStatus::reply_too_long, WSAEMSGSIZE, ""},
        ReplyCase{"far_too_long", {std::string(3000, 'r')}, 5000, ExchangeStatus::reply_too_long, WSAEMSGSIZE, ""},
        ReplyCase{"too_long_in_pieces", {std::string(1000, 'r'), std::string(100, 's')}, 5000,
                  ExchangeStatus::reply_too_long, WSAEMSGSIZE, ""},
        // The bound is for the whole reply, not for each piece.
        ReplyCase{"still_sending_when_time_is_up", {"A", "B", "C", "D", "E", "F"}, 300, ExchangeStatus::timed_out,
                  WSAETIMEDOUT, ""}),
    [](const ::testing::TestParamInfo<ReplyCase>& info) { return std::string(info.param.name); });

TEST(WindowsExchange, AgentClosingWithoutAnswerIsStatus7) {
    ScriptedAgent agent;
    agent.close_without_reply();
    const ExchangeResult r = exchange(export_request(), port_text(agent.port()).c_str());
    EXPECT_EQ(ExchangeStatus::closed_empty, r.status);
    EXPECT_EQ(7, logged_status_number(r.status));
    EXPECT_STREQ("", r.reply);
    EXPECT_EQ(0, r.system_error);
}

TEST(WindowsExchange, NoListenerIsStatus4WithTheConnectError) {
    const ExchangeResult r = exchange(export_request(), closed_port().c_str());
    EXPECT_EQ(ExchangeStatus::not_connected, r.status);
    EXPECT_EQ(4, logged_status_number(r.status));
    EXPECT_EQ(WSAECONNREFUSED, r.system_error);
}

TEST(WindowsExchange, PortTextThatDoesNotResolveIsStatus2) {
    const ExchangeResult r = exchange(export_request(), "no-such-service-korvalin");
    EXPECT_EQ(ExchangeStatus::bad_address, r.status);
    EXPECT_EQ(2, logged_status_number(r.status));
    EXPECT_EQ(0, r.system_error);
}

TEST(WindowsExchange, SilentAgentIsBoundedByTheReplyLimit) {
    ScriptedAgent agent;
    agent.hold(5000);
    const ExchangeLimits quick{2000, 2000, 300};
    const ExchangeResult r = exchange(export_request(&quick), port_text(agent.port()).c_str());
    EXPECT_EQ(ExchangeStatus::timed_out, r.status);
    EXPECT_EQ(8, logged_status_number(r.status));
    EXPECT_EQ(WSAETIMEDOUT, r.system_error);
    EXPECT_STREQ("", r.reply);
}

// A request with a problem is never sent, whatever port it is given.
TEST(WindowsExchange, ARequestWithAProblemIsNotSent) {
    ScriptedAgent agent;
    const ExchangeResult r =
        exchange(ksp_key_request(Operation::export_key, L"a|b"), port_text(agent.port()).c_str());
    EXPECT_EQ(ExchangeStatus::send_failed, r.status);
    EXPECT_EQ(5, logged_status_number(r.status));
    EXPECT_EQ("", agent.last_request());
}

// Only a signature may wait for a person: every other request has the short reply bound, so a
// silent agent holds a host that reads a key's algorithm or public key for seconds, not minutes.
TEST(WindowsExchange, ARequestOtherThanASignatureGetsTheShortReplyBound) {
    ScriptedAgent agent;
    agent.hold(3 * REPLY_MS);
    const ULONGLONG started = GetTickCount64();
    const ExchangeResult r = exchange(export_request(), port_text(agent.port()).c_str());
    const ULONGLONG waited = GetTickCount64() - started;
    EXPECT_EQ(ExchangeStatus::timed_out, r.status);
    EXPECT_EQ(WSAETIMEDOUT, r.system_error);
    EXPECT_GE(waited, REPLY_MS - 500);
    EXPECT_LT(waited, 2 * REPLY_MS);
}

}  // namespace
}  // namespace agentlink
