// The provider's containers, read from the bindings in the user's certificate store.
#include "csp/containers.h"

#include <cstring>
#include <new>
#include <string>

#include "agentlink/provider_names_win.h"
#include "csp/context.h"
#include "csp/platform.h"

namespace csp {
namespace {

// The key-provider property of a certificate, or an empty buffer when it has none.
std::string key_provider_property(PCCERT_CONTEXT certificate) {
    DWORD size = 0;
    if (!CertGetCertificateContextProperty(certificate, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size)) return {};
    std::string buffer(size, '\0');
    if (!CertGetCertificateContextProperty(certificate, CERT_KEY_PROV_INFO_PROP_ID, buffer.data(), &size)) return {};
    return buffer;
}

// The name as CryptAcquireContextA would receive it: the system's ANSI code page.
std::string ansi_name(const wchar_t* name) {
    int size = WideCharToMultiByte(CP_ACP, 0, name, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 1) return {};
    std::string text(static_cast<std::size_t>(size), '\0');
    if (WideCharToMultiByte(CP_ACP, 0, name, -1, text.data(), size, nullptr, nullptr) != size) return {};
    text.pop_back();
    return text;
}

bool listed(const std::string& names, const std::string& name) {
    for (std::size_t at = 0; at < names.size(); at = names.find('\0', at) + 1)
        if (names.compare(at, name.size() + 1, name.c_str(), name.size() + 1) == 0) return true;
    return false;
}

// The container names bound to this provider, in the store's order, each once: NUL-separated.
std::string bound_containers() {
    std::string names;
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                     CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG |
                                         CERT_STORE_OPEN_EXISTING_FLAG,
                                     L"MY");
    if (store == nullptr) return names;  // no store yet: no bound certificate either
    for (PCCERT_CONTEXT certificate = CertEnumCertificatesInStore(store, nullptr); certificate != nullptr;
         certificate = CertEnumCertificatesInStore(store, certificate)) {
        const std::string property = key_provider_property(certificate);
        if (property.size() < sizeof(CRYPT_KEY_PROV_INFO)) continue;
        const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(property.data());
        if (info->pwszProvName == nullptr || info->pwszContainerName == nullptr) continue;
        if (_wcsicmp(info->pwszProvName, agentlink::CSP_NAME) != 0) continue;
        const std::string name = ansi_name(info->pwszContainerName);
        if (name.empty()) continue;
        if (listed(names, name)) continue;
        names += name;
        names += '\0';
    }
    CertCloseStore(store, 0);
    return names;
}

// A fresh listing in the context's heap; the previous one is given back.
Outcome start_listing(CSP_CONTEXT* context) {
    std::string names;
    try {
        names = bound_containers();
    } catch (const std::bad_alloc&) {
        return Outcome::fail(NTE_NO_MEMORY);
    }
    auto* copy = static_cast<char*>(heap_zalloc(context->heap, names.size() + 1));
    if (copy == nullptr) return Outcome::fail(NTE_NO_MEMORY);
    std::memcpy(copy, names.data(), names.size());
    heap_release(context->heap, context->listed_names);
    context->listed_names = copy;
    context->listed_size = static_cast<DWORD>(names.size());
    context->listed_next = 0;
    return Outcome::ok();
}

DWORD longest_name_size(const CSP_CONTEXT* context) {
    DWORD longest = 0;
    for (DWORD at = 0; at < context->listed_size;) {
        const DWORD size = static_cast<DWORD>(std::strlen(context->listed_names + at)) + 1;
        if (size > longest) longest = size;
        at += size;
    }
    return longest;
}

}  // namespace

Outcome enumerate_containers(CSP_CONTEXT* context, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags) {
    if (pdwDataLen == nullptr) return Outcome::fail(ERROR_INVALID_PARAMETER);
    ListsLock lists(context, ListsLock::Mode::exclusive);
    if ((dwFlags & CRYPT_FIRST) != 0 || context->listed_names == nullptr) {
        Outcome started = start_listing(context);
        if (!started.succeeded()) return started;
    }
    if (context->listed_next >= context->listed_size) return Outcome::fail(ERROR_NO_MORE_ITEMS);
    // Callers size one buffer for the whole listing from the first size query.
    if (pbData == nullptr) {
        *pdwDataLen = longest_name_size(context);
        return Outcome::ok();
    }
    const char* name = context->listed_names + context->listed_next;
    const DWORD size = static_cast<DWORD>(std::strlen(name)) + 1;
    if (*pdwDataLen < size) {
        *pdwDataLen = size;
        return Outcome::fail(ERROR_MORE_DATA);
    }
    std::memcpy(pbData, name, size);
    *pdwDataLen = size;
    context->listed_next += size;
    return Outcome::ok();
}

}  // namespace csp
