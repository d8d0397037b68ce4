#include "agentlink/exchange_posix.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>

#include "agentlink/descriptor_posix.h"
#include "agentlink/peer_owner_posix.h"

namespace agentlink {
namespace {

using Clock = std::chrono::steady_clock;

// The socket must not leak into programs the host starts from other threads. Where the flags
// exist they are set by the call that creates it (fewer system calls per exchange).
#if defined(SOCK_CLOEXEC) && defined(SOCK_NONBLOCK)
constexpr int SOCKET_TYPE = SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK;
#else
constexpr int SOCKET_TYPE = SOCK_STREAM;
#endif

#ifdef MSG_NOSIGNAL
constexpr int SEND_FLAGS = MSG_NOSIGNAL;
#else
constexpr int SEND_FLAGS = 0;
#endif

// An agent that closes before the request is sent must not end the host process by SIGPIPE:
// Linux suppresses it per send (MSG_NOSIGNAL), macOS per socket.
void suppress_sigpipe(int fd) {
#ifdef SO_NOSIGPIPE
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#else
    (void)fd;
#endif
}

// When a phase of the exchange must end: its own bound from now, or the whole exchange's end if
// that comes first.
Clock::time_point deadline_after(unsigned long ms, Clock::time_point whole_end) {
    return std::min(Clock::now() + std::chrono::milliseconds(ms), whole_end);
}

Clock::time_point end_of_whole(const ExchangeLimits& limits) {
    if (limits.whole_ms == NO_WHOLE_LIMIT) return Clock::time_point::max();
    return Clock::now() + std::chrono::milliseconds(limits.whole_ms);
}

int remaining_ms(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits until fd is ready for `events` or the deadline passes. Returns the events that came
// (POLLERR or POLLHUP among them, possibly), or 0 on time-out or error.
short wait_for(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        const int ready = poll(&p, 1, remaining_ms(deadline));
        if (ready > 0) return p.revents;
        if (ready == 0 || errno != EINTR) return 0;
    }
}

bool connect_within(int fd, const sockaddr_in& peer, Clock::time_point deadline) {
    if (connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 0) return true;
    if (errno != EINPROGRESS && errno != EINTR) return false;
    // Writable with no error or hang-up: the connection stands. A refused one reports both; only
    // then is its error fetched, for the caller's result.
    const short ready = wait_for(fd, POLLOUT, deadline);
    if (ready == 0) {
        errno = ETIMEDOUT;
        return false;
    }
    if ((ready & (POLLERR | POLLHUP)) == 0) return true;
    int error = 0;
    socklen_t length = sizeof error;
    errno = getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error != 0 ? error : ECONNREFUSED;
    return false;
}

// Sends every byte, however many pieces the kernel takes them in.
bool send_all(int fd, const char* data, std::size_t length, Clock::time_point deadline) {
    while (length > 0) {
        const ssize_t sent = send(fd, data, length, SEND_FLAGS);
        if (sent > 0) {
            data += sent;
            length -= static_cast<std::size_t>(sent);
        } else if (sent < 0 && errno == EINTR) {
            continue;
        } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!wait_for(fd, POLLOUT, deadline)) return false;
        } else {
            return false;
        }
    }
    return true;
}

enum class Received { complete, timed_out, failed, too_long };

// Waits for the reply's first bytes: briefly, then (once `waiting` has run) for the rest of the
// bound. False on time-out or error.
bool wait_for_reply(int fd, Clock::time_point deadline, WhileWaiting& waiting, bool sent_whole) {
    if (waiting.run != nullptr) {
        pollfd p{fd, POLLIN, 0};
        const int ready = poll(&p, 1, std::min(remaining_ms(deadline), WAIT_NOTICE_MS));
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return false;
        waiting.run(waiting.context, sent_whole);
        waiting.run = nullptr;
    }
    return wait_for(fd, POLLIN, deadline);
}

