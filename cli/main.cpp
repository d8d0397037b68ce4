// KorvalinCLI: sets a Windows machine up for the Korvalin providers and answers a browser extension.
#include "cli/commands.h"

int wmain(int argc, wchar_t** argv) {
    try {
        cli::Args args(argv + 1, argv + argc);
        cli::Platform platform;
        cli::StandardOutput out;
        return cli::run(args, platform, out);
    } catch (...) {
        // Only memory exhaustion can throw here; fail rather than let the runtime abort.
        return 1;
    }
}
