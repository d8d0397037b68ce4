// The built token module, loaded the way a consumer loads it: dlopen, C_GetFunctionList, then
// every call through the list. HOME points at a fresh directory with the log directory in it,
// set before loading because the module fixes its log path at load.
#pragma once

#include <string>
#include <vector>

#include <p11-kit/pkcs11.h>

namespace testing_support {

CK_FUNCTION_LIST_PTR module();
std::string log_path();

// The log lines written since this watch was made, without their time stamps.
class LogWatch {
public:
    LogWatch();
    std::vector<std::string> lines() const;
    // The whole lines, time stamps included.
    std::vector<std::string> raw_lines() const;

private:
    std::size_t start_;
};

CK_SESSION_HANDLE open_session();

}  // namespace testing_support
