// Where the provider finds the agent: the first field of %USERPROFILE%\.korvalin\korvalin.port.
#pragma once

#include <cstddef>

#include "csp/outcome.h"
#include "csp/port_field.h"

namespace csp {

// Reads the port file afresh and takes its first field. Failures are logged behind `caller` (the
// entry point's name) and end with NTE_BAD_HASH.
Outcome lookup_port(const wchar_t* caller, char (&port)[PORT_LINE_SIZE]);

}  // namespace csp
