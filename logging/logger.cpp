// How producers, the queue and the logging thread meet:
//  - Logger::log formats into a LogMessage on the caller's stack and copies it into a slot
//    of queueBuffer, a static ring of MAX_QUEUE_SIZE records; at most 8191 wait at a time.
//  - Producers are serialised by cvMutex, held across the full test, the copy and the
//    release store of qHead; a message that finds the queue full is dropped, unreported.
//  - The logging thread is the only consumer: it waits on cv until the queue is not empty
//    or running is cleared, then drains without a lock (acquire/release on qHead/qTail).
//  - shutdown clears running under cvMutex, so the thread cannot miss it, and joins after
//    the final drain: everything queued before shutdown is written.
#include "logging/logger.h"

#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <exception>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

namespace Logger {
namespace {

constexpr size_t MAX_QUEUE_SIZE = 8192;
constexpr size_t RING_BUFFER_SIZE = 5000;
constexpr size_t MAX_LOG_LENGTH = 512;
constexpr const char* const MODULE_NAME = "DIDO_Driver";

struct LogMessage {
    Level level;
    char text[MAX_LOG_LENGTH];
    std::thread::id threadId;
    std::chrono::system_clock::time_point timestamp;
};

std::array<LogMessage, MAX_QUEUE_SIZE> queueBuffer;
std::atomic<size_t> qHead{0};
std::atomic<size_t> qTail{0};
std::condition_variable cv;
std::mutex cvMutex;

std::vector<std::string> ringBuffer(RING_BUFFER_SIZE);
size_t ringIndex = 0;
std::mutex ringMutex;

std::atomic<bool> running{false};
std::thread logThread;
std::ofstream logFile;
std::atomic<bool> fileLoggingEnabled{false};
std::atomic<Level> globalLevel{DEBUG};

const char* levelToStr(Level level) {
    switch (level) {
        case DEBUG:
            return "DEBUG";
        case INFO:
            return "INFO";
        case WARN:
            return "WARN";
        case ERROR:
            return "ERROR";
    }
    return "UNK";
}

const char* colorFor(Level level) {
    switch (level) {
        case DEBUG:
            return "\033[36m";
        case INFO:
            return "\033[32m";
        case WARN:
            return "\033[33m";
        case ERROR:
            return "\033[31m";
    }
    return "";
}

bool enqueue(const LogMessage& message) {
    {
        std::lock_guard<std::mutex> lock(cvMutex);
        const size_t head = qHead.load(std::memory_order_relaxed);
        const size_t next = (head + 1) % MAX_QUEUE_SIZE;
        if (qTail.load(std::memory_order_acquire) == next) return false;
        queueBuffer[head] = message;
        qHead.store(next, std::memory_order_release);
    }
    cv.notify_one();
    return true;
}

bool dequeue(LogMessage& message) {
    const size_t tail = qTail.load(std::memory_order_relaxed);
    if (qHead.load(std::memory_order_acquire) == tail) return false;
    message = queueBuffer[tail];
    qTail.store((tail + 1) % MAX_QUEUE_SIZE, std::memory_order_release);
    return true;
}

void appendRingBuffer(const std::string& line) {
    std::lock_guard<std::mutex> lock(ringMutex);
    ringBuffer[ringIndex] = line;
    ringIndex = (ringIndex + 1) % RING_BUFFER_SIZE;
}

std::string formatLine(const LogMessage& message) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(message.timestamp);
    std::tm local{};
    localtime_r(&seconds, &local);
    std::ostringstream line;
    line << "[" << std::put_time(&local, "%Y-%m-%d %H:%M:%S") << "] "
         << "[" << MODULE_NAME << "] "
         << "[" << levelToStr(message.level) << "] "
         << "[TID:" << message.threadId << "] " << message.text;
    return line.str();
}

void writeLine(Level level, const std::string& line) {
    appendRingBuffer(line);
    if (isatty(fileno(stdout))) {
        std::cout << colorFor(level) << line << "\033[0m" << std::endl;
    } else {
        std::cout << line << std::endl;
    }
    if (fileLoggingEnabled && logFile.is_open()) {
        logFile << line << "\n";
        logFile.flush();
    }
}

// running is tested after each drain, not before the first: a shutdown that comes before the
// new thread first runs must still find everything queued written.
void loggingThreadFunc() {
    do {
        LogMessage message{};
        {
            std::unique_lock<std::mutex> lock(cvMutex);
            cv.wait(lock, [] { return !running || qTail.load() != qHead.load(); });
        }
        while (dequeue(message)) writeLine(message.level, formatLine(message));
    } while (running);
}

}  // namespace

void init() {
    if (logThread.joinable()) return;
    running = true;
    try {
        logThread = std::thread(loggingThreadFunc);
    } catch (const std::exception& e) {  // std::system_error, or std::bad_alloc for its state
        running = false;
        std::fprintf(stderr,
                     "DIDO_Driver: the logging thread could not be started (%s); "
                     "messages stay queued\n",
                     e.what());
    }
}

void shutdown() {
    {
        std::lock_guard<std::mutex> lock(cvMutex);
        running = false;
    }
    cv.notify_all();
    if (logThread.joinable()) logThread.join();
    if (logFile.is_open()) logFile.close();
}

void setLevel(Level level) {
    globalLevel = level;
}

void enableFileLogging(const std::string& path) {
    if (logFile.is_open()) logFile.close();
    logFile.clear();
    logFile.open(path, std::ios::out | std::ios::app);
    if (logFile.is_open()) fileLoggingEnabled = true;
}

void disableFileLogging() {
    fileLoggingEnabled = false;
    if (logFile.is_open()) logFile.close();
}

void log(Level level, const char* format, ...) {
    if (level < globalLevel.load()) return;
    LogMessage message;
    message.level = level;
    message.threadId = std::this_thread::get_id();
    message.timestamp = std::chrono::system_clock::now();
    va_list args;
    va_start(args, format);
    std::vsnprintf(message.text, MAX_LOG_LENGTH, format, args);
    va_end(args);
    enqueue(message);
}

std::vector<std::string> recentLines() {
    std::lock_guard<std::mutex> lock(ringMutex);
    std::vector<std::string> lines;
    for (size_t i = 0; i < RING_BUFFER_SIZE; ++i) {
        const std::string& line = ringBuffer[(ringIndex + i) % RING_BUFFER_SIZE];
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

}  // namespace Logger
