// The full path of the program that loaded the module; the agent shows it when asked to sign.
#pragma once

#include <string>

namespace korvalin {

// Empty when the system cannot tell.
std::string executable_path();

}  // namespace korvalin
