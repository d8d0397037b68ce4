#include "pkcs11/testing/loaded_module.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testing_support {
namespace {

constexpr std::size_t TIME_STAMP_WIDTH = 20;  // "dd-mm-YYYY HH:MM:SS "

struct Loaded {
    CK_FUNCTION_LIST_PTR list = nullptr;
    std::string log;
};

Loaded load() {
    static char home[] = "/tmp/korvalin-p11-test-XXXXXX";
    if (mkdtemp(home) == nullptr) throw std::runtime_error("no temporary HOME");
    std::atexit([] { std::filesystem::remove_all(home); });
    const std::string base(home);
    mkdir((base + "/.korvalin").c_str(), 0700);
    mkdir((base + "/.korvalin/log").c_str(), 0700);
    setenv("HOME", home, 1);

    // Like many consumers, the process already has libp11-kit, which exports C_GetFunctionList too.
    dlopen("libp11-kit.so.0", RTLD_NOW | RTLD_GLOBAL);
    void* library = dlopen(KORVALIN_PKCS11_MODULE, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) throw std::runtime_error(dlerror());
    auto get_list = reinterpret_cast<CK_C_GetFunctionList>(dlsym(library, "C_GetFunctionList"));
    Loaded loaded;
    if (get_list == nullptr || get_list(&loaded.list) != CKR_OK) throw std::runtime_error("no function list");

    char date[16];
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    localtime_r(&now, &parts);
    std::strftime(date, sizeof date, "%Y-%m-%d", &parts);
    loaded.log = base + "/.korvalin/log/korvalin-p11." + date + ".log";
    return loaded;
}

const Loaded& loaded() {
    static const Loaded instance = load();
    return instance;
}

std::string log_text() {
    std::ifstream file(loaded().log, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

}  // namespace

CK_FUNCTION_LIST_PTR module() {
    return loaded().list;
}

std::string log_path() {
    return loaded().log;
}

LogWatch::LogWatch() : start_(log_text().size()) {}

std::vector<std::string> LogWatch::raw_lines() const {
    std::istringstream text(log_text().substr(start_));
    std::vector<std::string> lines;
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    return lines;
}

std::vector<std::string> LogWatch::lines() const {
    std::vector<std::string> lines = raw_lines();
    for (auto& line : lines) line.erase(0, std::min(TIME_STAMP_WIDTH, line.size()));
    return lines;
}

CK_SESSION_HANDLE open_session() {
    CK_SESSION_HANDLE handle = 0;
    if (module()->C_OpenSession(9492, CKF_SERIAL_SESSION, nullptr, nullptr, &handle) != CKR_OK) {
        throw std::runtime_error("C_OpenSession failed");
    }
    return handle;
}

}  // namespace testing_support
