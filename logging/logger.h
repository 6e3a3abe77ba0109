// SPDX-License-Identifier: MIT
// Asynchronous logger of the driver. Any thread formats a message into a fixed-size record
// and queues it; one logging thread writes the lines to the console, the optional log file
// and a ring of recent lines. Producers never wait for output and never allocate. Control
// bytes of the formatted text are written escaped, all but the format's own line end; the
// console and the file end every line with one "\n" instead of that line end.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Logger {

enum Level : std::int32_t { DEBUG = 0, INFO = 1, WARN = 2, ERROR = 3 };

// Starts the logging thread; a call while it runs does nothing. If the thread cannot be
// started, one line goes to standard error and messages stay queued for the next init.
void init();
// Writes the messages queued when it is called, joins the logging thread and closes the log
// file. Messages logged meanwhile wait for the next init, as do messages logged while stopped.
void shutdown();
void setLevel(Level level);
// (Re)opens path for appending. The sink is on only if path is a regular file that opened
// (a link, FIFO or folder there is refused); otherwise it is off, with one ERROR line.
void enableFileLogging(const std::string& path);
void disableFileLogging();
// Whether the level filter lets a line of `level` through: log() asks the same. For a caller
// with many lines to compose, most of them usually filtered out.
bool accepts(Level level);
void log(Level level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// text as a log line shows an inserted text: control bytes (C0, DEL, C1) escaped.
std::string escaped(std::string_view text);

// The recent-line ring, oldest line first (at most 5000 lines).
std::vector<std::string> recentLines();

// Waits until the logging thread has written every message queued before the call, at most
// `limit`. False when it has not: no thread runs, or the time is up.
bool drain(std::chrono::milliseconds limit = std::chrono::seconds(30));

// Takes the console's place (for tests): the logging thread hands it each batch of lines as
// the console gets them, without colour and without the "\n" after each. Null gives the
// console back. The sink must outlive its use; the call waits for a batch in hand.
class Sink {
public:
    virtual ~Sink() = default;
    virtual void write(const std::string_view* lines, std::size_t count) = 0;
};
void setConsoleSink(Sink* sink);

// Writes text whole to standard output as the logging thread writes the console: a reader
// that has left costs the calling thread no SIGPIPE, and the host's disposition of it and
// the thread's signal mask stay as they were. For the driver's own printed lines.
void writeStandardOutput(std::string_view text);

}  // namespace Logger
