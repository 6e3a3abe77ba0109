// SPDX-License-Identifier: MIT
// How producers, the queue and the logging thread meet:
//  - Logger::log formats into a LogMessage on the caller's stack and copies it into a slot
//    of queueBuffer, a static ring of MAX_QUEUE_SIZE records; at most 8191 wait at a time.
//  - Producers are serialised by cvMutex, held across the full test, the copy and the
//    release store of qHead. A message that finds the queue full is dropped and counted;
//    the first producer that finds room again queues one WARN line with the count first.
//  - The logging thread is the only consumer: it waits on cv until the queue is not empty
//    or running is cleared, then drains without a lock (acquire/release on qHead/qTail).
//  - shutdown clears running under cvMutex. The thread then writes what is queued at that
//    point and ends; lines that producers keep adding wait for the next init, so a producer
//    in a loop cannot hold shutdown.
//  - Output never holds the thread for long: a console that takes no whole line within
//    CONSOLE_LIMIT, or whose reader has gone, is left for the rest of the run. SIGPIPE and
//    SIGXFSZ are blocked in the logging thread, so its writes fail with EPIPE and EFBIG
//    instead of signalling the host; the signal left pending is taken at once.
#include "logging/logger.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <iomanip>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

namespace Logger {
namespace {

constexpr size_t MAX_QUEUE_SIZE = 8192;
constexpr size_t RING_BUFFER_SIZE = 5000;
constexpr size_t MAX_LOG_LENGTH = 512;
constexpr const char* const MODULE_NAME = "DIDO_Driver";
constexpr std::chrono::seconds CONSOLE_LIMIT{2};

struct LogMessage {
    Level level;
    char text[MAX_LOG_LENGTH];
    std::thread::id threadId;
    std::chrono::system_clock::time_point timestamp;
    // Trailing bytes of text that are the format's own line end, written as they are.
    unsigned char lineEnd = 0;
};

std::array<LogMessage, MAX_QUEUE_SIZE> queueBuffer;
std::atomic<size_t> qHead{0};
std::atomic<size_t> qTail{0};
std::condition_variable cv;
std::mutex cvMutex;
size_t droppedLines = 0;  // guarded by cvMutex

std::vector<std::string> ringBuffer(RING_BUFFER_SIZE);
size_t ringIndex = 0;
std::mutex ringMutex;

std::atomic<bool> running{false};
std::thread logThread;
std::atomic<Level> globalLevel{DEBUG};

// Console state, touched only by the logging thread (and by init before it starts one).
bool consoleLeft = false;

// The file sink. fileMutex guards the descriptor and its write state, so that the sink can
// be switched while the logging thread runs.
std::mutex fileMutex;
int logFd = -1;
std::atomic<bool> fileLoggingEnabled{false};
bool fileFailing = false;     // the last write failed
size_t fileLost = 0;          // lines not written since then
bool fileNeedsBreak = false;  // a half line could not be taken back: end it first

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

size_t trailingLineEnd(const char* text, size_t length) {
    size_t count = 0;
    while (count < length &&
           (text[length - 1 - count] == '\n' || text[length - 1 - count] == '\r')) {
        ++count;
    }
    return count;
}

// Fills message from format and args, as log does, stamped now by the calling thread.
void compose(LogMessage& message, Level level, const char* format, va_list args) {
    message.level = level;
    message.threadId = std::this_thread::get_id();
    message.timestamp = std::chrono::system_clock::now();
    const int length = std::vsnprintf(message.text, MAX_LOG_LENGTH, format, args);
    if (length < 0) {
        message.text[0] = '\0';
        message.lineEnd = 0;
        return;
    }
    // A cut text has lost the format's line end: everything in it is escaped.
    if (static_cast<size_t>(length) >= MAX_LOG_LENGTH) {
        message.lineEnd = 0;
        return;
    }
    const size_t formatEnd = trailingLineEnd(format, std::strlen(format));
    const size_t textEnd = trailingLineEnd(message.text, static_cast<size_t>(length));
    message.lineEnd = static_cast<unsigned char>(std::min(formatEnd, textEnd));
}

void composef(LogMessage& message, Level level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void composef(LogMessage& message, Level level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    compose(message, level, format, args);
    va_end(args);
}

// Copies message into the next slot; false when the queue is full. cvMutex is held.
bool pushLocked(const LogMessage& message) {
    const size_t head = qHead.load(std::memory_order_relaxed);
    const size_t next = (head + 1) % MAX_QUEUE_SIZE;
    if (qTail.load(std::memory_order_acquire) == next) return false;
    queueBuffer[head] = message;
    qHead.store(next, std::memory_order_release);
    return true;
}

bool enqueue(const LogMessage& message) {
    bool queued = false;
    {
        std::lock_guard<std::mutex> lock(cvMutex);
        if (droppedLines > 0) {
            LogMessage notice;
            composef(notice, WARN, "%zu log lines dropped", droppedLines);
            if (pushLocked(notice)) droppedLines = 0;
        }
        queued = droppedLines == 0 && pushLocked(message);
        if (!queued) ++droppedLines;
    }
    if (queued) cv.notify_one();
    return queued;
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

// Control bytes from the texts of callers (names from the configuration, tool output) would
// otherwise split a line or drive the terminal; only the format's own line end stays raw.
void appendEscaped(std::string& line, const char* text, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte == '\n') {
            line += "\\n";
        } else if (byte == '\r') {
            line += "\\r";
        } else if (byte == '\t') {
            line += "\\t";
        } else if (byte < 0x20 || byte == 0x7f) {
            char code[5];
            std::snprintf(code, sizeof code, "\\x%02x", byte);
            line += code;
        } else {
            line += static_cast<char>(byte);
        }
    }
}

std::string formatLine(const LogMessage& message) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(message.timestamp);
    std::tm local{};
    localtime_r(&seconds, &local);
    std::ostringstream head;
    head << "[" << std::put_time(&local, "%Y-%m-%d %H:%M:%S") << "] "
         << "[" << MODULE_NAME << "] "
         << "[" << levelToStr(message.level) << "] "
         << "[TID:" << message.threadId << "] ";
    std::string line = head.str();
    const size_t length = strnlen(message.text, MAX_LOG_LENGTH);
    const size_t kept = std::min<size_t>(message.lineEnd, length);
    appendEscaped(line, message.text, length - kept);
    line.append(message.text + length - kept, kept);
    return line;
}

// A line of the logger's own about one sink, for the other sinks.
struct Notice {
    Level level;
    std::string line;
};

Notice noticeOf(Level level, const char* format, ...) __attribute__((format(printf, 2, 3)));
Notice noticeOf(Level level, const char* format, ...) {
    LogMessage message;
    va_list args;
    va_start(args, format);
    compose(message, level, format, args);
    va_end(args);
    Notice notice{level, formatLine(message)};
    appendRingBuffer(notice.line);
    return notice;
}

// Takes the signal that a failed write left pending for this thread, so that it is never
// delivered once the mask is lifted; the host's disposition stays as it is.
void takePending(int signal) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    const timespec now{0, 0};
    while (sigtimedwait(&set, nullptr, &now) == -1 && errno == EINTR) {
    }
}

