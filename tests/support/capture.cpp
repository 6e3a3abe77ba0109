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

FdCapture::FdCapture(int fd) : fd_(fd) {
    std::string pattern = (std::filesystem::temp_directory_path() / "dido-capture-XXXXXX").string();
    const int file = mkstemp(pattern.data());
    if (file < 0) throw std::runtime_error("mkstemp failed");
    file_ = pattern;
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    saved_ = dup(fd_);
    dup2(file, fd_);
    ::close(file);
}

FdCapture::~FdCapture() {
    stop();
    // gtest reports failures on standard output: show what the capture swallowed.
    if (fd_ == 1 && ::testing::Test::HasFailure()) {
        std::cerr << "---- captured standard output ----\n" << readFile(file_) << "---- end ----\n";
    }
    ::unlink(file_.c_str());
}

std::string FdCapture::text() const {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    return readFile(file_);
}

void FdCapture::stop() {
    if (saved_ < 0) return;
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    dup2(saved_, fd_);
    ::close(saved_);
    saved_ = -1;
}
