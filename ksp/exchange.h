// One exchange with the agent as every agent-using operation makes it: refuse a request that
// cannot be sent, log it, ask the agent, log the reply, and turn the refusal marker into
// NTE_INTERNAL_ERROR.
#pragma once

#include "agentlink/agent_socket.h"
#include "ksp/request.h"
#include "ksp/status.h"

namespace ksp {

using Reply = char[agentlink::AGENT_REPLY_SIZE];

Outcome exchange(const wchar_t* caller, const Request& request, Reply& reply) noexcept;

// The same for the requests "KSP|<operation>|<key name>".
Outcome ask_about_key(const wchar_t* caller, const char* operation, const wchar_t* key_name, Reply& reply) noexcept;

// Logs prefix followed by UTF-8 text (a request or a reply), cut to one log line.
void log_utf8(const wchar_t* prefix, const char* utf8) noexcept;

// *pcbResult = size; with an output buffer, copies value there when it is large enough.
Outcome copy_out(const void* value, DWORD size, PBYTE pbOutput, DWORD cbOutput, DWORD* pcbResult) noexcept;

}  // namespace ksp
