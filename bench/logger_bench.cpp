// SPDX-License-Identifier: MIT
// The logger against the two things a user would pick instead: spdlog's asynchronous logger
// (one worker thread, a file sink, a queue of the same 8192 slots, blocking policy) and a
// plain mutex around fprintf to a file.
//
// Producer figures are bursts into an empty queue: each run starts a fresh logging thread
// with an empty queue and makes at most 8000 calls in all, so no call of either logger
// finds its queue full; every call is accepted (none is dropped, none blocks). The run's
// teardown drains the queue before the next run.
#include <benchmark/benchmark.h>
#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "bench/alloc_count.h"
#include "logging/logger.h"
#include "support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t QUEUE_SLOTS = 8192;
constexpr int BURST_CALLS = 8000;  // calls per run, over all threads; below 8191
constexpr int DRAIN_LINES = 8191;  // a full queue
constexpr int IDLE_CALLS = 500;
constexpr int REPETITIONS = 100;
const char* const SHORT_TEXT = "gpiochip0";

const TempDir& scratch() {
    static const TempDir dir;
    return dir;
}
std::string didoFile() {
    return scratch().file("dido_driver.log");
}
std::string spdlogFile() {
    return scratch().file("spdlog.log");
}
std::string fprintfFile() {
    return scratch().file("fprintf.log");
}

void truncateFile(const std::string& path) {
    if (std::FILE* file = std::fopen(path.c_str(), "w")) std::fclose(file);
}

// Every call of a run must have reached the file: the figures are of accepted calls only.
void expectWritten(const std::string& path, long calls) {
    long written = 0;
    if (std::FILE* file = std::fopen(path.c_str(), "r")) {
        char line[1024];
        while (std::fgets(line, sizeof line, file)) {
            if (std::strstr(line, "input block ")) ++written;
        }
        std::fclose(file);
    }
    if (written != calls) {
        std::fprintf(stderr, "%s holds %ld of %ld lines: calls were dropped\n", path.c_str(),
                     written, calls);
        std::exit(1);
    }
}

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// ---- The three loggers: start, stop, one call --------------------------------------------

void stopDido() {
    Logger::shutdown();  // writes everything queued first
    Logger::disableFileLogging();
}

void startDido(Logger::Level level) {
    stopDido();
    truncateFile(didoFile());
    Logger::setLevel(level);
    Logger::enableFileLogging(didoFile());
    Logger::init();
}

void didoCall(int i) {
    Logger::log(Logger::INFO, "input block %d read on %s\r\n", i, SHORT_TEXT);
}

std::shared_ptr<spdlog::details::thread_pool> spdPool;
std::shared_ptr<spdlog::async_logger> spdLogger;

// `onWorkerStart` runs on spdlog's worker before it takes its first message.
void startSpdlog(
    spdlog::level::level_enum level, bool flushEveryLine = false,
    std::function<void()> onWorkerStart = [] {}) {
    spdPool = std::make_shared<spdlog::details::thread_pool>(QUEUE_SLOTS, 1, onWorkerStart);
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(spdlogFile(), true);
    spdLogger = std::make_shared<spdlog::async_logger>("bench", std::move(sink), spdPool,
                                                       spdlog::async_overflow_policy::block);
    // The same line as the driver's logger writes.
    spdLogger->set_pattern("[%Y-%m-%d %H:%M:%S] [DIDO_Driver] [%l] [TID:%t] %v");
    spdLogger->set_level(level);
    if (flushEveryLine) spdLogger->flush_on(spdlog::level::trace);
}

// Dropping the pool last joins its worker after it has written every queued message; the
// sink's file is closed with the last reference to the logger.
void stopSpdlog() {
    spdLogger.reset();
    spdPool.reset();
}

void spdlogCall(int i) {
    spdLogger->info("input block {} read on {}", i, SHORT_TEXT);
}

std::mutex fprintfMutex;
std::FILE* fprintfOut = nullptr;

