// SPDX-License-Identifier: MIT
// How producers, the queue and the logging thread meet:
//  - Logger::log formats into a LogMessage on the caller's stack and copies it into a slot
//    of queueBuffer, a static ring of MAX_QUEUE_SIZE records; at most 8191 wait at a time.
//  - Producers are serialised by cvMutex, held across the full test, the copy and the
//    release store of qHead. A message that finds the queue full is dropped and counted;
//    the first producer that finds room again queues one WARN line with the count first.
//  - The logging thread is the only consumer: it waits on cv until the queue is not empty
//    or running is cleared, then drains without a lock (acquire/release on qHead/qTail).
//    It takes up to BATCH_LINES records at a time, builds their lines straight into the
//    ring, frees the slots and writes the batch with one writev per sink (the file, then
//    the console): whole lines, in the order queued.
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
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <type_traits>

namespace Logger {
namespace {

constexpr size_t MAX_QUEUE_SIZE = 8192;
constexpr size_t RING_BUFFER_SIZE = 5000;
constexpr size_t MAX_LOG_LENGTH = 512;
constexpr const char* const MODULE_NAME = "DIDO_Driver";
constexpr std::chrono::seconds CONSOLE_LIMIT{2};
// Lines per writev: three pieces a line on a terminal stay under IOV_MAX (1024), and the
// batch stays far below the ring's size, whose entries the batch's pieces point into.
constexpr size_t BATCH_LINES = 256;
constexpr int MAX_PIECES = 1024;

struct LogMessage {
    Level level;
    char text[MAX_LOG_LENGTH];
    std::thread::id threadId;
    std::chrono::system_clock::time_point timestamp;
    // Trailing bytes of text that are the format's own line end, written as they are.
    unsigned char lineEnd = 0;
    std::uint16_t length = 0;  // of text, without its NUL
};

std::array<LogMessage, MAX_QUEUE_SIZE> queueBuffer;
std::atomic<size_t> qHead{0};
std::atomic<size_t> qTail{0};
std::condition_variable cv;
std::mutex cvMutex;
size_t droppedLines = 0;          // guarded by cvMutex
std::uint64_t queuedLines = 0;    // ever queued; guarded by cvMutex
std::uint64_t writtenLines = 0;   // ever written by a logging thread; guarded by cvMutex
bool consuming = false;           // a logging thread runs and writes; guarded by cvMutex
std::condition_variable drained;  // with cvMutex: writtenLines grew or the thread ended

std::vector<std::string> ringBuffer(RING_BUFFER_SIZE);
size_t ringIndex = 0;
std::mutex ringMutex;

std::atomic<bool> running{false};
std::thread logThread;
std::atomic<Level> globalLevel{DEBUG};

// Console state, touched only by the logging thread (and by init before it starts one).
bool consoleLeft = false;
std::mutex sinkMutex;         // held by the logging thread while it hands a batch to consoleSink
Sink* consoleSink = nullptr;  // guarded by sinkMutex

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
        message.length = 0;
        return;
    }
    // A cut text has lost the format's line end: everything in it is escaped.
    if (static_cast<size_t>(length) >= MAX_LOG_LENGTH) {
        message.lineEnd = 0;
        message.length = MAX_LOG_LENGTH - 1;
        return;
    }
    message.length = static_cast<std::uint16_t>(length);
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
    ++queuedLines;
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

void appendRingBuffer(const std::string& line) {
    std::lock_guard<std::mutex> lock(ringMutex);
    ringBuffer[ringIndex] = line;
    ringIndex = (ringIndex + 1) % RING_BUFFER_SIZE;
}

// The length of the valid UTF-8 sequence at text (at most `left` bytes), or 0.
size_t utf8Length(const unsigned char* text, size_t left) {
    const unsigned char lead = text[0];
    size_t length = 0;
    unsigned char low = 0x80, high = 0xbf;  // the range of the second byte
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        if (lead == 0xe0) low = 0xa0;   // no overlong form
        if (lead == 0xed) high = 0x9f;  // no surrogate
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        if (lead == 0xf0) low = 0x90;
        if (lead == 0xf4) high = 0x8f;  // nothing above U+10FFFF
    } else {
        return 0;
    }
    if (left < length || text[1] < low || text[1] > high) return 0;
    for (size_t i = 2; i < length; ++i) {
        if (text[i] < 0x80 || text[i] > 0xbf) return 0;
    }
    return length;
}

