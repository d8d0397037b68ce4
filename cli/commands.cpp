#include "cli/commands.h"

#include <ncrypt.h>

#include <algorithm>
#include <cwchar>
#include <string>

#include "agentlink/base64.h"
#include "agentlink/port_file_win.h"
#include "agentlink/port_report.h"

namespace cli {
namespace {

struct Command {
    const wchar_t* word;
    int (*run)(const Args&, Platform&, Output&);
};

const Command COMMANDS[] = {
    {L"-certificate", command_certificate},
    {L"-remove", command_remove},
    {L"-enum", command_enum},
    {L"-register", command_register},
    {L"-unregister", command_unregister},
    {L"-port", command_port},
    {L"-test", command_test},
    // The installer's: undo or keep what its -register created.
    {L"-rollback-register", command_rollback_register},
    {L"-commit-register", command_commit_register},
};

constexpr wchar_t USAGE[] = L"Usage: KorvalinCLI -enum | -register | -unregister | -certificate | -port\n";

constexpr ULONG SELF_TEST_KEY_BITS = 2048;
constexpr ULONG SELF_TEST_EXPORT_BYTES = 5000;

}  // namespace

bool report_failure(Output& out, long status, const wchar_t* prefix) {
    if (status >= 0) return false;
    out.text(prefix + status_hex(status) + L"\n");
    return true;
}

int run(const Args& args, Platform& platform, Output& out) {
    if (args.empty()) {
        out.text(USAGE);
        return 1;
    }
    for (const Command& command : COMMANDS) {
        if (_wcsicmp(args[0].c_str(), command.word) == 0) return command.run(args, platform, out);
    }
    out.text(L"Unrecognized command \"" + args[0] + L"\"\n");
    out.text(USAGE);
    return 1;
}

int command_enum(const Args&, Platform& platform, Output& out) {
    ULONG size = 0;
    PCRYPT_PROVIDERS providers = nullptr;
    const NTSTATUS status = platform.enum_registered_providers(&size, &providers);
    bool failed = report_failure(out, status, L"BCryptEnumRegisteredProviders failed with error code ");
    if (!failed) {
        if (providers == nullptr) {
            out.text(L"BCryptEnumRegisteredProviders returned a NULL ptr\n");
            failed = true;
        } else if (providers->rgpszProviders != nullptr) {
            for (ULONG i = 0; i < providers->cProviders; ++i) {
                if (providers->rgpszProviders[i] != nullptr)
                    out.text(std::wstring(providers->rgpszProviders[i]) + L"\n");
            }
        }
    }
    if (providers != nullptr) platform.free_buffer(providers);
    return failed ? 1 : 0;
}

int command_port(const Args&, Platform&, Output& out) {
    // The browser extension gets the second field (agentlink/port_file_win.h says how it is taken).
    agentlink::PortText field;
    if (agentlink::find_second_field(field) != agentlink::PortLookup::found) return 0;
    out.binary(agentlink::native_message(agentlink::port_message_json(field)));
    return 0;
}

int command_test(const Args&, Platform& platform, Output& out) {
    out.text(L"Opening RSA algorithm\n");
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    if (report_failure(out, platform.open_algorithm_provider(&algorithm, BCRYPT_RSA_ALGORITHM),
                       L"BCryptOpenAlgorithmProvider RSA failed with code "))
        return 1;

    out.text(L"Generating RSA Keypair\n");
    BCRYPT_KEY_HANDLE key = nullptr;
    bool failed = report_failure(out, platform.generate_key_pair(algorithm, &key, SELF_TEST_KEY_BITS),
                                 L"BCryptGenerateKeyPair failed with code ");
    if (!failed)
        failed = report_failure(out, platform.finalize_key_pair(key), L"BCryptFinalizeKeyPair failed with code ");
    if (key == nullptr) {
        out.text(L"Invalid key handle returned\n");
        platform.close_algorithm_provider(algorithm);
        return 1;
    }
    out.text(L"Done!\n");

    auto* blob = static_cast<PUCHAR>(HeapAlloc(GetProcessHeap(), 0, SELF_TEST_EXPORT_BYTES));
    if (blob == nullptr) {
        out.text(L"Error allocating memory for the exported key\n");
        failed = true;
    } else {
        ULONG size = 0;
        if (report_failure(out, platform.export_key(key, BCRYPT_RSAPUBLIC_BLOB, blob, SELF_TEST_EXPORT_BYTES, &size),
                           L"BCryptExportKey failed with code ")) {
            failed = true;
        } else {
            const std::string encoded = agentlink::base64_encode(blob, std::min(size, SELF_TEST_EXPORT_BYTES));
            out.text(L"Export - size: " + std::to_wstring(size) + L" Base64: " +
                     std::wstring(encoded.begin(), encoded.end()) + L"\n");
        }
        HeapFree(GetProcessHeap(), 0, blob);
    }
    platform.destroy_key(key);
    platform.close_algorithm_provider(algorithm);
    return failed ? 1 : 0;
}

}  // namespace cli
