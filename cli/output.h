// Where the administration tool writes: messages for a person, and raw bytes for a browser
// extension. Tests capture both exactly.
#pragma once

#include <string>
#include <string_view>

namespace cli {

class Output {
public:
    virtual ~Output() = default;
    // A message, each line ending in "\n".
    virtual void text(std::wstring_view message) = 0;
    // Bytes that must reach the reader unchanged (no line-end translation), flushed at once.
    virtual void binary(std::string_view bytes) = 0;
};

// Standard output: a console gets the wide text itself; a file or pipe gets it in UTF-8, lines
// ending in CR LF as the runtime's text mode writes them.
class StandardOutput final : public Output {
public:
    void text(std::wstring_view message) override;
    void binary(std::string_view bytes) override;
};

// "0x%08x": a status as the messages show it.
std::wstring status_hex(long status);
// "%x": an error code without padding.
std::wstring plain_hex(unsigned long value);

}  // namespace cli
