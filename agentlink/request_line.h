// The agent protocol's request line and error marker, shared by every module.
// A request is one line of fields joined by "|", with no quoting or escaping.
#pragma once

#include <cstring>
#include <string_view>

namespace agentlink {

// The agent's whole reply when it refuses a request.
inline constexpr char ERROR_MARKER[] = "{error}";

// Only an exact match is the marker: "{error}" followed by a line end is not.
inline bool is_error_reply(const char* reply) {
    return reply != nullptr && std::strcmp(reply, ERROR_MARKER) == 0;
}

// A field taken from outside (a program path, a key or container name, a hash id) may not carry the
// separator or a line end: the agent would read it as further fields or a second request. Such a field
// is never sent.
inline bool field_is_safe(std::string_view field) {
    return field.find_first_of(std::string_view("|\r\n\0", 4)) == std::string_view::npos;
}

}  // namespace agentlink
