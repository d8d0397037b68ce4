// How long one exchange with the agent may take, for every module's exchange alike. An agent that
// accepts and never answers must not hold the host's thread for long: only a signature may wait
// for a person to confirm it in the agent, so only SIGN_HASH gets minutes; every other request
// (searches, attribute reads, sizes, key properties, exports) is answered by the agent at once.
// Each request carries its bounds from the moment it is built (agentlink/protocol.h).
#pragma once

namespace agentlink {

inline constexpr unsigned long NO_WHOLE_LIMIT = ~0UL;

struct ExchangeLimits {
    unsigned long connect_ms;
    unsigned long send_ms;
    unsigned long reply_ms;
    // The whole exchange, from its start: what is left of a call that makes several exchanges
    // under one deadline (the token module's exchange honours it).
    unsigned long whole_ms = NO_WHOLE_LIMIT;
};

inline constexpr unsigned long CONNECT_MS = 5000;
inline constexpr unsigned long SEND_MS = 10000;
inline constexpr unsigned long SIGNATURE_REPLY_MS = 120000;
inline constexpr unsigned long REPLY_MS = 5000;

}  // namespace agentlink
