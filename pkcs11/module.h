// The module-wide state, built when the module is loaded and destroyed when it is unloaded.
#pragma once

#include <p11-kit/pkcs11.h>

#include "pkcs11/config.h"
#include "pkcs11/session_table.h"

namespace korvalin {

inline constexpr CK_BYTE major_version = 2;
inline constexpr CK_BYTE minor_version = 0;
inline constexpr CK_SLOT_ID tpm_slot_id = 9492;

extern CK_FUNCTION_LIST functionList;
extern SessionTable sessions;
extern const Config config;

}  // namespace korvalin