void startFprintf() {
    fprintfOut = std::fopen(fprintfFile().c_str(), "w");
}
void stopFprintf() {
    if (fprintfOut) std::fclose(fprintfOut);
    fprintfOut = nullptr;
}

void fprintfCall(int i) {
    std::lock_guard<std::mutex> lock(fprintfMutex);
    std::fprintf(fprintfOut, "input block %d read on %s\n", i, SHORT_TEXT);
}

// ---- Producer side: one accepted call ------------------------------------------------------

// Google Benchmark's time of a multi-threaded run is each thread's wall time averaged over
// the threads, divided by the calls of all threads: the time a call holds its own thread is
// that figure times the threads (the table shows it so). allocs_per_call counts the calling
// thread's heap allocations.
template <class Call>
void producerLoop(benchmark::State& state, Call call) {
    int i = 0;
    const std::uint64_t allocationsBefore = bench::allocationsOnThisThread();
    for (auto _ : state) call(i++);
    const std::uint64_t allocations = bench::allocationsOnThisThread() - allocationsBefore;
    state.counters["allocs_per_call"] = benchmark::Counter(
        static_cast<double>(allocations) / static_cast<double>(state.iterations()),
        benchmark::Counter::kAvgThreads);
}

void BM_Logger_Accepted_Dido(benchmark::State& state) {
    producerLoop(state, didoCall);
}
void BM_Logger_Accepted_Spdlog(benchmark::State& state) {
    producerLoop(state, spdlogCall);
}
void BM_Logger_Accepted_MutexFprintf(benchmark::State& state) {
    producerLoop(state, fprintfCall);
}

void registerProducer(const char* name, void (*body)(benchmark::State&),
                      void (*setup)(const benchmark::State&),
                      void (*teardown)(const benchmark::State&)) {
    for (int threads : {1, 4}) {
        benchmark::RegisterBenchmark(name, body)
            ->Threads(threads)
            ->Iterations(BURST_CALLS / threads)
            ->Setup(setup)
            ->Teardown(teardown)
            ->Repetitions(REPETITIONS)
            ->ReportAggregatesOnly(true)
            ->UseRealTime();
    }
}

// ---- Producer side: a call with the logging thread asleep ---------------------------------

// The common case in the driver: messages come one at a time, the logging thread has long
// drained the queue and waits, so the call also wakes it.
constexpr auto IDLE_PAUSE = std::chrono::microseconds(300);

template <class Call>
void idleLoop(benchmark::State& state, Call call) {
    int i = 0;
    for (auto _ : state) {
        std::this_thread::sleep_for(IDLE_PAUSE);  // the last line is written; the thread waits
        const Clock::time_point start = Clock::now();
        call(i++);
        state.SetIterationTime(secondsSince(start));
    }
}

void BM_Logger_IdleConsumer_Dido(benchmark::State& state) {
    idleLoop(state, didoCall);
}
void BM_Logger_IdleConsumer_Spdlog(benchmark::State& state) {
    idleLoop(state, spdlogCall);
}

// The floor of such a call: waking a thread that waits on a condition variable, which is
// one futex wake system call, and nothing else.
struct Sleeper {
    std::mutex mutex;
    std::condition_variable cv;
    int pending = 0;
    bool stop = false;
    std::thread thread;
};
Sleeper* sleeper = nullptr;

void sleeperUp(const benchmark::State&) {
    sleeper = new Sleeper;
    sleeper->thread = std::thread([s = sleeper] {
        std::unique_lock<std::mutex> lock(s->mutex);
        while (!s->stop) {
            s->cv.wait(lock, [s] { return s->stop || s->pending > 0; });
            s->pending = 0;
        }
    });
}

void sleeperDown(const benchmark::State&) {
    {
        std::lock_guard<std::mutex> lock(sleeper->mutex);
        sleeper->stop = true;
    }
    sleeper->cv.notify_one();
    sleeper->thread.join();
    delete sleeper;
    sleeper = nullptr;
}

