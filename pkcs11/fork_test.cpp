// A multi-threaded host forks while its threads keep opening, closing and signing. Each child
// calls C_Initialize, as PKCS#11 has it: it must not hang on a lock a parent thread held at the
// fork, must find the parent's sessions gone, and must be able to open its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "agentlink/testing/fake_agent_posix.h"
#include "pkcs11/testing/loaded_module.h"

namespace {

using namespace testing_support;
constexpr int FORKS = 100;
// A hung child fails at its bound. Under ThreadSanitizer a child of this busy host is slow, not
// hung: each page it touches (its shadow memory's too) is copied from the parent.
#if defined(__SANITIZE_THREAD__)
constexpr auto CHILD_BOUND = std::chrono::seconds(90);
#else
constexpr auto CHILD_BOUND = std::chrono::seconds(10);
#endif

// What a child found; `fine` when all was as it should be. It travels as one byte.
enum class ChildResult : char { fine, initialize_failed, parent_session_alive, open_failed, handle_reused, own_session_dead };

const char* name_of(ChildResult result) {
    switch (result) {
        case ChildResult::fine: return "fine";
        case ChildResult::initialize_failed: return "C_Initialize failed";
        case ChildResult::parent_session_alive: return "a parent's session is still valid";
        case ChildResult::open_failed: return "C_OpenSession failed";
        case ChildResult::handle_reused: return "a parent's session handle was given again";
        case ChildResult::own_session_dead: return "its own session did not work";
    }
    return "an unknown result";
}

ChildResult child_result(CK_SESSION_HANDLE parents_session, CK_SESSION_HANDLE parents_last) {
    CK_FUNCTION_LIST_PTR p11 = module();
    if (p11->C_Initialize(nullptr) != CKR_OK) return ChildResult::initialize_failed;
    CK_SESSION_INFO info{};
    if (p11->C_GetSessionInfo(parents_session, &info) != CKR_SESSION_HANDLE_INVALID ||
        p11->C_GetSessionInfo(parents_last, &info) != CKR_SESSION_HANDLE_INVALID) {
        return ChildResult::parent_session_alive;
    }
    CK_SESSION_HANDLE own = 0;
    if (p11->C_OpenSession(9492, CKF_SERIAL_SESSION, nullptr, nullptr, &own) != CKR_OK) return ChildResult::open_failed;
    if (own <= parents_last) return ChildResult::handle_reused;
    if (p11->C_GetSessionInfo(own, &info) != CKR_OK || p11->C_CloseSession(own) != CKR_OK) return ChildResult::own_session_dead;
    return ChildResult::fine;
}

// The result goes through a pipe rather than the exit status, which a checker may take over (under
// valgrind the parent's threads' memory, gone with them, reads as leaked in the child).
[[noreturn]] void run_child(int result_pipe, CK_SESSION_HANDLE parents_session, CK_SESSION_HANDLE parents_last) {
    const int quiet = open("/dev/null", O_WRONLY);  // the refusals' error lines are expected
    if (quiet >= 0) dup2(quiet, 2);
    const ChildResult result = child_result(parents_session, parents_last);
    if (write(result_pipe, &result, sizeof result) != sizeof result) _exit(1);
    _exit(0);
}

// What the child found, or how it failed to answer in time.
std::string wait_bounded(pid_t child, int result_pipe) {
    pollfd answer{result_pipe, POLLIN, 0};
    ChildResult result = ChildResult::fine;
    const bool answered = poll(&answer, 1, std::chrono::milliseconds(CHILD_BOUND).count()) == 1 &&
                          read(result_pipe, &result, sizeof result) == sizeof result;
    if (!answered) kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    if (!answered) return "no result (hung, or ended without one)";
    return result == ChildResult::fine ? "" : name_of(result);
}

TEST(Fork, EveryChildInitialisesWithAFreshStateWhileParentThreadsWork) {
#if defined(__SANITIZE_ADDRESS__)
    // GCC 12's AddressSanitizer runtime does not hold its allocator's locks across fork(): a child
    // can hang in the runtime's own malloc on a lock a parent thread held (seen: a size class's
    // region lock, first allocation in the child). The plain, ThreadSanitizer and valgrind runs
    // of this test cover the module.
    GTEST_SKIP() << "this AddressSanitizer runtime cannot fork a multi-threaded process safely";
#endif
    FakeAgent agent;
    agent.script({{"CKK_RSA"}});
    agent.fallback({"AQID"});
    CK_FUNCTION_LIST_PTR p11 = module();
    const CK_SESSION_HANDLE kept = open_session();
    // The key's type is read once and kept, so the workers' C_SignInit ask the agent nothing.
    CK_MECHANISM rsa{CKM_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(p11->C_SignInit(kept, &rsa, 10001), CKR_OK);
    std::atomic<CK_SESSION_HANDLE> last{kept};
    std::atomic<bool> done{false};
    std::atomic<int> signatures{0};

    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w) {
        workers.emplace_back([&] {
            CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
            CK_BYTE data[] = {1, 2, 3};
            // Signatures now and then, a few hundred in all: the scripted agent gives each connection
            // a thread of its own until it ends.
            for (unsigned i = 0; !done; ++i) {
                CK_SESSION_HANDLE session = 0;
                if (p11->C_OpenSession(9492, CKF_SERIAL_SESSION, nullptr, nullptr, &session) != CKR_OK) continue;
                last = session;
                CK_BYTE signature[8];
                CK_ULONG length = sizeof signature;
                p11->C_SignInit(session, &mechanism, 10001);
                if (i % 64 == 0 && signatures++ < 400) p11->C_Sign(session, data, sizeof data, signature, &length);
                p11->C_CloseSession(session);
            }
        });
    }
    std::vector<std::string> failures;
    for (int i = 0; i < FORKS && failures.size() < 3; ++i) {  // a hung child costs its whole bound
        const CK_SESSION_HANDLE parents_last = last;
        int result[2];
        ASSERT_EQ(pipe2(result, O_CLOEXEC), 0);
        const pid_t child = fork();
        if (child == 0) run_child(result[1], kept, parents_last);
        ASSERT_GT(child, 0);
        close(result[1]);
        const std::string failure = wait_bounded(child, result[0]);
        close(result[0]);
        if (!failure.empty()) failures.push_back("child " + std::to_string(i) + ": " + failure);
    }
    done = true;
    for (std::thread& worker : workers) worker.join();
    EXPECT_EQ(failures, std::vector<std::string>{});
    CK_SESSION_INFO info{};
    EXPECT_EQ(p11->C_GetSessionInfo(kept, &info), CKR_OK);  // the parent's own are untouched
}

}  // namespace
