// The port file's first line as each reader takes it apart: the key storage provider's port (up to
// the first ",", CR or LF), the service provider's (the first comma-separated token) and the
// administration tool's second field. The line is what fgets gives from the file: at most 59
// characters, ending after the first line feed.
#include <cstring>
#include <string>

#include "agentlink/ask_agent.h"
#include "agentlink/port_report.h"
#include "csp/port_field.h"
#include "fuzz/finding.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    char line[agentlink::PORT_LINE_SIZE] = {};
    std::size_t length = 0;
    while (length < size && length < agentlink::PORT_LINE_SIZE - 1) {
        line[length] = static_cast<char>(data[length]);
        if (data[length++] == '\n') break;
    }

    char ksp_port[agentlink::PORT_LINE_SIZE];
    std::memcpy(ksp_port, line, sizeof line);
    if (agentlink::cut_port_field(ksp_port)) {
        if (std::strlen(ksp_port) > agentlink::PORT_LINE_MAX || std::strpbrk(ksp_port, ",\r\n") != nullptr) {
            fuzzing::finding("key storage provider's port");
        }
    }

    char csp_port[csp::PORT_LINE_SIZE];
    if (csp::first_port_field(line, csp_port)) {
        if (csp_port[0] == 0 || std::strlen(csp_port) >= csp::PORT_LINE_SIZE || std::strchr(csp_port, ',') != nullptr) {
            fuzzing::finding("service provider's port");
        }
    } else if (csp_port[0] != 0) {
        fuzzing::finding("service provider's port left behind on failure");
    }

    const std::string text(line);
    if (agentlink::port_second_field(text).find(',') != std::string_view::npos) fuzzing::finding("second field");
    return 0;
}
