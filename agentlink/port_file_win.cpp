// The port file's path, its one line, and the two fields taken from it (port_file_win.h).
#include "agentlink/port_file_win.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

namespace agentlink {
namespace {

constexpr std::size_t PATH_CHARS = 1024;
constexpr wchar_t PORT_FILE[] = L"\\.korvalin\\korvalin.port";

// The token that starts at or after `from`, separators before it skipped.
std::string_view token_at(std::string_view line, std::size_t from) {
    const std::size_t start = line.find_first_not_of(',', from);
    if (start == std::string_view::npos) return {};
    return line.substr(start, line.find(',', start) - start);
}

using TakeField = std::string_view (*)(std::string_view line) noexcept;

// Reads the port file's first line (the profile directory from the wide environment, so a profile
// path outside the ANSI code page works) and takes a field from it. An empty USERPROFILE is no
// profile: the path would start at the root of the current drive, a folder any local user can
// create, so another user could point the module at an agent of theirs.
PortLookup find_field(TakeField take, PortText& field) noexcept {
    field[0] = 0;
    const wchar_t* profile = _wgetenv(L"USERPROFILE");
    if (profile == nullptr || profile[0] == 0) return PortLookup::no_profile;

    // A path that does not fit would name another file: that is a port file that cannot be opened.
    const std::size_t profile_chars = std::wcslen(profile);
    const std::size_t suffix_chars = sizeof PORT_FILE / sizeof PORT_FILE[0];  // with its zero
    if (profile_chars + suffix_chars > PATH_CHARS) return PortLookup::cannot_open;
    wchar_t path[PATH_CHARS];
    std::wmemcpy(path, profile, profile_chars);
    std::wmemcpy(path + profile_chars, PORT_FILE, suffix_chars);

    std::FILE* file = _wfopen(path, L"r");
    if (file == nullptr) return PortLookup::cannot_open;
    char line[PORT_LINE_MAX + 1] = {};
    const bool read = std::fgets(line, sizeof line, file) != nullptr && line[0] != 0;
    std::fclose(file);
    if (!read) return PortLookup::unread;

    const std::string_view found = take(line);
    if (found.empty()) return PortLookup::no_field;
    std::memcpy(field, found.data(), found.size());
    field[found.size()] = 0;
    return PortLookup::found;
}

}  // namespace

std::string_view port_in_line(std::string_view line) noexcept {
    return line.substr(0, line.find_first_of(",\r\n"));
}

// The administration tool's rule differs by nature: it takes the second field, which no provider
// reads, and hands it to a browser extension instead of a resolver. It keeps the strtok splitting
// the -port command has always had (runs of commas one separator), since the extension, not this
// code, decides what the field means; only the line end is cut, which would otherwise land inside
// the extension's JSON text.
std::string_view second_field_in_line(std::string_view line) noexcept {
    const std::string_view first = token_at(line, 0);
    if (first.empty()) return {};
    const auto after_first = static_cast<std::size_t>(first.data() + first.size() - line.data());
    std::string_view second = token_at(line, after_first);
    while (!second.empty() && (second.back() == '\n' || second.back() == '\r')) second.remove_suffix(1);
    return second;
}

PortLookup find_agent_port(PortText& port) noexcept {
    return find_field(&port_in_line, port);
}

PortLookup find_second_field(PortText& field) noexcept {
    return find_field(&second_field_in_line, field);
}

}  // namespace agentlink
