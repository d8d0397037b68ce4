#include "pkcs11/wrapper.h"

#include "pkcs11/module.h"

namespace korvalin {

PK11Error::PK11Error(CK_RV code, const std::string& message)
    : std::runtime_error("Code=" + std::to_string(code) + ": " + message), code(code) {}

namespace {

void report(const std::string& label, const char* what) noexcept {
    try {
        config.log_error(label + "(): " + what);
    } catch (...) {
        // Out of memory for the line: the code still reaches the caller.
    }
}

}  // namespace

CK_RV wrap_exceptions(Label label, Body body) noexcept {
    std::string text = "C_?";
    try {
        text = label();
        config.log_debug("- " + text);
        body();
        return CKR_OK;
    } catch (const PK11Error& e) {
        report(text, e.what());
        return e.code;
    } catch (const std::exception& e) {
        report(text, e.what());
    } catch (...) {
        report(text, "Unknown exception");
    }
    return CKR_FUNCTION_FAILED;
}

CK_RV wrap_exceptions(const char* label, Body body) noexcept {
    return wrap_exceptions([label] { return std::string(label); }, body);
}

}  // namespace korvalin
