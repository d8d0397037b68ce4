#include "ksp/exchange.h"

#include <cstring>

#include "ksp/log.h"

namespace ksp {

const agentlink::ProviderExchange agent_exchange{
    agentlink::Provider::ksp,
    {Outcome::refuse(NTE_INVALID_PARAMETER), Outcome::fail(NTE_BAD_HASH), Outcome::fail(NTE_INTERNAL_ERROR),
     Outcome::fail(NTE_INTERNAL_ERROR)},
    rolling_log};

Outcome copy_out(const void* value, DWORD size, PBYTE pbOutput, DWORD cbOutput, DWORD* pcbResult) noexcept {
    *pcbResult = size;
    if (pbOutput == nullptr) return Outcome::ok();
    if (cbOutput < size) return Outcome::fail(NTE_BUFFER_TOO_SMALL);
    std::memcpy(pbOutput, value, size);
    return Outcome::ok();
}

}  // namespace ksp
