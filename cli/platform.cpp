#include "cli/platform.h"

namespace cli {
namespace {

// mingw-w64 declares none of these and its import library lacks BCryptUnregisterProvider, so
// they are looked up in bcrypt.dll (already loaded: the program imports it).
using RegisterProviderFn = NTSTATUS(WINAPI*)(LPCWSTR, ULONG, PCRYPT_PROVIDER_REG);
using AddContextFunctionProviderFn = NTSTATUS(WINAPI*)(ULONG, LPCWSTR, ULONG, LPCWSTR, LPCWSTR, ULONG);
using RemoveContextFunctionProviderFn = NTSTATUS(WINAPI*)(ULONG, LPCWSTR, ULONG, LPCWSTR, LPCWSTR);
using UnregisterProviderFn = NTSTATUS(WINAPI*)(LPCWSTR);

template <typename Fn>
Fn bcrypt_function(const char* name) {
    HMODULE bcrypt = GetModuleHandleW(L"bcrypt.dll");
    if (bcrypt == nullptr) bcrypt = LoadLibraryW(L"bcrypt.dll");
    if (bcrypt == nullptr) return nullptr;
    // Through void(*)(void), the one function-pointer type GCC lets any other be cast to quietly.
    return reinterpret_cast<Fn>(reinterpret_cast<void (*)(void)>(GetProcAddress(bcrypt, name)));
}

}  // namespace

NTSTATUS Platform::enum_registered_providers(ULONG* size, PCRYPT_PROVIDERS* providers) {
    return BCryptEnumRegisteredProviders(size, providers);
}

void Platform::free_buffer(void* buffer) {
    BCryptFreeBuffer(buffer);
}

NTSTATUS Platform::register_provider(LPCWSTR provider, ULONG flags, PCRYPT_PROVIDER_REG registration) {
    const auto fn = bcrypt_function<RegisterProviderFn>("BCryptRegisterProvider");
    return fn ? fn(provider, flags, registration) : STATUS_PROCEDURE_MISSING;
}

NTSTATUS Platform::add_context_function(ULONG table, LPCWSTR context, ULONG interface_id, LPCWSTR function,
                                        ULONG position) {
    return BCryptAddContextFunction(table, context, interface_id, function, position);
}

NTSTATUS Platform::add_context_function_provider(ULONG table, LPCWSTR context, ULONG interface_id,
                                                 LPCWSTR function, LPCWSTR provider, ULONG position) {
    const auto fn = bcrypt_function<AddContextFunctionProviderFn>("BCryptAddContextFunctionProvider");
    return fn ? fn(table, context, interface_id, function, provider, position) : STATUS_PROCEDURE_MISSING;
}

NTSTATUS Platform::remove_context_function_provider(ULONG table, LPCWSTR context, ULONG interface_id,
                                                    LPCWSTR function, LPCWSTR provider) {
    const auto fn = bcrypt_function<RemoveContextFunctionProviderFn>("BCryptRemoveContextFunctionProvider");
    return fn ? fn(table, context, interface_id, function, provider) : STATUS_PROCEDURE_MISSING;
}

NTSTATUS Platform::unregister_provider(LPCWSTR provider) {
    const auto fn = bcrypt_function<UnregisterProviderFn>("BCryptUnregisterProvider");
    return fn ? fn(provider) : STATUS_PROCEDURE_MISSING;
}

NTSTATUS Platform::open_algorithm_provider(BCRYPT_ALG_HANDLE* algorithm, LPCWSTR algorithm_id) {
    return BCryptOpenAlgorithmProvider(algorithm, algorithm_id, nullptr, 0);
}

NTSTATUS Platform::generate_key_pair(BCRYPT_ALG_HANDLE algorithm, BCRYPT_KEY_HANDLE* key, ULONG bits) {
    return BCryptGenerateKeyPair(algorithm, key, bits, 0);
}

NTSTATUS Platform::finalize_key_pair(BCRYPT_KEY_HANDLE key) {
    return BCryptFinalizeKeyPair(key, 0);
}

NTSTATUS Platform::export_key(BCRYPT_KEY_HANDLE key, LPCWSTR blob_type, PUCHAR output, ULONG capacity,
                              ULONG* size) {
    return BCryptExportKey(key, nullptr, blob_type, output, capacity, size, 0);
}

void Platform::destroy_key(BCRYPT_KEY_HANDLE key) {
    BCryptDestroyKey(key);
}

void Platform::close_algorithm_provider(BCRYPT_ALG_HANDLE algorithm) {
    BCryptCloseAlgorithmProvider(algorithm, 0);
}

PCCERT_CONTEXT Platform::create_certificate_context(const BYTE* encoded, DWORD size) {
    return CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, encoded, size);
}

BOOL Platform::set_certificate_property(PCCERT_CONTEXT certificate, DWORD property, const void* data) {
    return CertSetCertificateContextProperty(certificate, property, 0, data);
}

void Platform::free_certificate_context(PCCERT_CONTEXT certificate) {
    CertFreeCertificateContext(certificate);
}

HCERTSTORE Platform::open_system_store_my() {
    return CertOpenSystemStoreW(0, L"MY");
}

HCERTSTORE Platform::open_user_store_my() {
    return CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"MY");
}

BOOL Platform::add_certificate(HCERTSTORE store, PCCERT_CONTEXT certificate, DWORD disposition) {
    return CertAddCertificateContextToStore(store, certificate, disposition, nullptr);
}

PCCERT_CONTEXT Platform::enum_certificates(HCERTSTORE store, PCCERT_CONTEXT previous) {
    return CertEnumCertificatesInStore(store, previous);
}

BOOL Platform::delete_certificate(PCCERT_CONTEXT certificate) {
    return CertDeleteCertificateFromStore(certificate);
}

BOOL Platform::commit_store(HCERTSTORE store, DWORD flags) {
    return CertControlStore(store, flags, CERT_STORE_CTRL_COMMIT, nullptr);
}

BOOL Platform::close_store(HCERTSTORE store, DWORD flags) {
    return CertCloseStore(store, flags);
}

}  // namespace cli