// Writes all of data to fd within limit. Returns 0, the write's errno, or ETIMEDOUT when
// fd took not all of it in time. fd may be blocking: a write follows only a ready poll.
int writeWithin(int fd, const std::string& data, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    size_t done = 0;
    while (done < data.size()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return ETIMEDOUT;
        pollfd ready{fd, POLLOUT, 0};
        const int polled = poll(&ready, 1, static_cast<int>(left.count()));
        if (polled < 0 && errno == EINTR) continue;
        if (polled < 0) return errno;
        if (polled == 0) return ETIMEDOUT;
        if (ready.revents & POLLNVAL) return EBADF;
        const ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0) {
            const int error = errno;
            if (error == EPIPE) takePending(SIGPIPE);
            return error;
        }
        done += static_cast<size_t>(n);
    }
    return 0;
}

std::optional<Notice> writeFileLine(const std::string& line);

// Ends the console for this run and says so in the ring, the file and on standard error.
void leaveConsole(int error) {
    consoleLeft = true;
    const Notice notice =
        error == ETIMEDOUT
            ? noticeOf(ERROR,
                       "Standard output took no log line for %lld s: log lines are no longer "
                       "written to it in this run",
                       static_cast<long long>(CONSOLE_LIMIT.count()))
            : noticeOf(ERROR,
                       "Standard output failed (%s): log lines are no longer written to it in "
                       "this run",
                       std::strerror(error));
    writeFileLine(notice.line);  // the console is left: a notice about the file goes nowhere
    writeWithin(STDERR_FILENO, notice.line + "\n", CONSOLE_LIMIT);
}

void writeConsoleLine(Level level, const std::string& line) {
    if (consoleLeft) return;
    const int error =
        isatty(STDOUT_FILENO)
            ? writeWithin(STDOUT_FILENO, colorFor(level) + line + "\033[0m\n", CONSOLE_LIMIT)
            : writeWithin(STDOUT_FILENO, line + "\n", CONSOLE_LIMIT);
    if (error != 0) leaveConsole(error);
}