void wakeSleeper(int) {
    {
        std::lock_guard<std::mutex> lock(sleeper->mutex);
        ++sleeper->pending;
    }
    sleeper->cv.notify_one();
}

void BM_Logger_IdleConsumer_BareWake(benchmark::State& state) {
    idleLoop(state, wakeSleeper);
}

// ---- A call rejected by the level filter --------------------------------------------------

void BM_Logger_Rejected_Dido(benchmark::State& state) {
    int i = 0;
    for (auto _ : state) {
        Logger::log(Logger::DEBUG, "input block %d read on %s\r\n", i, SHORT_TEXT);
        benchmark::DoNotOptimize(++i);
    }
}

void BM_Logger_Rejected_Spdlog(benchmark::State& state) {
    int i = 0;
    for (auto _ : state) {
        spdLogger->debug("input block {} read on {}", i, SHORT_TEXT);
        benchmark::DoNotOptimize(++i);
    }
}

// ---- Consumer side: lines per second until a full queue has drained ------------------------

// The driver's logging thread is stopped while the queue fills, then timed from its start
// to the end of its final drain: every line is then in the file (and on standard output,
// which the binary sends to /dev/null).
void BM_Logger_Drain_Dido(benchmark::State& state) {
    double total = 0;
    for (auto _ : state) {
        stopDido();
        truncateFile(didoFile());
        Logger::setLevel(Logger::INFO);
        Logger::enableFileLogging(didoFile());
        for (int i = 0; i < DRAIN_LINES; ++i) didoCall(i);
        const Clock::time_point start = Clock::now();
        Logger::init();
        Logger::shutdown();
        const double seconds = secondsSince(start);
        Logger::disableFileLogging();
        state.SetIterationTime(seconds);
        total += seconds;
        expectWritten(didoFile(), DRAIN_LINES);  // manual time: not counted
    }
    state.counters["lines_per_s"] = DRAIN_LINES * static_cast<double>(state.iterations()) / total;
}

// spdlog's worker is held at its start while the queue fills, then released and timed
// until the pool has joined it.
void spdlogDrain(benchmark::State& state, bool flushEveryLine) {
    double total = 0;
    for (auto _ : state) {
        std::atomic<bool> go{false};
        startSpdlog(spdlog::level::info, flushEveryLine, [&go] { go.wait(false); });
        for (int i = 0; i < DRAIN_LINES; ++i) spdlogCall(i);
        const Clock::time_point start = Clock::now();
        go = true;
        go.notify_all();
        stopSpdlog();
        const double seconds = secondsSince(start);
        state.SetIterationTime(seconds);
        total += seconds;
        expectWritten(spdlogFile(), DRAIN_LINES);
    }
    state.counters["lines_per_s"] = DRAIN_LINES * static_cast<double>(state.iterations()) / total;
}

void BM_Logger_Drain_Spdlog(benchmark::State& state) {
    spdlogDrain(state, false);
}
void BM_Logger_Drain_SpdlogFlushEveryLine(benchmark::State& state) {
    spdlogDrain(state, true);
}

// No consumer at all: the producer's own fprintf calls, then one flush.
void BM_Logger_Drain_MutexFprintf(benchmark::State& state) {
    double total = 0;
    for (auto _ : state) {
        startFprintf();
        const Clock::time_point start = Clock::now();
        for (int i = 0; i < DRAIN_LINES; ++i) fprintfCall(i);
        std::fflush(fprintfOut);
        const double seconds = secondsSince(start);
        stopFprintf();
        state.SetIterationTime(seconds);
        total += seconds;
    }
    state.counters["lines_per_s"] = DRAIN_LINES * static_cast<double>(state.iterations()) / total;
}

// ---- Registration ----------------------------------------------------------------------------

