// The Windows demo programs' profile: Wine sets USERPROFILE itself, so the demo script names the
// profile that holds the agent's port file in KORVALIN_DEMO_PROFILE.
#pragma once

#include <windows.h>

#include <cstdlib>

namespace agentlink {

// Points USERPROFILE (the runtime's copy and the process block) at KORVALIN_DEMO_PROFILE when set.
inline void use_demo_profile() {
    const wchar_t* profile = _wgetenv(L"KORVALIN_DEMO_PROFILE");
    if (profile == nullptr || *profile == 0) return;
    _wputenv_s(L"USERPROFILE", profile);
    SetEnvironmentVariableW(L"USERPROFILE", profile);
}

}  // namespace agentlink
