#include "pkcs11/session.h"

#include "pkcs11/logged_exchange.h"
#include "pkcs11/module.h"

namespace korvalin {

Session::Session(const Module& module, std::mutex& fields) : module(module), state(fields) {}

const DiagnosticLog& Session::log() const {
    return module.log;
}

void Session::login(CK_USER_TYPE /*userType*/, std::string_view /*pin*/) {
    // Access to the keys is the agent's decision: the PIN is neither checked, kept, logged nor sent.
    drop_kept();
}

std::unique_ptr<Session::Kept> Session::take_kept() {
    std::lock_guard<std::mutex> lock(state);
    return std::move(kept);
}

void Session::keep_for_next_call(std::unique_ptr<Kept> next) {
    std::lock_guard<std::mutex> lock(state);
    kept.swap(next);  // what another thread's call kept meanwhile is dropped, outside the lock
}

std::optional<LengthReplies::Clock::time_point> Session::kept_replies_expiry() const {
    std::lock_guard<std::mutex> lock(state);
    const LengthReplies* replies = std::get_if<LengthReplies>(kept.get());
    if (replies == nullptr) return std::nullopt;
    return replies->expiry();
}

void Session::drop_expired_replies(LengthReplies::Clock::time_point now) {
    std::unique_ptr<Kept> expired;  // freed outside the lock
    std::lock_guard<std::mutex> lock(state);
    const LengthReplies* replies = std::get_if<LengthReplies>(kept.get());
    if (replies != nullptr && replies->expiry() < now) expired.swap(kept);
}

std::optional<std::string> Session::ask_agent(const agentlink::TokenRequest& request) const {
    return korvalin::ask_agent(module, request);
}

}  // namespace korvalin
