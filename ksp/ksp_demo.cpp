// The Windows part of the demo: signs a message through KorvalinKSP (loaded as CNG loads it)
// with the agent named by the port file in %USERPROFILE%, verifies each signature with bcrypt and
// prints one summary line. USERPROFILE is taken from KORVALIN_DEMO_PROFILE when that is set,
// since Wine sets its own.
#include <cstdio>
#include <string>

#include "agentlink/demo_profile_win.h"
#include "ksp/e2e_flow.h"

int main() {
    agentlink::use_demo_profile();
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