void appendCode(std::string& line, const char* form, unsigned byte) {
    char code[8];
    const int n = std::snprintf(code, sizeof code, form, byte);
    line.append(code, static_cast<size_t>(n));
}

// Whether all eight bytes of word are printable ASCII (0x20..0x7e): no byte below 0x20
// (subtracting 0x20 borrows into its top bit) and none from 0x7f on (adding 1 reaches it).
bool isPlain(std::uint64_t word) {
    constexpr std::uint64_t ONES = 0x0101010101010101ULL;
    constexpr std::uint64_t TOPS = 0x8080808080808080ULL;
    const std::uint64_t below = (word - 0x20 * ONES) & ~word;
    const std::uint64_t above = word | (word + ONES);
    return ((below | above) & TOPS) == 0;
}

// Control bytes from the texts of callers (names from the configuration, tool output) would
// otherwise split a line or drive the terminal; only the format's own line end stays raw.
// C1 controls count too, as the character (U+0080..U+009F) and as a byte of no character:
// terminals that honour them act on either.
void appendEscaped(std::string& line, const char* text, size_t length) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    size_t plain = 0;  // start of the run of bytes that go as they are
    size_t i = 0;
    auto flush = [&] { line.append(text + plain, i - plain); };
    while (i < length) {
        for (std::uint64_t word;
             i + 8 <= length && (std::memcpy(&word, bytes + i, 8), isPlain(word));) {
            i += 8;
        }
        while (i < length && bytes[i] >= 0x20 && bytes[i] < 0x7f) ++i;
        if (i == length) break;
        const unsigned char byte = bytes[i];
        if (byte >= 0x80) {
            const size_t sequence = utf8Length(bytes + i, length - i);
            const bool c1Character = sequence == 2 && byte == 0xc2 && bytes[i + 1] <= 0x9f;
            if (sequence > 0 && !c1Character) {
                i += sequence;
                continue;
            }
            if (sequence == 0 && byte >= 0xa0) {  // not a control in any reading: kept
                ++i;
                continue;
            }
            flush();
            if (c1Character) {
                appendCode(line, "\\u%04x", bytes[i + 1]);
                i += 2;
            } else {
                appendCode(line, "\\x%02x", byte);
                ++i;
            }
            plain = i;
            continue;
        }
        flush();
        if (byte == '\n') {
            line += "\\n";
        } else if (byte == '\r') {
            line += "\\r";
        } else if (byte == '\t') {
            line += "\\t";
        } else {
            appendCode(line, "\\x%02x", byte);
        }
        plain = ++i;
    }
    flush();
}

// The parts of a line that repeat from one line to the next, kept by the logging thread so
// that a batch does not convert the same second or thread id again for every line.
// Fixed-size text, so that the state below has nothing to destroy: a run that a host
// leaves active at exit may still be writing lines.
struct ShortText {
    char text[40];
    size_t length = 0;

    std::string_view view() const { return {text, length}; }
    void assign(std::string_view from) {
        length = std::min(from.size(), sizeof text);
        std::memcpy(text, from.data(), length);
    }
};

