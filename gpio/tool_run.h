// SPDX-License-Identifier: MIT
// One run of a GPIO tool, started directly (no shell) and ended at a deadline. Internal to
// the gpio module.
#pragma once

#include <string>
#include <vector>

namespace gpio {

// Where the tool's standard output and standard error go.
enum class Capture {
    OutputAndErrors,  // both into the one pipe that is read
    OutputOnly,       // standard output is read; standard error stays the process's own
    Nothing,          // both stay the process's own
};

struct ToolRun {
    enum class Outcome {
        Ended,       // the tool ended; waitStatus tells how
        TimedOut,    // still running at the deadline: killed and reaped
        NotStarted,  // no pipe, no process, or no such program on PATH: see error
    };
    Outcome outcome = Outcome::NotStarted;
    int waitStatus = -1;  // as waitpid reports it, for Ended and TimedOut
    int error = 0;        // errno for NotStarted
    std::string output;   // what was read, at most MAX_OUTPUT bytes

    bool succeeded() const;  // ended with exit status 0
    std::string command;     // the argument vector joined by blanks, for messages
};

constexpr std::size_t MAX_OUTPUT = 64 * 1024;

// Runs argv[0], found on PATH like execvp does, with the arguments given, as the leader of
// a process group of its own, and waits for it for at most timeoutMs milliseconds; at the
// deadline the group is killed. The process's signal dispositions are not touched; the
// child's status is had whatever the process does with SIGCHLD or waitpid(-1).
ToolRun runTool(const std::vector<std::string>& argv, Capture capture, int timeoutMs);

// How tools are started on this system, for the log: a text such as "tools start from a
// clone3 helper, out of reach of the host's waitpid".
std::string toolStartDescription();

}  // namespace gpio
