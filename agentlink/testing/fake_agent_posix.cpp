#include "agentlink/testing/fake_agent_posix.h"
#include "agentlink/testing/agent_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace testing_support {
namespace {

bool readable(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, timeout_ms) > 0;
}

void send_all(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t sent = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (sent <= 0) return;
        done += static_cast<std::size_t>(sent);
    }
}

}  // namespace

FakeAgent::FakeAgent() {
    listener_ = listen_on_agent_port(64);
    if (listener_ < 0) {
        throw std::runtime_error("the agent port 42419 is taken");
    }
    server_ = std::thread([this] { serve(); });
}

FakeAgent::FakeAgent(Instant instant) : instant_(std::move(instant)) {
    listener_ = listen_on_agent_port(256);
    if (listener_ < 0) {
        throw std::runtime_error("the agent port 42419 is taken");
    }
    for (int i = 0; i < instant_.workers; ++i) instant_workers_.emplace_back([this] { serve_instantly(); });
}

FakeAgent::~FakeAgent() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    shutdown(listener_, SHUT_RDWR);  // wakes the instant workers from accept
    for (auto& t : instant_workers_) t.join();
    if (server_.joinable()) server_.join();
    for (auto& t : handlers_) t.join();
    close(listener_);
}

void FakeAgent::script(std::vector<Answer> answers) {
    std::lock_guard<std::mutex> lock(mutex_);
    script_.assign(answers.begin(), answers.end());
}

void FakeAgent::fallback(Answer answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    fallback_ = std::move(answer);
}

void FakeAgent::answer_when_concurrent(int connections) {
    std::lock_guard<std::mutex> lock(mutex_);
    wanted_concurrent_ = connections;
}

std::vector<std::string> FakeAgent::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

std::vector<std::string> FakeAgent::request_lines() const {
    std::vector<std::string> lines = requests();
    for (auto& line : lines) {
        if (line.size() >= 2 && line.compare(line.size() - 2, 2, "\n\r") == 0) line.resize(line.size() - 2);
    }
    return lines;
}

bool FakeAgent::stopping() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopping_;
}

// Blocking accept, no lock on the way: the lock is taken only when accept fails (the listener was
// shut down on the way out).
void FakeAgent::serve_instantly() {
    for (;;) {
        const int fd = accept(listener_, nullptr, nullptr);
        if (fd < 0) {
            if (stopping()) return;
            continue;
        }
        std::string request;
        char buffer[4096];
        while (request.find("\n\r") == std::string::npos) {
            const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
            if (got <= 0) break;
            request.append(buffer, static_cast<std::size_t>(got));
        }
        send_all(fd, instant_.reply_to(request));
        close(fd);
    }
}

void FakeAgent::serve() {
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_) return;
        }
        if (!readable(listener_, 20)) continue;
        const int fd = accept(listener_, nullptr, nullptr);
        if (fd < 0) continue;
        std::lock_guard<std::mutex> lock(mutex_);
        handlers_.emplace_back([this, fd] { handle(fd); });
    }
}

void FakeAgent::handle(int fd) {
    Answer answer;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!script_.empty()) {
            answer = script_.front();
            script_.pop_front();
        } else {
            answer = fallback_;
        }
    }
    std::string request;
    char buffer[65536];
    // The request ends with LF CR; a client that stops sending early ends it too.
    while (request.size() < 2 || request.compare(request.size() - 2, 2, "\n\r") != 0) {
        if (!readable(fd, 5000)) break;
        const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        request.append(buffer, static_cast<std::size_t>(got));
        if (answer.how == Answer::How::hang_up) break;
    }

    {
        std::unique_lock<std::mutex> lock(mutex_);
        requests_.push_back(request);
        // Remembered, not recomputed: a handler that answers and leaves must not take back what
        // the others have already been told.
        if (++open_ >= wanted_concurrent_) concurrency_reached_ = true;
        changed_.notify_all();
        if (wanted_concurrent_ > 0 &&
            !changed_.wait_for(lock, std::chrono::seconds(5), [this] { return concurrency_reached_ || stopping_; })) {
            answer = Answer{"{error}"};
        }
        if (answer.how == Answer::How::never) changed_.wait(lock, [this] { return stopping_; });
    }

    if (answer.how == Answer::How::whole) {
        send_all(fd, answer.text);
    } else if (answer.how == Answer::How::in_pieces) {
        for (std::size_t at = 0; at < answer.text.size(); at += answer.piece) {
            send_all(fd, answer.text.substr(at, answer.piece));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    close(fd);
    std::lock_guard<std::mutex> lock(mutex_);
    --open_;
}

}  // namespace testing_support
