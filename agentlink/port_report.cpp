#include "agentlink/port_report.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace agentlink {

bool port_file_first_line(std::string& line) {
    line.clear();
    // Wide calls, so a profile path with any characters in the user name still opens.
    const wchar_t* profile = _wgetenv(L"USERPROFILE");
    if (profile == nullptr || *profile == L'\0') return false;
    const std::wstring path = std::wstring(profile) + L"\\.korvalin\\korvalin.port";
    FILE* file = _wfopen(path.c_str(), L"r");
    if (file == nullptr) return false;
    char buffer[PORT_LINE_MAX + 1] = {};
    const bool read = std::fgets(buffer, sizeof buffer, file) != nullptr;
    std::fclose(file);
    if (!read) return false;
    line = buffer;
    return !line.empty();
}

std::string_view port_second_field(std::string_view line) {
    const std::size_t first = line.find_first_not_of(',');
    if (first == std::string_view::npos) return {};
    const std::size_t separator = line.find(',', first);
    if (separator == std::string_view::npos) return {};
    const std::size_t start = line.find_first_not_of(',', separator);
    if (start == std::string_view::npos) return {};
    std::string_view field = line.substr(start, line.find(',', start) - start);
    while (!field.empty() && (field.back() == '\n' || field.back() == '\r')) field.remove_suffix(1);
    return field;
}

std::string port_message_json(std::string_view field) {
    static const char hex[] = "0123456789abcdef";
    std::string json = "{\"text\":\"";
    for (const char c : field) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '"': json += "\\\""; break;
            case '\\': json += "\\\\"; break;
            case '\b': json += "\\b"; break;
            case '\f': json += "\\f"; break;
            case '\n': json += "\\n"; break;
            case '\r': json += "\\r"; break;
            case '\t': json += "\\t"; break;
            default:
                if (byte < 0x20) {
                    json += "\\u00";
                    json += hex[byte >> 4];
                    json += hex[byte & 0xF];
                } else {
                    json += c;
                }
        }
    }
    json += "\"}";
    return json;
}

std::string native_message(std::string_view message) {
    const auto length = static_cast<std::uint32_t>(message.size());
    std::string framed;
    framed.reserve(4 + message.size());
    for (int shift = 0; shift < 32; shift += 8) framed += static_cast<char>((length >> shift) & 0xFF);
    framed.append(message);
    return framed;
}

}  // namespace agentlink
