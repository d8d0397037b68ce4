// One exchange of a Windows provider with the agent, with every log line it writes on the way:
// the request (refused when it cannot be sent), the port lookup, the exchange and the reply. It
// reports what happened in the terms of the agent link; ProviderExchange turns that into the
// provider's own outcome by the table each provider gives (ksp/exchange.cpp, csp/exchange.cpp), and
// the last error is theirs to set. Where the two providers' port lookup and log lines differ is
// written side by side in provider_exchange_win.cpp.
#pragma once

#include "agentlink/exchange_win.h"
#include "agentlink/outcome_win.h"
#include "agentlink/port_file_win.h"
#include "agentlink/request_builder_win.h"
#include "agentlink/rolling_log_win.h"

namespace agentlink {

// The two providers, whose written behaviours differ on purpose (rules_of).
enum class Provider { ksp, csp };

// Where they differ. Each line is a format with one %ls, the caller's name.
struct AskRules {
    // The service provider looks the port up before it checks and logs the request; the key
    // storage provider after.
    bool port_before_request;
    const wchar_t* unread_port_file_line;  // the port file yields nothing
    const wchar_t* no_port_line;           // its line holds no port
    const wchar_t* unsafe_field_line;      // a field would break the request line
};

// The rules of one provider.
const AskRules& rules_of(Provider provider) noexcept;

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
    ExchangeStatus status;  // the exchange's (ok unless it was made)
    int system_error;       // the Windows Sockets error it saved
};

// Logs "    Send: <request>", asks the agent on the port of the port file and logs
// "    Response: <reply>". Failures are logged behind "<caller>: ". The reply is empty unless
// the result is Answered or Refused.
AskReport ask_agent(const AskRules& rules, const RollingLog& log, const wchar_t* caller,
                    const ProviderRequest& request, Reply& reply) noexcept;

// An answer that is not the refusal marker and yet holds no key, signature or size: failing is
// the only safe outcome, since the caller would take an empty blob or a size of 0 for the real
// thing. Logs "<caller>: Invalid agent reply ERROR" and returns Asked::invalid_reply.
Asked invalid_reply(const RollingLog& log, const wchar_t* caller) noexcept;

// What each result of an exchange comes to in a provider's interface.
struct AskedOutcomes {
    Outcome not_sent;
    Outcome no_port;
    Outcome unanswered;  // the agent refused, or the exchange failed
    Outcome invalid_reply;
};

// A provider's exchange with the agent: its rules, its log and its outcomes, in one object.
class ProviderExchange {
public:
    ProviderExchange(Provider provider, const AskedOutcomes& outcomes, const RollingLog& log) noexcept
        : rules_(rules_of(provider)), outcomes_(outcomes), log_(log) {}

    // Logs the request, asks the agent and logs the reply (ask_agent above).
    Outcome ask(const wchar_t* caller, const ProviderRequest& request, Reply& reply) const noexcept;
    // Logs "<caller>: Invalid agent reply ERROR".
    Outcome invalid_reply(const wchar_t* caller) const noexcept;

private:
    Outcome outcome_of(Asked asked) const noexcept;

    const AskRules& rules_;
    AskedOutcomes outcomes_;
    const RollingLog& log_;
};

}  // namespace agentlink
