// Whose agent answers: the owner of the far end of a connection to the agent's port, and the
// exchange's refusal to send anything to an agent of another user. Making a listener of another
// user takes root (the test command runs as root).
#include "agentlink/peer_owner_posix.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "agentlink/exchange_posix.h"
#include "agentlink/testing/agent_port.h"
#include "agentlink/testing/fake_agent_posix.h"

namespace {

using agentlink::ExchangeStatus;

constexpr unsigned long NOBODY = 65534;

int connect_to_agent_port() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(testing_support::AGENT_PORT);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return fd;
}

// A listener on the agent's port in a child process running as `uid`. It accepts one connection
// and reports, through the pipe, how many bytes of a request reached it (none is what we want).
class ForeignListener {
public:
    explicit ForeignListener(unsigned long uid) {
        int ready[2], heard[2];
        if (pipe(ready) != 0 || pipe(heard) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            close(heard[0]);
            if (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) _exit(1);
            const int listener = testing_support::listen_on_agent_port(4);
            if (listener < 0) _exit(2);
            if (write(ready[1], "r", 1) != 1) _exit(3);
            pollfd p{listener, POLLIN, 0};
            unsigned char count = 0;
            if (poll(&p, 1, 10000) > 0) {
                const int fd = accept(listener, nullptr, nullptr);
                char buffer[256];
                ssize_t got;
                while (fd >= 0 && (p = pollfd{fd, POLLIN, 0}, poll(&p, 1, 2000) > 0) &&
                       (got = recv(fd, buffer, sizeof buffer, 0)) > 0) {
                    count = static_cast<unsigned char>(count + got > 255 ? 255 : count + got);
                }
            }
            _exit(write(heard[1], &count, 1) == 1 ? 0 : 4);
        }
        close(ready[1]);
        close(heard[1]);
        char c;
        listening_ = read(ready[0], &c, 1) == 1;
        close(ready[0]);
        heard_ = heard[0];
    }
    ~ForeignListener() {
        if (heard_ >= 0) close(heard_);
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
    }
    bool listening() const { return listening_; }
    // Bytes of the request that reached the listener's process (after our side closed).
    int bytes_heard() {
        unsigned char count = 255;
        return read(heard_, &count, 1) == 1 ? count : -1;
    }

private:
    pid_t pid_ = -1;
    int heard_ = -1;
    bool listening_ = false;
};

TEST(PeerOwner, OurOwnListenerWaitingOrAcceptedIsOurs) {
    const int listener = testing_support::listen_on_agent_port(4);
    ASSERT_GE(listener, 0);
    const int fd = connect_to_agent_port();
    EXPECT_EQ(agentlink::peer_owner(fd), static_cast<unsigned long>(geteuid()));  // still in the queue
    const int accepted = accept(listener, nullptr, nullptr);
    EXPECT_EQ(agentlink::peer_owner(fd), static_cast<unsigned long>(geteuid()));
    EXPECT_EQ(agentlink::check_peer(fd).verdict, agentlink::PeerVerdict::trusted);
    close(accepted);
    close(fd);
    close(listener);
}

// The diagnostics socket kept between checks: once the host has closed its descriptor and reused
// the number (for a pipe, here), the check neither writes into nor closes what is now the host's.
TEST(PeerOwner, ADescriptorNumberTheHostReusedIsLeftAlone) {
    const int listener = testing_support::listen_on_agent_port(4);
    ASSERT_GE(listener, 0);
    const int fd = connect_to_agent_port();
    ASSERT_EQ(agentlink::peer_owner(fd), static_cast<unsigned long>(geteuid()));
    int kept = -1;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int number = std::stoi(entry.path().filename());
        int domain = 0;
        socklen_t length = sizeof domain;
        if (getsockopt(number, SOL_SOCKET, SO_DOMAIN, &domain, &length) == 0 && domain == AF_NETLINK) kept = number;
    }
    ASSERT_GE(kept, 0);
    int pipe_ends[2];
    ASSERT_EQ(pipe2(pipe_ends, O_NONBLOCK), 0);
    ASSERT_EQ(dup2(pipe_ends[1], kept), kept);  // the host's now

    EXPECT_EQ(agentlink::peer_owner(fd), static_cast<unsigned long>(geteuid()));
    char byte;
    EXPECT_EQ(read(pipe_ends[0], &byte, 1), -1);  // nothing written into it
    EXPECT_NE(fcntl(kept, F_GETFD), -1);          // and not closed
    for (const int descriptor : {kept, pipe_ends[0], pipe_ends[1], fd, listener}) close(descriptor);
}

