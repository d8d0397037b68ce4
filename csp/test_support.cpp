#include "csp/test_support.h"

namespace csp::testing {

HMODULE provider_dll() {
    static HMODULE dll = LoadLibraryW(L"KorvalinCSP.dll");
    return dll;
}

bool has_run(const std::vector<std::string>& lines, const std::vector<std::string>& expected) {
    if (expected.size() > lines.size()) return false;
    for (std::size_t start = 0; start + expected.size() <= lines.size(); ++start) {
        std::size_t i = 0;
        while (i < expected.size() && lines[start + i] == expected[i]) ++i;
        if (i == expected.size()) return true;
    }
    return false;
}

bool has_line(const std::vector<std::string>& lines, const std::string& line) {
    return has_run(lines, {line});
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

HCRYPTPROV ProviderTest::acquire(const char* container, DWORD flags) {
    HCRYPTPROV prov = 0;
    EXPECT_TRUE(CSP_EXPORT(CPAcquireContext)(&prov, container, flags, &vtable)) << GetLastError();
    return prov;
}

void ProviderTest::release(HCRYPTPROV prov) {
    EXPECT_TRUE(CSP_EXPORT(CPReleaseContext)(prov, 0));
}

HCRYPTHASH ProviderTest::hash_of_value(HCRYPTPROV prov, ALG_ID algid, const std::vector<BYTE>& value) {
    HCRYPTHASH hash = 0;
    EXPECT_TRUE(CSP_EXPORT(CPCreateHash)(prov, algid, 0, 0, &hash)) << GetLastError();
    EXPECT_TRUE(CSP_EXPORT(CPSetHashParam)(prov, hash, HP_HASHVAL, value.data(), 0)) << GetLastError();
    return hash;
}

}  // namespace csp::testing
