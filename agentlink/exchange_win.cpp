#include "agentlink/exchange_win.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>

namespace agentlink {

namespace {

// Connects s to addr within timeout_ms. Returns 0 or the Windows Sockets error of the attempt
// (WSAETIMEDOUT when the bound passed).
int connect_bounded(SOCKET s, const addrinfo* addr, unsigned long timeout_ms) {
    u_long nonblocking = 1;
    if (ioctlsocket(s, FIONBIO, &nonblocking) != 0) return WSAGetLastError();
    int result = 0;
    if (connect(s, addr->ai_addr, static_cast<int>(addr->ai_addrlen)) != 0) {
        result = WSAGetLastError();
        if (result == WSAEWOULDBLOCK || result == WSAEINPROGRESS) {
            fd_set writable, failed;
            FD_ZERO(&writable);
            FD_ZERO(&failed);
            FD_SET(s, &writable);
            FD_SET(s, &failed);
            timeval tv{static_cast<long>(timeout_ms / 1000), static_cast<long>(timeout_ms % 1000) * 1000};
            int ready = select(0, nullptr, &writable, &failed, &tv);
            if (ready == 0) {
                result = WSAETIMEDOUT;
            } else if (ready == SOCKET_ERROR) {
                result = WSAGetLastError();
            } else if (!FD_ISSET(s, &failed)) {
                result = 0;  // writable and not failed: connected
            } else {
                int so_error = 0;
                int len = sizeof so_error;
                if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so_error), &len) != 0) {
                    result = WSAGetLastError();
                } else {
                    result = so_error == 0 ? WSAECONNREFUSED : so_error;
                }
            }
        }
    }
    u_long blocking = 0;
    if (result == 0 && ioctlsocket(s, FIONBIO, &blocking) != 0) result = WSAGetLastError();
    return result;
}

void set_timeout(SOCKET s, int option, unsigned long ms) {
    DWORD value = ms;
    setsockopt(s, SOL_SOCKET, option, reinterpret_cast<const char*>(&value), sizeof value);
}

// Reads until the agent closes the connection: a reply may arrive in several segments. The whole
// read is bounded by reply_ms. Returns 0, or the Windows Sockets error that ends the exchange:
// WSAETIMEDOUT when time ran out, WSAEMSGSIZE when the agent sent more than the buffer holds (a cut
// signature or certificate must not pass for the real one).
int receive_all(SOCKET s, char* reply, int capacity, int& received, unsigned long reply_ms) {
    const ULONGLONG deadline = GetTickCount64() + reply_ms;
    // The receive time-out is set again only once the time left is clearly below it: each receive
    // may outlast the deadline by this much at most, and a reply that comes at once costs one call.
    constexpr ULONGLONG SLACK_MS = 50;
    ULONGLONG timeout_set = 0;
    received = 0;
    for (;;) {
        const ULONGLONG now = GetTickCount64();
        // A receive time-out of 0 would mean no bound at all.
        if (now >= deadline) return WSAETIMEDOUT;
        const ULONGLONG left = deadline - now;
        if (timeout_set == 0 || left + SLACK_MS < timeout_set) {
            set_timeout(s, SO_RCVTIMEO, static_cast<unsigned long>(left));
            timeout_set = left;
        }
        const int room = capacity - received;
        char more;
        // With the buffer full, one more byte tells a whole reply from a cut one.
        const int got = room > 0 ? recv(s, reply + received, room, 0) : recv(s, &more, 1, 0);
        if (got == SOCKET_ERROR) return WSAGetLastError();
        if (got == 0) return 0;
        if (room == 0) return WSAEMSGSIZE;
        received += got;
    }
}

// Windows Sockets is started by the first exchange and stays started for the life of the process:
// started and cleaned up around every exchange, it cost a host that uses no sockets of its own
// 120-400 us an exchange under Wine, and Wine keeps its count of starts without a lock, so that
// exchanges on several threads could bring it to zero (closing every socket of the process) while
// another one's socket was open. A start that fails is tried again by the next exchange.
SRWLOCK startup_lock = SRWLOCK_INIT;
bool sockets_started = false;

bool start_sockets() {
    AcquireSRWLockExclusive(&startup_lock);
    if (!sockets_started) {
        WSADATA wsa;
        sockets_started = WSAStartup(MAKEWORD(2, 2), &wsa) == 0;
    }
    const bool started = sockets_started;
    ReleaseSRWLockExclusive(&startup_lock);
    return started;
}

