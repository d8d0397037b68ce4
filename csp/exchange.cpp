#include "csp/exchange.h"

#include "csp/log.h"

namespace csp {
namespace {

const agentlink::AskRules CSP_RULES{
    /*port_before_request=*/true,
    L"%ls: Failed to split user port ERROR",
    L"%ls: Failed to split user port ERROR",
    L"%ls: Request field holds a separator or line end ERROR",
};

}  // namespace

agentlink::Request request_for(const char* operation, const char* container) noexcept {
    agentlink::Request request("CSP");
    request.add(operation);
    request.add_ansi(container);
    return request;
}

Outcome exchange(const wchar_t* caller, const agentlink::Request& request, Reply& reply) noexcept {
    return outcome_of(agentlink::ask_agent(CSP_RULES, rolling_log, caller, request, reply).result);
}

Outcome invalid_reply(const wchar_t* caller) noexcept {
    return outcome_of(agentlink::invalid_reply(rolling_log, caller));
}

}  // namespace csp
