// The real KorvalinCLI.exe as a separate process: exit codes, the bytes it writes, and that its
// store changes last beyond it (Wine saves some only on a commit).
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "cli/test_support.h"

namespace {

using cli_test::FIRST_SERIAL;
using cli_test::testdata;

struct Result {
    DWORD exit_code = 0xFFFFFFFF;
    std::string output;
};

std::wstring quoted(const std::wstring& word) {
    return L"\"" + word + L"\"";  // the test's words hold no quotes
}

// Runs the program with the words and collects its standard output from a pipe.
Result run_program(const std::vector<std::wstring>& words) {
    Result result;
    std::wstring command_line = quoted(CLI_PROGRAM);
    for (const auto& word : words) command_line += L" " + quoted(word);

    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE read_end = nullptr, write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, &inherit, 0)) return result;
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = write_end;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION process{};
    // Under a loaded machine Wine now and then fails to start a process at once: a few tries.
    BOOL started = FALSE;
    for (int attempt = 0; attempt < 3 && !started; ++attempt) {
        if (attempt > 0) Sleep(200);
        started = CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                 &startup, &process);
    }
    if (!started) result.output = "CreateProcessW failed: " + std::to_string(GetLastError());
    CloseHandle(write_end);
    if (started) {
        char buffer[4096];
        DWORD got = 0;
        while (ReadFile(read_end, buffer, sizeof buffer, &got, nullptr) && got > 0) result.output.append(buffer, got);
        WaitForSingleObject(process.hProcess, 60000);
        GetExitCodeProcess(process.hProcess, &result.exit_code);
        CloseHandle(process.hProcess);
        CloseHandle(process.hThread);
    }
    CloseHandle(read_end);
    return result;
}

constexpr char USAGE[] = "Usage: KorvalinCLI -enum | -register | -unregister | -certificate | -port\r\n";

TEST(Program, UsageAndUnknownCommandsExitWithOne) {
    Result none = run_program({});
    EXPECT_EQ(none.exit_code, 1u);
    EXPECT_EQ(none.output, USAGE);
    Result unknown = run_program({L"-foo"});
    EXPECT_EQ(unknown.exit_code, 1u);
    EXPECT_EQ(unknown.output, std::string("Unrecognized command \"-foo\"\r\n") + USAGE);
    // A word the system's code page lacks still reaches the output whole (UTF-8 to a pipe).
    Result wide = run_program({L"-\u00e9\u4e2d"});
    EXPECT_EQ(wide.exit_code, 1u);
    EXPECT_EQ(wide.output, std::string("Unrecognized command \"-\xc3\xa9\xe4\xb8\xad\"\r\n") + USAGE);
}

TEST(Program, SelfTestRunsOnCngsOwnRsa) {
    Result result = run_program({L"-Test"});
    EXPECT_EQ(result.exit_code, 0u);
    const std::string head = "Opening RSA algorithm\r\nGenerating RSA Keypair\r\nDone!\r\nExport - size: 283 Base64: UlNBMQAIAAADAAAAAAEAAAAAAAAAAAAAAQAB";
    EXPECT_EQ(result.output.substr(0, head.size()), head);
    EXPECT_EQ(result.output.substr(result.output.size() - 2), "\r\n");
    EXPECT_EQ(result.output.size(), head.size() - 36 + 380 + 2);  // 283 bytes are 380 base64 characters
}

TEST(Program, PortWritesRawFramedBytes) {
    // A line end inside the message would betray text mode; JSON escapes it as two characters.
    cli_test::use_profile_with_port_file("42419,abc");
    Result result = run_program({L"-port"});
    EXPECT_EQ(result.exit_code, 0u);
    EXPECT_EQ(result.output, std::string("\x0e\x00\x00\x00{\"text\":\"abc\"}", 18));
    cli_test::use_profile_with_port_file("42419,a\nb");  // fgets stops after the line end: the field is "a"
    EXPECT_EQ(run_program({L"-port"}).output, std::string("\x0c\x00\x00\x00{\"text\":\"a\"}", 16));
    cli_test::use_profile_with_port_file("42419,\x0a\x0a\x0a\x0a\x0a\x0a\x0a\x0a\x0a\x0a");
    EXPECT_EQ(run_program({L"-port"}).output, "");
    // 266 bytes of JSON: the length's first byte is a line feed, which text mode would expand.
    cli_test::use_profile_with_port_file("1," + std::string(42, '\x01') + "abc");
    const std::string framed = run_program({L"-port"}).output;
    ASSERT_EQ(framed.size(), 4u + 266u);
    EXPECT_EQ(framed.substr(0, 4), std::string("\x0a\x01\x00\x00", 4));
    cli_test::use_profile_with_port_file("42419");
    Result single = run_program({L"-port"});
    EXPECT_EQ(single.exit_code, 0u);
    EXPECT_EQ(single.output, "");
}

