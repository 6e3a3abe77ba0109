// SPDX-License-Identifier: MIT
// A flood of log messages from eight threads while the console is a slow pipe, and while
// it is a pipe that nobody reads: producers never wait for output, a message is dropped
// only when the queue is full and is counted, and the log file holds every other line, in
// order per thread. And a stop while producers keep logging, with the console read, stuck
// or closed: it returns within its bound.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "logging/logger.h"
#include "support/capture.h"
#include "support/host.h"
#include "support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int THREADS = 8;
constexpr int PER_THREAD = 12500;  // 100,000 in all
constexpr long QUEUE_ROOM = 8191;  // the queue has 8192 slots and one always stays free

// Standard output as a pipe whose reader the test controls.
class ConsolePipe {
public:
    ConsolePipe() {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
        read_ = ends[0];
        console_.emplace(1, ends[1]);
        close(ends[1]);
    }
    ~ConsolePipe() {
        restore();
        finishReading();
        if (read_ >= 0) close(read_);
    }
    // The reader leaves: writes to standard output now fail with EPIPE.
    void closeReader() {
        close(read_);
        read_ = -1;
    }

    // Fills the pipe to the last byte through a descriptor of its own that does not block,
    // so that the next write to standard output blocks.
    void fill() {
        const int writer = open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        const std::string filler(4096, '#');
        while (write(writer, filler.data(), filler.size()) > 0) {
        }
        while (write(writer, "#", 1) > 0) {
        }
        close(writer);
    }
    // Starts reading: `chunk` bytes at a time, with a pause of `pause` after each.
    void startReading(size_t chunk, std::chrono::microseconds pause) {
        if (read_ < 0 || reader_.joinable()) return;
        reader_ = std::thread([this, chunk, pause] {
            std::vector<char> buffer(chunk);
            for (ssize_t got; (got = read(read_, buffer.data(), buffer.size())) > 0;) {
                text_.append(buffer.data(), static_cast<size_t>(got));
                if (pause.count() > 0) std::this_thread::sleep_for(pause);
            }
        });
    }
    // Puts standard output back; the reader then sees the end of the pipe.
    void restore() { console_.reset(); }
    // Everything that went through the pipe; call after restore().
    const std::string& finishReading() {
        if (reader_.joinable()) reader_.join();
        return text_;
    }

private:
    int read_ = -1;
    std::optional<FdRedirect> console_;
    std::thread reader_;
    std::string text_;
};

// Eight producers, 12,500 messages each, started at once.
class Flood {
public:
    Flood() : longest_(THREADS) {
        start_ = Clock::now();
        for (int t = 0; t < THREADS; ++t) {
            producers_.emplace_back([this, t] {
                for (int n = 0; n < PER_THREAD; ++n) {
                    const auto before = Clock::now();
                    Logger::log(Logger::INFO, "flood t%d n%05d\n", t, n);
                    longest_[t] = std::max(longest_[t], Clock::now() - before);
                }
                ++done_;
            });
        }
    }
    ~Flood() { join(); }
    // Whether every producer got through all of its calls within the deadline.
    bool finished() {
        const bool all = waitFor([&] { return done_ == THREADS; }, std::chrono::seconds(60));
        seconds_ = std::chrono::duration<double>(Clock::now() - start_).count();
        return all;
    }
    void join() {
        for (auto& producer : producers_) {
            if (producer.joinable()) producer.join();
        }
    }
    // After join().
    double longestCallUs() const {
        return std::max_element(longest_.begin(), longest_.end())->count() / 1000.0;
    }
    double seconds() const { return seconds_; }

private:
    std::vector<std::chrono::nanoseconds> longest_;
    std::vector<std::thread> producers_;
    std::atomic<int> done_{0};
    Clock::time_point start_;
    double seconds_ = 0;
};

// The flood messages of `text` in the order they stand there, as (thread, number).
std::vector<std::pair<int, int>> floodLines(const std::string& text) {
    std::vector<std::pair<int, int>> found;
    for (const std::string& line : splitLines(text)) {
        const size_t at = line.find("] flood t");
        int thread = -1, number = -1;
        if (at != std::string::npos &&
            std::sscanf(line.c_str() + at, "] flood t%d n%d", &thread, &number) == 2) {
            found.emplace_back(thread, number);
        }
    }
    return found;
}

// The numbers each thread got through, in the order written.
std::map<int, std::vector<int>> byThread(const std::vector<std::pair<int, int>>& lines) {
    std::map<int, std::vector<int>> numbers;
    for (const auto& [thread, number] : lines) numbers[thread].push_back(number);
    return numbers;
}

// The recent-line ring as one text.
std::string joined() {
    std::string text;
    for (const std::string& line : Logger::recentLines()) text += line + "\n";
    return text;
}

// The sum of the counts of the "N log lines dropped" lines in text.
long droppedIn(const std::string& text) {
    long dropped = 0;
    for (const std::string& line : linesWith(text, " log lines dropped")) {
        long count = 0;
        if (std::sscanf(line.c_str() + line.find("[WARN] [TID:"), "[WARN] [TID:%*u] %ld", &count) ==
            1) {
            dropped += count;
        }
    }
    return dropped;
}

