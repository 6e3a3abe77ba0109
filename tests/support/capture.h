// SPDX-License-Identifier: MIT
// Standard output (or any descriptor) sent elsewhere for a while, and captured.
#pragma once

#include <string>

// Points `fd` at `target` (a descriptor this object does not take over) until restore()
// or destruction. C and C++ streams are flushed at both ends.
class FdRedirect {
public:
    FdRedirect(int fd, int target);
    // Points `fd` at the file `path`, opened for writing (e.g. "/dev/null").
    FdRedirect(int fd, const char* path);
    ~FdRedirect();
    FdRedirect(const FdRedirect&) = delete;
    FdRedirect& operator=(const FdRedirect&) = delete;

    void restore();

private:
    int fd_;
    int saved_ = -1;
};

// Captures what the process writes to a file descriptor (standard output by default).
class FdCapture {
public:
    explicit FdCapture(int fd = 1);
    ~FdCapture();
    FdCapture(const FdCapture&) = delete;
    FdCapture& operator=(const FdCapture&) = delete;

    // Everything written so far (C and C++ streams are flushed first).
    std::string text() const;
    // Puts the original descriptor back; text() still returns what was captured.
    void stop();

private:
    static std::string makeFile();

    int fd_;
    std::string file_;
    FdRedirect redirect_;
};
