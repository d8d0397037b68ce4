#include "agentlink/provider_exchange_win.h"

#include "agentlink/request_line.h"

namespace agentlink {
namespace {

bool port_found(const AskRules& rules, const RollingLog& log, const wchar_t* caller, PortText& port) {
    switch (find_agent_port(port)) {
        case PortLookup::found:
            return true;
        case PortLookup::no_profile:
            log.format(L"%ls: Get USERPROFILE path ERROR", caller);
            return false;
        case PortLookup::cannot_open:
            log.format(L"%ls: Failed to open user port file ERROR", caller);
            return false;
        case PortLookup::unread:
            log.format(rules.unread_port_file_line, caller);
            return false;
        case PortLookup::no_field:
            log.format(rules.no_port_line, caller);
            return false;
    }
    return false;
}

bool request_sendable(const AskRules& rules, const RollingLog& log, const wchar_t* caller, const Request& request) {
    switch (request.problem()) {
        case Request::Problem::none:
            log.utf8(L"    Send: ", request.text());
            return true;
        case Request::Problem::too_long:
            log.format(L"%ls: Request too long ERROR", caller);
            return false;
        case Request::Problem::unsafe_field:
            log.format(rules.unsafe_field_line, caller);
            return false;
    }
    return false;
}

}  // namespace

AskReport ask_agent(const AskRules& rules, const RollingLog& log, const wchar_t* caller, const Request& request,
                    Reply& reply) noexcept {
    reply[0] = 0;
    PortText port;
    if (rules.port_before_request && !port_found(rules, log, caller, port)) return {Asked::no_port, 0, 0};
    if (!request_sendable(rules, log, caller, request)) return {Asked::not_sent, 0, 0};
    if (!rules.port_before_request && !port_found(rules, log, caller, port)) return {Asked::no_port, 0, 0};

    log.flush();  // the request is on record before the agent, or the user behind it, is waited for
    int err = 0;
    const int code = exchange(request.text(), reply, port, &err);
    if (code != AGENT_OK) {
        log.format(L"%ls: socket error %d", caller, code);
        log.system_message(static_cast<unsigned long>(err));
        return {Asked::exchange_failed, code, err};
    }
    log.utf8(L"    Response: ", reply);
    return {is_error_reply(reply) ? Asked::refused : Asked::answered, code, err};
}

Asked invalid_reply(const RollingLog& log, const wchar_t* caller) noexcept {
    log.format(L"%ls: Invalid agent reply ERROR", caller);
    return Asked::invalid_reply;
}

}  // namespace agentlink