// The diagnostics sockets of this process, by inode.
std::vector<ino_t> netlink_sockets() {
    std::vector<ino_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int number = std::stoi(entry.path().filename());
        int domain = 0;
        socklen_t length = sizeof domain;
        struct stat info;
        if (getsockopt(number, SOL_SOCKET, SO_DOMAIN, &domain, &length) == 0 && domain == AF_NETLINK &&
            fstat(number, &info) == 0) {
            found.push_back(info.st_ino);
        }
    }
    return found;
}

// A forked child shares its parent's kept socket (the same open file): it must check through one of
// its own, and leave the parent's alone.
TEST(PeerOwner, AForkedChildChecksThroughASocketOfItsOwn) {
    const int listener = testing_support::listen_on_agent_port(4);
    ASSERT_GE(listener, 0);
    const int fd = connect_to_agent_port();
    ASSERT_EQ(agentlink::peer_owner(fd), static_cast<unsigned long>(geteuid()));
    const std::vector<ino_t> parents = netlink_sockets();
    ASSERT_EQ(parents.size(), 1u);
    const pid_t child = fork();
    if (child == 0) {
        if (agentlink::peer_owner(fd) != static_cast<unsigned long>(geteuid())) _exit(1);
        const std::vector<ino_t> now = netlink_sockets();
        const bool own_one_added = now.size() == 2 && std::count(now.begin(), now.end(), parents[0]) == 1;
        _exit(own_one_added ? 0 : 2);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(agentlink::peer_owner(fd), static_cast<unsigned long>(geteuid()));
    EXPECT_EQ(netlink_sockets(), parents);
    close(fd);
    close(listener);
}

// Checks on several threads at once each get an answer, and leave behind only the few diagnostics
// sockets kept for the next ones.
TEST(PeerOwner, ChecksFromManyThreadsAtOnceKeepFewSockets) {
    const int listener = testing_support::listen_on_agent_port(16);
    ASSERT_GE(listener, 0);
    constexpr int THREADS = 8;
    int connections[THREADS];
    for (int& fd : connections) fd = connect_to_agent_port();
    const std::size_t before = netlink_sockets().size();
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (const int fd : connections) {
        threads.emplace_back([fd, &wrong] {
            for (int i = 0; i < 200; ++i) {
                if (agentlink::peer_owner(fd) != static_cast<unsigned long>(geteuid())) ++wrong;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_LE(netlink_sockets().size(), before + 4);
    for (const int fd : connections) close(fd);
    close(listener);
}

TEST(PeerOwner, OurOwnAgentGetsTheRequest) {
    testing_support::FakeAgent agent;
    agent.script({{"256"}});
    EXPECT_EQ(agentlink::exchange(agentlink::sign_size_request(10001)).status, ExchangeStatus::ok);
    EXPECT_EQ(agent.request_lines(), std::vector<std::string>{"PKCS11|SIGN_SIZE|10001"});
}

TEST(PeerOwner, AnAgentOfAnotherUserHearsNothing) {
    if (geteuid() != 0) GTEST_SKIP() << "only root can make a listener of another user";
    ForeignListener foreign(NOBODY);
    ASSERT_TRUE(foreign.listening());
    const agentlink::ExchangeResult outcome = agentlink::exchange(agentlink::sign_hash_request(10001, "", "/usr/bin/app", "AQID"));
    EXPECT_EQ(outcome.status, ExchangeStatus::foreign_agent);
    EXPECT_EQ(outcome.agent_uid, NOBODY);
    EXPECT_EQ(outcome.reply, "");
    EXPECT_EQ(foreign.bytes_heard(), 0);
}

TEST(PeerOwner, RootsAgentMayAnswerAnyUser) {
    if (geteuid() != 0) GTEST_SKIP() << "only root can run an exchange as another user";
    // The child is forked before the agent's threads exist: it has none of theirs to lose.
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    const pid_t child = fork();
    if (child == 0) {
        char c;
        if (read(go[0], &c, 1) != 1) _exit(3);
        if (setresgid(NOBODY, NOBODY, NOBODY) != 0 || setresuid(NOBODY, NOBODY, NOBODY) != 0) _exit(2);
        _exit(agentlink::exchange(agentlink::sign_size_request(10001)).status == ExchangeStatus::ok ? 0 : 1);
    }
    testing_support::FakeAgent agent;  // root's
    agent.script({{"256"}});
    ASSERT_EQ(write(go[1], "g", 1), 1);
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    close(go[0]);
    close(go[1]);
}

}  // namespace
