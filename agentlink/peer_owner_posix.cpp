#include "agentlink/peer_owner_posix.h"

#include <sys/socket.h>
#include <unistd.h>

#ifdef __linux__
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>

#include <pthread.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <type_traits>
#endif

namespace agentlink {

#ifdef __linux__
namespace {

// One kept diagnostics socket: its descriptor, the file it was opened as (the host may close the
// descriptor and reuse its number: the file's identity tells), and its last request's number.
struct DiagSocket {
    int fd = -1;
    dev_t device = 0;
    ino_t inode = 0;
    std::uint32_t sequence = 0;
};

// The idle diagnostics sockets of this process, behind one lock held only to take or give one back:
// a check uses its socket outside the lock, so checks on several threads run side by side. Opening a
// socket costs more than a check's queries, hence they are kept; never more than MAX_IDLE of them.
class IdleDiagSockets {
public:
    static constexpr std::size_t MAX_IDLE = 4;

    // An idle socket still ours, or a new one; none when no socket can be opened.
    std::optional<DiagSocket> take() {
        for (;;) {
            std::optional<DiagSocket> idle = pop();
            if (!idle) return open_new();
            if (still_the_same(*idle)) return idle;
            // The host's now: never closed nor used by us.
        }
    }

    // A socket whose last check went as it should; closed when enough are kept already.
    void give_back(const DiagSocket& socket) {
        {
            std::lock_guard<std::mutex> hold(lock_);
            if (count_ < MAX_IDLE) {
                idle_[count_++] = socket;
                return;
            }
        }
        close(socket.fd);
    }

private:
    std::optional<DiagSocket> pop() {
        std::lock_guard<std::mutex> hold(lock_);
        if (count_ == 0) return std::nullopt;
        return idle_[--count_];
    }

    static std::optional<DiagSocket> open_new() {
        const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
        if (fd < 0) return std::nullopt;
        struct stat info;
        if (fstat(fd, &info) != 0) {
            close(fd);
            return std::nullopt;
        }
        DiagSocket opened;
        opened.fd = fd;
        opened.device = info.st_dev;
        opened.inode = info.st_ino;
        return opened;
    }

    static bool still_the_same(const DiagSocket& socket) {
        struct stat info;
        return fstat(socket.fd, &info) == 0 && info.st_dev == socket.device && info.st_ino == socket.inode;
    }

