// The Windows providers' stand-in agent and test profile: a desktop agent on an ephemeral loopback
// port, running on threads of the test process, and a temporary user profile (USERPROFILE set
// in-process) holding the port file and the log directory. Scripted, the agent records every
// request and answers from the test's script; instant, it answers every request with one text as
// soon as the client has ended it (shut down its sending side), recording nothing: the
// benchmarks' agent, as fast as an agent can be, so the providers are measured against it.
#pragma once

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace agentlink::testing {

class ScriptedAgent {
public:
    ScriptedAgent();  // listening when constructed

    struct Instant {
        std::string reply;
        int workers = 1;  // threads accepting side by side
    };
    explicit ScriptedAgent(Instant instant);
    ~ScriptedAgent();
    ScriptedAgent(const ScriptedAgent&) = delete;
    ScriptedAgent& operator=(const ScriptedAgent&) = delete;

    unsigned short port() const { return port_; }

    // What the next connections get, in order. Without a script entry a connection gets
    // "{error}".
    void reply(std::string text);
    void close_without_reply();
    void close_unread();  // close at once, the request unread, while the client may still be sending
    void hold(unsigned long ms);  // read the request, then send nothing for ms (or until stopped)
    // Each piece sent on its own, gap_ms apart, as a slow agent or network would.
    void reply_in_pieces(std::vector<std::string> pieces, unsigned long gap_ms);

    // The exact bytes of each request received so far (read up to the client's end of sending).
    std::vector<std::string> requests() const;
    std::string last_request() const;

private:
    struct Step {
        enum class Kind { reply, close, hold, pieces, drop } kind;
        std::string text;
        unsigned long ms;
        std::vector<std::string> pieces;
    };
    void listen_on_loopback(int backlog);
    void serve();
    void answer(unsigned long long client);
    void serve_instantly();

    unsigned long long listener_;
    unsigned short port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::deque<Step> script_;
    std::vector<std::string> requests_;
    std::thread thread_;
    std::string instant_reply_;
    std::vector<std::thread> instant_workers_;
};

class TempProfile {
public:
    // Creates a fresh directory under the system's temporary folder, whose name ends with
    // name_hint (use non-ASCII letters to test such profiles), with .korvalin\log inside, and
    // points USERPROFILE at it. The destructor restores USERPROFILE and removes the directory.
    explicit TempProfile(const wchar_t* name_hint = L"profile");
    ~TempProfile();
    TempProfile(const TempProfile&) = delete;
    TempProfile& operator=(const TempProfile&) = delete;

    const std::wstring& path() const { return path_; }

    void write_port_file(const std::string& bytes) const;
    void write_port(unsigned short port) const;  // "PORT,second-field" and CR LF
    void remove_port_file() const;
    void remove_log_dir() const;
    void create_log_dir() const;

    // Today's rolling-log-<kind> lines, timestamps taken off, UTF-8 as written.
    std::vector<std::string> log_lines(const char* kind) const;
    std::wstring log_path(const char* kind) const;

private:
    std::wstring path_;
    std::wstring saved_profile_;
    bool had_profile_ = false;
};

// The whole file's bytes (empty when it cannot be read).
std::string read_file(const std::wstring& path);

// Makes `link` a symbolic link to `target`: under Wine, a link of the system below (Wine has no
// Windows links of its own and follows those); elsewhere CreateSymbolicLinkW. False when it cannot.
bool make_symbolic_link(const std::wstring& link, const std::wstring& target);
bool remove_symbolic_link(const std::wstring& link);

// Sets (or, with value null, removes) a variable so that getenv, _wgetenv and
// GetEnvironmentVariableW all see it.
void set_env(const wchar_t* name, const wchar_t* value);

}  // namespace agentlink::testing
