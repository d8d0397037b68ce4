// The port file and the key storage provider's complete request to the agent.
#pragma once

#include <cstddef>
#include <cstring>

namespace agentlink {

// %USERPROFILE%\.korvalin\korvalin.port: one line "port,second field", of which the first 59
// characters are read.
inline constexpr std::size_t PORT_LINE_SIZE = 60;

enum class PortLine {
    Read,        // line holds what was read (at least one character)
    NoProfile,   // USERPROFILE unset (or empty, when the caller counts that as unset)
    CannotOpen,  // the file cannot be opened, or its path does not fit in 1024 characters
    Empty,       // the file yields nothing
};

// Cuts the port text out of the port file's first line in place: everything before the first
// ",", CR or LF. False when nothing is left. Plain parsing, also built (and fuzzed) natively.
inline bool cut_port_field(char (&line)[PORT_LINE_SIZE]) noexcept {
    line[PORT_LINE_SIZE - 1] = 0;
    line[std::strcspn(line, ",\r\n")] = 0;
    return line[0] != 0;
}

// Reads the port file's first line into line (zero-filled first). The profile directory comes
// from the wide environment, so a profile path outside the ANSI code page works.
PortLine read_port_line(char (&line)[PORT_LINE_SIZE], bool empty_profile_is_unset) noexcept;

// The key storage provider's complete request: port lookup, exchange and failure lines.
// Returns 0, NTE_BAD_HASH (no usable port) or NTE_INTERNAL_ERROR (bad arguments, failed
// exchange); every non-zero status is also the thread's last-error value. capacity must be at
// least the exchange's reply size (1024). err_out and code_out may be null.
long ask_agent(const wchar_t* caller, const char* request, char* reply, std::size_t capacity,
               int* err_out, int* code_out) noexcept;

}  // namespace agentlink

using agentlink::ask_agent;
