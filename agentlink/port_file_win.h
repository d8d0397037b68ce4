// Finding the agent's port, all of it: the port file %USERPROFILE%\.korvalin\korvalin.port, read
// afresh for every request, holds one line "port,second field" of which the first PORT_LINE_MAX
// characters are read. The key storage provider and the service provider take the port by one
// rule; the administration tool takes the second field for a browser extension. Each caller
// turns a failure into its own log line and status.
#pragma once

#include <cstddef>
#include <string_view>

namespace agentlink {

// Characters of the port file's first line that are read.
inline constexpr std::size_t PORT_LINE_MAX = 59;

enum class PortLookup {
    found,        // the field is in `field`, not empty
    no_profile,   // USERPROFILE unset or empty
    cannot_open,  // the file cannot be opened, or its path does not fit in 1024 characters
    unread,       // the file yields nothing
    no_field,     // the line holds no such field
};

// The field, zero-terminated, at most PORT_LINE_MAX characters.
using PortText = char[PORT_LINE_MAX + 1];

// The providers' port: the line up to its first ",", CR or LF; empty when the line starts with one.
std::string_view port_in_line(std::string_view line) noexcept;

// The administration tool's second field: the second comma-separated token, runs of commas
// counting as one separator and the line end dropped; empty when there is none.
std::string_view second_field_in_line(std::string_view line) noexcept;

// The providers' port from the port file.
PortLookup find_agent_port(PortText& port) noexcept;

// The administration tool's second field from the port file.
PortLookup find_second_field(PortText& field) noexcept;

}  // namespace agentlink
