// The Windows part of the demo for the CryptoAPI provider: signs a message through KorvalinCSP
// (registered with regsvr32, loaded by advapi32) with the agent named by the port file in
// %USERPROFILE%, verifies each signature on the Microsoft provider and prints one summary line.
// USERPROFILE is taken from KORVALIN_DEMO_PROFILE when that is set, since Wine sets its own.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "csp/signing_flow.h"

int main() {
    const wchar_t* profile = _wgetenv(L"KORVALIN_DEMO_PROFILE");
    if (profile != nullptr && *profile != 0) {
        _wputenv_s(L"USERPROFILE", profile);
        SetEnvironmentVariableW(L"USERPROFILE", profile);
    }
    std::string failure;
    auto checks = csp::flow::sign_and_verify(L"korvalin-rsa", "Signed through Korvalin's CryptoAPI provider", failure);
    std::string summary = failure;
    bool all = failure.empty();
    for (const auto& check : checks) {
        bool good = check.verified && check.tamper_rejected;
        all = all && good;
        if (!summary.empty()) summary += ", ";
        summary += check.label + (good ? " verified (" + std::to_string(check.signature_size) + " bytes)"
                                       : " FAILED: " + check.failure);
    }
    std::printf("CSP (CryptoAPI under Wine, Microsoft provider verification): %s\n", summary.c_str());
    return all ? 0 : 1;
}
