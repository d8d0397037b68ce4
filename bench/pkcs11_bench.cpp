// What the token module costs over the exchange it makes. An in-process agent on 127.0.0.1:42419
// answers every request at once; the same requests go to it through the loaded module (logging on:
// HOME holds .korvalin/log) and from a bare client that only connects, sends, reads and decodes.
// Each pair is measured twice: in runs of its own (interleaved), and paired call by call (the two
// calls one after the other, in an order drawn at random), which keeps the ratio steady on a
// machine whose load changes from one second to the next. C_Sign from eight threads likewise: in runs
// of their own for 1 to 8 threads, and eight threads through the module and eight bare clients taking
// turns of 100 ms (--thread-pairs pairs of turns a repetition, 20 by default). After the run the
// ratios are printed, with the bytes each opened session keeps.
//
//   pkcs11_bench [google benchmark options] [--sessions=N] [--thread-pairs=N] [--no-log] [--module=PATH]
//                [--against=PATH [--against-no-log]]
// --no-log loads the module without a log directory, to show what the log lines cost; --module loads
// another build of the module. --against pairs the module, call by call and in turns of threads,
// with another build (a file of another name; with --against-no-log, loaded without a log directory)
// in place of the bare exchange: two builds, or the log's cost, compared under the very same load.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <exception>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <p11-kit/pkcs11.h>

#include "agentlink/base64.h"
#include "agentlink/peer_owner_posix.h"
#include "agentlink/testing/agent_port.h"
#include "agentlink/testing/fake_agent_posix.h"

namespace {

constexpr CK_OBJECT_HANDLE CERTIFICATE = 1;
constexpr CK_OBJECT_HANDLE KEY = 10001;

std::string repeated_base64(std::size_t bytes, unsigned char seed) {
    std::vector<unsigned char> data(bytes);
    for (std::size_t i = 0; i < bytes; ++i) data[i] = static_cast<unsigned char>(seed + i * 7);
    return agentlink::base64_encode(data.data(), data.size());
}

const std::string signature_reply = repeated_base64(256, 1);     // an RSA-2048 signature
const std::string certificate_reply = repeated_base64(1200, 2);  // a 1.2 KB certificate

// The module learns the certificate's class and the key's type once, then only signs and reads.
std::string reply_to(const std::string& request) {
    if (request.find("SIGN_HASH") != std::string::npos) return signature_reply;
    if (request.find("CKA_KEY_TYPE") != std::string::npos) return "CKK_RSA";
    if (request.find("FIND_OBJECTS_INIT|CKA_CLASS:CKO_CERTIFICATE") != std::string::npos) return "1";
    if (request.find("FIND_OBJECTS_INIT") != std::string::npos) return "";
    return certificate_reply;
}

// The stand-in agent, answering each request as soon as its line end (LF CR) is in; several workers
// accept at once so that threaded callers are never queued behind one another there.
std::unique_ptr<testing_support::FakeAgent> start_agent() {
    try {
        return std::make_unique<testing_support::FakeAgent>(testing_support::FakeAgent::Instant{&reply_to, 8});
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "%s\n", failure.what());
        std::exit(1);
    }
}

sockaddr_in agent_address() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(testing_support::AGENT_PORT);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// The same exchange without the module: connect, request line and LF CR, reply until the agent
// closes, base64 decoded. With peer_check, the module's check of who holds the agent's end runs
// between connecting and sending, as in the module.
std::size_t bare_exchange(const std::string& request, unsigned char* out, bool peer_check = false) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in address = agent_address();
    std::size_t decoded = 0;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        (!peer_check || agentlink::check_peer(fd, address).verdict == agentlink::PeerVerdict::trusted)) {
        const std::string line = request + "\n\r";
        send(fd, line.data(), line.size(), MSG_NOSIGNAL);
        char reply[5121];
        std::size_t length = 0;
        ssize_t got;
        while (length < 5120 && (got = recv(fd, reply + length, 5120 - length, 0)) > 0) length += static_cast<std::size_t>(got);
        decoded = agentlink::base64_decode_to(reply, length, false, out);
    }
    close(fd);
    return decoded;
}

CK_FUNCTION_LIST_PTR p11 = nullptr;
// The other build the paired benchmarks measure the module against (--against); null: the bare
// exchange.
CK_FUNCTION_LIST_PTR other = nullptr;

CK_SESSION_HANDLE signing_session(CK_FUNCTION_LIST_PTR module = p11) {
    CK_SESSION_HANDLE session = 0;
    module->C_OpenSession(9492, CKF_SERIAL_SESSION, nullptr, nullptr, &session);
    CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
    module->C_SignInit(session, &mechanism, KEY);
    return session;
}