    std::mutex lock_;
    DiagSocket idle_[MAX_IDLE];  // the first count_ are idle
    std::size_t count_ = 0;
};

// Left to the process until it ends (a thread may be checking while the host exits): nothing to
// destroy.
static_assert(std::is_trivially_destructible_v<IdleDiagSockets>);

// This process's sockets. A forked child never uses its parent's (whose replies it could take, and
// whose lock a parent thread may have held at the fork): the fork handler empties the set in place,
// lock included, while the child still has a single thread, and allocates nothing there. The
// parent's descriptors stay open in the child, unused, never closed.
IdleDiagSockets this_process_sockets;

void start_afresh_in_child() {
    new (&this_process_sockets) IdleDiagSockets;
}

// Registered once, when the code is loaded (the C library forgets it if the code is unloaded).
[[maybe_unused]] const int fork_handler_registered = pthread_atfork(nullptr, nullptr, &start_afresh_in_child);

struct Found {
    unsigned long uid;
    unsigned long inode;  // 0 while no process has accepted the connection
};

// What the kernel said of the two sockets asked about: none for a socket it does not know.
struct Answers {
    std::optional<Found> agent_end;
    std::optional<Found> listener;
};

struct DiagRequest {
    nlmsghdr header;
    inet_diag_req_v2 body;
};

// A request for the TCP socket whose own end is `local` and whose far end is `remote` (an address of
// 0 and port 0: the listener that a connection to `local` reaches).
DiagRequest request_for(const sockaddr_in& local, const sockaddr_in& remote, std::uint32_t sequence) {
    DiagRequest request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.header.nlmsg_seq = sequence;
    request.body.sdiag_family = AF_INET;
    request.body.sdiag_protocol = IPPROTO_TCP;
    request.body.idiag_states = ~0u;
    request.body.id.idiag_sport = local.sin_port;
    request.body.id.idiag_src[0] = local.sin_addr.s_addr;
    request.body.id.idiag_dport = remote.sin_port;
    request.body.id.idiag_dst[0] = remote.sin_addr.s_addr;
    request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    return request;
}

// One reply: the socket found, or none (NLMSG_ERROR: no such socket). False when it is not the
// answer to request `sequence` at all.
bool read_reply(const char* reply, std::size_t length, std::uint32_t sequence, in_port_t local_port,
                std::optional<Found>& found) {
    const auto* header = reinterpret_cast<const nlmsghdr*>(reply);
    if (length < NLMSG_HDRLEN || !NLMSG_OK(header, static_cast<unsigned>(length)) || header->nlmsg_seq != sequence) {
        return false;
    }
    found.reset();
    if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY || header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        return true;
    }
    inet_diag_msg message;
    std::memcpy(&message, NLMSG_DATA(header), sizeof message);
    if (message.id.idiag_sport == local_port) found = Found{message.idiag_uid, message.idiag_inode};
    return true;
}

// Asks about the agent's end of the connection (`agent` to `ours`) and about the listener on `agent`,
// both in one send and one receive. None when the socket failed or answered something else: it is
// not to be used again.
std::optional<Answers> ask(DiagSocket& diag, const sockaddr_in& agent, const sockaddr_in& ours) {
    sockaddr_in anyone{};
    anyone.sin_family = AF_INET;
    const std::uint32_t first = ++diag.sequence;
    const std::uint32_t second = ++diag.sequence;
    const DiagRequest requests[2] = {request_for(agent, ours, first), request_for(agent, anyone, second)};
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    const auto* to = reinterpret_cast<const sockaddr*>(&kernel);
    if (sendto(diag.fd, requests, sizeof requests, 0, to, sizeof kernel) != static_cast<ssize_t>(sizeof requests)) {
        return std::nullopt;
    }
    // The kernel answers single-socket requests before sendto returns: never wait here.
    alignas(nlmsghdr) char replies[2][1024];
    iovec pieces[2] = {{replies[0], sizeof replies[0]}, {replies[1], sizeof replies[1]}};
    mmsghdr received[2]{};
    for (int i = 0; i < 2; ++i) {
        received[i].msg_hdr.msg_iov = &pieces[i];
        received[i].msg_hdr.msg_iovlen = 1;
    }
    if (recvmmsg(diag.fd, received, 2, MSG_DONTWAIT, nullptr) != 2) return std::nullopt;
    Answers answers;
    if (!read_reply(replies[0], received[0].msg_len, first, agent.sin_port, answers.agent_end) ||
        !read_reply(replies[1], received[1].msg_len, second, agent.sin_port, answers.listener)) {
        return std::nullopt;
    }
    return answers;
}

// The user that owns the far end (`theirs`) of the connected TCP socket fd.
std::optional<unsigned long> owner_of(int fd, const sockaddr_in& theirs) {
    sockaddr_in ours{};
    socklen_t length = sizeof ours;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&ours), &length) != 0 || ours.sin_family != AF_INET) {
        return std::nullopt;
    }
    std::optional<DiagSocket> diag = this_process_sockets.take();
    if (!diag) return std::nullopt;
    const std::optional<Answers> answers = ask(*diag, theirs, ours);
    if (!answers) {
        close(diag->fd);
        return std::nullopt;
    }
    this_process_sockets.give_back(*diag);
    // The agent's end of this very connection. Once accepted it carries the accepting process's
    // user. Before that (the usual case: we connect faster than the agent accepts) it has no owner
    // of its own: newer kernels report the listener's user, older ones root, so an unaccepted end
    // reporting root is settled by the listener itself (asked along with it, which costs less
    // than a second round trip).
    const std::optional<Found>& end = answers->agent_end;
    if (end && (end->inode != 0 || end->uid != 0)) return end->uid;
    if (answers->listener) return answers->listener->uid;
    return std::nullopt;
}

PeerCheck verdict_on(const std::optional<unsigned long>& owner) {
    if (!owner) return {PeerVerdict::unknown, 0};
    const bool trusted = *owner == static_cast<unsigned long>(geteuid()) || *owner == 0;
    return {trusted ? PeerVerdict::trusted : PeerVerdict::foreign, *owner};
}

}  // namespace

std::optional<unsigned long> peer_owner(int fd) {
    sockaddr_in theirs{};
    socklen_t length = sizeof theirs;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &length) != 0 || theirs.sin_family != AF_INET) {
        return std::nullopt;
    }
    return owner_of(fd, theirs);
}

PeerCheck check_peer(int fd) {
    return verdict_on(peer_owner(fd));
}

PeerCheck check_peer(int fd, const sockaddr_in& agent) {
    return verdict_on(owner_of(fd, agent));
}

#else

std::optional<unsigned long> peer_owner(int /*fd*/) {
    return std::nullopt;
}

PeerCheck check_peer(int /*fd*/) {
    return {PeerVerdict::trusted, 0};  // no way to tell here
}

PeerCheck check_peer(int fd, const sockaddr_in& /*agent*/) {
    return check_peer(fd);
}

#endif

}  // namespace agentlink