// Logs one more line in a run of its own: the queue has room again, so the count of the
// lines dropped before it is written.
void flushDropCount(const std::string& file) {
    // The first run writes what is still queued, so that the line finds room.
    for (bool drained : {false, true}) {
        Logger::enableFileLogging(file);
        Logger::init();
        if (drained) Logger::log(Logger::INFO, "after the flood");
        Logger::shutdown();
    }
}

constexpr const char* STUCK_NOTICE =
    "Standard output took no log line for 2 s: log lines are no longer written to it in this run";
constexpr const char* CLOSED_NOTICE =
    "Standard output failed (Broken pipe): log lines are no longer written to it in this run";

class LogFlood : public ::testing::Test {
protected:
    LogFlood() {
        {
            FdCapture leftovers;  // lines an earlier test left queued
            Logger::init();
            Logger::shutdown();
        }
        Logger::setLevel(Logger::INFO);
        Logger::enableFileLogging(dir.file("flood.log"));
    }
    ~LogFlood() override {
        Logger::shutdown();
        Logger::disableFileLogging();
    }
    TempDir dir;
};

TEST_F(LogFlood, WithTheConsoleStuckProducersNeverWaitAndEveryLineIsWrittenOrCounted) {
    FdCapture errors(2);
    ConsolePipe console;
    console.fill();
    Logger::init();
    Logger::log(Logger::INFO, "stall\n");
    // The line is in the ring before it goes to the console, where the logging thread now
    // waits for the full pipe: nothing leaves the queue until it gives the console up.
    const bool stalled = waitFor([] { return !linesWith(joined(), "] stall").empty(); });
    bool finished = false;
    std::optional<Flood> flood;
    if (stalled) {
        flood.emplace();
        finished = flood->finished();
    }
    // The notice on standard error, not in the ring: the lines after it may drain through
    // the ring before a look there.
    const bool leftConsole =
        waitFor([&] { return !linesWith(errors.text(), STUCK_NOTICE).empty(); });
    if (flood) flood->join();
    console.startReading(4096, std::chrono::microseconds(0));
    Logger::shutdown();
    flushDropCount(dir.file("flood.log"));
    console.restore();
    const std::string& shown = console.finishReading();
    errors.stop();

    ASSERT_TRUE(stalled);
    EXPECT_TRUE(finished) << "a producer waited for the console";
    EXPECT_TRUE(leftConsole);
    const std::string file = readFile(dir.file("flood.log"));
    const auto written = floodLines(file);
    // Each thread's written messages are in order; every other one is counted as dropped.
    for (const auto& [thread, numbers] : byThread(written)) {
        for (size_t i = 1; i < numbers.size(); ++i) {
            ASSERT_LT(numbers[i - 1], numbers[i]) << "thread " << thread;
        }
    }
    EXPECT_GE(static_cast<long>(written.size()), QUEUE_ROOM);
    EXPECT_EQ(static_cast<long>(written.size()) + droppedIn(file), THREADS * PER_THREAD);
    EXPECT_EQ(linesWith(file, STUCK_NOTICE).size(), 1u);
    EXPECT_EQ(linesWith(errors.text(), STUCK_NOTICE).size(), 1u);
    // The first run left the console; the run after it writes there again.
    EXPECT_TRUE(floodLines(shown).empty());
    EXPECT_EQ(linesWith(shown, "] after the flood").size(), 1u);
    std::printf(
        "stuck console: %zu of %d messages written, %ld counted as dropped, longest call "
        "%.1f us, %.2f s\n",
        written.size(), THREADS * PER_THREAD, droppedIn(file), flood->longestCallUs(),
        flood->seconds());
}

TEST_F(LogFlood, ASlowConsoleGetsEveryLineThatWasNotDroppedInOrderPerThread) {
    ConsolePipe console;
    console.startReading(512, std::chrono::microseconds(200));
    Logger::init();
    Flood flood;
    const bool finished = flood.finished();
    flood.join();
    Logger::shutdown();
    flushDropCount(dir.file("flood.log"));
    console.restore();
    const std::string& shown = console.finishReading();

    EXPECT_TRUE(finished) << "a producer waited for the console";
    const std::string file = readFile(dir.file("flood.log"));
    const auto written = floodLines(file);
    for (const auto& [thread, numbers] : byThread(written)) {
        for (size_t i = 1; i < numbers.size(); ++i) {
            ASSERT_LT(numbers[i - 1], numbers[i]) << "thread " << thread;
        }
    }
    const long dropped = THREADS * PER_THREAD - static_cast<long>(written.size());
    // A drop means 8191 messages were waiting, and each of them is written later.
    if (dropped > 0) {
        EXPECT_GE(static_cast<long>(written.size()), QUEUE_ROOM);
    }
    EXPECT_EQ(droppedIn(file), dropped) << "every dropped line is counted";
    EXPECT_EQ(floodLines(shown), written) << "the console shows what the file holds";
    EXPECT_EQ(droppedIn(shown), dropped);
    std::printf("slow console: %zu written, %ld dropped, longest call %.1f us, %.2f s\n",
                written.size(), dropped, flood.longestCallUs(), flood.seconds());
}