unsigned char digest_info[51] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01};

bool module_sign(CK_SESSION_HANDLE session, CK_FUNCTION_LIST_PTR module = p11) {
    unsigned char signature[512];
    CK_ULONG length = sizeof signature;
    return module->C_Sign(session, digest_info, sizeof digest_info, signature, &length) == CKR_OK && length == 256;
}

bool module_certificate(CK_SESSION_HANDLE session, CK_FUNCTION_LIST_PTR module = p11) {
    unsigned char value[4096];
    CK_ATTRIBUTE attribute{CKA_VALUE, value, sizeof value};
    return module->C_GetAttributeValue(session, CERTIFICATE, &attribute, 1) == CKR_OK && attribute.ulValueLen == 1200;
}

// The module's request: handle, algorithm field, program path, base64 data.
const std::string& sign_request() {
    static const std::string request = [] {
        char path[4096];
        const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
        return "PKCS11|SIGN_HASH|10001||" + std::string(path, n > 0 ? n : 0) + "|" +
               agentlink::base64_encode(digest_info, sizeof digest_info);
    }();
    return request;
}

bool bare_sign(bool peer_check = false) {
    unsigned char signature[4096];
    return bare_exchange(sign_request(), signature, peer_check) == 256;
}

bool bare_certificate() {
    unsigned char value[4096];
    return bare_exchange("PKCS11|GET_ATTRIBUTE_VALUE|1|CKA_VALUE", value) == 1200;
}

CK_SESSION_HANDLE reference_session(bool signing) {
    if (other == nullptr) return 0;
    if (signing) return signing_session(other);
    CK_SESSION_HANDLE session = 0;
    other->C_OpenSession(9492, CKF_SERIAL_SESSION, nullptr, nullptr, &session);
    return session;
}

// What the module is paired with: the bare exchange, or the same call through the other build.
bool reference_sign(CK_SESSION_HANDLE session) {
    return other != nullptr ? module_sign(session, other) : bare_sign();
}

bool reference_certificate(CK_SESSION_HANDLE session) {
    return other != nullptr ? module_certificate(session, other) : bare_certificate();
}

