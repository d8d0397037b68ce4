#include "agentlink/provider_exchange_win.h"

#include <windows.h>
#include <winsock2.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "agentlink/testing/scripted_agent_win.h"

namespace agentlink {
namespace {

using testing::ScriptedAgent;
using testing::TempProfile;
using Lines = std::vector<std::string>;

constexpr wchar_t CALLER[] = L"KorvalinKSPSignHash";
RollingLog LOG("ksp");

// The key storage provider's way: the port is looked up after the request is logged.
const AskRules PORT_AFTER_REQUEST{false,
                                  L"%ls: Failed to read user port file ERROR",
                                  L"%ls: Failed to parse user port ERROR",
                                  L"%ls: Field not allowed in a request ERROR"};
// The service provider's way: the port first.
const AskRules PORT_FIRST{true,
                          L"%ls: Failed to split user port ERROR",
                          L"%ls: Failed to split user port ERROR",
                          L"%ls: Request field holds a separator or line end ERROR"};

struct AskResult {
    AskReport report;
    std::string reply;
};

Request export_request(const char* key = "k") {
    Request request("KSP");
    request.add("EXPORT_KEY");
    request.add_outside(key);
    return request;
}

AskResult ask(const Request& request = export_request(), const AskRules& rules = PORT_AFTER_REQUEST) {
    Reply reply = "stale";
    AskResult r{ask_agent(rules, LOG, CALLER, request, reply), ""};
    LOG.close();  // as a provider does when its call returns
    r.reply = reply;
    return r;
}

TEST(AskAgent, ReadsThePortFileAndExchanges) {
    TempProfile profile;
    ScriptedAgent agent;
    const std::string port = std::to_string(agent.port());
    // Every form of the port line that names the port in its first field.
    for (std::string line : {port + ",secret\r\n", port, port + "\n", port + "\r\n"}) {
        SCOPED_TRACE(line);
        profile.write_port_file(line);
        agent.reply("QUJD");
        AskResult r = ask();
        EXPECT_EQ(Asked::answered, r.report.result);
        EXPECT_EQ("QUJD", r.reply);
        EXPECT_EQ(0, r.report.code);
        EXPECT_EQ("KSP|EXPORT_KEY|k", agent.last_request());
    }
    // Nothing but the request and the reply is logged on success.
    const Lines exchanged{"    Send: KSP|EXPORT_KEY|k", "    Response: QUJD"};
    Lines expected;
    for (int i = 0; i < 4; ++i) expected.insert(expected.end(), exchanged.begin(), exchanged.end());
    EXPECT_EQ(expected, profile.log_lines("ksp"));
}

TEST(AskAgent, TheRefusalMarkerIsOnlyTheWholeReply) {
    TempProfile profile;
    ScriptedAgent agent;
    profile.write_port(agent.port());
    agent.reply("{error}");
    agent.reply("{error}\n");
    EXPECT_EQ(Asked::refused, ask().report.result);
    AskResult marker_and_line_end = ask();
    EXPECT_EQ(Asked::answered, marker_and_line_end.report.result);
    EXPECT_EQ("{error}\n", marker_and_line_end.reply);
}

TEST(AskAgent, PortFileProblemsAreNoPortWithTheirLine) {
    struct Case {
        const char* contents;  // null: no port file
        const char* line;
    } cases[] = {
        {nullptr, "KorvalinKSPSignHash: Failed to open user port file ERROR"},
        {"", "KorvalinKSPSignHash: Failed to read user port file ERROR"},
        {",42419", "KorvalinKSPSignHash: Failed to parse user port ERROR"},
        {"\r\n42419", "KorvalinKSPSignHash: Failed to parse user port ERROR"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        TempProfile profile;
        if (c.contents != nullptr) profile.write_port_file(c.contents);
        AskResult r = ask();
        EXPECT_EQ(Asked::no_port, r.report.result);
        EXPECT_EQ(0, r.report.code);
        EXPECT_EQ("", r.reply);
        EXPECT_EQ((Lines{"    Send: KSP|EXPORT_KEY|k", c.line}), profile.log_lines("ksp"));
    }
}

TEST(AskAgent, OnlyTheFirst59CharactersOfThePortLineAreRead) {
    TempProfile profile;
    ScriptedAgent agent;
    // The port ends exactly at the 59th character; what follows would spoil it if it were read.
    std::string port = std::to_string(agent.port());
    profile.write_port_file(std::string(59 - port.size(), '0') + port + "99,x");
    agent.reply("ok");
    EXPECT_EQ(Asked::answered, ask().report.result);
}

TEST(AskAgent, MissingProfileIsNoPort) {
    TempProfile profile;
    testing::set_env(L"USERPROFILE", nullptr);
    EXPECT_EQ(Asked::no_port, ask().report.result);
}

TEST(AskAgent, FailedExchangeLogsTheCodeAndTheSystemText) {
    TempProfile profile;
    auto agent = std::make_unique<ScriptedAgent>();
    agent->close_without_reply();
    profile.write_port(agent->port());
    AskResult closed = ask();
    EXPECT_EQ(Asked::exchange_failed, closed.report.result);
    EXPECT_EQ(7, closed.report.code);
    EXPECT_EQ(0, closed.report.err);

    agent->reply(std::string(1024, 'A'));  // one byte more than a reply may hold
    AskResult too_long = ask();
    EXPECT_EQ(Asked::exchange_failed, too_long.report.result);
    EXPECT_EQ(8, too_long.report.code);
    EXPECT_EQ(WSAEMSGSIZE, too_long.report.err);
    EXPECT_EQ("", too_long.reply);

    agent.reset();  // nobody listens on that port any more
    AskResult refused = ask();
    EXPECT_EQ(Asked::exchange_failed, refused.report.result);
    EXPECT_EQ(4, refused.report.code);
    EXPECT_EQ(WSAECONNREFUSED, refused.report.err);

    Lines lines = profile.log_lines("ksp");
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ("KorvalinKSPSignHash: socket error 7", lines[1]);
    EXPECT_FALSE(lines[2].empty());  // the system's text for error 0
    for (const char* failure : {"KorvalinKSPSignHash: socket error 4", "KorvalinKSPSignHash: socket error 8"}) {
        auto line = std::find(lines.begin(), lines.end(), failure);
        ASSERT_NE(lines.end(), line) << failure;
        ASSERT_NE(lines.end(), line + 1);
        EXPECT_FALSE(line[1].empty());  // wording differs between systems: not compared
    }
}

// What a request that cannot be sent and a missing port come to, in each provider's order.
TEST(AskAgent, RefusedRequestsAndMissingPortsInEachOrder) {
    TempProfile profile;
    ScriptedAgent agent;
    Request unsafe = export_request("a|b");
    Request long_key = export_request(std::string(1100, 'k').c_str());

    profile.write_port(agent.port());
    EXPECT_EQ(Asked::not_sent, ask(unsafe).report.result);
    EXPECT_EQ(Asked::not_sent, ask(long_key).report.result);
    EXPECT_EQ(Asked::not_sent, ask(unsafe, PORT_FIRST).report.result);
    EXPECT_EQ((Lines{"KorvalinKSPSignHash: Field not allowed in a request ERROR",
                     "KorvalinKSPSignHash: Request too long ERROR",
                     "KorvalinKSPSignHash: Request field holds a separator or line end ERROR"}),
              profile.log_lines("ksp"));

    // With no port either, the order decides which is told.
    profile.remove_log_dir();
    profile.create_log_dir();
    profile.remove_port_file();
    EXPECT_EQ(Asked::not_sent, ask(unsafe).report.result);
    EXPECT_EQ(Asked::no_port, ask(unsafe, PORT_FIRST).report.result);
    EXPECT_EQ(Asked::no_port, ask(export_request(), PORT_FIRST).report.result);
    EXPECT_EQ((Lines{"KorvalinKSPSignHash: Field not allowed in a request ERROR",
                     "KorvalinKSPSignHash: Failed to open user port file ERROR",
                     "KorvalinKSPSignHash: Failed to open user port file ERROR"}),
              profile.log_lines("ksp"));
    EXPECT_TRUE(agent.requests().empty());
}

TEST(AskAgent, InvalidReplyIsLoggedBehindTheCaller) {
    TempProfile profile;
    EXPECT_EQ(Asked::invalid_reply, invalid_reply(LOG, CALLER));
    LOG.close();
    EXPECT_EQ(Lines{"KorvalinKSPSignHash: Invalid agent reply ERROR"}, profile.log_lines("ksp"));
}

}  // namespace
}  // namespace agentlink