enum class ConsoleFault { NONE, STUCK, CLOSED };

struct StopCase {
    const char* name;
    ConsoleFault fault;
    const char* notice;  // what the logger says about the console, if anything
};

void PrintTo(const StopCase& c, std::ostream* out) {
    *out << c.name;
}

const StopCase STOP_CASES[] = {
    {"ReadConsole", ConsoleFault::NONE, nullptr},
    {"StuckConsole", ConsoleFault::STUCK, STUCK_NOTICE},
    {"ClosedConsole", ConsoleFault::CLOSED, CLOSED_NOTICE},
};

// The console limit (2 s) for the line in hand, the same again for the notice on standard
// error, and then at most a queue full of lines for the file; generous for a loaded machine.
constexpr auto STOP_BOUND = std::chrono::seconds(12);
constexpr int LOOPING_PRODUCERS = 2;

class StopWhileLogging : public LogFlood, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StopWhileLogging, ReturnsWithinItsBoundAndLaterLinesWaitForTheNextRun) {
    FdCapture errors(2);
    ConsolePipe console;
    switch (GetParam().fault) {
        case ConsoleFault::NONE:
            console.startReading(4096, std::chrono::microseconds(0));
            break;
        case ConsoleFault::STUCK:
            console.fill();
            break;
        case ConsoleFault::CLOSED:
            console.closeReader();
            break;
    }
    Logger::init();
    std::atomic<bool> stopProducers{false};
    std::array<std::atomic<long>, LOOPING_PRODUCERS> logged{};
    std::vector<std::thread> producers;
    for (int p = 0; p < LOOPING_PRODUCERS; ++p) {
        producers.emplace_back([&, p] {
            while (!stopProducers) {
                Logger::log(Logger::INFO, "loop p%d n%ld", p, logged[p].load());
                ++logged[p];
            }
        });
    }
    // Each producer has logged a while, and goes on for a while after the stop returns:
    // those lines wait in the queue.
    auto eachLoggedMore = [&](long lines) {
        std::array<long, LOOPING_PRODUCERS> from{};
        for (int p = 0; p < LOOPING_PRODUCERS; ++p) from[p] = logged[p];
        return waitFor([&] {
            for (int p = 0; p < LOOPING_PRODUCERS; ++p) {
                if (logged[p] < from[p] + lines) return false;
            }
            return true;
        });
    };
    const bool producing = eachLoggedMore(1000);
    std::atomic<bool> stopped{false};
    const auto before = Clock::now();
    std::thread stopper([&] {
        Logger::shutdown();
        stopped = true;
    });
    const bool returned = waitFor([&] { return stopped.load(); }, std::chrono::seconds(30));
    const auto took = Clock::now() - before;
    const bool producedAfter = returned && eachLoggedMore(1000);
    stopProducers = true;
    for (std::thread& producer : producers) producer.join();
    console.startReading(4096, std::chrono::microseconds(0));  // frees a stop that still waits
    stopper.join();
    console.restore();
    {
        FdCapture later;  // the next runs write to the test's own standard output
        flushDropCount(dir.file("flood.log"));
    }
    console.finishReading();
    errors.stop();

    ASSERT_TRUE(producing);
    EXPECT_TRUE(returned) << "the stop did not return while producers kept logging";
    EXPECT_TRUE(producedAfter);
    EXPECT_LT(took, STOP_BOUND);
    // Every line logged was written, in order, or counted as dropped, the later ones by the
    // next run.
    const std::string file = readFile(dir.file("flood.log"));
    std::map<int, std::vector<long>> numbers;
    for (const std::string& line : linesWith(file, "] loop p")) {
        int p = -1;
        long n = -1;
        if (std::sscanf(line.c_str() + line.find("] loop p"), "] loop p%d n%ld", &p, &n) == 2) {
            numbers[p].push_back(n);
        }
    }
    long written = 0;
    for (const auto& [p, ns] : numbers) {
        for (size_t i = 1; i < ns.size(); ++i) ASSERT_LT(ns[i - 1], ns[i]) << "producer " << p;
        written += static_cast<long>(ns.size());
    }
    long total = 0;
    for (const auto& count : logged) total += count;
    EXPECT_EQ(written + droppedIn(file), total);
    const size_t notices = GetParam().notice ? 1u : 0u;
    const char* const notice = GetParam().notice ? GetParam().notice : "Standard output";
    EXPECT_EQ(linesWith(file, notice).size(), notices);
    EXPECT_EQ(linesWith(errors.text(), notice).size(), notices);
    std::printf("%s: stop took %.1f ms; %ld lines logged, %ld written, %ld counted as dropped\n",
                GetParam().name, std::chrono::duration<double, std::milli>(took).count(), total,
                written, droppedIn(file));
}

INSTANTIATE_TEST_SUITE_P(ProducersInALoop, StopWhileLogging, ::testing::ValuesIn(STOP_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
