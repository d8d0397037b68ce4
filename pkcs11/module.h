// The module-wide state: one object that the frame (pkcs11.cpp) builds when the module is loaded
// and hands down to every call. Tests and fuzz targets build their own, with a stand-in exchange.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <string_view>

#include <p11-kit/pkcs11.h>

#include "agentlink/exchange_posix.h"
#include "pkcs11/diagnostic_log.h"
#include "pkcs11/length_replies.h"
#include "pkcs11/object_classes.h"
#include "pkcs11/session_table.h"

namespace korvalin {

inline constexpr CK_BYTE LIBRARY_VERSION_MAJOR = 2;
inline constexpr CK_BYTE LIBRARY_VERSION_MINOR = 0;
inline constexpr CK_SLOT_ID SLOT_ID = 9492;

// How the module reaches the agent: the real exchange, or a stand-in that answers from a script (a
// stand-in may leave the request's bounds and `waiting` alone).
using Exchange = agentlink::ExchangeResult (*)(const agentlink::TokenRequest& request, agentlink::WhileWaiting waiting);

// Marks the constructor of a forked child's state.
struct ForkedChild {};

// Built in this order: the session table, the log, what searches taught of the objects' classes.
struct Module {
    explicit Module(Exchange exchange = &agentlink::exchange)
        : pid(getpid()), log(), exchange(exchange) {}
    // The fresh state of a forked child, built from what its parent's state had at the fork. It
    // takes none of the parent's locks nor sessions (their threads are gone, a lock they held
    // would never be released); its handles go on from the parent's, so no handle the parent
    // handed out names a session of the child; it logs to the same file through a lock of its own.
    // The parent's state is read only for those plain values and is never changed nor freed.
    Module(const Module& parent, ForkedChild)
        : pid(getpid()),
          sessions(parent.sessions.next_handle_in_child()),
          log(parent.log.for_forked_child()),
          exchange(parent.exchange),
          parent(&parent) {}
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    // The process the state was built in: a forked child finds another one here.
    const pid_t pid;
    SessionTable sessions;
    const DiagnosticLog log;
    Exchange exchange;
    // Learned during calls, by sessions that otherwise only read the module: it keeps its own
    // consistency (object_classes.h).
    mutable ObjectClasses classes;
    // The sessions whose kept length replies are to be dropped when they expire.
    ExpiringReplies kept_replies;
    // A forked child's: the state it replaced, kept reachable, never used again.
    const Module* const parent = nullptr;
};

}  // namespace korvalin