class LineParts {
public:
    // "[" date and time "] "
    std::string_view stamp(std::chrono::system_clock::time_point when) {
        const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
        if (seconds != stampSeconds_ || stamp_.length == 0) {
            std::tm local{};
            localtime_r(&seconds, &local);
            stamp_.length =
                std::strftime(stamp_.text, sizeof stamp_.text, "[%Y-%m-%d %H:%M:%S] ", &local);
            stampSeconds_ = seconds;
        }
        return stamp_.view();
    }
    // The thread id as the standard stream inserter writes it.
    std::string_view thread(std::thread::id id) {
        if (last_ != nullptr && last_->id == id) return last_->text.view();
        Entry& entry = threads_[std::hash<std::thread::id>{}(id) % threads_.size()];
        if (!entry.known || entry.id != id) {
            std::ostringstream text;
            text << id;
            entry.known = true;
            entry.id = id;
            entry.text.assign(text.str());
        }
        last_ = &entry;
        return entry.text.view();
    }

private:
    struct Entry {
        bool known = false;
        std::thread::id id;
        ShortText text;
    };
    std::time_t stampSeconds_ = 0;
    ShortText stamp_;
    std::array<Entry, 16> threads_;
    const Entry* last_ = nullptr;
};
static_assert(std::is_trivially_destructible_v<LineParts>);

LineParts& lineParts() {
    static LineParts parts;  // the logging thread's alone
    return parts;
}

// Builds the line of message into line, as the ring keeps it: the text's own line end
// included. Returns the length that the console and the file write, which leave that line
// end out and end the line with one "\n" of their own.
size_t formatLine(std::string& line, const LogMessage& message) {
    LineParts& parts = lineParts();
    line.clear();
    line += parts.stamp(message.timestamp);
    line += "[";
    line += MODULE_NAME;
    line += "] [";
    line += levelToStr(message.level);
    line += "] [TID:";
    line += parts.thread(message.threadId);
    line += "] ";
    const size_t length = message.length;
    const size_t kept = std::min<size_t>(message.lineEnd, length);
    appendEscaped(line, message.text, length - kept);
    const size_t sinkLength = line.size();
    line.append(message.text + length - kept, kept);
    return sinkLength;
}

// A line of the logger's own about one sink, for the others. It goes into the ring when
// it is told, not when it is made: a notice the file could not take is not a line of the run.
struct Notice {
    Level level;
    std::string line;
    size_t sinkLength;
    std::string_view forSinks() const { return std::string_view(line).substr(0, sinkLength); }
};

Notice noticeOf(Level level, const char* format, ...) __attribute__((format(printf, 2, 3)));
Notice noticeOf(Level level, const char* format, ...) {
    LogMessage message;
    va_list args;
    va_start(args, format);
    compose(message, level, format, args);
    va_end(args);
    Notice notice{level, {}, 0};
    notice.sinkLength = formatLine(notice.line, message);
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

// Pieces of whole lines for writev, `perLine` pieces to a line.
struct Pieces {
    std::vector<iovec> pieces;
    size_t perLine = 1;
    size_t next = 0;  // the first piece not fully written

    void clear(size_t piecesPerLine) {
        pieces.clear();
        perLine = piecesPerLine;
        next = 0;
    }
    void add(std::string_view text) {
        pieces.push_back({const_cast<char*>(text.data()), text.size()});
    }
    bool written() {
        while (next < pieces.size() && pieces[next].iov_len == 0) ++next;
        return next == pieces.size();
    }
    size_t linesWritten() const { return next / perLine; }

    // One writev of at most `cap` bytes from the next piece on; what it took is used up.
    ssize_t writeSome(int fd, size_t cap) {
        std::array<iovec, MAX_PIECES> chunk;
        int count = 0;
        for (size_t bytes = 0, i = next; i < pieces.size() && count < MAX_PIECES && bytes < cap;
             ++i, ++count) {
            chunk[count] = pieces[i];
            chunk[count].iov_len = std::min(pieces[i].iov_len, cap - bytes);
            bytes += chunk[count].iov_len;
        }
        const ssize_t n = writev(fd, chunk.data(), count);
        for (size_t left = n > 0 ? static_cast<size_t>(n) : 0; left > 0;) {
            iovec& piece = pieces[next];
            const size_t taken = std::min(left, piece.iov_len);
            piece.iov_base = static_cast<char*>(piece.iov_base) + taken;
            piece.iov_len -= taken;
            left -= taken;
            if (piece.iov_len == 0) ++next;
        }
        return n;
    }
};

// Writes all pieces to fd, each whole line within limit of the one before (or of the
// start). Returns 0, the write's errno, or ETIMEDOUT when fd took no whole line in time. fd
// may be blocking: a write follows only a ready poll.
int writeWithin(int fd, Pieces& out, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    // A ready pipe, socket or terminal takes PIPE_BUF bytes without blocking, not always
    // more: a blocking write of more would wait for the reader past the limit. A file or a
    // device such as /dev/null has no reader to wait for.
    struct stat info {};
    const bool hasReader =
        fstat(fd, &info) != 0 || S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode) || isatty(fd);
    const size_t cap = hasReader ? PIPE_BUF : SIZE_MAX;
    while (!out.written()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return ETIMEDOUT;
        pollfd ready{fd, POLLOUT, 0};
        const int polled = poll(&ready, 1, static_cast<int>(left.count()));
        if (polled < 0 && errno == EINTR) continue;
        if (polled < 0) return errno;
        if (polled == 0) return ETIMEDOUT;
        if (ready.revents & POLLNVAL) return EBADF;
        const size_t linesBefore = out.linesWritten();
        if (out.writeSome(fd, cap) < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            const int error = errno;
            if (error == EPIPE) takePending(SIGPIPE);
            return error;
        }
        if (out.linesWritten() > linesBefore) {
            deadline = std::chrono::steady_clock::now() + limit;
        }
    }
    return 0;
}

