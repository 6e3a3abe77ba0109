// SPDX-License-Identifier: MIT
// Asynchronous logger of the driver. Any thread formats a message into a fixed-size record
// and queues it; one logging thread writes the lines to the console, the optional log file
// and a ring of recent lines. Producers never wait for output and never allocate. Control
// bytes of the formatted text are written escaped, all but the format's own line end.
#pragma once

#include <cstdint>
#include <string>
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
void log(Level level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The recent-line ring, oldest line first (at most 5000 lines).
std::vector<std::string> recentLines();

}  // namespace Logger
