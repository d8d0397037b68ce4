// The lines the module writes for each outcome of an exchange, in the order it writes them, with
// the exchange replaced by one that reports a scripted outcome.
#include "pkcs11/logged_exchange.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "pkcs11/module.h"

namespace korvalin {
namespace {

using agentlink::ExchangeResult;
using agentlink::ExchangeStatus;
using Lines = std::vector<std::string>;

ExchangeResult scripted;
std::string asked;
// With an agent that takes its time, the exchange lets the caller work while it waits; what the
// log file then held is kept here.
bool agent_takes_its_time = false;
std::string log_path;
std::string log_while_waiting;

std::string read_file(const std::string& path) {
    std::ifstream file(path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

ExchangeResult scripted_exchange(const agentlink::TokenRequest& request, agentlink::WhileWaiting waiting) {
    asked = request.line;
    if (agent_takes_its_time) {
        waiting.run(waiting.context, !scripted.send_failed);
        log_while_waiting = read_file(log_path);
    }
    return scripted;
}

class LoggedExchange : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static char dir[] = "/tmp/korvalin-ask-agent-test-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        home = dir;
        mkdir((home + "/.korvalin").c_str(), 0700);
        mkdir((home + "/.korvalin/log").c_str(), 0700);
        setenv("HOME", dir, 1);
    }
    static void TearDownTestSuite() { std::filesystem::remove_all(home); }

    // The log lines (without time stamps) and standard error of one request.
    std::optional<std::string> ask(const ExchangeResult& outcome) {
        scripted = outcome;
        std::filesystem::remove(module.log.path());
        ::testing::internal::CaptureStderr();
        std::optional<std::string> reply = ask_agent(module, agentlink::sign_size_request(10001));
        errors = ::testing::internal::GetCapturedStderr();
        std::ifstream file(module.log.path());
        lines.clear();
        for (std::string line; std::getline(file, line);) lines.push_back(line.substr(20));
        return reply;
    }

    static std::string home;
    Module module{scripted_exchange};
    Lines lines;
    std::string errors;
};
std::string LoggedExchange::home;

ExchangeResult outcome(ExchangeStatus status, std::string reply = "", bool send_failed = false) {
    ExchangeResult o;
    o.status = status;
    o.reply = std::move(reply);
    o.send_failed = send_failed;
    return o;
}

TEST_F(LoggedExchange, AReplyIsLoggedAfterTheRequest) {
    EXPECT_EQ(ask(outcome(ExchangeStatus::ok, "256")), "256");
    EXPECT_EQ(asked, "PKCS11|SIGN_SIZE|10001");
    EXPECT_EQ(lines, (Lines{"    * Message send: PKCS11|SIGN_SIZE|10001", "    * Message received: 256"}));
    EXPECT_EQ(errors, "");
}

TEST_F(LoggedExchange, TheReplyIsTextUpToItsFirstNul) {
    EXPECT_EQ(ask(outcome(ExchangeStatus::ok, std::string("AQID\0junk", 9))), "AQID");
}

TEST_F(LoggedExchange, EveryFailureHasItsErrorLineAndNoReply) {
    const std::string sent = "    * Message send: PKCS11|SIGN_SIZE|10001";
    ExchangeResult foreign = outcome(ExchangeStatus::foreign_agent);
    foreign.agent_uid = 1234;
    const struct {
        ExchangeResult outcome;
        Lines lines;
    } cases[] = {
        {outcome(ExchangeStatus::no_socket), {"Socket creation error"}},
        {outcome(ExchangeStatus::bad_address), {"Invalid address / Address not supported"}},
        {outcome(ExchangeStatus::not_connected), {"Connection Failed"}},
        {foreign, {"Agent not trusted: port 42419 belongs to user 1234; request not sent"}},
        {outcome(ExchangeStatus::unchecked_agent), {"Agent not trusted: its owner could not be checked; request not sent"}},
        {outcome(ExchangeStatus::timed_out), {sent, "No reply in time"}},
        {outcome(ExchangeStatus::reply_too_long), {sent, "Reply too long"}},
        {outcome(ExchangeStatus::receive_failed), {sent, "Receive failed"}},
        {outcome(ExchangeStatus::timed_out, "", true), {sent, "Send failed", "No reply in time"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ask(c.outcome), std::nullopt) << c.lines.back();
        EXPECT_EQ(lines, c.lines);
        std::string expected_errors;  // every line but the debug line of the request
        for (const std::string& line : c.lines) {
            if (line != sent) expected_errors += "KORVALIN --> " + line + "\n";
        }
        EXPECT_EQ(errors, expected_errors);
    }
}

TEST_F(LoggedExchange, AFailedSendStillTakesTheAgentsAnswer) {
    EXPECT_EQ(ask(outcome(ExchangeStatus::ok, "{error}", true)), "{error}");
    EXPECT_EQ(lines, (Lines{"    * Message send: PKCS11|SIGN_SIZE|10001", "Send failed", "    * Message received: {error}"}));
}

// A call's lines are held until it ends, but not while the agent takes its time: a signature
// waiting for a person shows in the log as it waits.
TEST_F(LoggedExchange, TheCallsLinesAreWrittenWhileASlowAgentWaits) {
    scripted = outcome(ExchangeStatus::ok, "256");
    std::filesystem::remove(module.log.path());
    log_path = module.log.path();
    agent_takes_its_time = true;
    {
        const LogBatch call(module.log);
        module.log.log_debug("- C_Sign");
        EXPECT_EQ(ask_agent(module, agentlink::sign_size_request(10001)), "256");
    }
    agent_takes_its_time = false;
    std::istringstream text(log_while_waiting);
    Lines written;
    for (std::string line; std::getline(text, line);) written.push_back(line.substr(20));
    EXPECT_EQ(written, (Lines{"- C_Sign", "    * Message send: PKCS11|SIGN_SIZE|10001"}));
    EXPECT_NE(read_file(log_path).find(" * Message received: 256\n"), std::string::npos);
}

}  // namespace
}  // namespace korvalin
