// SPDX-License-Identifier: MIT
#include "support/capture.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace {

void flushStreams() {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
}

int openForWriting(const char* path) {
    // O_CLOEXEC covers only this descriptor. The copy that dup2 makes on the redirected number
    // does not carry the flag, so child processes still inherit the redirected output.
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error(std::string("cannot open ") + path);
    return fd;
}

}  // namespace

FdRedirect::FdRedirect(int fd, int target) : fd_(fd) {
    flushStreams();
    // The flush comes first so that text still buffered reaches the old destination, which this
    // duplicate keeps open for restore().
    saved_ = dup(fd_);
    dup2(target, fd_);
}

FdRedirect::FdRedirect(int fd, const char* path) : fd_(fd) {
    const int target = openForWriting(path);
    flushStreams();
    saved_ = dup(fd_);
    dup2(target, fd_);
    ::close(target);
}

FdRedirect::~FdRedirect() {
    restore();
}

void FdRedirect::restore() {
    // A negative saved_ marks a redirect already undone, so the destructor does nothing after an
    // explicit restore().
    if (saved_ < 0) return;
    flushStreams();
    dup2(saved_, fd_);
    ::close(saved_);
    saved_ = -1;
}

std::string FdCapture::makeFile() {
    std::string pattern = (std::filesystem::temp_directory_path() / "dido-capture-XXXXXX").string();
    const int file = mkstemp(pattern.data());
    if (file < 0) throw std::runtime_error("mkstemp failed");
    ::close(file);
    return pattern;
}

// Members are built in declaration order: file_ must stay declared before redirect_, which opens
// the file by that name.
FdCapture::FdCapture(int fd) : fd_(fd), file_(makeFile()), redirect_(fd, file_.c_str()) {}

FdCapture::~FdCapture() {
    // Stopping flushes the last buffered output into the file before it is read back and unlinked.
    stop();
    // gtest reports failures on standard output: show what the capture swallowed.
    if (fd_ == 1 && ::testing::Test::HasFailure()) {
        std::cerr << "---- captured standard output ----\n" << readFile(file_) << "---- end ----\n";
    }
    ::unlink(file_.c_str());
}

std::string FdCapture::text() const {
    flushStreams();
    return readFile(file_);
}

void FdCapture::stop() {
    redirect_.restore();
}
