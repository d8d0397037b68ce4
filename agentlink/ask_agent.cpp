#include "agentlink/ask_agent.h"

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <cwchar>

#include "agentlink/agent_socket.h"
#include "ksp/rolling_log.h"

namespace agentlink {

PortLine read_port_line(char (&line)[PORT_LINE_SIZE], bool empty_profile_is_unset) noexcept {
    std::memset(line, 0, sizeof line);
    const wchar_t* profile = _wgetenv(L"USERPROFILE");
    if (profile == nullptr || (empty_profile_is_unset && profile[0] == 0)) return PortLine::NoProfile;

    wchar_t path[1024];
    int n = _snwprintf(path, 1024, L"%ls\\.korvalin\\korvalin.port", profile);
    if (n < 0 || n >= 1024) return PortLine::CannotOpen;
    path[1023] = 0;

    FILE* file = _wfopen(path, L"r");
    if (file == nullptr) return PortLine::CannotOpen;
    bool got = std::fgets(line, static_cast<int>(sizeof line), file) != nullptr && line[0] != 0;
    std::fclose(file);
    return got ? PortLine::Read : PortLine::Empty;
}

namespace {

long fail(long status) {
    SetLastError(static_cast<DWORD>(status));
    return status;
}

}  // namespace

long ask_agent(const wchar_t* caller, const char* request, char* reply, std::size_t capacity,
               int* err_out, int* code_out) noexcept {
    if (caller == nullptr || request == nullptr || reply == nullptr ||
        capacity < static_cast<std::size_t>(AGENT_REPLY_SIZE)) {
        return fail(NTE_INTERNAL_ERROR);
    }
    reply[0] = 0;
    if (err_out != nullptr) *err_out = 0;
    if (code_out != nullptr) *code_out = 0;

    char line[PORT_LINE_SIZE];
    switch (read_port_line(line, true)) {
        case PortLine::NoProfile:
            log_format(L"%ls: Get USERPROFILE path ERROR", caller);
            return fail(NTE_BAD_HASH);
        case PortLine::CannotOpen:
            log_format(L"%ls: Failed to open user port file ERROR", caller);
            return fail(NTE_BAD_HASH);
        case PortLine::Empty:
            log_format(L"%ls: Failed to read user port file ERROR", caller);
            return fail(NTE_BAD_HASH);
        case PortLine::Read:
            break;
    }
    if (!cut_port_field(line)) {
        log_format(L"%ls: Failed to parse user port ERROR", caller);
        return fail(NTE_BAD_HASH);
    }

    int err = 0;
    int code = agent_socket(request, reply, line, &err);
    if (err_out != nullptr) *err_out = err;
    if (code_out != nullptr) *code_out = code;
    if (code == AGENT_OK) return 0;
    log_format(L"%ls: socket error %d", caller, code);
    log_system_message(static_cast<unsigned long>(err));
    return fail(NTE_INTERNAL_ERROR);
}

}  // namespace agentlink
