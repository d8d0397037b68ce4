#include "ksp/exchange.h"

#include <cstring>

#include "ksp/log.h"

namespace ksp {
namespace {

const agentlink::AskRules KSP_RULES{
    /*port_before_request=*/false,
    L"%ls: Failed to read user port file ERROR",
    L"%ls: Failed to parse user port ERROR",
    L"%ls: Field not allowed in a request ERROR",
};

}  // namespace

Outcome exchange(const wchar_t* caller, const agentlink::Request& request, Reply& reply) noexcept {
    return outcome_of(agentlink::ask_agent(KSP_RULES, rolling_log, caller, request, reply).result);
}

Outcome ask_about_key(const wchar_t* caller, const char* operation, const wchar_t* key_name, Reply& reply) noexcept {
    agentlink::Request request(FAMILY);
    request.add(operation);
    request.add_outside(key_name);
    return exchange(caller, request, reply);
}

Outcome invalid_reply(const wchar_t* caller) noexcept {
    return outcome_of(agentlink::invalid_reply(rolling_log, caller));
}

Outcome copy_out(const void* value, DWORD size, PBYTE pbOutput, DWORD cbOutput, DWORD* pcbResult) noexcept {
    *pcbResult = size;
    if (pbOutput == nullptr) return Outcome::ok();
    if (cbOutput < size) return Outcome::fail(NTE_BUFFER_TOO_SMALL);
    std::memcpy(pbOutput, value, size);
    return Outcome::ok();
}

}  // namespace ksp
