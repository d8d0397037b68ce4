#include "pkcs11/logged_exchange.h"

#include <cstring>

#include "pkcs11/call_deadline.h"
#include "pkcs11/module.h"

namespace korvalin {
namespace {

using agentlink::ExchangeStatus;

// The error line of an exchange that sent nothing; null when the request went out.
const char* unsent_line(ExchangeStatus status) {
    switch (status) {
        case ExchangeStatus::no_socket: return "Socket creation error";
        case ExchangeStatus::bad_address: return "Invalid address / Address not supported";
        case ExchangeStatus::not_connected: return "Connection Failed";
        case ExchangeStatus::unchecked_agent:
            return "Agent not trusted: its owner could not be checked; request not sent";
        default: return nullptr;
    }
}

const char* reply_failure_line(ExchangeStatus status) {
    switch (status) {
        case ExchangeStatus::timed_out: return "No reply in time";
        case ExchangeStatus::reply_too_long: return "Reply too long";
        case ExchangeStatus::receive_failed: return "Receive failed";
        default: return nullptr;
    }
}

// The request's line, and "Send failed" when it did not go out whole. When the agent takes its time
// (a person confirming a signature), they are written at once with the lines the call holds so far.
struct SentLines {
    const DiagnosticLog& log;
    const std::string& line;
    bool logged = false;

    void add(bool sent_whole) {
        logged = true;
        log.log_debug("    * Message send: ", line);
        if (!sent_whole) log.log_error("Send failed");
    }
    static void write_now(void* context, bool sent_whole) {
        SentLines& lines = *static_cast<SentLines*>(context);
        lines.add(sent_whole);
        lines.log.flush();
    }
};

}  // namespace

std::optional<std::string> ask_agent(const Module& module, agentlink::TokenRequest request) {
    const DiagnosticLog& log = module.log;
    CallDeadline* call = CallDeadline::current();
    if (call != nullptr) {
        const std::optional<agentlink::ExchangeLimits> left =
            call->next_exchange(request.limits, CallDeadline::Clock::now());
        if (!left) {
            log.log_error("No time left for this call; request not sent");
            return std::nullopt;
        }
        request.limits = *left;
    }
    SentLines sent{log, request.line};
    agentlink::ExchangeResult outcome = module.exchange(request, {&SentLines::write_now, &sent});
    if (outcome.status == ExchangeStatus::timed_out && call != nullptr) call->timed_out();
    if (outcome.status == ExchangeStatus::foreign_agent) {
        log.log_error("Agent not trusted: port " + std::to_string(agentlink::DEFAULT_PORT) + " belongs to user " +
                      std::to_string(outcome.agent_uid) + "; request not sent");
        return std::nullopt;
    }
    if (const char* line = unsent_line(outcome.status)) {
        log.log_error(line);
        return std::nullopt;
    }
    if (!sent.logged) sent.add(!outcome.send_failed);
    if (const char* line = reply_failure_line(outcome.status)) {
        log.log_error(line);
        return std::nullopt;
    }
    // The reply is a text: it ends at its first NUL byte.
    outcome.reply.resize(std::strlen(outcome.reply.c_str()));
    log.log_debug("    * Message received: ", outcome.reply);
    return std::move(outcome.reply);
}

}  // namespace korvalin
