// SPDX-License-Identifier: MIT
// dido-host as a child process of a test: on pipes, or on a tmux terminal. In a cross build
// it runs under the build's emulator.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

constexpr std::chrono::seconds HOST_DEADLINE{30};

// The command line that runs dido-host with `args`.
std::vector<std::string> hostCommand(const std::vector<std::string>& args);

struct Finished {
    int status = -1;     // exit status, or 128 + the signal that ended it
    std::string output;  // standard output and standard error
};

// Runs `command` to its end with empty input.
Finished runToEnd(const std::vector<std::string>& command);

// A running program whose standard input is a pipe from the test and whose standard
// output and error are a pipe to it.
class ChildOnPipes {
public:
    explicit ChildOnPipes(const std::vector<std::string>& command, bool ownProcessGroup = false);
    ~ChildOnPipes();
    ChildOnPipes(const ChildOnPipes&) = delete;
    ChildOnPipes& operator=(const ChildOnPipes&) = delete;

    void send(const std::string& line) { sendText(line + "\n"); }
    void sendText(const std::string& text);
    void closeInput();
    void signal(int number);
    std::string output() const;
    // Polls until the output holds `text`, at most HOST_DEADLINE.
    bool waitForOutput(const std::string& text) const;
    // Waits for the end; the exit status as Finished says.
    int wait();

private:
    pid_t pid_ = -1;
    bool ownGroup_ = false;
    int input_ = -1;
    int outputFd_ = -1;
    std::thread reader_;
    mutable std::mutex mutex_;
    std::string output_;
    bool outputEnded_ = false;
    std::optional<int> status_;
};

// A terminal, 120 columns and 40 lines unless told, run by a tmux server of its own, showing
// one command. The pane stays after the command has ended, so its last picture and its exit
// status can be read.
class TmuxTerminal {
public:
    explicit TmuxTerminal(const std::vector<std::string>& command, int columns = 120,
                          int lines = 40);
    ~TmuxTerminal();
    TmuxTerminal(const TmuxTerminal&) = delete;
    TmuxTerminal& operator=(const TmuxTerminal&) = delete;

    // Types `text` as it stands.
    void type(const std::string& text);
    // Presses keys by tmux name: "Enter", "C-c", "C-d".
    void press(const std::string& key);
    // What the terminal shows, with the lines that scrolled off above it.
    std::string screen() const;
    // What the terminal shows now, one string per line, without trailing blanks.
    std::vector<std::string> visibleLines() const;
    // Set once the command has ended.
    std::optional<int> exitStatus() const;
    std::optional<int> waitForExit() const;

private:
    Finished tmux(std::vector<std::string> args) const;

    TempDir dir_;
    int lines_;
    std::string socket_;
    std::string status_;
};

// The row of tag `index` in the last table on `screen`, its words joined by single blanks;
// empty when the table has no such row.
std::string tableRow(const std::string& screen, int index);
