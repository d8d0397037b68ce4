// KorvalinCLI: sets a Windows machine up for the Korvalin providers and answers a browser extension.
#include <new>

#include "cli/commands.h"

int wmain(int argc, wchar_t** argv) {
    try {
        cli::Args args(argv + 1, argv + argc);
        cli::Platform platform;
        cli::StandardOutput out;
        return cli::run(args, platform, out);
    } catch (const std::bad_alloc&) {
        return 1;
    }
}
