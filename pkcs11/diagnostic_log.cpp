#include "pkcs11/diagnostic_log.h"

#include <unistd.h>

#include <cstdint>
#include <new>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace korvalin {
namespace {

using agentlink::LogForm;

// A line's time stamp, formatted once a second per thread (formatting cost more than the write).
struct Stamp {
    std::time_t second = -1;
    std::size_t length = 0;
    char text[agentlink::STAMP_MAX] = {};
};
thread_local Stamp stamp;

std::string_view time_stamp(const agentlink::LogClock& clock) {
    const std::time_t now = std::time(nullptr);
    if (now != stamp.second) {
        stamp.length = agentlink::write_stamp(LogForm::token_module, clock.now(), stamp.text);
        stamp.second = now;
    }
    return std::string_view(stamp.text, stamp.length);
}

// The batch open on this thread, if any (a plain pointer: nothing to destroy when threads end).
thread_local LogBatch* open_batch = nullptr;

// The day's file is the day the log is made: the module keeps writing to its loading day's file.
std::string build_log_path(const agentlink::LogClock& clock) {
    const char* home = std::getenv("HOME");
    if (home == nullptr) return std::string();
    char name[64];
    if (agentlink::day_file_name(LogForm::token_module, nullptr, clock.now(), name, sizeof name) == 0) return std::string();
    return std::string(home) + "/.korvalin/log/" + name;
}

}  // namespace

DiagnosticLog::Shared::Shared() : file(build_log_path(clock)) {}

DiagnosticLog::DiagnosticLog() : shared_(std::make_shared<const Shared>()) {}

DiagnosticLog::DiagnosticLog(std::string log_path) : shared_(std::make_shared<const Shared>(std::move(log_path))) {}

DiagnosticLog::DiagnosticLog(std::shared_ptr<const Shared> shared) : shared_(std::move(shared)) {}

DiagnosticLog DiagnosticLog::for_forked_child() const {
    return DiagnosticLog(std::make_shared<const Shared>(*shared_, agentlink::LogClock::ForkedChild{}));
}

const std::string& DiagnosticLog::path() const {
    return shared_->file.path();
}

void DiagnosticLog::log(const std::string& message) const noexcept {
    write_line("", message);
}

void DiagnosticLog::write_line(std::string_view head, std::string_view rest) const noexcept {
    try {
        const agentlink::LogFile& file = shared_->file;
        if (file.path().empty()) return;
        const std::string_view when = time_stamp(shared_->clock);
        const std::string_view end = agentlink::line_end(LogForm::token_module);
        const std::size_t size = when.size() + head.size() + rest.size() + end.size();
        const auto write = [&file](std::string_view text) { file.append(text); };
        LogBatch* batch = open_batch;
        const bool batched = batch != nullptr && batch->file_ == &file;
        if (batched && !batch->held_) batch->held_.reset(new (std::nothrow) LogBatch::Held);
        if (batched && batch->held_ && LogBatch::Held::can_hold(size)) {
            batch->held_->hold_parts({when, head, rest, end}, write);
            return;
        }
        std::string line;
        line.reserve(size);
        line.append(when).append(head).append(rest).append(end);
        if (batched && batch->held_) {
            batch->held_->hold(line, write);  // too long to hold: written alone, after the held lines
            return;
        }
        file.append(line);
    } catch (...) {
        // A line that cannot be built is dropped like one that cannot be written.
    }
}

void DiagnosticLog::flush() const noexcept {
    LogBatch* batch = open_batch;
    if (batch == nullptr || batch->file_ != &shared_->file || !batch->held_) return;
    const agentlink::LogFile& file = shared_->file;
    batch->held_->write_held([&file](std::string_view text) { file.append(text); });
}

LogBatch::LogBatch(const DiagnosticLog& log) noexcept {
    if (open_batch != nullptr) return;
    file_ = &log.shared_->file;
    open_batch = this;
}

LogBatch::~LogBatch() {
    if (file_ == nullptr) return;
    if (held_) held_->write_held([this](std::string_view text) { file_->append(text); });
    open_batch = nullptr;
}

void DiagnosticLog::log_debug(const std::string& message) const noexcept {
    log(message);
}

void DiagnosticLog::log_debug(std::string_view head, std::string_view rest) const noexcept {
    write_line(head, rest);
}

void DiagnosticLog::log_error(const std::string& message) const noexcept {
    log(message);
    std::fprintf(stderr, "KORVALIN --> %s\n", message.c_str());
    std::fflush(stderr);
}

void DiagnosticLog::log_mechanism(CK_MECHANISM_TYPE type) const noexcept {
    try {
        std::string name;
        if (type == CKM_RSA_PKCS) {
            name = "CKM_RSA_PKCS";
        } else if (type == CKM_ECDSA) {
            name = "CKM_ECDSA";
        } else {
            char hex[32];
            std::snprintf(hex, sizeof hex, "%lx", static_cast<unsigned long>(type));
            name = std::string("UNKNOWN_MECHANISM (0x") + hex + ")";
        }
        log_debug("    Mechanism: " + name);
    } catch (...) {
    }
}

void DiagnosticLog::log_attribute(const CK_ATTRIBUTE& attribute, bool show_value) const noexcept {
    try {
        log_debug(describe_attribute(attribute, show_value));
    } catch (...) {
    }
}

char* byte_ptr_to_hex(const unsigned char* data, std::size_t length) {
    static const char digits[] = "0123456789ABCDEF";
    if (length > (SIZE_MAX - 1) / 2) return nullptr;  // the text's size would wrap around
    char* text = static_cast<char*>(std::malloc(2 * length + 1));
    if (text == nullptr) return nullptr;
    for (std::size_t i = 0; i < length; ++i) {
        text[2 * i] = digits[data[i] >> 4];
        text[2 * i + 1] = digits[data[i] & 0x0F];
    }
    text[2 * length] = '\0';
    return text;
}

}  // namespace korvalin