void didoUp(const benchmark::State&) {
    startDido(Logger::INFO);
}
void didoRejectingUp(const benchmark::State&) {
    startDido(Logger::WARN);
}
void didoRejectingDown(const benchmark::State&) {
    stopDido();
    expectWritten(didoFile(), 0);
}
void didoBurstDown(const benchmark::State&) {
    stopDido();
    expectWritten(didoFile(), BURST_CALLS);
}
void didoIdleDown(const benchmark::State&) {
    stopDido();
    expectWritten(didoFile(), IDLE_CALLS);
}
void spdlogUp(const benchmark::State&) {
    startSpdlog(spdlog::level::info);
}
void spdlogBurstDown(const benchmark::State&) {
    stopSpdlog();
    expectWritten(spdlogFile(), BURST_CALLS);
}
void spdlogIdleDown(const benchmark::State&) {
    stopSpdlog();
    expectWritten(spdlogFile(), IDLE_CALLS);
}
void fprintfUp(const benchmark::State&) {
    startFprintf();
}
void fprintfDown(const benchmark::State&) {
    stopFprintf();
}

struct Case {
    const char* name;
    void (*body)(benchmark::State&);
    void (*setup)(const benchmark::State&) = nullptr;
    void (*teardown)(const benchmark::State&) = nullptr;
};

const bool registered = [] {
    registerProducer("Logger_Accepted/Dido", BM_Logger_Accepted_Dido, didoUp, didoBurstDown);
    registerProducer("Logger_Accepted/Spdlog", BM_Logger_Accepted_Spdlog, spdlogUp,
                     spdlogBurstDown);
    registerProducer("Logger_Accepted/MutexFprintf", BM_Logger_Accepted_MutexFprintf, fprintfUp,
                     fprintfDown);

    const Case idle[] = {
        {"Logger_IdleConsumer/Dido", BM_Logger_IdleConsumer_Dido, didoUp, didoIdleDown},
        {"Logger_IdleConsumer/Spdlog", BM_Logger_IdleConsumer_Spdlog, spdlogUp, spdlogIdleDown},
        {"Logger_IdleConsumer/BareWake", BM_Logger_IdleConsumer_BareWake, sleeperUp, sleeperDown},
    };
    for (const Case& c : idle) {
        benchmark::RegisterBenchmark(c.name, c.body)
            ->Iterations(IDLE_CALLS)
            ->Setup(c.setup)
            ->Teardown(c.teardown)
            ->Repetitions(10)
            ->ReportAggregatesOnly(true)
            ->UseManualTime();
    }

    benchmark::RegisterBenchmark("Logger_Rejected/Dido", BM_Logger_Rejected_Dido)
        ->Setup(didoRejectingUp)
        ->Teardown(didoRejectingDown)
        ->MinTime(0.1)
        ->Repetitions(10)
        ->ReportAggregatesOnly(true);
    benchmark::RegisterBenchmark("Logger_Rejected/Spdlog", BM_Logger_Rejected_Spdlog)
        ->Setup([](const benchmark::State&) { startSpdlog(spdlog::level::warn); })
        ->Teardown([](const benchmark::State&) {
            stopSpdlog();
            expectWritten(spdlogFile(), 0);
        })
        ->MinTime(0.1)
        ->Repetitions(10)
        ->ReportAggregatesOnly(true);

    const Case drain[] = {
        {"Logger_Drain/Dido", BM_Logger_Drain_Dido},
        {"Logger_Drain/Spdlog", BM_Logger_Drain_Spdlog},
        {"Logger_Drain/SpdlogFlushEveryLine", BM_Logger_Drain_SpdlogFlushEveryLine},
        {"Logger_Drain/MutexFprintf", BM_Logger_Drain_MutexFprintf},
    };
    for (const Case& c : drain) {
        benchmark::RegisterBenchmark(c.name, c.body)
            ->Iterations(3)
            ->Repetitions(7)
            ->ReportAggregatesOnly(true)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
    return true;
}();

}  // namespace
