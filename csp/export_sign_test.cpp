// Public-key export and hash signing against a scripted agent: the exact requests, the replies'
// decoding, and every way an exchange can fail.
#include "agentlink/base64.h"
#include "agentlink/program_path_win.h"
#include "csp/test_support.h"

namespace csp::testing {
namespace {

class AgentTest : public ProviderTest {
protected:
    std::vector<BYTE> hash_value = std::vector<BYTE>(32, 0x11);
    std::string hash_base64 = agentlink::base64_encode(hash_value.data(), hash_value.size());

    static std::string program() {
        char path[agentlink::PROGRAM_PATH_CAPACITY];
        agentlink::program_path_utf8(path);
        return path;
    }

    BOOL export_key(HCRYPTPROV prov, BYTE* data, DWORD* length, DWORD blob_type = PUBLICKEYBLOB, DWORD flags = 0) {
        return CSP_EXPORT(CPExportKey)(prov, 0, 0, blob_type, flags, data, length);
    }
    BOOL sign(HCRYPTPROV prov, HCRYPTHASH hash, BYTE* signature, DWORD* length) {
        return CSP_EXPORT(CPSignHash)(prov, hash, AT_SIGNATURE, nullptr, 0, signature, length);
    }
};

TEST_F(AgentTest, ExportAsksForTheContainersKeyAndDecodesIt) {
    HCRYPTPROV prov = acquire("korvalin-rsa");
    agent.reply("AQIDBA==");
    agent.reply("AQIDBA==\r\n");
    DWORD length = 0;
    ASSERT_TRUE(export_key(prov, nullptr, &length));
    EXPECT_EQ(length, 4u);
    BYTE blob[8] = {};
    length = sizeof blob;
    ASSERT_TRUE(export_key(prov, blob, &length, PRIVATEKEYBLOB, CRYPT_Y_ONLY | CRYPT_OAEP));
    EXPECT_EQ(length, 4u);
    EXPECT_EQ(std::vector<BYTE>(blob, blob + 5), (std::vector<BYTE>{1, 2, 3, 4, 0}));
    EXPECT_EQ(agent.requests(), (std::vector<std::string>{"CSP|EXPORT_KEY|korvalin-rsa", "CSP|EXPORT_KEY|korvalin-rsa"}));
    EXPECT_TRUE(has_run(log(), {"CPExportKey", "    Request for size", "    dwBlobType: PUBLICKEYBLOB",
                                "    dwFlags: UNDEFINED", "    Send: CSP|EXPORT_KEY|korvalin-rsa",
                                "    Response: AQIDBA==", "CPExportKey OK"}));
    EXPECT_TRUE(has_run(log(), {"CPExportKey", "    dwBlobType: PRIVATEKEYBLOB", "    dwFlags: UNDEFINED"}));
    release(prov);
}

TEST_F(AgentTest, ExportIntoAShortBufferReportsTheNeededLength) {
    HCRYPTPROV prov = acquire("k");
    agent.reply("AQIDBA==");
    BYTE blob[3] = {9, 9, 9};
    DWORD length = sizeof blob;
    EXPECT_FALSE(export_key(prov, blob, &length));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
    EXPECT_EQ(length, 4u);
    EXPECT_EQ(blob[0], 9);
    release(prov);
}

TEST_F(AgentTest, SignatureSizeAndSignatureCarryTheSameHash) {
    HCRYPTPROV prov = acquire("korvalin-rsa");
    HCRYPTHASH hash = hash_of_value(prov, CALG_SHA_256, hash_value);
    agent.reply("3");
    agent.reply("AQID");
    DWORD length = 0;
    ASSERT_TRUE(sign(prov, hash, nullptr, &length));
    EXPECT_EQ(length, 3u);
    BYTE signature[3];
    ASSERT_TRUE(sign(prov, hash, signature, &length));
    EXPECT_EQ(length, 3u);
    EXPECT_EQ(std::vector<BYTE>(signature, signature + 3), (std::vector<BYTE>{3, 2, 1}));
    const std::string tail = "|korvalin-rsa|SHA256|" + program() + "|" + hash_base64;
    EXPECT_EQ(agent.requests(), (std::vector<std::string>{"CSP|SIGN_SIZE" + tail, "CSP|SIGN_HASH" + tail}));
    EXPECT_TRUE(has_run(log(), {"CPSignHash", "    Send: CSP|SIGN_HASH" + tail, "    Response: AQID", "CPSignHash OK"}));
    release(prov);
}

TEST_F(AgentTest, SignatureSizeIsDecimalFromOneTo16384) {
    HCRYPTPROV prov = acquire("k");
    HCRYPTHASH hash = hash_of_value(prov, CALG_SHA_256, hash_value);
    // Expected 0: no size, the query fails and the length is left alone.
    for (auto [reply, expected] : {std::pair<const char*, DWORD>{"256", 256}, {"0256", 256}, {"512\r\n", 512},
                                   {"16384", 16384}, {"-1", 0}, {"0x100", 0}, {"16385", 0}, {"4294967295", 0},
                                   {"abc", 0}, {"0", 0}}) {
        agent.reply(reply);
        DWORD length = 77;
        EXPECT_TRUE(has_outcome(sign(prov, hash, nullptr, &length), expected != 0 ? 0 : NTE_FAIL)) << reply;
        EXPECT_EQ(length, expected != 0 ? expected : 77u) << reply;
        if (expected == 0) {
            EXPECT_EQ(log().back(), "CPSignHash: Invalid agent reply ERROR") << reply;
        }
    }
    release(prov);
}

TEST_F(AgentTest, RepliesWithoutBytesAreInvalid) {
    HCRYPTPROV prov = acquire("k");
    HCRYPTHASH hash = hash_of_value(prov, CALG_SHA_256, hash_value);
    for (const char* reply : {"\r\n", "*AQID", "{error}\n"}) {
        BYTE out[8] = {9, 9, 9, 9, 9, 9, 9, 9};
        DWORD length = sizeof out;
        agent.reply(reply);
        EXPECT_TRUE(has_outcome(export_key(prov, nullptr, &length), NTE_FAIL)) << reply;
        EXPECT_EQ(log().back(), "CPExportKey: Invalid agent reply ERROR") << reply;
        agent.reply(reply);
        EXPECT_TRUE(has_outcome(sign(prov, hash, out, &length), NTE_FAIL)) << reply;
        EXPECT_EQ(log().back(), "CPSignHash: Invalid agent reply ERROR") << reply;
        EXPECT_EQ(length, sizeof out);
        EXPECT_EQ(out[0], 9);
    }
    release(prov);
}

TEST_F(AgentTest, SignatureIntoAShortBufferIsNotWritten) {
    HCRYPTPROV prov = acquire("k");
    HCRYPTHASH hash = hash_of_value(prov, CALG_SHA_256, hash_value);
    agent.reply("AQIDBA==");
    BYTE signature[3] = {9, 9, 9};
    DWORD length = sizeof signature;
    EXPECT_FALSE(sign(prov, hash, signature, &length));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
    EXPECT_EQ(length, 4u);
    EXPECT_EQ(signature[0], 9);
    release(prov);
}

TEST_F(AgentTest, EachAlgorithmHasItsAgentName) {
    HCRYPTPROV prov = acquire("k");
    struct Case {
        ALG_ID algid;
        std::size_t size;
        const char* name;
    };
    for (const Case& c : {Case{CALG_MD5, 16, "MD5"}, Case{CALG_SHA1, 20, "SHA1"}, Case{CALG_SSL3_SHAMD5, 36, ""},
                          Case{CALG_SHA_384, 48, "SHA384"}, Case{CALG_SHA_512, 64, "SHA512"}}) {
        std::vector<BYTE> value(c.size, 0x22);
        HCRYPTHASH hash = hash_of_value(prov, c.algid, value);
        agent.reply("1");
        DWORD length = 0;
        ASSERT_TRUE(sign(prov, hash, nullptr, &length)) << c.name;
        // SSL3 SHAMD5 leaves the name field empty.
        EXPECT_EQ(agent.last_request(), std::string("CSP|SIGN_SIZE|k|") + c.name + "|" + program() + "|" +
                                            agentlink::base64_encode(value.data(), value.size()));
    }
    agent.reply("AA==");
    DWORD length = 0;
    ASSERT_TRUE(export_key(prov, nullptr, &length));
    EXPECT_EQ(agent.last_request(), "CSP|EXPORT_KEY|k");
    release(prov);
}

TEST_F(AgentTest, RefusalsAndFailedExchangesMeanNoKey) {
    HCRYPTPROV prov = acquire("k");
    HCRYPTHASH hash = hash_of_value(prov, CALG_SHA_256, hash_value);
    DWORD length = 0;

    agent.reply("{error}");
    EXPECT_FALSE(sign(prov, hash, nullptr, &length));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_NO_KEY));
    EXPECT_TRUE(has_run(log(), {"    Response: {error}"}));

