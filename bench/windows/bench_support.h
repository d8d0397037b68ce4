// What the Windows benchmarks share: the providers' stand-in agent in its instant mode
// (agentlink/testing/scripted_agent_win.h), in this process or one of its own, a temporary profile with the port file and the log directory (logging on), the bare Winsock
// exchange the providers are measured against, and the interleaved rounds with their medians.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agentlink/testing/scripted_agent_win.h"

namespace bench {

// The stand-in agent in a process of its own (this program run with --agent, answering with
// SIGNATURE_REPLY), so that the measured process uses no sockets itself: what the providers cost
// in a host that never started Windows Sockets.
class AgentProcess {
public:
    AgentProcess();
    ~AgentProcess();
    AgentProcess(const AgentProcess&) = delete;
    AgentProcess& operator=(const AgentProcess&) = delete;

    unsigned short port() const { return port_; }

private:
    void* process_ = nullptr;
    void* stdin_write_ = nullptr;  // closed to end the agent
    unsigned short port_ = 0;
};

// --agent: serves as the agent process (the port on standard output) until standard input ends.
int serve_as_agent(const std::string& reply);

// A fresh profile under the temporary folder with .korvalin\log and the port file, USERPROFILE
// pointed at it; removed again at the end. Without `with_log` there is no log directory.
class Profile {
public:
    Profile(unsigned short port, bool with_log);
    ~Profile();

private:
    std::wstring path_;
};

// The bare exchange: connect, send the request, shut down the sending side, read the reply until
// the agent closes, decode its base64. Returns the decoded size (0 when something failed).
std::size_t bare_exchange(unsigned short port, const std::string& request);

// The full path of this program as the providers send it (UTF-8).
std::string program_path();

// [--no-log] [--cold-host] [ROUNDS [CALLS]]: without a log directory; the module alone in a
// process without sockets of its own; how many rounds of how many calls.
struct Options {
    bool with_log = true;
    bool cold_host = false;
    bool agent = false;  // --agent, the agent process of --cold-host
    int rounds = 9;
    int calls = 200;
};
Options parse_options(int argc, wchar_t** argv);

// What every run signs, and the agent's answer: a 32-byte hash, a 256-byte signature.
extern const std::vector<unsigned char> HASH;
extern const std::string SIGNATURE_REPLY;

// One run as the options ask: the agent (in this process, or with --cold-host in a process of its
// own, so that this one starts no sockets but the module's) and the profile pointing at it.
class Run {
public:
    explicit Run(const Options& options);

    unsigned short port() const;
    // Prints `what` through the module against the bare exchange of `request` (the module alone
    // with --cold-host).
    void report(const std::string& what, const std::function<bool()>& module, const std::string& request) const;

private:
    Options options_;
    std::unique_ptr<agentlink::testing::ScriptedAgent> agent_;
    std::unique_ptr<AgentProcess> agent_process_;
    std::unique_ptr<Profile> profile_;
};

// The benchmarks' main: the agent process's part when asked (--agent), otherwise one run handed
// to `measure`.
int main_of(int argc, wchar_t** argv, const std::function<int(const Run&)>& measure);

// Runs `rounds` rounds of `calls` calls of each, the two alternating call by call, and prints the
// median microseconds per call of each (the median of the rounds' medians) and their ratio.
// Returns the ratio.
double compare(const char* name, const std::function<bool()>& module, const std::function<bool()>& bare,
               int rounds, int calls);

// The module alone: prints the median microseconds per call.
void measure_alone(const char* name, const std::function<bool()>& module, int rounds, int calls);

}  // namespace bench
