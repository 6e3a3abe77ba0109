// Captures what the process writes to a file descriptor (standard output by default).
#pragma once

#include <string>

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
    int fd_;
    int saved_ = -1;
    std::string file_;
};