template <typename Call>
void run(benchmark::State& state, Call call, const char* failure) {
    for (auto _ : state) {
        if (!call()) {
            state.SkipWithError(failure);
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void Module_C_Sign(benchmark::State& state) {
    const CK_SESSION_HANDLE session = signing_session();
    run(state, [&] { return module_sign(session); }, "C_Sign failed");
}

void Bare_Sign(benchmark::State& state) {
    run(state, [] { return bare_sign(); }, "bare exchange failed");
}

// What the check of the agent's owner adds to each exchange.
void Bare_Sign_PeerChecked(benchmark::State& state) {
    run(state, [] { return bare_sign(true); }, "bare exchange failed");
}

// The check alone, on one connection the agent has accepted and holds open.
void Peer_Check(benchmark::State& state) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in address = agent_address();
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) state.SkipWithError("no agent");
    run(state, [&] { return agentlink::check_peer(fd, address).verdict == agentlink::PeerVerdict::trusted; },
        "agent not trusted");
    send(fd, "\n\r", 2, MSG_NOSIGNAL);  // lets the agent's worker go
    close(fd);
}

void Module_C_GetAttributeValue_Certificate(benchmark::State& state) {
    CK_SESSION_HANDLE session = 0;
    p11->C_OpenSession(9492, CKF_SERIAL_SESSION, nullptr, nullptr, &session);
    run(state, [&] { return module_certificate(session); }, "C_GetAttributeValue failed");
}

void Bare_GetAttributeValue_Certificate(benchmark::State& state) {
    run(state, [] { return bare_certificate(); }, "bare exchange failed");
}

double median(std::vector<double>& values) {
    if (values.empty()) return 0;
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

// CPU time of the calling thread (its system calls included), in microseconds: steadier than the
// wall clock on a machine whose load changes, though blind to what the agent's threads spend.
double thread_cpu_us() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return now.tv_sec * 1e6 + now.tv_nsec / 1e3;
}

// The module's call and the bare exchange one after the other, each timed, which one first drawn at
// random (a fixed alternation showed a bias of its own on a loaded machine, up to 0.6 x); the
// counters are the medians of the per-call times (microseconds) and their ratio, and the same for
// the calling thread's CPU time (read outside the timed spans).
template <typename ModuleCall, typename BareCall>
void paired(benchmark::State& state, ModuleCall module_call, BareCall bare_call) {
    using Clock = std::chrono::steady_clock;
    std::vector<double> module, bare, module_cpu, bare_cpu;
    std::minstd_rand order(1);
    bool module_first = true;
    for (auto _ : state) {
        const double cpu_start = thread_cpu_us();
        const Clock::time_point start = Clock::now();
        const bool first = module_first ? module_call() : bare_call();
        const Clock::time_point first_end = Clock::now();
        const double cpu_middle = thread_cpu_us();
        const Clock::time_point second_start = Clock::now();
        const bool second = module_first ? bare_call() : module_call();
        const Clock::time_point end = Clock::now();
        const double cpu_end = thread_cpu_us();
        if (!first || !second) {
            state.SkipWithError("call failed");
            break;
        }
        const double one = std::chrono::duration<double, std::micro>(first_end - start).count();
        const double other = std::chrono::duration<double, std::micro>(end - second_start).count();
        module.push_back(module_first ? one : other);
        bare.push_back(module_first ? other : one);
        module_cpu.push_back(module_first ? cpu_middle - cpu_start : cpu_end - cpu_middle);
        bare_cpu.push_back(module_first ? cpu_end - cpu_middle : cpu_middle - cpu_start);
        module_first = (order() & 1) != 0;
    }
    const double m = median(module), b = median(bare);
    state.counters["module_us"] = m;
    state.counters["bare_us"] = b;
    state.counters["ratio"] = b > 0 ? m / b : 0;
    state.counters["module_cpu_us"] = median(module_cpu);
    state.counters["bare_cpu_us"] = median(bare_cpu);
}

void Paired_C_Sign(benchmark::State& state) {
    const CK_SESSION_HANDLE session = signing_session();
    const CK_SESSION_HANDLE reference = reference_session(true);
    paired(state, [&] { return module_sign(session); }, [&] { return reference_sign(reference); });
}

void Paired_C_GetAttributeValue_Certificate(benchmark::State& state) {
    CK_SESSION_HANDLE session = 0;
    p11->C_OpenSession(9492, CKF_SERIAL_SESSION, nullptr, nullptr, &session);
    const CK_SESSION_HANDLE reference = reference_session(false);
    paired(state, [&] { return module_certificate(session); }, [&] { return reference_certificate(reference); });
}

// Eight threads through the module against eight bare clients, the two taking turns in slices of
// 100 ms (which goes first in a pair drawn at random), so that both meet the same machine: a slice's
// rate is the calls finished in it. One iteration is one pair; the counters are the medians of the
// pairs' rates and ratios, and the process's CPU time per call in each.
class SlicedThreads {
public:
    static constexpr int THREADS = 8;

    SlicedThreads() {
        for (int t = 0; t < THREADS; ++t) {
            threads_.emplace_back([this, t] { work(counters_[t]); });
        }
    }
    ~SlicedThreads() {
        phase_.store(stop);
        for (std::thread& thread : threads_) thread.join();
    }

    // Calls per second and CPU microseconds per call over one slice of `module` calls (or bare).
    std::pair<double, double> slice(bool module) {
        using Clock = std::chrono::steady_clock;
        const int phase = module ? through_module : bare;
        const long before = calls(phase);
        const double cpu_before = process_cpu_us();
        const Clock::time_point start = Clock::now();
        phase_.store(phase);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        phase_.store(idle);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        const long done = calls(phase) - before;
        if (failed_.load()) return {0, 0};
        return {done / seconds, done > 0 ? (process_cpu_us() - cpu_before) / done : 0};
    }

private:
    enum Phase { idle, through_module, bare, stop };
    struct alignas(64) Counter {
        std::atomic<long> calls[3] = {};
    };

    static double process_cpu_us() {
        timespec now{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
        return now.tv_sec * 1e6 + now.tv_nsec / 1e3;
    }

    long calls(int phase) const {
        long sum = 0;
        for (const Counter& counter : counters_) sum += counter.calls[phase].load(std::memory_order_relaxed);
        return sum;
    }

    void work(Counter& counter) {
        const CK_SESSION_HANDLE session = signing_session();
        const CK_SESSION_HANDLE reference = reference_session(true);
        for (;;) {
            const int phase = phase_.load();
            if (phase == stop) return;
            if (phase == idle) {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                continue;
            }
            if (!(phase == through_module ? module_sign(session) : reference_sign(reference))) failed_.store(true);
            counter.calls[phase].fetch_add(1, std::memory_order_relaxed);
        }
    }

    std::atomic<int> phase_{idle};
    std::atomic<bool> failed_{false};
    Counter counters_[THREADS];
    std::vector<std::thread> threads_;
};

// Each repetition's ratio, for the spread printed after the table.
std::vector<double> sliced_ratios;

void Paired_C_Sign_8_threads(benchmark::State& state) {
    SlicedThreads threads;
    std::vector<double> module, bare, ratios, module_cpu, bare_cpu;
    std::minstd_rand order(1);
    for (auto _ : state) {
        const bool module_first = (order() & 1) != 0;
        const auto first = threads.slice(module_first);
        const auto second = threads.slice(!module_first);
        const auto& m = module_first ? first : second;
        const auto& b = module_first ? second : first;
        if (m.first <= 0 || b.first <= 0) {
            state.SkipWithError("call failed");
            break;
        }
        module.push_back(m.first);
        bare.push_back(b.first);
        ratios.push_back(m.first / b.first);
        module_cpu.push_back(m.second);
        bare_cpu.push_back(b.second);
    }
    state.counters["module_per_s"] = median(module);
    state.counters["bare_per_s"] = median(bare);
    state.counters["ratio"] = median(ratios);
    if (state.counters["ratio"] > 0) sliced_ratios.push_back(state.counters["ratio"]);
    state.counters["module_cpu_us"] = median(module_cpu);
    state.counters["bare_cpu_us"] = median(bare_cpu);
}

BENCHMARK(Module_C_Sign)->UseRealTime();
BENCHMARK(Bare_Sign)->UseRealTime();
BENCHMARK(Bare_Sign_PeerChecked)->UseRealTime();
BENCHMARK(Peer_Check);
BENCHMARK(Module_C_GetAttributeValue_Certificate)->UseRealTime();
BENCHMARK(Bare_GetAttributeValue_Certificate)->UseRealTime();
BENCHMARK(Paired_C_Sign)->UseRealTime();
BENCHMARK(Paired_C_GetAttributeValue_Certificate)->UseRealTime();
// Throughput from several threads through the one loaded module (items_per_second is the total).
BENCHMARK(Module_C_Sign)->Name("Module_C_Sign_threads")->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(Bare_Sign)->Name("Bare_Sign_threads")->ThreadRange(1, 8)->UseRealTime();

// Keeps each run's time per iteration and its counters so the ratios can be printed after the table.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (!run.error_occurred) {
                const std::string name = run.benchmark_name();
                times[name] = run.GetAdjustedRealTime();
                std::map<std::string, double>& kept = counters[name];
                for (const auto& [key, value] : run.counters) kept[key] = value;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
    std::map<std::string, std::map<std::string, double>> counters;
};

// A run's figure: with repetitions the median (names ending "_median"), else the single run's.
template <typename Figures>
typename Figures::mapped_type& figure(Figures& figures, const std::string& name) {
    return figures.count(name + "_median") ? figures[name + "_median"] : figures[name];
}

// Bytes the heap holds for each opened session: the table keeps every session until unload.
double bytes_per_session(int sessions) {
    const std::size_t before = mallinfo2().uordblks;
    for (int i = 0; i < sessions; ++i) {
        CK_SESSION_HANDLE session = 0;
        p11->C_OpenSession(9492, CKF_SERIAL_SESSION, nullptr, nullptr, &session);
    }
    return static_cast<double>(mallinfo2().uordblks - before) / sessions;
}

// Loads the module at `path` into `list` with a home of its own (with a log directory when `logging`;
// the module reads HOME as it loads). Returns that home.
std::string load_module(const char* path, bool logging, CK_FUNCTION_LIST_PTR& list) {
    char home[] = "/tmp/korvalin-bench-XXXXXX";
    if (mkdtemp(home) == nullptr) return "";
    mkdir((std::string(home) + "/.korvalin").c_str(), 0700);
    if (logging) mkdir((std::string(home) + "/.korvalin/log").c_str(), 0700);  // as deployed
    setenv("HOME", home, 1);
    void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    auto get_list = library ? reinterpret_cast<CK_C_GetFunctionList>(dlsym(library, "C_GetFunctionList")) : nullptr;
    if (get_list == nullptr || get_list(&list) != CKR_OK) {
        std::fprintf(stderr, "cannot load %s\n", path);
        std::exit(1);
    }
    list->C_Initialize(nullptr);
    return home;
}

}  // namespace

