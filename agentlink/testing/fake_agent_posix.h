// The token module's stand-in agent for unit tests and the benchmark: listens on 127.0.0.1:42419
// in threads of the test process. Scripted, it records the exact bytes of every request (up to and
// including LF CR) and answers what the test scripted, one answer per connection, then closes.
// Instant, it answers every request as soon as its line end is in, from a function of the request,
// with several workers accepting side by side and nothing recorded: the benchmark's agent, as fast
// as an agent can be, so that the module's cost is measured against it.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

struct Answer {
    std::string text;
    // close_silently: reads the request, answers nothing; hang_up: closes after the first bytes of
    // the request; never: holds the connection until the agent is destroyed.
    enum class How { whole, in_pieces, close_silently, hang_up, never } how = How::whole;
    // With `in_pieces`, the text goes out in parts this long, a short pause between them.
    std::size_t piece = 3;
};

class FakeAgent {
public:
    FakeAgent();

    struct Instant {
        std::function<std::string(const std::string& request)> reply_to;
        int workers = 8;
    };
    explicit FakeAgent(Instant instant);

    ~FakeAgent();
    FakeAgent(const FakeAgent&) = delete;
    FakeAgent& operator=(const FakeAgent&) = delete;

    // Answers for the coming connections, in order; once they are used up every connection gets
    // the fallback answer.
    void script(std::vector<Answer> answers);
    void fallback(Answer answer);
    // Holds every answer until this many connections are open at once (or a few seconds passed,
    // then answers "{error}"): proves that exchanges run side by side.
    void answer_when_concurrent(int connections);

    std::vector<std::string> requests() const;
    // The requests without their final LF CR.
    std::vector<std::string> request_lines() const;

private:
    void serve();
    void handle(int fd);
    void serve_instantly();
    bool stopping() const;

    int listener_ = -1;
    bool stopping_ = false;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Answer> script_;
    Answer fallback_{"{error}"};
    int wanted_concurrent_ = 0;
    int open_ = 0;
    bool concurrency_reached_ = false;
    std::vector<std::string> requests_;
    std::vector<std::thread> handlers_;
    std::thread server_;
    Instant instant_;
    std::vector<std::thread> instant_workers_;
};

}  // namespace testing_support
