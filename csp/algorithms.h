// The hash algorithms the provider accepts, with the name each has in the log and towards the agent.
#pragma once

#include <windows.h>
#include <wincrypt.h>

namespace csp {

struct HashAlgorithm {
    ALG_ID algid;
    const wchar_t* log_line;
    const char* agent_name;  // empty for SSL3 SHAMD5: the agent signs the 36 bytes as they are
};

// The accepted algorithm with this ALG_ID, or null.
const HashAlgorithm* find_hash_algorithm(ALG_ID algid);

}  // namespace csp
