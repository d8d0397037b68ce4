#include "cli/test_support.h"

#include <windows.h>
#include <wincrypt.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

namespace cli_test {

const std::vector<unsigned char> FIRST_SERIAL = {0x04, 0x03, 0x02, 0x01, 0x56, 0x4B};
const wchar_t FIRST_SERIAL_LE_B64[] = L"BAMCAVZL";
const wchar_t FIRST_SERIAL_BE_B64[] = L"S1YBAgME";
const std::vector<unsigned char> OTHER_SERIAL = {0x08, 0x07, 0x06, 0x05, 0x56, 0x4B};
const wchar_t OTHER_SERIAL_LE_B64[] = L"CAcGBVZL";

std::wstring testdata(const wchar_t* file) {
    return std::wstring(CLI_TESTDATA) + L"/" + file;
}

namespace {

bool has_serial(PCCERT_CONTEXT certificate, const std::vector<unsigned char>& serial) {
    const CRYPT_INTEGER_BLOB& number = certificate->pCertInfo->SerialNumber;
    return number.cbData == serial.size() && std::memcmp(number.pbData, serial.data(), serial.size()) == 0;
}

std::vector<BYTE> property(PCCERT_CONTEXT certificate, DWORD id) {
    DWORD size = 0;
    if (!CertGetCertificateContextProperty(certificate, id, nullptr, &size)) return {};
    std::vector<BYTE> data(size);
    if (!CertGetCertificateContextProperty(certificate, id, data.data(), &size)) return {};
    data.resize(size);
    return data;
}

HCERTSTORE open_my() {
    return CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"MY");
}

std::wstring profile_directory() {
    wchar_t temp[MAX_PATH + 1] = {};
    GetTempPathW(MAX_PATH, temp);
    return std::wstring(temp) + L"korvalin-cli-test";
}

}  // namespace

std::vector<StoredCertificate> stored_with_serial(const std::vector<unsigned char>& serial) {
    std::vector<StoredCertificate> found;
    HCERTSTORE store = open_my();
    if (store == nullptr) return found;
    for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(store, nullptr); c != nullptr;
         c = CertEnumCertificatesInStore(store, c)) {
        if (!has_serial(c, serial)) continue;
        StoredCertificate entry;
        const std::vector<BYTE> info = property(c, CERT_KEY_PROV_INFO_PROP_ID);
        if (!info.empty()) {
            const auto* key = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(info.data());
            entry.has_key_provider = true;
            entry.container = key->pwszContainerName ? key->pwszContainerName : L"";
            entry.provider = key->pwszProvName ? key->pwszProvName : L"";
            entry.provider_type = key->dwProvType;
            entry.key_spec = key->dwKeySpec;
        }
        const std::vector<BYTE> name = property(c, CERT_FRIENDLY_NAME_PROP_ID);
        if (!name.empty()) {
            entry.has_friendly_name = true;
            entry.friendly_name = reinterpret_cast<const wchar_t*>(name.data());
        }
        wchar_t subject[256] = {};
        CertGetNameStringW(c, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, subject, 256);
        entry.subject = subject;
        found.push_back(entry);
    }
    CertCloseStore(store, 0);
    return found;
}

void remove_test_certificates() {
    HCERTSTORE store = open_my();
    if (store == nullptr) return;
    for (bool deleted = true; deleted;) {
        deleted = false;
        for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(store, nullptr); c != nullptr;
             c = CertEnumCertificatesInStore(store, c)) {
            if (has_serial(c, FIRST_SERIAL) || has_serial(c, OTHER_SERIAL)) {
                CertDeleteCertificateFromStore(c);
                deleted = true;
                break;
            }
        }
    }
    CertControlStore(store, 0, CERT_STORE_CTRL_COMMIT, nullptr);
    CertCloseStore(store, 0);
}

void use_profile_with_port_file(const std::string& contents) {
    const std::wstring profile = profile_directory();
    CreateDirectoryW(profile.c_str(), nullptr);
    CreateDirectoryW((profile + L"\\.korvalin").c_str(), nullptr);
    FILE* file = _wfopen((profile + L"\\.korvalin\\korvalin.port").c_str(), L"wb");
    if (file != nullptr) {
        std::fwrite(contents.data(), 1, contents.size(), file);
        std::fclose(file);
    }
    _wputenv_s(L"USERPROFILE", profile.c_str());
}

void use_profile_without_port_file() {
    const std::wstring profile = profile_directory();
    DeleteFileW((profile + L"\\.korvalin\\korvalin.port").c_str());
    _wputenv_s(L"USERPROFILE", profile.c_str());
}

namespace {

// The Wine prefix outlives the tests: leave neither test certificates nor the test profile behind.
class LeaveNothingBehind : public ::testing::Environment {
public:
    void TearDown() override {
        remove_test_certificates();
        const std::wstring profile = profile_directory();
        DeleteFileW((profile + L"\\.korvalin\\korvalin.port").c_str());
        RemoveDirectoryW((profile + L"\\.korvalin").c_str());
        RemoveDirectoryW(profile.c_str());
    }
};

[[maybe_unused]] ::testing::Environment* const leave_nothing_behind =
    ::testing::AddGlobalTestEnvironment(new LeaveNothingBehind);

}  // namespace

}  // namespace cli_test
