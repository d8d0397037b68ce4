// The port file's first line as each reader takes it apart: the providers' port (up to the first
// ",", CR or LF) and the administration tool's second field. The line is what fgets gives from the file: at most 59
// characters, ending after the first line feed.
#include <cstring>
#include <string>

#include "agentlink/port_file_win.h"
#include "fuzz/finding.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    char line[agentlink::PORT_LINE_MAX + 1] = {};
    std::size_t length = 0;
    while (length < size && length < agentlink::PORT_LINE_MAX) {
        line[length] = static_cast<char>(data[length]);
        if (data[length++] == '\n') break;
    }
    const std::string_view text(line);

    const std::string_view port = agentlink::port_in_line(text);
    if (port.find_first_of(",\r\n") != std::string_view::npos || port.data() != text.data()) {
        fuzzing::finding("the providers' port");
    }
    const std::string_view second = agentlink::second_field_in_line(text);
    if (second.find(',') != std::string_view::npos || (!second.empty() && (second.back() == '\n' || second.back() == '\r'))) {
        fuzzing::finding("second field");
    }
    for (std::string_view field : {port, second}) {
        if (!field.empty() && (field.data() < text.data() || field.data() + field.size() > text.data() + text.size())) {
            fuzzing::finding("a field outside the line");
        }
    }
    return 0;
}
