#include "pkcs11/exe_path.h"

#ifdef __APPLE__
#include <mach-o/dyld.h>

#include <cstdint>
#else
#include <unistd.h>
#endif

namespace korvalin {

std::string executable_path() {
#ifdef __APPLE__
    char path[1024];
    std::uint32_t size = sizeof path;
    if (_NSGetExecutablePath(path, &size) != 0) return std::string();  // does not fit
    return std::string(path);
#else
    char path[4096];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path);
    return length > 0 ? std::string(path, static_cast<std::size_t>(length)) : std::string();
#endif
}

}  // namespace korvalin
