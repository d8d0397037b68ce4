// KorvalinCLI -port: the port file's first line as read from disk, its second field and the
// native-messaging JSON built from it. The message must always be valid JSON whose text is exactly
// the field, whatever the file holds.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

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

    std::string line;
    if (!agentlink::port_file_first_line(line)) return 0;
    if (line.empty() || line.size() > agentlink::PORT_LINE_MAX) fuzzing::finding("first line out of bounds");
    const std::string_view field = agentlink::port_second_field(line);
    if (field.find(',') != std::string_view::npos) fuzzing::finding("a field with the separator");
    const std::string json = agentlink::port_message_json(field);
    std::string text;
    if (!json_text(json, text) || text != field) fuzzing::finding("the message is not the field as JSON");
    const std::string framed = agentlink::native_message(json);
    if (framed.size() != json.size() + 4 || static_cast<unsigned char>(framed[0]) != (json.size() & 0xFF)) {
        fuzzing::finding("framing");
    }
    return 0;
}
