// The provider as CNG drives it: the DLL loaded, GetKeyStorageInterface called, the table's
// entries used; a scripted agent and a temporary profile with the port file behind it.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agentlink/testing/scripted_agent_win.h"
#include "ksp/ncrypt_provider.h"

namespace ksp::testing {

using Lines = std::vector<std::string>;

// The table of the loaded KorvalinKSP.dll (loaded once per process, never unloaded).
const NCRYPT_KEY_STORAGE_FUNCTION_TABLE* loaded_table();
GetKeyStorageInterfaceFn loaded_entry_point();

class KspTest : public ::testing::Test {
protected:
    explicit KspTest(const wchar_t* profile_hint = L"profile");
    void SetUp() override;
    void TearDown() override;

    NCRYPT_PROV_HANDLE open_provider(const wchar_t* name = L"Quenlora Korvalin Key Storage Provider");
    NCRYPT_KEY_HANDLE open_key(const wchar_t* name = L"korvalin-rsa");
    // The log so far, then forgotten, so each check sees only the lines of the calls after it.
    Lines take_log();

    const NCRYPT_KEY_STORAGE_FUNCTION_TABLE& t;
    agentlink::testing::TempProfile profile;
    agentlink::testing::ScriptedAgent agent;

private:
    std::vector<NCRYPT_KEY_HANDLE> keys_;
    std::vector<NCRYPT_PROV_HANDLE> providers_;
};

// The executable's path as the provider sends it (UTF-8).
std::string this_program_utf8();

}  // namespace ksp::testing