int writeTextWithin(int fd, std::string_view text, std::chrono::milliseconds limit) {
    Pieces out;
    out.add(text);
    return writeWithin(fd, out, limit);
}

// A batch of lines in the making: the lines themselves stand in the ring.
struct Batch {
    std::vector<Level> levels;
    std::vector<std::string_view> lines;  // without the "\n" the console and file add
    Pieces console;
    Pieces file;
    // The file's notices, each for the console after the line that caused it.
    std::vector<std::pair<size_t, Notice>> notices;
    std::vector<Level> shownLevels;  // the lines and the notices, as the console shows them
    std::vector<std::string_view> shownLines;

    void clear() {
        levels.clear();
        lines.clear();
        notices.clear();
    }
};

void writeFileBatchLocked(Batch& batch);
std::optional<Notice> writeFileLineLocked(std::string_view line);

void tell(const Notice& notice) {
    appendRingBuffer(notice.line);
}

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
    tell(notice);
    {
        // The console is left: a notice about the file goes nowhere.
        std::lock_guard<std::mutex> lock(fileMutex);
        if (std::optional<Notice> fileNotice = writeFileLineLocked(notice.forSinks())) {
            tell(*fileNotice);
        }
    }
    writeTextWithin(STDERR_FILENO, std::string(notice.forSinks()) + "\n", CONSOLE_LIMIT);
}

void writeConsole(const Level* levels, const std::string_view* lines, size_t count, Pieces& out) {
    {
        std::lock_guard<std::mutex> lock(sinkMutex);
        if (consoleSink != nullptr) {
            consoleSink->write(lines, count);
            return;
        }
    }
    if (consoleLeft || count == 0) return;
    if (isatty(STDOUT_FILENO)) {
        out.clear(3);
        for (size_t i = 0; i < count; ++i) {
            out.add(colorFor(levels[i]));
            out.add(lines[i]);
            out.add("\033[0m\n");
        }
    } else {
        out.clear(2);
        for (size_t i = 0; i < count; ++i) {
            out.add(lines[i]);
            out.add("\n");
        }
    }
    const int error = writeWithin(STDOUT_FILENO, out, CONSOLE_LIMIT);
    if (error != 0) leaveConsole(error);
}

