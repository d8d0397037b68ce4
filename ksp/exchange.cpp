#include "ksp/exchange.h"

#include <windows.h>

#include <cstring>

#include "agentlink/ask_agent.h"
#include "agentlink/request_line.h"
#include "ksp/rolling_log.h"

namespace ksp {

void log_utf8(const wchar_t* prefix, const char* utf8) noexcept {
    wchar_t wide[agentlink::AGENT_REPLY_SIZE];
    int n = MultiByteToWideChar(CP_UTF8, 0, utf8, -1, wide, agentlink::AGENT_REPLY_SIZE);
    if (n <= 0) wide[0] = 0;
    wide[agentlink::AGENT_REPLY_SIZE - 1] = 0;
    log_format(L"%ls%ls", prefix, wide);
}

Outcome exchange(const wchar_t* caller, const Request& request, Reply& reply) noexcept {
    reply[0] = 0;
    if (request.problem() != Request::Problem::None) return refuse_request(caller, request.problem());
    log_utf8(L"    Send: ", request.text());
    long status = agentlink::ask_agent(caller, request.text(), reply, sizeof reply, nullptr, nullptr);
    if (status != 0) return fail(status);
    log_utf8(L"    Response: ", reply);
    if (agentlink::is_error_reply(reply)) return fail(NTE_INTERNAL_ERROR);
    return ok();
}

Outcome ask_about_key(const wchar_t* caller, const char* operation, const wchar_t* key_name, Reply& reply) noexcept {
    Request request;
    request.add(operation);
    request.add_outside(key_name);
    return exchange(caller, request, reply);
}

Outcome copy_out(const void* value, DWORD size, PBYTE pbOutput, DWORD cbOutput, DWORD* pcbResult) noexcept {
    *pcbResult = size;
    if (pbOutput == nullptr) return ok();
    if (cbOutput < size) return fail(NTE_BUFFER_TOO_SMALL);
    std::memcpy(pbOutput, value, size);
    return ok();
}

}  // namespace ksp
