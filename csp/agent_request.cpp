#include "csp/agent_request.h"

#include <windows.h>

#include <cstring>

#include "agentlink/agent_socket.h"
#include "agentlink/program_path_win.h"
#include "agentlink/request_line.h"
#include "csp/port_lookup.h"
#include "ksp/rolling_log.h"

namespace csp {
namespace {

bool append(char (&request)[REQUEST_SIZE], std::size_t& used, const char* text) {
    std::size_t length = std::strlen(text);
    if (length >= REQUEST_SIZE - used) return false;
    std::memcpy(request + used, text, length + 1);
    used += length;
    return true;
}

}  // namespace

BuildResult build_request(const char* const* fields, std::size_t count, char (&request)[REQUEST_SIZE]) {
    request[0] = '\0';
    for (std::size_t i = 0; i < count; ++i)
        if (!agentlink::field_is_safe(fields[i])) return BuildResult::UnsafeField;
    std::size_t used = 0;
    bool fits = append(request, used, "CSP");
    for (std::size_t i = 0; fits && i < count; ++i)
        fits = append(request, used, "|") && append(request, used, fields[i]);
    if (!fits) {
        request[0] = '\0';
        return BuildResult::TooLong;
    }
    return BuildResult::Ok;
}

bool container_field(const char* container, char (&out)[REQUEST_SIZE]) {
    if (container == nullptr) {
        std::strcpy(out, "(null)");
        return true;
    }
    wchar_t wide[REQUEST_SIZE];
    int converted = MultiByteToWideChar(CP_ACP, 0, container, -1, wide, static_cast<int>(REQUEST_SIZE));
    if (converted == 0) {
        out[0] = '\0';
        return false;
    }
    return agentlink::utf8_from_wide(wide, out, REQUEST_SIZE);
}

namespace {

BuildResult build_agent_request(const AgentRequest& what, char (&request)[REQUEST_SIZE]) {
    constexpr std::size_t MAX_FIELDS = 8;
    char container[REQUEST_SIZE];
    if (what.rest_count > MAX_FIELDS - 2 || !container_field(what.container, container)) {
        request[0] = '\0';
        return BuildResult::TooLong;
    }
    const char* fields[MAX_FIELDS] = {what.operation, container};
    for (std::size_t i = 0; i < what.rest_count; ++i) fields[2 + i] = what.rest[i];
    return build_request(fields, 2 + what.rest_count, request);
}

}  // namespace

Outcome ask_agent(const wchar_t* caller, const AgentRequest& what, char (&reply)[REPLY_SIZE]) {
    reply[0] = '\0';
    char port[PORT_LINE_SIZE];
    Outcome found = lookup_port(caller, port);
    if (!found.succeeded()) return found;

    char request[REQUEST_SIZE];
    switch (build_agent_request(what, request)) {
    case BuildResult::Ok:
        break;
    case BuildResult::UnsafeField:
        log_format(L"%ls: Request field holds a separator or line end ERROR", caller);
        return Outcome::error(NTE_BAD_DATA);
    case BuildResult::TooLong:
        log_format(L"%ls: Request too long ERROR", caller);
        return Outcome::error(NTE_BAD_DATA);
    }
    log_format(L"    Send: %hs", request);

    int err = 0;
    int status = agentlink::agent_socket(request, reply, port, &err);
    if (status != 0) {
        reply[0] = '\0';
        log_format(L"%ls: socket error %d", caller, status);
        log_system_message(static_cast<unsigned long>(err));
        return Outcome::error(NTE_NO_KEY);
    }
    log_format(L"    Response: %hs", reply);
    if (agentlink::is_error_reply(reply)) return Outcome::error(NTE_NO_KEY);
    return Outcome::ok();
}

}  // namespace csp
