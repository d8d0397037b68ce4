#include "ksp/ksp_test_support.h"

#include <windows.h>

#include "agentlink/program_path_win.h"

namespace ksp::testing {

GetKeyStorageInterfaceFn loaded_entry_point() {
    static GetKeyStorageInterfaceFn entry = [] {
        HMODULE module = LoadLibraryW(L"KorvalinKSP.dll");
        return module == nullptr ? nullptr
                                 : reinterpret_cast<GetKeyStorageInterfaceFn>(
                                       reinterpret_cast<void*>(GetProcAddress(module, "GetKeyStorageInterface")));
    }();
    return entry;
}

const NCRYPT_KEY_STORAGE_FUNCTION_TABLE* loaded_table() {
    static NCRYPT_KEY_STORAGE_FUNCTION_TABLE* table = [] {
        NCRYPT_KEY_STORAGE_FUNCTION_TABLE* result = nullptr;
        GetKeyStorageInterfaceFn entry = loaded_entry_point();
        if (entry == nullptr || entry(L"Quenlora Korvalin Key Storage Provider", &result, 0) != 0) return result;
        return result;
    }();
    return table;
}

namespace {
const NCRYPT_KEY_STORAGE_FUNCTION_TABLE& table_or_die() {
    static const NCRYPT_KEY_STORAGE_FUNCTION_TABLE empty{};
    const NCRYPT_KEY_STORAGE_FUNCTION_TABLE* table = loaded_table();
    return table != nullptr ? *table : empty;
}
}  // namespace

KspTest::KspTest(const wchar_t* profile_hint) : t(table_or_die()), profile(profile_hint) {}

void KspTest::SetUp() {
    ASSERT_NE(nullptr, loaded_table()) << "KorvalinKSP.dll did not load or gave no table";
    profile.write_port(agent.port());
}

void KspTest::TearDown() {
    for (NCRYPT_KEY_HANDLE key : keys_) t.FreeKey(0, key);
    for (NCRYPT_PROV_HANDLE provider : providers_) t.FreeProvider(provider);
}

NCRYPT_PROV_HANDLE KspTest::open_provider(const wchar_t* name) {
    NCRYPT_PROV_HANDLE provider = 0;
    EXPECT_EQ(ERROR_SUCCESS, t.OpenProvider(&provider, name, 0));
    if (provider != 0) providers_.push_back(provider);
    return provider;
}

NCRYPT_KEY_HANDLE KspTest::open_key(const wchar_t* name) {
    NCRYPT_KEY_HANDLE key = 0;
    EXPECT_EQ(ERROR_SUCCESS, t.OpenKey(0, &key, name, 0, 0));
    if (key != 0) keys_.push_back(key);
    return key;
}

Lines KspTest::take_log() {
    Lines lines = profile.log_lines("ksp");
    DeleteFileW(profile.log_path("ksp").c_str());
    return lines;
}

std::string this_program_utf8() {
    char path[agentlink::PROGRAM_PATH_CAPACITY];
    agentlink::program_path_utf8(path);
    return path;
}

}  // namespace ksp::testing
