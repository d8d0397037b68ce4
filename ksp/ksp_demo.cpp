// The Windows part of the demo: signs a message through KorvalinKSP (loaded as CNG loads it)
// with the agent named by the port file in %USERPROFILE%, verifies each signature with bcrypt and
// prints one summary line. USERPROFILE is taken from KORVALIN_DEMO_PROFILE when that is set,
// since Wine sets its own.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ksp/e2e_flow.h"

int main() {
    const wchar_t* profile = _wgetenv(L"KORVALIN_DEMO_PROFILE");
    if (profile != nullptr && *profile != 0) {
        _wputenv_s(L"USERPROFILE", profile);
        SetEnvironmentVariableW(L"USERPROFILE", profile);
    }
    const NCRYPT_KEY_STORAGE_FUNCTION_TABLE* table = ksp::e2e::load_provider();
    if (table == nullptr) {
        std::printf("KSP: KorvalinKSP.dll could not be loaded\n");
        return 1;
    }
    auto checks = ksp::e2e::sign_and_verify(*table, "Signed through Korvalin's CNG key storage provider");
    std::string summary;
    bool all = true;
    for (const auto& check : checks) {
        bool good = check.verified && check.tamper_rejected;
        all = all && good;
        if (!summary.empty()) summary += ", ";
        summary += check.label + (good ? " verified (" + std::to_string(check.signature_size) + " bytes)"
                                       : " FAILED: " + check.failure);
    }
    std::printf("KSP (CNG under Wine, bcrypt verification): %s\n", summary.c_str());
    return all ? 0 : 1;
}
