// The port text of the port file's first line, as the service provider takes it. Plain parsing
// without platform calls, so it is also built (and fuzzed) natively.
#pragma once

#include <cstddef>
#include <cstring>

namespace csp {

// Room for the port text: the file is read up to 59 characters.
inline constexpr std::size_t PORT_LINE_SIZE = 60;

// The first comma-separated token of `line`, as strtok finds it: leading commas are skipped and the
// token ends at the next comma or the end of the text (a line end stays part of it). False when the
// line holds no token.
inline bool first_port_field(const char* line, char (&port)[PORT_LINE_SIZE]) {
    port[0] = '\0';
    const char* start = line + std::strspn(line, ",");
    std::size_t length = std::strcspn(start, ",");
    if (length == 0) return false;
    if (length >= PORT_LINE_SIZE) length = PORT_LINE_SIZE - 1;
    std::memcpy(port, start, length);
    port[length] = '\0';
    return true;
}

}  // namespace csp
