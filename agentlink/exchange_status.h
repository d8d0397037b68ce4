// How one exchange with the agent ended, in the same words on both platforms. Each platform's
// exchange reports only the statuses its transport can meet; the comments say which.
#pragma once

namespace agentlink {

enum class ExchangeStatus {
    ok,                   // the agent's whole reply was read, up to its close
    sockets_unavailable,  // Windows: Windows Sockets cannot be started
    bad_address,          // the agent's address (POSIX) or the port text (Windows) did not convert
    no_socket,            // no socket could be created
    not_connected,        // nobody accepted the connection within its bound
    foreign_agent,        // POSIX: the agent's end belongs to another user; nothing was sent
    unchecked_agent,      // POSIX: who holds the agent's end could not be told; nothing was sent
    send_failed,          // Windows: the request did not go out whole (POSIX reads the reply still)
    shutdown_failed,      // Windows: the sending side could not be shut down
    closed_empty,         // Windows: the agent closed without a byte (POSIX: ok, empty)
    timed_out,            // no whole reply within the bound
    reply_too_long,       // more than the request's reply bound: a cut reply is no reply
    receive_failed,       // reading the reply failed
};

}  // namespace agentlink
