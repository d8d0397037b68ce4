#include "cli/output.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>

namespace cli {
namespace {

std::wstring hex(unsigned long value, int min_digits) {
    static const wchar_t digits[] = L"0123456789abcdef";
    std::wstring text;
    do {
        text.insert(text.begin(), digits[value & 0xF]);
        value >>= 4;
    } while (value != 0);
    if (static_cast<int>(text.size()) < min_digits) text.insert(0, min_digits - text.size(), L'0');
    return text;
}

}  // namespace

std::wstring status_hex(long status) {
    return L"0x" + hex(static_cast<unsigned long>(status) & 0xFFFFFFFFUL, 8);
}

std::wstring plain_hex(unsigned long value) {
    return hex(value & 0xFFFFFFFFUL, 1);
}

void StandardOutput::text(std::wstring_view message) {
    if (message.empty()) return;
    HANDLE handle = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    if (handle != INVALID_HANDLE_VALUE && handle != nullptr && GetConsoleMode(handle, &mode)) {
        std::fflush(stdout);
        DWORD written = 0;
        WriteConsoleW(handle, message.data(), static_cast<DWORD>(message.size()), &written, nullptr);
        return;
    }
    const int length = static_cast<int>(message.size());
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, message.data(), length, nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) return;
    std::string utf8(static_cast<std::size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, message.data(), length, utf8.data(), bytes, nullptr, nullptr);
    std::fwrite(utf8.data(), 1, utf8.size(), stdout);
    std::fflush(stdout);
}

void StandardOutput::binary(std::string_view bytes) {
    std::fflush(stdout);
    const int previous = _setmode(_fileno(stdout), _O_BINARY);
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    std::fflush(stdout);
    if (previous != -1) _setmode(_fileno(stdout), previous);
}

}  // namespace cli
