// Signing through KorvalinKSP against a real agent and checking every signature with the
// platform's own bcrypt, as an application would: shared by the end-to-end test and the demo.
#pragma once

#include <string>
#include <vector>

#include "ksp/ncrypt_provider.h"

namespace ksp::e2e {

struct Check {
    std::string label;    // e.g. "korvalin-rsa PKCS#1"
    bool verified = false;
    bool tamper_rejected = false;  // a changed signature does not verify
    DWORD signature_size = 0;
    std::string failure;  // the first step that failed, with its status
};

// The three signatures: RSA PKCS#1 and PSS (salt 32) with "korvalin-rsa", ECDSA with
// "korvalin-ec", over the SHA-256 hash of message. The agent is found through USERPROFILE.
std::vector<Check> sign_and_verify(const NCRYPT_KEY_STORAGE_FUNCTION_TABLE& table, const std::string& message);

// The table of KorvalinKSP.dll loaded from the executable's directory, or null.
const NCRYPT_KEY_STORAGE_FUNCTION_TABLE* load_provider();

}  // namespace ksp::e2e
