#include "agentlink/agent_socket.h"

#include <winsock2.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "agentlink/testing/scripted_agent_win.h"

namespace agentlink {
namespace {

using testing::ScriptedAgent;

std::string port_text(unsigned short port) { return std::to_string(port); }

// A loopback port on which nothing listens: a scripted agent's, after it has gone.
std::string closed_port() {
    auto agent = std::make_unique<ScriptedAgent>();
    std::string port = port_text(agent->port());
    agent.reset();
    return port;
}

TEST(AgentSocket, SendsTheRequestAloneAndReturnsTheReply) {
    ScriptedAgent agent;
    agent.reply("RSA");
    char reply[AGENT_REPLY_SIZE];
    int err = 0;
    EXPECT_EQ(AGENT_OK, agent_socket("KSP|KEY_ALGORITHM|k", reply, port_text(agent.port()).c_str(), &err));
    EXPECT_STREQ("RSA", reply);
    EXPECT_EQ(0, err);
    // No terminator: the end of the sending side ends the request.
    EXPECT_EQ("KSP|KEY_ALGORITHM|k", agent.last_request());
}

TEST(AgentSocket, LongRequestArrivesWholeAndLongReplyIsCut) {
    ScriptedAgent agent;
    agent.reply(std::string(3000, 'r'));
    std::string request(1023, 'q');
    char reply[AGENT_REPLY_SIZE];
    int err = 0;
    EXPECT_EQ(AGENT_OK, agent_socket(request.c_str(), reply, port_text(agent.port()).c_str(), &err));
    EXPECT_EQ(request, agent.last_request());
    EXPECT_EQ(std::string(1023, 'r'), reply);
}

TEST(AgentSocket, AgentClosingWithoutAnswerIsStatus7) {
    ScriptedAgent agent;
    agent.close_without_reply();
    char reply[AGENT_REPLY_SIZE];
    int err = 0;
    EXPECT_EQ(AGENT_CLOSED_EMPTY, agent_socket("KSP|X", reply, port_text(agent.port()).c_str(), &err));
    EXPECT_STREQ("", reply);
    EXPECT_EQ(0, err);
}

TEST(AgentSocket, NoListenerIsStatus4WithTheConnectError) {
    char reply[AGENT_REPLY_SIZE];
    int err = 0;
    EXPECT_EQ(AGENT_CONNECT_FAILED, agent_socket("KSP|X", reply, closed_port().c_str(), &err));
    EXPECT_EQ(WSAECONNREFUSED, err);
}

TEST(AgentSocket, PortTextThatDoesNotResolveIsStatus2) {
    char reply[AGENT_REPLY_SIZE];
    int err = 0;
    EXPECT_EQ(AGENT_RESOLVE_FAILED, agent_socket("KSP|X", reply, "no-such-service-korvalin", &err));
    EXPECT_EQ(0, err);
}

TEST(AgentSocket, SilentAgentIsBoundedByTheReplyLimit) {
    ScriptedAgent agent;
    agent.hold(5000);
    char reply[AGENT_REPLY_SIZE];
    int err = 0;
    ExchangeLimits quick{2000, 2000, 300};
    EXPECT_EQ(AGENT_RECEIVE_FAILED,
              agent_socket_bounded("KSP|X", reply, port_text(agent.port()).c_str(), &err, quick));
    EXPECT_EQ(WSAETIMEDOUT, err);
    EXPECT_STREQ("", reply);
}

}  // namespace
}  // namespace agentlink