    agent.close_without_reply();
    EXPECT_FALSE(export_key(prov, nullptr, &length));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_NO_KEY));
    EXPECT_TRUE(has_line(log(), "CPExportKey: socket error 7"));

    profile.write_port_file("1");  // nothing listens on port 1
    EXPECT_FALSE(sign(prov, hash, nullptr, &length));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_NO_KEY));
    std::vector<std::string> lines = log();
    auto failure = std::find(lines.begin(), lines.end(), "CPSignHash: socket error 4");
    ASSERT_NE(failure, lines.end()) << joined(lines);
    ASSERT_NE(failure + 1, lines.end());  // the system's text for the refused connection
    EXPECT_FALSE((failure + 1)->empty());
    release(prov);
}

TEST_F(AgentTest, PortFileShapes) {
    HCRYPTPROV prov = acquire("k");
    HCRYPTHASH hash = hash_of_value(prov, CALG_SHA_256, hash_value);
    const std::string port = std::to_string(agent.port());
    // The port is the line up to its first comma or line end, as for the key storage provider.
    for (const std::string& file : {port + ",x", port, port + "\n", port + "\r\n", port + "," + std::string(70, 'x')}) {
        profile.write_port_file(file);
        agent.reply("1");
        DWORD length = 0;
        EXPECT_TRUE(sign(prov, hash, nullptr, &length)) << file << " " << GetLastError();
    }

    // A line that starts with a comma or a line end holds no port (the service provider keeps its
    // own line for that).
    for (const std::string& file : {std::string(), "," + port, ",," + port + ",x", "\r\n" + port}) {
        profile.write_port_file(file);
        DWORD length = 0;
        EXPECT_FALSE(sign(prov, hash, nullptr, &length)) << file;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_HASH));
        EXPECT_EQ(log().back(), "CPSignHash: Failed to split user port ERROR");
    }
    DWORD length = 0;

    profile.remove_port_file();
    EXPECT_FALSE(sign(prov, hash, nullptr, &length));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_HASH));
    EXPECT_FALSE(export_key(prov, nullptr, &length));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_HASH));
    EXPECT_TRUE(has_line(log(), "CPSignHash: Failed to open user port file ERROR"));
    EXPECT_TRUE(has_line(log(), "CPExportKey: Failed to open user port file ERROR"));
    release(prov);
}

