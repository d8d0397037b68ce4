// The Windows part of the demo for the CryptoAPI provider: signs a message through KorvalinCSP
// (registered with regsvr32, loaded by advapi32) with the agent named by the port file in
// %USERPROFILE%, verifies each signature on the Microsoft provider and prints a line for each hash.
// USERPROFILE is taken from KORVALIN_DEMO_PROFILE when that is set, since Wine sets its own.
#include <cstdio>
#include <string>

#include "agentlink/demo_profile_win.h"
#include "csp/signing_flow.h"

int main() {
    agentlink::use_demo_profile();
    std::string failure;
    auto checks = csp::flow::sign_and_verify(L"korvalin-rsa", "Signed through Korvalin's CryptoAPI provider", failure);
    std::printf("CSP (CryptoAPI under Wine, Microsoft provider verification) with korvalin-rsa:%s\n",
                failure.empty() ? "" : (" " + failure).c_str());
    bool all = failure.empty();
    for (const auto& check : checks) {
        if (check.verified && check.tamper_rejected) {
            std::printf("  %-12s verified, %lu-byte signature; a changed byte is rejected\n", check.label.c_str(),
                        static_cast<unsigned long>(check.signature_size));
        } else {
            all = false;
            std::printf("  %-12s FAILED: %s\n", check.label.c_str(), check.failure.c_str());
        }
    }
    return all ? 0 : 1;
}