ExchangeResult& failed(ExchangeResult& result, ExchangeStatus status, int system_error = 0) {
    result.status = status;
    result.system_error = system_error;
    return result;
}

// Closes the connection, handing the result back.
ExchangeResult& finish(SOCKET s, ExchangeResult& result, ExchangeStatus status, int system_error = 0) {
    closesocket(s);
    return failed(result, status, system_error);
}

// The status a receive error stands for: a time-out and a reply too long have their own.
ExchangeStatus receive_status(int error) {
    if (error == WSAETIMEDOUT) return ExchangeStatus::timed_out;
    if (error == WSAEMSGSIZE) return ExchangeStatus::reply_too_long;
    return ExchangeStatus::receive_failed;
}

}  // namespace

ExchangeResult exchange(const ProviderRequest& request, const char* port) noexcept {
    ExchangeResult result;
    if (port == nullptr || request.problem() != ProviderRequest::Problem::none) {
        return failed(result, ExchangeStatus::send_failed);
    }
    const ExchangeLimits& limits = request.limits();

    if (!start_sockets()) return failed(result, ExchangeStatus::sockets_unavailable);

    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* addresses = nullptr;
    if (getaddrinfo("127.0.0.1", port, &hints, &addresses) != 0) return failed(result, ExchangeStatus::bad_address);

    SOCKET s = INVALID_SOCKET;
    int connect_error = 0;
    for (addrinfo* a = addresses; a != nullptr; a = a->ai_next) {
        s = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
        if (s == INVALID_SOCKET) {
            freeaddrinfo(addresses);
            return failed(result, ExchangeStatus::no_socket, connect_error);
        }
        connect_error = connect_bounded(s, a, limits.connect_ms);
        if (connect_error == 0) break;
        closesocket(s);
        s = INVALID_SOCKET;
    }
    freeaddrinfo(addresses);
    if (s == INVALID_SOCKET) return failed(result, ExchangeStatus::not_connected, connect_error);

    set_timeout(s, SO_SNDTIMEO, limits.send_ms);

    // A send may take only part of the request: the rest follows until all of it is out.
    const char* rest = request.text();
    std::size_t left = std::strlen(rest);
    while (left > 0) {
        int chunk = left > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(left);
        int sent = send(s, rest, chunk, 0);
        if (sent == SOCKET_ERROR || sent == 0) return finish(s, result, ExchangeStatus::send_failed);
        rest += sent;
        left -= static_cast<std::size_t>(sent);
    }
    if (shutdown(s, SD_SEND) != 0) return finish(s, result, ExchangeStatus::shutdown_failed);

    const int capacity = static_cast<int>(request.reply_bytes() < PROVIDER_REPLY_BYTES ? request.reply_bytes()
                                                                                        : PROVIDER_REPLY_BYTES);
    int received = 0;
    const int failure = receive_all(s, result.reply, capacity, received, limits.reply_ms);
    if (failure != 0) {
        result.reply[0] = 0;  // a reply cut short is no reply
        return finish(s, result, receive_status(failure), failure);
    }
    if (received == 0) return finish(s, result, ExchangeStatus::closed_empty);
    result.reply[received] = 0;
    result.reply_length = static_cast<std::size_t>(received);
    return finish(s, result, ExchangeStatus::ok);
}

int logged_status_number(ExchangeStatus status) noexcept {
    switch (status) {
        case ExchangeStatus::ok: return 0;
        case ExchangeStatus::sockets_unavailable: return 1;
        case ExchangeStatus::bad_address: return 2;
        case ExchangeStatus::no_socket: return 3;
        // The owner checks are the token module's: a Windows exchange meets neither.
        case ExchangeStatus::not_connected:
        case ExchangeStatus::foreign_agent:
        case ExchangeStatus::unchecked_agent: return 4;
        case ExchangeStatus::send_failed: return 5;
        case ExchangeStatus::shutdown_failed: return 6;
        case ExchangeStatus::closed_empty: return 7;
        case ExchangeStatus::timed_out:
        case ExchangeStatus::reply_too_long:
        case ExchangeStatus::receive_failed: return 8;
    }
    return 8;
}

}  // namespace agentlink