TEST_F(AgentTest, WithoutAUsableProfileThereIsNoPort) {
    HCRYPTPROV prov = acquire("k");
    DWORD length = 0;
    // A profile path too long for the port file's path is treated as a missing port file.
    agentlink::testing::set_env(L"USERPROFILE", (L"C:\\" + std::wstring(1100, L'p')).c_str());
    EXPECT_FALSE(export_key(prov, nullptr, &length));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_HASH));
    // Unset or empty alike: an empty one would put the port file at the root of the current drive,
    // where any local user can create it.
    for (const wchar_t* unusable : {static_cast<const wchar_t*>(nullptr), L""}) {
        agentlink::testing::set_env(L"USERPROFILE", unusable);
        EXPECT_FALSE(export_key(prov, nullptr, &length));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_HASH));
    }
    EXPECT_TRUE(agent.requests().empty());
    agentlink::testing::set_env(L"USERPROFILE", profile.path().c_str());
    release(prov);
}

// Cyrillic letters are outside the ANSI code page: the profile must be read as wide text to find
// the port file, as the log already was.
TEST_F(AgentTest, ProfileOutsideTheAnsiCodePageFindsThePortFile) {
    HCRYPTPROV prov = acquire("k");
    agentlink::testing::TempProfile cyrillic(L"\u041f\u0440\u043e\u0444\u0438\u043b\u044c");
    cyrillic.write_port(agent.port());
    agent.reply("AQIDBA==");
    DWORD length = 0;
    EXPECT_TRUE(export_key(prov, nullptr, &length)) << std::hex << GetLastError();
    EXPECT_EQ(length, 4u);
    EXPECT_TRUE(has_line(cyrillic.log_lines("csp"), "CPExportKey OK")) << joined(cyrillic.log_lines("csp"));
    release(prov);
}

TEST_F(AgentTest, UnsafeOrOverlongRequestsAreNeverSent) {
    std::string long_name(1100, 'n');
    for (const std::string& container : {std::string("a|b"), std::string("a\rb"), std::string("a\nb"), long_name}) {
        HCRYPTPROV prov = acquire(container.c_str());
        DWORD length = 0;
        EXPECT_FALSE(export_key(prov, nullptr, &length));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_DATA));
        release(prov);
    }
    EXPECT_TRUE(agent.requests().empty());
    EXPECT_TRUE(has_line(log(), "CPExportKey: Request field holds a separator or line end ERROR"));
    EXPECT_TRUE(has_line(log(), "CPExportKey: Request too long ERROR"));
}

TEST_F(AgentTest, NonAsciiContainerNamesTravelAsUtf8) {
    const char latin1_name[] = "cl\xe9";  // "clé" in the ANSI code page
    wchar_t wide[8];
    ASSERT_GT(MultiByteToWideChar(CP_ACP, 0, latin1_name, -1, wide, 8), 0);
    char expected[16];
    ASSERT_TRUE(agentlink::utf8_from_wide(wide, expected, sizeof expected));
    HCRYPTPROV prov = acquire(latin1_name);
    agent.reply("AA==");
    DWORD length = 0;
    ASSERT_TRUE(export_key(prov, nullptr, &length));
    EXPECT_EQ(agent.last_request(), std::string("CSP|EXPORT_KEY|") + expected);
    release(prov);
}

}  // namespace
}  // namespace csp::testing
