// The development agent's listener: one request per connection on 127.0.0.1, one reply, closed.
#pragma once

#include "tools/devagent/protocol.h"

#include <optional>
#include <string>

namespace devagent {

struct ServerOptions {
    int port = 42419;             // 0: an ephemeral port
    std::string port_file;        // when set, "PORT,SECOND" is written there once listening
    std::string port_second = "devagent";
    std::string log_path;         // when set, every request and reply is logged there; "-" is stderr
};

// The request line once `received` holds a whole request: the token module ends it with LF CR,
// the Windows modules by shutting down their sending side (peer_closed). Nothing while more is
// to come.
std::optional<std::string> complete_request(const std::string& received, bool peer_closed);

// Runs until SIGINT or SIGTERM. Prints "listening on 127.0.0.1:PORT" once ready. Returns the
// process exit code.
int serve(const Agent& agent, const ServerOptions& options);

}  // namespace devagent
