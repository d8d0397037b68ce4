// The agent protocol as the development agent answers it: one request line in, one reply out.
// No sockets here, so every request form can be tested as a plain call.
#pragma once

#include "agentlink/request_line.h"
#include "tools/devagent/identity.h"

#include <string>
#include <vector>

namespace devagent {

inline constexpr const char* ERROR_REPLY = agentlink::ERROR_MARKER;

struct Behaviour {
    // Every SIGN_HASH of every family is answered "{error}", as when the user declines; sizes,
    // searches and public data are still answered.
    bool refuse_signatures = false;
    // Only the requests the desktop agent knows are answered, "{error}" to the rest: no search
    // without filter fields, no CKA_CLASS or CKA_PUBLIC_EXPONENT, no size request for
    // CKA_KEY_TYPE. Without it the agent also answers those, which older modules asked.
    bool written_protocol = false;
};

// Whether a request is one the desktop agent does not know (the agent's log marks them).
bool beyond_written_protocol(const std::string& line);

class Agent {
public:
    Agent(std::vector<Identity> identities, Behaviour behaviour);

    // line: the request without its terminator. Never throws; anything malformed gives "{error}".
    std::string handle(const std::string& line) const;

    const std::vector<Identity>& identities() const { return identities_; }

private:
    using Fields = std::vector<std::string>;
    std::string pkcs11(const Fields& f) const;
    std::string ksp(const Fields& f) const;
    std::string csp(const Fields& f) const;
    std::string find_objects(const Fields& f) const;
    std::string attribute(const Fields& f) const;

    const Identity* by_name(const std::string& name) const;
    const Identity* by_handle(unsigned long handle) const;

    std::vector<Identity> identities_;
    Behaviour behaviour_;
};

}  // namespace devagent
