// POSIX stand-ins for the two wide Windows calls the port file's reader makes, so that it can be
// tested and fuzzed natively: the environment variable and the file open, with "\" read as "/" (ASCII paths).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

inline std::string fuzz_narrow(const wchar_t* text) {
    std::string narrow;
    for (; *text != 0; ++text) narrow += *text == L'\\' ? '/' : static_cast<char>(*text);
    return narrow;
}

inline const wchar_t* _wgetenv(const wchar_t* name) {
    static thread_local std::wstring value;
    const char* found = std::getenv(fuzz_narrow(name).c_str());
    if (found == nullptr) return nullptr;
    value.assign(found, found + std::char_traits<char>::length(found));
    return value.c_str();
}

inline std::FILE* _wfopen(const wchar_t* path, const wchar_t* mode) {
    return std::fopen(fuzz_narrow(path).c_str(), fuzz_narrow(mode).c_str());
}
