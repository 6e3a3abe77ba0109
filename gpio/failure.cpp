// SPDX-License-Identifier: MIT
#include "gpio/failure.h"

#include <sys/wait.h>

#include <cstring>

#include "logging/logger.h"

namespace gpio {

// Builds Failure values from a kernel errno or a finished tool run, and turns them into log lines.
// Building and logging are separate steps, so a caller can pass a failure on or use its text
// without anything being logged. What joins them is the optional tool field: kernelFailure leaves
// it empty and toolFailure fills it with the run's outcome, and logFailure reads it to decide what
// to add or leave out.
std::string cannotRun(const ToolRun& run) {
    const std::string tool = run.command.substr(0, run.command.find(' '));
    return "cannot run " + tool + ": " + std::strerror(run.error);
}

Failure kernelFailure(int chip, int line, int error, Failure::Kind kind) {
    Failure failure;
    failure.kind = kind;
    failure.chip = chip;
    failure.line = line;
    failure.context = "gpiochip" + std::to_string(chip) + " line " + std::to_string(line);
    failure.error = error;
    failure.text = std::strerror(error);
    return failure;
}

// Leaves kind at its default, NotSet, so the result describes a write. An outcome fills either
// error or waitStatus, and the other keeps its default of 0 or -1.
Failure toolFailure(int chip, int line, const ToolRun& run) {
    Failure failure;
    failure.chip = chip;
    failure.line = line;
    failure.context = run.command;
    failure.tool = run.outcome;
    switch (run.outcome) {
        case ToolRun::Outcome::NotStarted:
            failure.error = run.error;
            failure.text = cannotRun(run);
            break;
        case ToolRun::Outcome::TimedOut:
            failure.waitStatus = run.waitStatus;
            failure.text = "did not end by its deadline and was killed";
            break;
        case ToolRun::Outcome::Ended:
            failure.waitStatus = run.waitStatus;
            // WEXITSTATUS and WTERMSIG mean something only after their matching test, hence the
            // order. On Linux a status of 256 gives "exit status 1" and a status of 9 "ended by
            // signal 9".
            if (WIFEXITED(run.waitStatus)) {
                failure.text = "exit status " + std::to_string(WEXITSTATUS(run.waitStatus));
            } else if (WIFSIGNALED(run.waitStatus)) {
                failure.text = "ended by signal " + std::to_string(WTERMSIG(run.waitStatus));
            } else {
                failure.text = "wait status " + std::to_string(run.waitStatus);
            }
            break;
    }
    return failure;
}

void logFailure(const Failure& failure) {
    const char* text = failure.text.c_str();
    switch (failure.kind) {
        case Failure::Kind::NotSet:
            Logger::log(Logger::ERROR, "Error!!Failed to Set GPio % d\n", failure.line);
            if (!failure.tool)
                Logger::log(Logger::DEBUG, "%s: %s\n", failure.context.c_str(), text);
            return;
        case Failure::Kind::NotRequested:
            Logger::log(Logger::WARN, "gpiochip%d line %d cannot be read: %s", failure.chip,
                        failure.line, text);
            return;
        case Failure::Kind::NotRead:
            Logger::log(Logger::INFO, "gpiochip%d line %d: read failed: %s\r\n", failure.chip,
                        failure.line, text);
            return;
        case Failure::Kind::ToolError:
            // An empty optional compares unequal to TimedOut, so a failure without a tool outcome
            // is still logged.
            if (failure.tool == ToolRun::Outcome::TimedOut) return;
            Logger::log(Logger::INFO, "gpioget error: %s\r\n", text);
            return;
        case Failure::Kind::NoData:
            Logger::log(Logger::INFO, "gpioget returned no data\r\n");
            return;
        case Failure::Kind::ParseError:
            Logger::log(Logger::INFO, "gpioget parse error, got %d values: %s\r\n", failure.values,
                        text);
            return;
    }
}

}  // namespace gpio
