// SPDX-License-Identifier: MIT
// A sink in the console's place, for tests of what is logged: it keeps the lines it gets,
// counts them and the batches they came in, and can be made slow. With Logger::drain (or
// Logger::shutdown) a test knows when the lines are there, instead of reading descriptor 1
// and waiting. Only for tests that link the logger itself.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "logging/logger.h"

class TestSink : public Logger::Sink {
public:
    TestSink() { Logger::setConsoleSink(this); }
    ~TestSink() override { Logger::setConsoleSink(nullptr); }
    TestSink(const TestSink&) = delete;
    TestSink& operator=(const TestSink&) = delete;

    // Every later line takes this long to write, as on a slow console.
    void setDelay(std::chrono::microseconds perLine) {
        std::lock_guard<std::mutex> lock(mutex_);
        delay_ = perLine;
    }

    void write(const std::string_view* lines, std::size_t count) override {
        std::chrono::microseconds delay;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            delay = delay_;
        }
        if (delay.count() > 0) std::this_thread::sleep_for(delay * count);
        std::lock_guard<std::mutex> lock(mutex_);
        for (std::size_t i = 0; i < count; ++i) lines_.emplace_back(lines[i]);
        ++batches_;
    }

    // The lines so far, as the console would show them without colour and line ends.
    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    // The lines so far, each followed by "\n", as the console gets them from a pipe.
    std::string text() const {
        std::string text;
        for (const std::string& line : lines()) text += line + "\n";
        return text;
    }
    std::size_t lineCount() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_.size();
    }
    std::size_t batchCount() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return batches_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    std::size_t batches_ = 0;
    std::chrono::microseconds delay_{0};
};
