// Hash objects: the record behind an HCRYPTHASH.
#pragma once

#include "csp/records.h"

namespace csp {

inline CSP_HASH* hash_of(HCRYPTHASH hHash) {
    return reinterpret_cast<CSP_HASH*>(hHash);
}

}  // namespace csp
