#include "agentlink/provider_exchange_win.h"

#include <cstring>

#include "agentlink/request_line.h"

namespace agentlink {
namespace {

// The key storage provider's rules, then the service provider's.
const AskRules RULES[] = {
    {/*port_before_request=*/false,
     L"%ls: Failed to read user port file ERROR", L"%ls: Failed to parse user port ERROR",
     L"%ls: Field not allowed in a request ERROR"},
    {/*port_before_request=*/true,
     L"%ls: Failed to split user port ERROR", L"%ls: Failed to split user port ERROR",
     L"%ls: Request field holds a separator or line end ERROR"},
};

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

bool request_sendable(const AskRules& rules, const RollingLog& log, const wchar_t* caller,
                      const ProviderRequest& request) {
    switch (request.problem()) {
        case ProviderRequest::Problem::none:
            log.utf8(L"    Send: ", request.text());
            return true;
        case ProviderRequest::Problem::too_long:
            log.format(L"%ls: Request too long ERROR", caller);
            return false;
        case ProviderRequest::Problem::unsafe_field:
            log.format(rules.unsafe_field_line, caller);
            return false;
    }
    return false;
}

}  // namespace

AskReport ask_agent(const AskRules& rules, const RollingLog& log, const wchar_t* caller,
                    const ProviderRequest& request, Reply& reply) noexcept {
    reply[0] = 0;
    PortText port;
    const AskReport no_port{Asked::no_port, ExchangeStatus::ok, 0};
    if (rules.port_before_request && !port_found(rules, log, caller, port)) return no_port;
    if (!request_sendable(rules, log, caller, request)) return {Asked::not_sent, ExchangeStatus::ok, 0};
    if (!rules.port_before_request && !port_found(rules, log, caller, port)) return no_port;

    log.flush();  // the request is on record before the agent, or the user behind it, is waited for
    const ExchangeResult result = exchange(request, port);
    if (result.status != ExchangeStatus::ok) {
        log.format(L"%ls: socket error %d", caller, logged_status_number(result.status));
        log.system_message(static_cast<unsigned long>(result.system_error));
        return {Asked::exchange_failed, result.status, result.system_error};
    }
    std::memcpy(reply, result.reply, result.reply_length + 1);
    log.utf8(L"    Response: ", reply);
    return {is_error_reply(reply) ? Asked::refused : Asked::answered, result.status, 0};
}

Asked invalid_reply(const RollingLog& log, const wchar_t* caller) noexcept {
    log.format(L"%ls: Invalid agent reply ERROR", caller);
    return Asked::invalid_reply;
}

const AskRules& rules_of(Provider provider) noexcept { return RULES[provider == Provider::ksp ? 0 : 1]; }

Outcome ProviderExchange::ask(const wchar_t* caller, const ProviderRequest& request, Reply& reply) const noexcept {
    return outcome_of(ask_agent(rules_, log_, caller, request, reply).result);
}

Outcome ProviderExchange::invalid_reply(const wchar_t* caller) const noexcept {
    return outcome_of(agentlink::invalid_reply(log_, caller));
}

Outcome ProviderExchange::outcome_of(Asked asked) const noexcept {
    switch (asked) {
        case Asked::answered: return Outcome::ok();
        case Asked::not_sent: return outcomes_.not_sent;
        case Asked::no_port: return outcomes_.no_port;
        case Asked::invalid_reply: return outcomes_.invalid_reply;
        case Asked::refused:
        case Asked::exchange_failed: break;
    }
    return outcomes_.unanswered;
}

}  // namespace agentlink
