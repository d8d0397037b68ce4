// The token module's exchange with the desktop agent: one TCP connection to 127.0.0.1:42419 per
// request, the request line followed by LF CR, one reply read until the agent closes, then closed.
// Before anything is sent, the agent's end of the connection must belong to this process's
// effective user or to root (peer_owner_posix.h). The exchange writes nothing itself: it reports what
// happened and the caller logs it.
#pragma once

#include <cstddef>
#include <string>

#include "agentlink/exchange_status.h"
#include "agentlink/token_request.h"

namespace agentlink {

inline constexpr unsigned short DEFAULT_PORT = 42419;

struct ExchangeResult {
    ExchangeStatus status = ExchangeStatus::ok;
    // Only with ok: every byte the agent sent, at most the request's reply bound (it may hold NUL
    // bytes).
    std::string reply;
    // The errno of the call that failed: ETIMEDOUT when a bound passed, EMSGSIZE with
    // reply_too_long (0 where no call failed: an agent of another user, say).
    int system_error = 0;
    // The request did not go out whole; the reply was still read (the agent may have answered).
    bool send_failed = false;
    // With foreign_agent: the user that holds the agent's end.
    unsigned long agent_uid = 0;
};

// What the caller does once the agent has been sent the request (whole or not) and has not answered
// within WAIT_NOTICE_MS: run at most once, on the calling thread, and only then. An agent that
// answers at once never sees it run (the token module writes the call's log lines then, so that a
// signature waiting for a person shows in the log while it waits).
struct WhileWaiting {
    void (*run)(void* context, bool sent_whole) = nullptr;
    void* context = nullptr;
};
inline constexpr int WAIT_NOTICE_MS = 10;

// One exchange, bounded by the request's limits and reply bound.
ExchangeResult exchange(const TokenRequest& request, WhileWaiting waiting = {});

}  // namespace agentlink
