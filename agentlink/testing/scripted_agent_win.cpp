#include "agentlink/testing/scripted_agent_win.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <stdexcept>

namespace agentlink::testing {

ScriptedAgent::ScriptedAgent() {
    listen_on_loopback(16);
    thread_ = std::thread([this] { serve(); });
}

ScriptedAgent::ScriptedAgent(Instant instant) : instant_reply_(std::move(instant.reply)) {
    listen_on_loopback(SOMAXCONN);
    for (int i = 0; i < instant.workers; ++i) instant_workers_.emplace_back([this] { serve_instantly(); });
}

void ScriptedAgent::listen_on_loopback(int backlog) {
    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) throw std::runtime_error("WSAStartup");
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (s == INVALID_SOCKET || bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(s, backlog) != 0) {
        throw std::runtime_error("scripted agent cannot listen");
    }
    int len = sizeof addr;
    getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    listener_ = s;
}

ScriptedAgent::~ScriptedAgent() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    closesocket(static_cast<SOCKET>(listener_));  // wakes the instant workers from accept
    for (std::thread& worker : instant_workers_) worker.join();
    WSACleanup();
}

// Blocking accept and nothing recorded: the request is read to its end, the reply sent at once.
void ScriptedAgent::serve_instantly() {
    char buffer[4096];
    while (!stop_) {
        SOCKET client = accept(static_cast<SOCKET>(listener_), nullptr, nullptr);
        if (client == INVALID_SOCKET) continue;
        while (recv(client, buffer, sizeof buffer, 0) > 0) {
        }
        send(client, instant_reply_.data(), static_cast<int>(instant_reply_.size()), 0);
        closesocket(client);
    }
}

void ScriptedAgent::reply(std::string text) {
    std::lock_guard<std::mutex> lock(mutex_);
    script_.push_back({Step::Kind::reply, std::move(text), 0, {}});
}

void ScriptedAgent::close_without_reply() {
    std::lock_guard<std::mutex> lock(mutex_);
    script_.push_back({Step::Kind::close, {}, 0, {}});
}

void ScriptedAgent::close_unread() {
    std::lock_guard<std::mutex> lock(mutex_);
    script_.push_back({Step::Kind::drop, {}, 0, {}});
}

void ScriptedAgent::hold(unsigned long ms) {
    std::lock_guard<std::mutex> lock(mutex_);
    script_.push_back({Step::Kind::hold, {}, ms, {}});
}

void ScriptedAgent::reply_in_pieces(std::vector<std::string> pieces, unsigned long gap_ms) {
    std::lock_guard<std::mutex> lock(mutex_);
    script_.push_back({Step::Kind::pieces, {}, gap_ms, std::move(pieces)});
}

std::vector<std::string> ScriptedAgent::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

std::string ScriptedAgent::last_request() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_.empty() ? std::string() : requests_.back();
}

void ScriptedAgent::serve() {
    SOCKET listener = static_cast<SOCKET>(listener_);
    while (!stop_) {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(listener, &readable);
        timeval tv{0, 50000};
        if (select(0, &readable, nullptr, nullptr, &tv) <= 0) continue;
        SOCKET client = accept(listener, nullptr, nullptr);
        if (client == INVALID_SOCKET) continue;
        answer(client);
        closesocket(client);
    }
}

void ScriptedAgent::answer(unsigned long long handle) {
    SOCKET client = static_cast<SOCKET>(handle);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!script_.empty() && script_.front().kind == Step::Kind::drop) {
            script_.pop_front();
            requests_.emplace_back();
            return;
        }
    }
    // A client that never ends its request must not stall the fixture.
    DWORD timeout = 5000;
    setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
    std::string request;
    char buffer[4096];
    for (;;) {
        int n = recv(client, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
    }
    Step step{Step::Kind::reply, "{error}", 0, {}};
    {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(request);
        if (!script_.empty()) {
            step = script_.front();
            script_.pop_front();
        }
    }
    if (step.kind == Step::Kind::reply) {
        send(client, step.text.data(), static_cast<int>(step.text.size()), 0);
    } else if (step.kind == Step::Kind::pieces) {
        for (const std::string& piece : step.pieces) {
            if (stop_) break;
            send(client, piece.data(), static_cast<int>(piece.size()), 0);
            Sleep(step.ms);
        }
    } else if (step.kind == Step::Kind::hold) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(step.ms);
        while (!stop_ && std::chrono::steady_clock::now() < until) Sleep(10);
    }
}

void set_env(const wchar_t* name, const wchar_t* value) {
    // The runtime's copy (getenv, _wgetenv) and the process block (GetEnvironmentVariableW) are
    // separate; an empty value removes the variable from the runtime's copy.
    if (value == nullptr) {
        _wputenv_s(name, L"");
        SetEnvironmentVariableW(name, nullptr);
        return;
    }
    _wputenv_s(name, value);
    SetEnvironmentVariableW(name, value);
}

namespace {

std::wstring widen(const char* text) {
    std::wstring out;
    for (; *text; ++text) out += static_cast<wchar_t>(static_cast<unsigned char>(*text));
    return out;
}

void remove_tree(const std::wstring& dir) {
    WIN32_FIND_DATAW found;
    HANDLE h = FindFirstFileW((dir + L"\\*").c_str(), &found);
    if (h != INVALID_HANDLE_VALUE) {
        do {
            std::wstring name = found.cFileName;
            if (name == L"." || name == L"..") continue;
            std::wstring full = dir + L"\\" + name;
            if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                remove_tree(full);
            } else {
                DeleteFileW(full.c_str());
            }
        } while (FindNextFileW(h, &found));
        FindClose(h);
    }
    RemoveDirectoryW(dir.c_str());
}

}  // namespace