int main(int argc, char** argv) {
    int sessions = 100000;
    int thread_pairs = 20;
    bool logging = true;
    const char* module = KORVALIN_PKCS11_MODULE;
    const char* against = nullptr;
    bool against_logging = true;
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--no-log") == 0) {
            logging = false;
        } else if (std::strncmp(argv[i], "--module=", 9) == 0) {
            module = argv[i] + 9;
        } else if (std::strncmp(argv[i], "--against=", 10) == 0) {
            against = argv[i] + 10;
        } else if (std::strcmp(argv[i], "--against-no-log") == 0) {
            against_logging = false;
        } else if (std::strncmp(argv[i], "--sessions=", 11) == 0) {
            sessions = std::atoi(argv[i] + 11);
        } else if (std::strncmp(argv[i], "--thread-pairs=", 15) == 0) {
            thread_pairs = std::max(1, std::atoi(argv[i] + 15));
        } else {
            args.push_back(argv[i]);
        }
    }
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    benchmark::RegisterBenchmark("Paired_C_Sign_8_threads", Paired_C_Sign_8_threads)
        ->Iterations(thread_pairs)
        ->UseRealTime();

    const std::string home = load_module(module, logging, p11);
    std::printf("module %s, log %s\n", module, logging ? "on" : "off (no log directory)");
    std::string other_home;
    if (against != nullptr) {
        other_home = load_module(against, against_logging, other);
        std::printf("paired against %s, log %s, in place of the bare exchange\n", against,
                    against_logging ? "on" : "off (no log directory)");
    }
    const char* reference = other != nullptr ? "the other build" : "the bare exchange";
    const auto agent = start_agent();
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    const auto ratio = [&](const char* what, const std::string& module, const std::string& bare,
                           const std::string& pair, double goal) {
        const double m = figure(reporter.times, module), b = figure(reporter.times, bare);
        if (m > 0 && b > 0) {
            std::printf("%-30s %.3f x the bare exchange in runs of their own (goal <= %.2f)\n", what, m / b, goal);
        }
        std::map<std::string, double>& p = figure(reporter.counters, pair);
        if (p["ratio"] > 0) {
            std::printf("%-30s %.3f x %s paired call by call (%.1f us against %.1f us; calling thread's CPU "
                        "%.1f us against %.1f us)\n",
                        what, p["ratio"], reference, p["module_us"], p["bare_us"], p["module_cpu_us"],
                        p["bare_cpu_us"]);
        }
    };
    std::printf("\n");
    ratio("C_Sign", "Module_C_Sign/real_time", "Bare_Sign/real_time", "Paired_C_Sign/real_time", 1.25);
    ratio("C_GetAttributeValue(CKA_VALUE)", "Module_C_GetAttributeValue_Certificate/real_time",
          "Bare_GetAttributeValue_Certificate/real_time", "Paired_C_GetAttributeValue_Certificate/real_time", 1.25);
    const double checked = figure(reporter.times, "Bare_Sign_PeerChecked/real_time");
    const double bare = figure(reporter.times, "Bare_Sign/real_time");
    if (checked > 0 && bare > 0) {
        std::printf("%-50s %+.1f us per exchange (%.3f x the bare exchange)\n", "check of the agent's owner",
                    (checked - bare) / 1000.0, checked / bare);  // times in ns
    }
    for (int threads : {1, 2, 4, 8}) {
        const std::string suffix = "/real_time/threads:" + std::to_string(threads);
        const double module = figure(reporter.counters, "Module_C_Sign_threads" + suffix)["items_per_second"];
        const double bare = figure(reporter.counters, "Bare_Sign_threads" + suffix)["items_per_second"];
        if (module > 0 && bare > 0) {
            std::printf("C_Sign from %d thread(s): %.0f signatures/s through the module, %.0f bare (%.2f%s)\n", threads,
                        module, bare, module / bare, threads == 8 ? ", goal >= 0.70" : "");
        }
    }
    const std::string sliced = "Paired_C_Sign_8_threads/iterations:" + std::to_string(thread_pairs) + "/real_time";
    std::map<std::string, double>& turns = figure(reporter.counters, sliced);
    if (turns["ratio"] > 0) {
        std::sort(sliced_ratios.begin(), sliced_ratios.end());
        std::printf("C_Sign from 8 threads, module and %s in turns of 100 ms: %.0f signatures/s against %.0f, %.3f x "
                    "(repetitions %.3f-%.3f, goal >= 0.70); CPU per signature %.1f us against %.1f us\n",
                    other != nullptr ? "other build" : "bare", turns["module_per_s"], turns["bare_per_s"],
                    turns["ratio"], sliced_ratios.front(),
                    sliced_ratios.back(), turns["module_cpu_us"], turns["bare_cpu_us"]);
    }
    std::printf("bytes per opened session: %.1f (over %d C_OpenSession, goal <= 128)\n", bytes_per_session(sessions),
                sessions);
    std::filesystem::remove_all(home);
    if (!other_home.empty()) std::filesystem::remove_all(other_home);
    return 0;
}