TEST(Program, RegistrationCallsReachBcrypt) {
    // Wine records nothing and implements neither removal call: their statuses come back as text,
    // and the exit code tells an installer or a script that the command failed.
    Result registered = run_program({L"-register"});
    EXPECT_EQ(registered.exit_code, 0u);
    EXPECT_EQ(registered.output, "");
    Result unregistered = run_program({L"-unregister"});
    EXPECT_EQ(unregistered.exit_code, 1u);
    EXPECT_EQ(unregistered.output,
              "BCryptRemoveContextFunctionProvider failed with error code 0xc0000002\r\n"
              "BCryptUnregisterProvider failed with error code 0xc0000002\r\n");
}

TEST(Program, CertificateChangesLastBeyondTheProgram) {
    cli_test::remove_test_certificates();
    Result imported = run_program({L"-certificate", testdata(L"first.der"), L"CODE1", L"My cert"});
    EXPECT_EQ(imported.exit_code, 0u);
    EXPECT_EQ(imported.output, "Certificate imported OK\r\n");
    auto stored = cli_test::stored_with_serial(FIRST_SERIAL);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].container, L"CODE1");
    EXPECT_EQ(stored[0].provider, L"Quenlora Korvalin Cryptographic Provider");

    Result replaced = run_program({L"-certificate", L"-ksp", testdata(L"first.der"), L"CODE2", L"Other"});
    EXPECT_EQ(replaced.exit_code, 0u);
    EXPECT_EQ(replaced.output, "Certificate imported OK\r\n");
    stored = cli_test::stored_with_serial(FIRST_SERIAL);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].container, L"CODE2");
    EXPECT_EQ(stored[0].provider, L"Quenlora Korvalin Key Storage Provider");
    EXPECT_EQ(stored[0].provider_type, 0u);
    EXPECT_EQ(stored[0].key_spec, 0u);
    EXPECT_EQ(stored[0].friendly_name, L"Other");

    const struct {
        std::vector<std::wstring> words;
        const char* output;
    } refusals[] = {
        {{L"-certificate", testdata(L"first.pem"), L"CODE3", L"x"}, "Error returned by CertCreateCertificateContext\r\n"},
        {{L"-certificate", testdata(L"missing.der"), L"CODE3", L"x"}, "Failed to load certificate\r\n"},
        {{L"-certificate", testdata(L"first.der"), L"CODE3"},
         "Usage: KorvalinCLI -certificate [-ksp] certificate_path certificate_code certificate_description\r\n"},
    };
    for (const auto& refusal : refusals) {
        Result refused = run_program(refusal.words);
        EXPECT_NE(refused.exit_code, 0u) << refusal.output;
        EXPECT_EQ(refused.output, refusal.output);
    }
    stored = cli_test::stored_with_serial(FIRST_SERIAL);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].container, L"CODE2");  // a refused import leaves the binding alone

    Result wrong_order = run_program({L"-remove", cli_test::FIRST_SERIAL_BE_B64});
    EXPECT_EQ(wrong_order.exit_code, 0u);
    EXPECT_EQ(cli_test::stored_with_serial(FIRST_SERIAL).size(), 1u);
    Result removed = run_program({L"-remove", cli_test::FIRST_SERIAL_LE_B64});
    EXPECT_EQ(removed.exit_code, 0u);
    EXPECT_EQ(removed.output, "");
    EXPECT_TRUE(cli_test::stored_with_serial(FIRST_SERIAL).empty());

    Result refused_text = run_program({L"-remove", L"\U0001F600"});
    EXPECT_EQ(refused_text.exit_code, 1u);
    EXPECT_EQ(refused_text.output, "The serial number text holds characters with no single-byte form\r\n");
}

}  // namespace
