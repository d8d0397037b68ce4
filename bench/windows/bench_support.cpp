#include "bench/windows/bench_support.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <exception>
#include <vector>

#include "agentlink/base64.h"
#include "agentlink/program_path_win.h"

namespace bench {

namespace {

// One acceptor answering each request once the client has shut down its sending side, as the
// providers' figures have always been measured against.
std::unique_ptr<agentlink::testing::ScriptedAgent> instant_agent(const std::string& reply) {
    try {
        return std::make_unique<agentlink::testing::ScriptedAgent>(agentlink::testing::ScriptedAgent::Instant{reply, 1});
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "the instant agent cannot listen (%s)\n", failure.what());
        std::exit(1);
    }
}

}  // namespace

AgentProcess::AgentProcess() {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE out_read, out_write, in_read, in_write;
    if (!CreatePipe(&out_read, &out_write, &inherit, 0) || !CreatePipe(&in_read, &in_write, &inherit, 0)) {
        std::fprintf(stderr, "no pipes for the agent process\n");
        std::exit(1);
    }
    SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(in_write, HANDLE_FLAG_INHERIT, 0);
    wchar_t program[MAX_PATH];
    GetModuleFileNameW(nullptr, program, MAX_PATH);
    std::wstring command = L"\"" + std::wstring(program) + L"\" --agent";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in_read;
    startup.hStdOutput = out_write;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION started{};
    if (!CreateProcessW(nullptr, &command[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &started)) {
        std::fprintf(stderr, "the agent process did not start\n");
        std::exit(1);
    }
    CloseHandle(started.hThread);
    CloseHandle(out_write);
    CloseHandle(in_read);
    process_ = started.hProcess;
    stdin_write_ = in_write;
    char text[16] = {};
    DWORD got = 0;
    ReadFile(out_read, text, sizeof text - 1, &got, nullptr);
    CloseHandle(out_read);
    port_ = static_cast<unsigned short>(std::atoi(text));
    if (port_ == 0) {
        std::fprintf(stderr, "the agent process gave no port\n");
        std::exit(1);
    }
}

AgentProcess::~AgentProcess() {
    CloseHandle(stdin_write_);
    WaitForSingleObject(process_, 10000);
    CloseHandle(process_);
}

int serve_as_agent(const std::string& reply) {
    const auto agent = instant_agent(reply);
    std::printf("%u\n", agent->port());
    std::fflush(stdout);
    char ignored[64];
    DWORD got = 0;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), ignored, sizeof ignored, &got, nullptr) && got > 0) {
    }
    return 0;
}

Profile::Profile(unsigned short port, bool with_log) {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    path_ = std::wstring(temp) + L"korvalin-bench-" + std::to_wstring(GetCurrentProcessId());
    CreateDirectoryW(path_.c_str(), nullptr);
    CreateDirectoryW((path_ + L"\\.korvalin").c_str(), nullptr);
    if (with_log) CreateDirectoryW((path_ + L"\\.korvalin\\log").c_str(), nullptr);
    FILE* file = _wfopen((path_ + L"\\.korvalin\\korvalin.port").c_str(), L"wb");
    if (file == nullptr) {
        std::fprintf(stderr, "cannot write the port file\n");
        std::exit(1);
    }
    std::fprintf(file, "%u,bench\r\n", port);
    std::fclose(file);
    _wputenv_s(L"USERPROFILE", path_.c_str());
    SetEnvironmentVariableW(L"USERPROFILE", path_.c_str());
}

Profile::~Profile() {
    const std::wstring log = path_ + L"\\.korvalin\\log";
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((log + L"\\*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            DeleteFileW((log + L"\\" + found.cFileName).c_str());
        } while (FindNextFileW(search, &found));
        FindClose(search);
    }
    RemoveDirectoryW(log.c_str());
    DeleteFileW((path_ + L"\\.korvalin\\korvalin.port").c_str());
    RemoveDirectoryW((path_ + L"\\.korvalin").c_str());
    RemoveDirectoryW(path_.c_str());
}

std::size_t bare_exchange(unsigned short port, const std::string& request) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    std::size_t decoded = 0;
    if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        send(s, request.data(), static_cast<int>(request.size()), 0) == static_cast<int>(request.size()) &&
        shutdown(s, SD_SEND) == 0) {
        char reply[1024];
        int received = 0, got;
        while ((got = recv(s, reply + received, static_cast<int>(sizeof reply) - 1 - received, 0)) > 0) received += got;
        unsigned char bytes[1024];
        decoded = agentlink::base64_decode_to(reply, static_cast<std::size_t>(received), false, bytes);
    }
    closesocket(s);
    return decoded;
}

