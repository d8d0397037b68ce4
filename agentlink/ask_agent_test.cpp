#include "agentlink/ask_agent.h"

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

struct AskResult {
    long status;
    DWORD last_error;
    int err;
    int code;
    std::string reply;
};

AskResult ask(const char* request = "KSP|EXPORT_KEY|k") {
    char reply[1024] = "stale";
    AskResult r{};
    SetLastError(0);
    r.err = -1;
    r.code = -1;
    r.status = ask_agent(CALLER, request, reply, sizeof reply, &r.err, &r.code);
    r.last_error = GetLastError();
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
        EXPECT_EQ(0, r.status);
        EXPECT_EQ("QUJD", r.reply);
        EXPECT_EQ(0, r.code);
        EXPECT_EQ("KSP|EXPORT_KEY|k", agent.last_request());
    }
    EXPECT_EQ(Lines{}, profile.log_lines("ksp"));  // nothing is logged on success
}

TEST(AskAgent, PortFileProblemsAreBadHashWithTheirLine) {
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
        EXPECT_EQ(NTE_BAD_HASH, r.status);
        EXPECT_EQ(static_cast<DWORD>(NTE_BAD_HASH), r.last_error);
        EXPECT_EQ(0, r.code);
        EXPECT_EQ("", r.reply);
        EXPECT_EQ(Lines{c.line}, profile.log_lines("ksp"));
    }
}

TEST(AskAgent, OnlyTheFirst59CharactersOfThePortLineAreRead) {
    TempProfile profile;
    ScriptedAgent agent;
    // The port ends exactly at the 59th character; what follows would spoil it if it were read.
    std::string port = std::to_string(agent.port());
    profile.write_port_file(std::string(59 - port.size(), '0') + port + "99,x");
    agent.reply("ok");
    EXPECT_EQ(0, ask().status);
}

TEST(AskAgent, MissingProfileIsBadHash) {
    TempProfile profile;
    testing::set_env(L"USERPROFILE", nullptr);
    AskResult r = ask();
    EXPECT_EQ(NTE_BAD_HASH, r.status);
    EXPECT_EQ(static_cast<DWORD>(NTE_BAD_HASH), r.last_error);
}

TEST(AskAgent, FailedExchangeLogsTheCodeAndTheSystemText) {
    TempProfile profile;
    auto agent = std::make_unique<ScriptedAgent>();
    agent->close_without_reply();
    profile.write_port(agent->port());
    AskResult closed = ask();
    EXPECT_EQ(NTE_INTERNAL_ERROR, closed.status);
    EXPECT_EQ(static_cast<DWORD>(NTE_INTERNAL_ERROR), closed.last_error);
    EXPECT_EQ(7, closed.code);
    EXPECT_EQ(0, closed.err);

    agent->reply(std::string(1024, 'A'));  // one byte more than a reply may hold
    AskResult too_long = ask();
    EXPECT_EQ(NTE_INTERNAL_ERROR, too_long.status);
    EXPECT_EQ(8, too_long.code);
    EXPECT_EQ(WSAEMSGSIZE, too_long.err);
    EXPECT_EQ("", too_long.reply);

    agent.reset();  // nobody listens on that port any more
    AskResult refused = ask();
    EXPECT_EQ(NTE_INTERNAL_ERROR, refused.status);
    EXPECT_EQ(4, refused.code);
    EXPECT_EQ(WSAECONNREFUSED, refused.err);

    Lines lines = profile.log_lines("ksp");
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ("KorvalinKSPSignHash: socket error 7", lines[0]);
    EXPECT_FALSE(lines[1].empty());  // the system's text for error 0
    auto refused_line = std::find(lines.begin(), lines.end(), "KorvalinKSPSignHash: socket error 4");
    ASSERT_NE(lines.end(), refused_line);
    ASSERT_NE(lines.end(), refused_line + 1);
    EXPECT_FALSE(refused_line[1].empty());  // wording differs between systems: not compared
    auto too_long_line = std::find(lines.begin(), lines.end(), "KorvalinKSPSignHash: socket error 8");
    ASSERT_NE(lines.end(), too_long_line);
    ASSERT_NE(lines.end(), too_long_line + 1);
    EXPECT_FALSE(too_long_line[1].empty());
}

TEST(AskAgent, BadArgumentsFailWithoutALogLine) {
    TempProfile profile;
    char reply[1024];
    SetLastError(0);
    EXPECT_EQ(NTE_INTERNAL_ERROR, ask_agent(nullptr, "x", reply, sizeof reply, nullptr, nullptr));
    EXPECT_EQ(static_cast<DWORD>(NTE_INTERNAL_ERROR), GetLastError());
    EXPECT_EQ(NTE_INTERNAL_ERROR, ask_agent(CALLER, nullptr, reply, sizeof reply, nullptr, nullptr));
    EXPECT_EQ(NTE_INTERNAL_ERROR, ask_agent(CALLER, "x", nullptr, sizeof reply, nullptr, nullptr));
    EXPECT_EQ(NTE_INTERNAL_ERROR, ask_agent(CALLER, "x", reply, 0, nullptr, nullptr));
    EXPECT_EQ(Lines{}, profile.log_lines("ksp"));
}

}  // namespace
}  // namespace agentlink