// One write attempt of a whole line; a part that went in is taken back. Returns the errno.
int appendWhole(int fd, const std::string& data) {
    const off_t start = lseek(fd, 0, SEEK_END);
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int error = n < 0 ? errno : ENOSPC;
            if (error == EFBIG) takePending(SIGXFSZ);
            if (done > 0 && (start < 0 || ftruncate(fd, start) != 0)) fileNeedsBreak = true;
            return error;
        }
        done += static_cast<size_t>(n);
    }
    return 0;
}

// Writes line to the log file if it is on; after a failed write every line tries again. The
// first failure and the first line that goes in again give a notice for the console.
std::optional<Notice> writeFileLine(const std::string& line) {
    std::lock_guard<std::mutex> lock(fileMutex);
    if (!fileLoggingEnabled || logFd < 0) return std::nullopt;
    const bool hadBreak = fileNeedsBreak;
    const int error = appendWhole(logFd, (hadBreak ? "\n" : "") + line + "\n");
    if (error != 0) {
        ++fileLost;
        if (fileFailing) return std::nullopt;
        fileFailing = true;
        return noticeOf(ERROR,
                        "The log file could not be written (%s): its lines are lost until a "
                        "write succeeds",
                        std::strerror(error));
    }
    if (hadBreak) fileNeedsBreak = false;
    if (!fileFailing) return std::nullopt;
    fileFailing = false;
    Notice notice = noticeOf(WARN, "%zu log lines are missing from the log file", fileLost);
    fileLost = 0;
    appendWhole(logFd, notice.line + "\n");
    return notice;
}

void writeLine(const LogMessage& message) {
    const std::string line = formatLine(message);
    appendRingBuffer(line);
    writeConsoleLine(message.level, line);
    if (const std::optional<Notice> notice = writeFileLine(line)) {
        writeConsoleLine(notice->level, notice->line);
    }
}

void blockWriteSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    sigaddset(&set, SIGXFSZ);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// The end of the drain is taken when the thread first sees running cleared: what is queued
// then is written, later lines wait for the next thread. running is tested after each drain,
// not before the first: a shutdown that comes before the new thread first runs must still
// find everything queued written.
void loggingThreadFunc() {
    blockWriteSignals();
    std::optional<size_t> end;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(cvMutex);
            cv.wait(lock, [] { return !running || qTail.load() != qHead.load(); });
        }
        LogMessage message{};
        for (;;) {
            if (!end && !running) end = qHead.load();
            if (end && qTail.load() == *end) return;
            if (!dequeue(message)) break;
            writeLine(message);
        }
    }
}

const char* kindOf(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    return "not a regular file";
}

void closeFileLocked() {
    if (logFd >= 0) close(logFd);
    logFd = -1;
    fileFailing = false;
    fileLost = 0;
    fileNeedsBreak = false;
}

}  // namespace

void init() {
    if (logThread.joinable()) return;
    running = true;
    consoleLeft = false;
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
    std::lock_guard<std::mutex> lock(fileMutex);
    closeFileLocked();
}

void setLevel(Level level) {
    globalLevel = level;
}

void enableFileLogging(const std::string& path) {
    // Never follow a link planted at the path, never wait for a FIFO's reader, and keep the
    // descriptor out of the tools the driver starts.
    const int fd = open(path.c_str(),
                        O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0666);
    const int error = errno;
    struct stat info {};
    const char* kind = nullptr;
    if (fd >= 0) {
        if (fstat(fd, &info) == 0 && !S_ISREG(info.st_mode)) kind = kindOf(info.st_mode);
    } else if (error == ELOOP) {
        kind = "a symbolic link";
    } else if ((error == EISDIR || error == ENXIO) && lstat(path.c_str(), &info) == 0) {
        kind = kindOf(info.st_mode);
    }
    {
        std::lock_guard<std::mutex> lock(fileMutex);
        closeFileLocked();
        if (fd >= 0 && kind == nullptr) {
            logFd = fd;
            fileLoggingEnabled = true;
            return;
        }
        fileLoggingEnabled = false;
    }
    if (fd >= 0) close(fd);
    if (kind != nullptr) {
        log(ERROR, "The log file %s is %s, not a regular file: file logging is off for this run",
            path.c_str(), kind);
    } else {
        log(ERROR, "The log file %s could not be opened (%s): file logging is off for this run",
            path.c_str(), std::strerror(error));
    }
}

void disableFileLogging() {
    std::lock_guard<std::mutex> lock(fileMutex);
    fileLoggingEnabled = false;
    closeFileLocked();
}

void log(Level level, const char* format, ...) {
    if (level < globalLevel.load()) return;
    LogMessage message;
    va_list args;
    va_start(args, format);
    compose(message, level, format, args);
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