std::string program_path() {
    char path[agentlink::PROGRAM_PATH_CAPACITY];
    agentlink::program_path_utf8(path);
    return path;
}

Options parse_options(int argc, wchar_t** argv) {
    Options options;
    int numbers = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::wcscmp(argv[i], L"--no-log") == 0) {
            options.with_log = false;
        } else if (std::wcscmp(argv[i], L"--cold-host") == 0) {
            options.cold_host = true;
        } else if (std::wcscmp(argv[i], L"--agent") == 0) {
            options.agent = true;
        } else if (numbers++ == 0) {
            options.rounds = std::max(1, _wtoi(argv[i]));
        } else {
            options.calls = std::max(1, _wtoi(argv[i]));
        }
    }
    return options;
}

namespace {

double microseconds(const LARGE_INTEGER& from, const LARGE_INTEGER& to) {
    static const double ticks_per_us = [] {
        LARGE_INTEGER frequency;
        QueryPerformanceFrequency(&frequency);
        return static_cast<double>(frequency.QuadPart) / 1e6;
    }();
    return static_cast<double>(to.QuadPart - from.QuadPart) / ticks_per_us;
}

// One call, timed; `failed` notes a call that did not do its work.
double timed(const std::function<bool()>& call, bool& failed) {
    LARGE_INTEGER start, end;
    QueryPerformanceCounter(&start);
    failed |= !call();
    QueryPerformanceCounter(&end);
    return microseconds(start, end);
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

double compare(const char* name, const std::function<bool()>& module, const std::function<bool()>& bare,
               int rounds, int calls) {
    // The two alternate call by call, so that both meet the same load of a shared machine; the
    // median of each round's calls, then the median of the rounds.
    std::vector<double> module_rounds, bare_rounds;
    bool failed = false;
    timed(module, failed);  // warm both paths up once
    timed(bare, failed);
    for (int round = 0; round < rounds; ++round) {
        std::vector<double> module_us, bare_us;
        for (int call = 0; call < calls; ++call) {
            if ((round + call) % 2 == 0) {
                module_us.push_back(timed(module, failed));
                bare_us.push_back(timed(bare, failed));
            } else {
                bare_us.push_back(timed(bare, failed));
                module_us.push_back(timed(module, failed));
            }
        }
        module_rounds.push_back(median(module_us));
        bare_rounds.push_back(median(bare_us));
    }
    if (failed) {
        std::fprintf(stderr, "%s: a call failed\n", name);
        std::exit(1);
    }
    const double m = median(module_rounds), b = median(bare_rounds);
    std::printf("%-26s module %8.1f us   bare %8.1f us   ratio %.2f\n", name, m, b, m / b);
    std::fflush(stdout);
    return m / b;
}

void measure_alone(const char* name, const std::function<bool()>& module, int rounds, int calls) {
    std::vector<double> rounds_us;
    bool failed = false;
    timed(module, failed);
    for (int round = 0; round < rounds; ++round) {
        std::vector<double> calls_us;
        for (int call = 0; call < calls; ++call) calls_us.push_back(timed(module, failed));
        rounds_us.push_back(median(calls_us));
    }
    if (failed) {
        std::fprintf(stderr, "%s: a call failed\n", name);
        std::exit(1);
    }
    std::printf("%-26s module %8.1f us   (no sockets of the host's own)\n", name, median(rounds_us));
    std::fflush(stdout);
}

const std::vector<unsigned char> HASH(32, 0x11);
const std::string SIGNATURE_REPLY = [] {
    const std::vector<unsigned char> signature(256, 0x5A);
    return agentlink::base64_encode(signature.data(), signature.size());
}();

Run::Run(const Options& options) : options_(options) {
    if (options.cold_host) {
        agent_process_ = std::make_unique<AgentProcess>();
    } else {
        agent_ = instant_agent(SIGNATURE_REPLY);
    }
    profile_ = std::make_unique<Profile>(port(), options.with_log);
}

unsigned short Run::port() const { return agent_ ? agent_->port() : agent_process_->port(); }

void Run::report(const std::string& what, const std::function<bool()>& module, const std::string& request) const {
    const std::string name = what + (options_.with_log ? " (log on)" : " (no log)");
    if (options_.cold_host) {
        measure_alone(name.c_str(), module, options_.rounds, options_.calls);
        return;
    }
    const unsigned short agent_port = port();
    compare(name.c_str(), module, [&] { return bare_exchange(agent_port, request) == 256; }, options_.rounds,
            options_.calls);
}

int main_of(int argc, wchar_t** argv, const std::function<int(const Run&)>& measure) {
    const Options options = parse_options(argc, argv);
    if (options.agent) return serve_as_agent(SIGNATURE_REPLY);
    Run run(options);
    return measure(run);
}

}  // namespace bench
