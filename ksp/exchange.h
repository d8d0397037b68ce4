// The provider's exchange with the agent: the shared one (agentlink/provider_exchange_win.h) with the
// rules and statuses of the key storage provider.
#pragma once

#include "agentlink/provider_exchange_win.h"
#include "agentlink/request_builder_win.h"
#include "ksp/status.h"

namespace ksp {

using agentlink::Reply;

// ask() logs the request, asks the agent and logs the reply: a request that cannot be sent is
// refused with NTE_INVALID_PARAMETER (the last error untouched), no port fails with NTE_BAD_HASH,
// a failed exchange or the refusal marker with NTE_INTERNAL_ERROR. invalid_reply() logs
// "<caller>: Invalid agent reply ERROR": NTE_INTERNAL_ERROR.
extern const agentlink::ProviderExchange agent_exchange;

// *pcbResult = size; with an output buffer, copies value there when it is large enough.
Outcome copy_out(const void* value, DWORD size, PBYTE pbOutput, DWORD cbOutput, DWORD* pcbResult) noexcept;

}  // namespace ksp
