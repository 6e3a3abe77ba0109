// A flood of log messages from eight threads while the console is a slow pipe, and while
// it is a pipe that nobody reads: producers never wait for output, a message is dropped
// only when the queue is full, and the log file holds every other line, in order per thread.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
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
        close(read_);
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

class LogFlood : public ::testing::Test {
protected:
    LogFlood() {
        Logger::setLevel(Logger::INFO);
        Logger::enableFileLogging(dir.file("flood.log"));
    }
    ~LogFlood() override {
        Logger::shutdown();
        Logger::disableFileLogging();
    }
    TempDir dir;
};

TEST_F(LogFlood, WithTheConsoleStuckExactlyAQueueFullGetsThroughAndProducersNeverWait) {
    ConsolePipe console;
    console.fill();
    Logger::init();
    Logger::log(Logger::INFO, "stall\n");
    // The line is in the ring before it goes to the console, where the logging thread now
    // waits for the full pipe: from here on nothing leaves the queue.
    const bool stalled = waitFor([] {
        for (const std::string& line : Logger::recentLines()) {
            if (line.find("] stall") != std::string::npos) return true;
        }
        return false;
    });
    bool finished = false;
    std::optional<Flood> flood;
    if (stalled) {
        flood.emplace();
        finished = flood->finished();
    }
    console.startReading(4096, std::chrono::microseconds(500));
    if (flood) flood->join();
    Logger::shutdown();
    console.restore();
    const std::string& shown = console.finishReading();

    ASSERT_TRUE(stalled);
    EXPECT_TRUE(finished) << "a producer waited for the console";
    const auto written = floodLines(readFile(dir.file("flood.log")));
    EXPECT_EQ(static_cast<long>(written.size()), QUEUE_ROOM);
    // Once the queue is full it stays full: each thread got a first stretch of its messages
    // through and lost all of the rest.
    for (const auto& [thread, numbers] : byThread(written)) {
        for (size_t i = 0; i < numbers.size(); ++i) {
            ASSERT_EQ(numbers[i], static_cast<int>(i)) << "thread " << thread;
        }
    }
    EXPECT_EQ(floodLines(shown), written) << "the console shows what the file holds";
    std::printf("stuck console: %zu of %d messages written, longest call %.1f us, %.2f s\n",
                written.size(), THREADS * PER_THREAD, flood->longestCallUs(), flood->seconds());
}

TEST_F(LogFlood, ASlowConsoleGetsEveryLineThatWasNotDroppedInOrderPerThread) {
    ConsolePipe console;
    console.startReading(512, std::chrono::microseconds(200));
    Logger::init();
    Flood flood;
    const bool finished = flood.finished();
    flood.join();
    Logger::shutdown();
    console.restore();
    const std::string& shown = console.finishReading();

    EXPECT_TRUE(finished) << "a producer waited for the console";
    const auto written = floodLines(readFile(dir.file("flood.log")));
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
    EXPECT_EQ(floodLines(shown), written) << "the console shows what the file holds";
    std::printf("slow console: %zu written, %ld dropped, longest call %.1f us, %.2f s\n",
                written.size(), dropped, flood.longestCallUs(), flood.seconds());
}

}  // namespace
