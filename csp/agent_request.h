// One CSP-family exchange with the agent: port lookup, request line, reply, and their log lines.
#pragma once

#include <cstddef>

#include "csp/outcome.h"

namespace csp {

inline constexpr std::size_t REQUEST_SIZE = 1024;
inline constexpr std::size_t REPLY_SIZE = 1024;

// Joins "CSP" and `fields` with "|" into request. Refuses (false, request empty) a field holding the
// separator or a line end, and a line longer than REQUEST_SIZE - 1: such a request is never sent.
enum class BuildResult { Ok, UnsafeField, TooLong };
BuildResult build_request(const char* const* fields, std::size_t count, char (&request)[REQUEST_SIZE]);

// The container name as the agent gets it: UTF-8, or "(null)" for a context without one. The name
// arrives in the system's ANSI code page. False when it does not fit a request.
bool container_field(const char* container, char (&out)[REQUEST_SIZE]);

// The fields of one request: the operation, the context's container name (ANSI, may be null) and the
// operation's further fields.
struct AgentRequest {
    const char* operation;
    const char* container;
    const char* const* rest;
    std::size_t rest_count;
};

// Looks the port up, sends the request and reads the reply. `caller` is the entry point's name for the
// log. Fails with NTE_BAD_HASH (no port), NTE_BAD_DATA (request refused) or NTE_NO_KEY (exchange
// failed or the agent answered "{error}").
Outcome ask_agent(const wchar_t* caller, const AgentRequest& what, char (&reply)[REPLY_SIZE]);

}  // namespace csp