// Reads until the agent closes, `reply` (sized to the bound) is full or the deadline passes: a reply may arrive
// in several segments. The first read waits (the agent has only just been sent the request);
// later ones try first, as the rest (or the agent's close) has usually arrived with the first.
Received receive_all(int fd, std::string& reply, Clock::time_point deadline, WhileWaiting& waiting,
                     bool sent_whole) {
    const std::size_t bound = reply.size();
    std::size_t length = 0;
    bool wait = true;
    while (length < bound) {
        if (wait && !wait_for_reply(fd, deadline, waiting, sent_whole)) return Received::timed_out;
        const ssize_t got = recv(fd, &reply[length], bound - length, 0);
        if (got == 0) break;
        if (got < 0) {
            wait = errno != EINTR;
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return Received::failed;
        }
        length += static_cast<std::size_t>(got);
        wait = false;
    }
    reply.resize(length);
    if (length < bound) return Received::complete;
    // A full buffer is a whole reply only if the agent closes now; otherwise the reply was cut, and
    // a cut signature or certificate must not pass for the real one.
    char more;
    for (;;) {
        if (!wait_for(fd, POLLIN, deadline)) return Received::timed_out;
        const ssize_t got = recv(fd, &more, 1, MSG_PEEK);
        if (got == 0) return Received::complete;
        if (got > 0) return Received::too_long;
        if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return Received::failed;
    }
}

ExchangeResult& failed(ExchangeResult& result, ExchangeStatus status, int system_error) {
    result.status = status;
    result.reply.clear();
    result.system_error = system_error;
    return result;
}

}  // namespace

ExchangeResult exchange(const TokenRequest& request, WhileWaiting waiting) {
    ExchangeResult result;
    const ExchangeLimits& limits = request.limits;
    const Clock::time_point whole_end = end_of_whole(limits);
    Descriptor fd(::socket(AF_INET, SOCKET_TYPE, 0));
    if (fd.get() < 0) return failed(result, ExchangeStatus::no_socket, errno);
#if !(defined(SOCK_CLOEXEC) && defined(SOCK_NONBLOCK))
    fcntl(fd.get(), F_SETFD, FD_CLOEXEC);
    fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
#endif
    suppress_sigpipe(fd.get());

    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(DEFAULT_PORT);
    if (inet_pton(AF_INET, "127.0.0.1", &peer.sin_addr) != 1) return failed(result, ExchangeStatus::bad_address, 0);
    if (!connect_within(fd.get(), peer, deadline_after(limits.connect_ms, whole_end))) {
        return failed(result, ExchangeStatus::not_connected, errno);
    }
    // The request carries what is to be signed and the program's path: only the user's own agent
    // (or root's) may see it.
    const PeerCheck owner = check_peer(fd.get(), peer);
    if (owner.verdict != PeerVerdict::trusted) {
        result.agent_uid = owner.uid;
        return failed(result,
                      owner.verdict == PeerVerdict::foreign ? ExchangeStatus::foreign_agent
                                                            : ExchangeStatus::unchecked_agent,
                      0);
    }

    // Request and line end in one piece: one send, one segment.
    std::string line;
    line.reserve(request.line.size() + 2);
    line.append(request.line).append("\n\r");
    // The agent may still have answered (a refusal, say) when the send fails: its reply is read.
    result.send_failed = !send_all(fd.get(), line.data(), line.size(), deadline_after(limits.send_ms, whole_end));

    result.reply.resize(request.reply_bytes);
    const Received received =
        receive_all(fd.get(), result.reply, deadline_after(limits.reply_ms, whole_end), waiting, !result.send_failed);
    // A reply cut short is no reply.
    if (received == Received::timed_out) return failed(result, ExchangeStatus::timed_out, ETIMEDOUT);
    if (received == Received::too_long) return failed(result, ExchangeStatus::reply_too_long, EMSGSIZE);
    if (received == Received::failed) return failed(result, ExchangeStatus::receive_failed, errno);
    return result;
}

}  // namespace agentlink
