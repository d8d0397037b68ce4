// Provider and key properties: the provider's name and two key properties are fixed; the key's
// algorithm group and name, and from them its public key's length, come from the agent.
#include <cstring>
#include <cwchar>

#include "ksp/exchange.h"
#include "ksp/provider.h"
#include "ksp/log.h"

using namespace ksp;

namespace {

constexpr std::size_t MAX_PROPERTY_CHARS = 64;

bool property_name_ok(LPCWSTR name) {
    return name != nullptr && wcsnlen(name, MAX_PROPERTY_CHARS + 1) <= MAX_PROPERTY_CHARS;
}

DWORD wide_size(const wchar_t* text) { return static_cast<DWORD>((std::wcslen(text) + 1) * sizeof(wchar_t)); }

Outcome provider_property(NCRYPT_PROV_HANDLE hProvider, LPCWSTR pszProperty, PBYTE pbOutput, DWORD cbOutput,
                          DWORD* pcbResult) {
    if (!property_name_ok(pszProperty) || pcbResult == nullptr) return Outcome::refuse(NTE_INVALID_PARAMETER);
    if (pbOutput == nullptr) rolling_log.line(L"    Request size");
    KSP_PROVIDER* provider = KorvalinKspValidateProvHandle(hProvider);
    if (provider == nullptr) return Outcome::refuse(NTE_INVALID_HANDLE);
    // Answering success with nothing written would have the caller read a size it never got.
    if (std::wcscmp(pszProperty, NCRYPT_NAME_PROPERTY) != 0) {
        rolling_log.line(L"KorvalinKSPGetProviderProperty: Invalid property ERROR");
        return Outcome::refuse(NTE_NOT_SUPPORTED);
    }
    DWORD name_size = provider->cbLength - static_cast<DWORD>(sizeof(KSP_PROVIDER));
    return copy_out(provider->pszName, name_size, pbOutput, cbOutput, pcbResult);
}

enum class Algorithm { rsa, ec };

// The key's algorithm as the agent tells it (KEY_ALGORITHM): "RSA" or "EC", a line end ignored.
Outcome key_algorithm(const KSP_KEY* key, Algorithm& algorithm) {
    Reply reply;
    Outcome asked = agent_exchange.ask(
        L"KorvalinKSPGetKeyProperty", agentlink::ksp_key_request(agentlink::Operation::key_algorithm, key->pszKeyName),
        reply);
    if (!asked.succeeded()) return asked;
    reply[std::strcspn(reply, "\r\n")] = 0;
    if (reply == agentlink::KSP_ALGORITHM_RSA) {
        algorithm = Algorithm::rsa;
    } else if (reply == agentlink::KSP_ALGORITHM_EC) {
        algorithm = Algorithm::ec;
    } else {
        rolling_log.utf8(L"KorvalinKSPGetKeyProperty: Unknown algorithm response: ", reply);
        return Outcome::fail(NTE_NOT_SUPPORTED);
    }
    return Outcome::ok();
}

Outcome algorithm_property(const KSP_KEY* key, bool group, PBYTE pbOutput, DWORD cbOutput, DWORD* pcbResult) {
    Algorithm algorithm;
    Outcome asked = key_algorithm(key, algorithm);
    if (!asked.succeeded()) return asked;
    const wchar_t* value = algorithm == Algorithm::rsa ? L"RSA" : group ? L"ECDSA" : L"ECDSA_P256";
    return copy_out(value, wide_size(value), pbOutput, cbOutput, pcbResult);
}

// The length of an EC key is the one its algorithm name promises (P-256); the agent tells no RSA
// key's length, and 2048 bits is what it holds.
Outcome public_key_length(const KSP_KEY* key, PBYTE pbOutput, DWORD cbOutput, DWORD* pcbResult) {
    DWORD bits = 2048;
    // The size is the same for every key: only a value needs the agent.
    if (pbOutput != nullptr && cbOutput >= sizeof bits) {
        Algorithm algorithm;
        Outcome asked = key_algorithm(key, algorithm);
        if (!asked.succeeded()) return asked;
        if (algorithm == Algorithm::ec) bits = 256;
    }
    return copy_out(&bits, sizeof bits, pbOutput, cbOutput, pcbResult);
}

Outcome key_property(NCRYPT_KEY_HANDLE hKey, LPCWSTR pszProperty, PBYTE pbOutput, DWORD cbOutput,
                     DWORD* pcbResult) {
    // The handle is checked before the arguments here, unlike the provider's properties.
    const KSP_KEY* key = ksp_key_from_handle(hKey);
    if (key == nullptr) return Outcome::refuse(NTE_INVALID_HANDLE);
    if (!property_name_ok(pszProperty) || pcbResult == nullptr) return Outcome::refuse(NTE_INVALID_PARAMETER);
    if (pbOutput == nullptr) rolling_log.line(L"    Request size");

    if (std::wcscmp(pszProperty, KSP_CLR_IS_EPHEMERAL_PROPERTY) == 0) {
        const DWORD not_ephemeral = 0;
        return copy_out(&not_ephemeral, sizeof not_ephemeral, pbOutput, cbOutput, pcbResult);
    }
    if (std::wcscmp(pszProperty, NCRYPT_ALGORITHM_GROUP_PROPERTY) == 0) {
        return algorithm_property(key, true, pbOutput, cbOutput, pcbResult);
    }
    if (std::wcscmp(pszProperty, NCRYPT_ALGORITHM_PROPERTY) == 0) {
        return algorithm_property(key, false, pbOutput, cbOutput, pcbResult);
    }
    if (std::wcscmp(pszProperty, KSP_PUBLIC_KEY_LENGTH_PROPERTY) == 0) {
        return public_key_length(key, pbOutput, cbOutput, pcbResult);
    }
    rolling_log.line(L"KorvalinKSPGetKeyProperty: Invalid property ERROR");
    return Outcome::refuse(NTE_NOT_SUPPORTED);
}

}  // namespace

SECURITY_STATUS WINAPI KorvalinKSPGetProviderProperty(NCRYPT_PROV_HANDLE hProvider, LPCWSTR pszProperty,
                                                      PBYTE pbOutput, DWORD cbOutput, DWORD* pcbResult,
                                                      DWORD /*dwFlags*/) {
    rolling_log.line(L"KorvalinKSPGetProviderProperty");
    rolling_log.format(L"    pszProperty: %ls", shown(pszProperty));
    return finish(provider_property(hProvider, pszProperty, pbOutput, cbOutput, pcbResult));
}

SECURITY_STATUS WINAPI KorvalinKSPGetKeyProperty(NCRYPT_PROV_HANDLE /*hProvider*/, NCRYPT_KEY_HANDLE hKey,
                                                 LPCWSTR pszProperty, PBYTE pbOutput, DWORD cbOutput,
                                                 DWORD* pcbResult, DWORD /*dwFlags*/) {
    rolling_log.line(L"KorvalinKSPGetKeyProperty");
    rolling_log.format(L"    pszProperty: %ls", shown(pszProperty));
    return finish(key_property(hKey, pszProperty, pbOutput, cbOutput, pcbResult));
}

SECURITY_STATUS WINAPI KorvalinKSPSetProviderProperty(NCRYPT_PROV_HANDLE, LPCWSTR pszProperty, PBYTE, DWORD,
                                                      DWORD) {
    // Accepted and forgotten: no later call sees it.
    rolling_log.line(L"KorvalinKSPSetProviderProperty");
    rolling_log.format(L"    pszProperty: %ls", shown(pszProperty));
    return finish(Outcome::ok());
}