// One write attempt of whole lines; what went in of a failed write is taken back. Returns
// the errno.
int appendWhole(int fd, Pieces& out) {
    const off_t start = lseek(fd, 0, SEEK_END);
    bool wroteSome = false;
    while (!out.written()) {
        const ssize_t n = out.writeSome(fd, SIZE_MAX);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int error = n < 0 ? errno : ENOSPC;
            if (error == EFBIG) takePending(SIGXFSZ);
            if (wroteSome && (start < 0 || ftruncate(fd, start) != 0)) fileNeedsBreak = true;
            return error;
        }
        wroteSome = true;
    }
    return 0;
}

int appendLines(int fd, const std::string_view* lines, size_t count, Pieces& out) {
    out.clear(2);
    if (fileNeedsBreak) out.add("\n");
    for (size_t i = 0; i < count; ++i) {
        out.add(lines[i]);
        out.add("\n");
    }
    const bool hadBreak = fileNeedsBreak;
    const int error = appendWhole(fd, out);
    if (error == 0 && hadBreak) fileNeedsBreak = false;
    return error;
}

// Writes line to the log file if it is on; after a failed write every line tries again. The
// first failure gives a notice for the console, and so does the first line that goes in
// again, once the count of the lost lines is in the file too. fileMutex is held.
std::optional<Notice> writeFileLineLocked(std::string_view line) {
    if (!fileLoggingEnabled || logFd < 0) return std::nullopt;
    Pieces out;
    const int error = appendLines(logFd, &line, 1, out);
    if (error != 0) {
        ++fileLost;
        if (fileFailing) return std::nullopt;
        fileFailing = true;
        return noticeOf(ERROR,
                        "The log file could not be written (%s): its lines are lost until a "
                        "write succeeds",
                        std::strerror(error));
    }
    if (!fileFailing) return std::nullopt;
    Notice notice = noticeOf(WARN, "%zu log lines are missing from the log file", fileLost);
    const std::string_view noticeLine = notice.forSinks();
    if (appendLines(logFd, &noticeLine, 1, out) != 0) return std::nullopt;  // counted on
    fileFailing = false;
    fileLost = 0;
    return notice;
}

// The whole batch in one write while the file takes lines; line by line, as after any
// failure, when it does not.
void writeFileBatchLocked(Batch& batch) {
    if (!fileLoggingEnabled || logFd < 0) return;
    if (!fileFailing &&
        appendLines(logFd, batch.lines.data(), batch.lines.size(), batch.file) == 0) {
        return;
    }
    for (size_t i = 0; i < batch.lines.size(); ++i) {
        if (std::optional<Notice> notice = writeFileLineLocked(batch.lines[i])) {
            tell(*notice);
            batch.notices.emplace_back(i, std::move(*notice));
        }
    }
}

// Takes up to BATCH_LINES records from the queue, up to `end`, into batch and the ring, and
// frees their slots. Returns how many it took.
size_t takeBatch(Batch& batch, size_t end) {
    const size_t tail = qTail.load(std::memory_order_relaxed);
    const size_t waiting = (end + MAX_QUEUE_SIZE - tail) % MAX_QUEUE_SIZE;
    const size_t count = std::min(waiting, BATCH_LINES);
    batch.clear();
    {
        std::lock_guard<std::mutex> lock(ringMutex);
        for (size_t i = 0; i < count; ++i) {
            const LogMessage& message = queueBuffer[(tail + i) % MAX_QUEUE_SIZE];
            std::string& line = ringBuffer[ringIndex];
            const size_t sinkLength = formatLine(line, message);
            ringIndex = (ringIndex + 1) % RING_BUFFER_SIZE;
            batch.levels.push_back(message.level);
            batch.lines.emplace_back(line.data(), sinkLength);
        }
    }
    qTail.store((tail + count) % MAX_QUEUE_SIZE, std::memory_order_release);
    return count;
}

