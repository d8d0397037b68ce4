#include "agentlink/program_path_win.h"

#include <windows.h>

namespace agentlink {

namespace {

// Writes the UTF-8 form of one code point; returns the byte count (1-4).
std::size_t encode_utf8(unsigned long cp, char* out) {
    if (cp < 0x80) {
        out[0] = static_cast<char>(cp);
        return 1;
    }
    if (cp < 0x800) {
        out[0] = static_cast<char>(0xC0 | (cp >> 6));
        out[1] = static_cast<char>(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (cp >> 12));
        out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (cp >> 18));
    out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (cp & 0x3F));
    return 4;
}

}  // namespace

bool utf8_from_wide(const wchar_t* text, char* out, std::size_t capacity) noexcept {
    if (out == nullptr || capacity == 0) return text == nullptr || *text == 0;
    std::size_t used = 0;
    out[0] = 0;
    if (text == nullptr) return true;
    for (std::size_t i = 0; text[i] != 0; ++i) {
        unsigned long cp = static_cast<unsigned short>(text[i]);
        if (cp >= 0xD800 && cp <= 0xDBFF && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<unsigned short>(text[i + 1]) - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;
        }
        char bytes[4];
        std::size_t n = encode_utf8(cp, bytes);
        if (used + n + 1 > capacity) {
            out[used] = 0;
            return false;
        }
        for (std::size_t k = 0; k < n; ++k) out[used++] = bytes[k];
    }
    out[used] = 0;
    return true;
}

void program_path_utf8(char (&out)[PROGRAM_PATH_CAPACITY]) noexcept {
    wchar_t path[512];
    DWORD n = GetModuleFileNameW(nullptr, path, 512);
    if (n == 0) {
        out[0] = 0;
        return;
    }
    // A cut path may come back without its zero on older systems.
    path[n < 512 ? n : 511] = 0;
    utf8_from_wide(path, out, sizeof out);
}

}  // namespace agentlink
