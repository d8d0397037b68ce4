#include "csp/port_lookup.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ksp/rolling_log.h"

namespace csp {

Outcome lookup_port(const wchar_t* caller, char (&port)[PORT_LINE_SIZE]) {
    port[0] = '\0';
    const char* profile = std::getenv("USERPROFILE");
    if (profile == nullptr) {
        log_format(L"%ls: Get USERPROFILE path ERROR", caller);
        return Outcome::error(NTE_BAD_HASH);
    }
    // A profile path too long for the path buffer is reported like a port file that is not there.
    char path[1024];
    int written = std::snprintf(path, sizeof path, "%s\\.korvalin\\korvalin.port", profile);
    FILE* file = written > 0 && static_cast<std::size_t>(written) < sizeof path ? std::fopen(path, "r") : nullptr;
    if (file == nullptr) {
        log_format(L"%ls: Failed to open user port file ERROR", caller);
        return Outcome::error(NTE_BAD_HASH);
    }
    char line[PORT_LINE_SIZE] = {};
    if (std::fgets(line, sizeof line, file) == nullptr) line[0] = '\0';
    std::fclose(file);
    if (!first_port_field(line, port)) {
        log_format(L"%ls: Failed to split user port ERROR", caller);
        return Outcome::error(NTE_BAD_HASH);
    }
    return Outcome::ok();
}

}  // namespace csp