// The file before the console, so that a notice of the file stands on the console after
// the line it is about.
void writeBatch(Batch& batch) {
    {
        std::lock_guard<std::mutex> lock(fileMutex);
        writeFileBatchLocked(batch);
    }
    if (batch.notices.empty()) {
        writeConsole(batch.levels.data(), batch.lines.data(), batch.lines.size(), batch.console);
        return;
    }
    batch.shownLevels.clear();
    batch.shownLines.clear();
    auto notice = batch.notices.begin();
    for (size_t i = 0; i < batch.lines.size(); ++i) {
        batch.shownLevels.push_back(batch.levels[i]);
        batch.shownLines.push_back(batch.lines[i]);
        for (; notice != batch.notices.end() && notice->first == i; ++notice) {
            batch.shownLevels.push_back(notice->second.level);
            batch.shownLines.push_back(notice->second.forSinks());
        }
    }
    writeConsole(batch.shownLevels.data(), batch.shownLines.data(), batch.shownLines.size(),
                 batch.console);
}

void countWritten(size_t lines, bool last = false) {
    {
        std::lock_guard<std::mutex> lock(cvMutex);
        writtenLines += lines;
        if (last) consuming = false;
    }
    drained.notify_all();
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
    Batch batch;
    batch.levels.reserve(BATCH_LINES);
    batch.lines.reserve(BATCH_LINES);
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(cvMutex);
            cv.wait(lock, [] { return !running || qTail.load() != qHead.load(); });
        }
        for (;;) {
            if (!end && !running) end = qHead.load();
            const size_t upTo = end ? *end : qHead.load(std::memory_order_acquire);
            const size_t taken = takeBatch(batch, upTo);
            if (taken == 0) break;
            writeBatch(batch);
            countWritten(taken);
        }
        if (end && qTail.load() == *end) break;
    }
    countWritten(0, true);  // a drain that waits for lines left queued gives up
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

// A host that closed its standard descriptors gets them back by the next open: the log file
// must not become standard output (and so receive the console's and the host's lines too).
int aboveStandardDescriptors(int fd) {
    if (fd < 0 || fd > STDERR_FILENO) return fd;
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    const int error = errno;
    close(fd);
    errno = error;
    return moved;
}

}  // namespace

void init() {
    if (logThread.joinable()) return;
    running = true;
    consoleLeft = false;
    {
        std::lock_guard<std::mutex> lock(cvMutex);
        consuming = true;
    }
    try {
        logThread = std::thread(loggingThreadFunc);
    } catch (const std::exception& e) {  // std::system_error, or std::bad_alloc for its state
        running = false;
        countWritten(0, true);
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
    const int fd = aboveStandardDescriptors(open(
        path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0666));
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

bool accepts(Level level) {
    return level >= globalLevel.load();
}

void log(Level level, const char* format, ...) {
    if (!accepts(level)) return;
    LogMessage message;
    va_list args;
    va_start(args, format);
    compose(message, level, format, args);
    va_end(args);
    enqueue(message);
}

std::string escaped(std::string_view text) {
    std::string result;
    appendEscaped(result, text.data(), text.size());
    return result;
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

bool drain(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(cvMutex);
    const std::uint64_t target = queuedLines;
    return drained.wait_for(lock, limit, [&] { return writtenLines >= target || !consuming; }) &&
           writtenLines >= target;
}

void setConsoleSink(Sink* sink) {
    std::lock_guard<std::mutex> lock(sinkMutex);
    consoleSink = sink;
}

void writeStandardOutput(std::string_view text) {
    sigset_t pipeSignal, before, pending;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &before);
    sigpending(&pending);
    const bool pendingBefore = sigismember(&pending, SIGPIPE) == 1;
    std::fflush(stdout);  // what the host's own stream holds comes first
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(STDOUT_FILENO, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    sigpending(&pending);
    if (!pendingBefore && sigismember(&pending, SIGPIPE) == 1) takePending(SIGPIPE);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

}  // namespace Logger
