// Who holds the other end of a TCP connection on the loopback: the user that owns the socket the
// connection reached (the agent's accepted socket, or the listener it still waits in). Any local
// process could have bound the agent's port first; the token module sends its requests only to
// one of the user's own, or to root's.
//
// Linux asks the kernel's socket diagnostics (NETLINK_SOCK_DIAG, inet_diag; no privilege needed)
// about the exact connection: two small queries, sent and answered together. Other systems have no
// such interface: there every peer passes.
#pragma once

#include <netinet/in.h>

#include <optional>

namespace agentlink {

// The user that owns the far end of the connected TCP socket fd; no value when it cannot be told.
std::optional<unsigned long> peer_owner(int fd);

enum class PeerVerdict { trusted, foreign, unknown };

struct PeerCheck {
    PeerVerdict verdict;
    unsigned long uid;  // the owner, when known
};

// Trusted when the far end belongs to this process's effective user or to root.
PeerCheck check_peer(int fd);
// The same for a socket connected to `agent`, the address the caller gave connect().
PeerCheck check_peer(int fd, const sockaddr_in& agent);

}  // namespace agentlink
