// One agent exchange as the token module makes it: through the module's exchange, with the lines
// its outcome calls for written to the module's log.
#pragma once

#include <optional>
#include <string>

#include "agentlink/token_request.h"

namespace korvalin {

struct Module;

// The reply as text (up to its first NUL byte); no value when the exchange failed (no connection,
// an agent of another user, no whole reply in time) or the running call has no time left for it
// (call_deadline.h).
std::optional<std::string> ask_agent(const Module& module, agentlink::TokenRequest request);

}  // namespace korvalin
