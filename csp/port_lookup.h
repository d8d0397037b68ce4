// Where the provider finds the agent: the first field of %USERPROFILE%\.korvalin\korvalin.port.
#pragma once

#include <cstddef>

#include "csp/outcome.h"

namespace csp {

// Room for the port text: the file is read up to 59 characters.
inline constexpr std::size_t PORT_LINE_SIZE = 60;

// The first comma-separated token of `line`, as strtok finds it: leading commas are skipped and the
// token ends at the next comma or the end of the text (a line end stays part of it). False when the
// line holds no token.
bool first_port_field(const char* line, char (&port)[PORT_LINE_SIZE]);

// Reads the port file afresh and takes its first field. Failures are logged behind `caller` (the
// entry point's name) and end with NTE_BAD_HASH.
Outcome lookup_port(const wchar_t* caller, char (&port)[PORT_LINE_SIZE]);

}  // namespace csp
