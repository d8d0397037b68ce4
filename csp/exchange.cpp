#include "csp/exchange.h"

#include "csp/log.h"

namespace csp {

const agentlink::ProviderExchange agent_exchange{
    agentlink::Provider::csp,
    {Outcome::fail(NTE_BAD_DATA), Outcome::fail(NTE_BAD_HASH), Outcome::fail(NTE_NO_KEY), Outcome::fail(NTE_FAIL)},
    rolling_log};

}  // namespace csp
