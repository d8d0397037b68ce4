// KorvalinCLI -port: the port file's first line as read from disk, its second field and the
// native-messaging JSON built from it. The message must always be valid JSON in valid UTF-8 whose
// text is exactly the field when that is UTF-8; otherwise the same text with what is no character
// replaced (every ASCII byte kept, in order).
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "agentlink/port_file_win.h"
#include "agentlink/port_report.h"
#include "fuzz/finding.h"

namespace {

std::string port_file;

// Reads {"text":"..."} back by JSON's string rules; false when it is not such a message.
bool json_text(const std::string& json, std::string& text) {
    const std::string head = "{\"text\":\"", tail = "\"}";
    if (json.size() < head.size() + tail.size() || json.compare(0, head.size(), head) != 0 ||
        json.compare(json.size() - tail.size(), tail.size(), tail) != 0) {
        return false;
    }
    text.clear();
    for (std::size_t i = head.size(); i < json.size() - tail.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(json[i]);
        if (c < 0x20 || c == '"') return false;
        if (c != '\\') {
            text += static_cast<char>(c);
            continue;
        }
        if (++i >= json.size() - tail.size()) return false;
        switch (json[i]) {
            case '"': text += '"'; break;
            case '\\': text += '\\'; break;
            case '/': text += '/'; break;
            case 'b': text += '\b'; break;
            case 'f': text += '\f'; break;
            case 'n': text += '\n'; break;
            case 'r': text += '\r'; break;
            case 't': text += '\t'; break;
            case 'u': {
                if (i + 4 >= json.size() - tail.size() + 1) return false;
                const unsigned long code = std::strtoul(json.substr(i + 1, 4).c_str(), nullptr, 16);
                if (code > 0x1F) return false;  // only control characters are escaped this way
                text += static_cast<char>(code);
                i += 4;
                break;
            }
            default: return false;
        }
    }
    return true;
}

// Well-formed UTF-8 by RFC 3629: no overlong forms, no surrogates, nothing beyond U+10FFFF.
bool is_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char lead = static_cast<unsigned char>(text[i]);
        int length = 0;
        unsigned long code = 0, smallest = 0;
        if (lead < 0x80) {
            length = 1, code = lead;
        } else if (lead >= 0xC0 && lead < 0xE0) {
            length = 2, code = lead & 0x1F, smallest = 0x80;
        } else if (lead >= 0xE0 && lead < 0xF0) {
            length = 3, code = lead & 0x0F, smallest = 0x800;
        } else if (lead >= 0xF0 && lead < 0xF8) {
            length = 4, code = lead & 0x07, smallest = 0x10000;
        } else {
            return false;
        }
        if (i + length > text.size()) return false;
        for (int k = 1; k < length; ++k) {
            const unsigned char next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            code = code << 6 | (next & 0x3F);
        }
        if (code < smallest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        i += length;
    }
    return true;
}

std::string ascii_bytes(std::string_view text) {
    std::string ascii;
    for (const char c : text)
        if (static_cast<unsigned char>(c) < 0x80) ascii += c;
    return ascii;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Memory-backed where there is such a directory: the file is written for every input.
    char directory[] = "/dev/shm/korvalin-fuzz-profile-XXXXXX";
    char fallback[] = "/tmp/korvalin-fuzz-profile-XXXXXX";
    const char* made = mkdtemp(directory) != nullptr ? directory : mkdtemp(fallback);
    if (made == nullptr) return 0;
    setenv("USERPROFILE", made, 1);
    const std::string korvalin = std::string(made) + "/.korvalin";
    mkdir(korvalin.c_str(), 0700);
    port_file = korvalin + "/korvalin.port";
    static const std::string profile = made, korvalin_dir = korvalin;
    std::atexit([] {
        unlink(port_file.c_str());
        rmdir(korvalin_dir.c_str());
        rmdir(profile.c_str());
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::FILE* file = std::fopen(port_file.c_str(), "wb");
    if (file == nullptr) fuzzing::finding("cannot write the port file");
    std::fwrite(data, 1, size, file);
    std::fclose(file);

    agentlink::PortText found;
    if (agentlink::find_second_field(found) != agentlink::PortLookup::found) return 0;
    const std::string_view field(found);
    if (field.empty() || field.size() > agentlink::PORT_LINE_MAX) fuzzing::finding("field out of bounds");
    if (field.find(',') != std::string_view::npos) fuzzing::finding("a field with the separator");
    const std::string json = agentlink::port_message_json(field);
    std::string text;
    if (!json_text(json, text)) fuzzing::finding("the message is not JSON");
    if (!is_utf8(json)) fuzzing::finding("the message is not UTF-8");
    if (is_utf8(field) ? text != field
                       : ascii_bytes(text) != ascii_bytes(field) || text.find("\xef\xbf\xbd") == std::string::npos) {
        fuzzing::finding("the message's text is not the field");
    }
    const std::string framed = agentlink::native_message(json);
    if (framed.size() != json.size() + 4 || static_cast<unsigned char>(framed[0]) != (json.size() & 0xFF)) {
        fuzzing::finding("framing");
    }
    return 0;
}
