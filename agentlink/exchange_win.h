// The Windows modules' exchange with the desktop agent: one TCP connection to 127.0.0.1 on the port
// read from the port file, one request (ended by shutting down the sending side), one reply.
#pragma once

#include <cstddef>

#include "agentlink/exchange_status.h"
#include "agentlink/request_builder_win.h"

namespace agentlink {

// A reply buffer of the Windows modules: the longest reply and its terminating zero.
using Reply = char[PROVIDER_REPLY_BYTES + 1];

struct ExchangeResult {
    ExchangeStatus status = ExchangeStatus::ok;
    // Everything the agent sent before it closed, zero-terminated; empty unless the status is ok.
    Reply reply = {};
    std::size_t reply_length = 0;
    // The Windows Sockets error where one ended the exchange: the connect error with
    // not_connected, the receive error with receive_failed, WSAETIMEDOUT with timed_out and
    // WSAEMSGSIZE with reply_too_long (0 otherwise).
    int system_error = 0;
};

// One exchange on `port` (decimal text), bounded by the request's limits and reply bound. A request
// with a problem is never sent (send_failed); nor is anything without a port.
ExchangeResult exchange(const ProviderRequest& request, const char* port) noexcept;

// The number a provider's log prints for a status ("socket error <n>"): the same number for the
// same condition as ever, a time-out and a reply too long among the receive failures (8).
int logged_status_number(ExchangeStatus status) noexcept;

}  // namespace agentlink
