// One exchange of a Windows provider with the agent, with every log line it writes on the way:
// the request (refused when it cannot be sent), the port lookup, the exchange and the reply. It
// reports what happened in the terms of the agent link; each provider turns that into its own
// status at one place (ksp/status.h, csp/outcome.h), and the last error is theirs to set.
#pragma once

#include "agentlink/exchange_win.h"
#include "agentlink/port_file_win.h"
#include "agentlink/request_builder_win.h"
#include "agentlink/rolling_log_win.h"

namespace agentlink {

using Reply = char[AGENT_REPLY_SIZE];

// Where the two providers' written behaviours differ on purpose. Each line is a format with one
// %ls, the caller's name.
struct AskRules {
    // The service provider looks the port up before it checks and logs the request; the key
    // storage provider after.
    bool port_before_request;
    const wchar_t* unread_port_file_line;  // the port file yields nothing
    const wchar_t* no_port_line;           // its line holds no port
    const wchar_t* unsafe_field_line;      // a field would break the request line
};

enum class Asked {
    answered,         // the reply is in the buffer and is not the refusal marker
    refused,          // the agent answered "{error}"
    not_sent,         // the request cannot be sent: too long, or a field would break the line
    no_port,          // no profile, no port file, or no port in it
    exchange_failed,  // connecting, sending or receiving failed
    invalid_reply,    // an answer that holds nothing the caller can use (see invalid_reply)
};

struct AskReport {
    Asked result;
    int code;  // exchange()'s status (0 unless the exchange was made)
    int err;   // the Windows Sockets error it saved
};

// Logs "    Send: <request>", asks the agent on the port of the port file and logs
// "    Response: <reply>". Failures are logged behind "<caller>: ". The reply is empty unless
// the result is Answered or Refused.
AskReport ask_agent(const AskRules& rules, const RollingLog& log, const wchar_t* caller, const Request& request,
                    Reply& reply) noexcept;

// An answer that is not the refusal marker and yet holds no key, signature or size: failing is
// the only safe outcome, since the caller would take an empty blob or a size of 0 for the real
// thing. Logs "<caller>: Invalid agent reply ERROR" and returns Asked::invalid_reply.
Asked invalid_reply(const RollingLog& log, const wchar_t* caller) noexcept;

}  // namespace agentlink
