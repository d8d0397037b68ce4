// Self-registration with CryptoAPI.
#pragma once

#include <windows.h>

namespace csp {

// Registers the DLL `module` as the type-24 provider `name` under HKLM's provider list; a failure
// leaves no provider key behind. Returns an HRESULT.
HRESULT register_provider(HMODULE module, const wchar_t* name);
// Deletes the provider key `name`; S_OK whatever happened.
HRESULT unregister_provider(const wchar_t* name);

}  // namespace csp