namespace {

using UnixName = char*(__cdecl*)(const wchar_t*);

// Wine's name of a Windows path on the system below; null when not under Wine.
UnixName wine_unix_name() {
    return reinterpret_cast<UnixName>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
}

// Under Wine: runs `command` (with %1 and %2 standing for the Unix names of first and second) in
// the system's shell. Wine cannot wait for such a program, so a marker file says when it is done.
bool run_in_unix_shell(UnixName unix_name, std::string command, const std::wstring& first,
                       const std::wstring& second) {
    const std::wstring marker = first + L".done";
    char* names[3] = {unix_name(first.c_str()), unix_name(second.c_str()), unix_name(marker.c_str())};
    bool started = names[0] != nullptr && names[1] != nullptr && names[2] != nullptr;
    if (started) {
        for (const char* slot : {"%1", "%2"}) {
            const std::size_t at = command.find(slot);
            if (at != std::string::npos) command.replace(at, 2, std::string("'") + names[slot[1] - '1'] + "'");
        }
        const std::string script = "Z:\\bin\\sh -c \"" + command + " && : > '" + names[2] + "'\"";
        std::wstring line(script.begin(), script.end());
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION process{};
        started = CreateProcessW(nullptr, &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process);
        if (started) {
            CloseHandle(process.hThread);
            CloseHandle(process.hProcess);
        }
    }
    for (char* name : names) HeapFree(GetProcessHeap(), 0, name);
    for (int waited = 0; started && waited < 10000; waited += 20) {
        if (GetFileAttributesW(marker.c_str()) != INVALID_FILE_ATTRIBUTES) return DeleteFileW(marker.c_str()) != 0;
        Sleep(20);
    }
    return false;
}

}  // namespace

bool make_symbolic_link(const std::wstring& link, const std::wstring& target) {
    UnixName unix_name = wine_unix_name();
    if (unix_name == nullptr) {
        return CreateSymbolicLinkW(link.c_str(), target.c_str(), SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) != 0;
    }
    return run_in_unix_shell(unix_name, "ln -s %2 %1", link, target);
}

bool remove_symbolic_link(const std::wstring& link) {
    UnixName unix_name = wine_unix_name();
    if (unix_name == nullptr) return DeleteFileW(link.c_str()) != 0;
    return run_in_unix_shell(unix_name, "rm %1", link, link);
}

std::string read_file(const std::wstring& path) {
    std::string bytes;
    FILE* f = _wfopen(path.c_str(), L"rb");
    if (f == nullptr) return bytes;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes.append(buffer, n);
    std::fclose(f);
    return bytes;
}

TempProfile::TempProfile(const wchar_t* name_hint) {
    static std::atomic<int> counter{0};
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    path_ = std::wstring(temp) + L"korvalin-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
            std::to_wstring(counter++) + L"-" + name_hint;
    if (!path_.empty() && path_.back() == L'\\') path_.pop_back();
    remove_tree(path_);
    CreateDirectoryW(path_.c_str(), nullptr);
    CreateDirectoryW((path_ + L"\\.korvalin").c_str(), nullptr);
    create_log_dir();
    const wchar_t* old = _wgetenv(L"USERPROFILE");
    had_profile_ = old != nullptr;
    if (old != nullptr) saved_profile_ = old;
    set_env(L"USERPROFILE", path_.c_str());
}

TempProfile::~TempProfile() {
    set_env(L"USERPROFILE", had_profile_ ? saved_profile_.c_str() : nullptr);
    remove_tree(path_);
}

void TempProfile::write_port_file(const std::string& bytes) const {
    FILE* f = _wfopen((path_ + L"\\.korvalin\\korvalin.port").c_str(), L"wb");
    if (f == nullptr) throw std::runtime_error("cannot write the port file");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

void TempProfile::write_port(unsigned short port) const {
    write_port_file(std::to_string(port) + ",second-field\r\n");
}

void TempProfile::remove_port_file() const {
    DeleteFileW((path_ + L"\\.korvalin\\korvalin.port").c_str());
}

void TempProfile::remove_log_dir() const { remove_tree(path_ + L"\\.korvalin\\log"); }

void TempProfile::create_log_dir() const {
    CreateDirectoryW((path_ + L"\\.korvalin\\log").c_str(), nullptr);
}

std::wstring TempProfile::log_path(const char* kind) const {
    std::time_t now = std::time(nullptr);
    std::tm local;
    localtime_s(&local, &now);
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%d", &local);
    return path_ + L"\\.korvalin\\log\\rolling-log-" + widen(kind) + L"-" + widen(date) + L".log";
}

std::vector<std::string> TempProfile::log_lines(const char* kind) const {
    std::string bytes = read_file(log_path(kind));
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < bytes.size()) {
        std::size_t end = bytes.find("\r\n", start);
        if (end == std::string::npos) end = bytes.size();
        std::string line = bytes.substr(start, end - start);
        // "YYYY-MM-DD HH:MM:SS " opens every line the writer starts.
        if (line.size() >= 20 && line[4] == '-' && line[13] == ':' && line[19] == ' ') line.erase(0, 20);
        lines.push_back(line);
        start = end + 2;
    }
    return lines;
}

}  // namespace agentlink::testing
