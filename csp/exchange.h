// The provider's exchange with the agent: the shared one (agentlink/provider_exchange_win.h) with the
// rules and last errors of the service provider.
#pragma once

#include "agentlink/provider_exchange_win.h"
#include "agentlink/request_builder_win.h"
#include "csp/outcome.h"

namespace csp {

using agentlink::Reply;

// ask() looks the port up, logs the request, asks the agent and logs the reply: no port fails with
// NTE_BAD_HASH, a request that cannot be sent with NTE_BAD_DATA, a failed exchange or the refusal
// marker with NTE_NO_KEY. invalid_reply() logs "<caller>: Invalid agent reply ERROR": NTE_FAIL.
extern const agentlink::ProviderExchange agent_exchange;

}  // namespace csp
