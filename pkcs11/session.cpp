#include "pkcs11/session.h"

#include <memory>

#include "agentlink/socket.h"

namespace korvalin {

Session::Session(const Config& config) : config(config) {}

void Session::Login(CK_USER_TYPE /*userType*/, const std::string& /*pin*/) {
    // Access to the keys is the agent's decision: the PIN is neither checked, kept, logged nor sent.
}

std::optional<std::string> Session::ask_agent(const std::string& request) const {
    std::unique_ptr<char[]> reply(new char[agentlink::DEFAULT_BUFFER_SIZE + 1]);
    reply[0] = '\0';
    if (agentlink::socket(request.c_str(), reply.get(), config) != 0) return std::nullopt;
    return std::string(reply.get());
}

}  // namespace korvalin
