// SPDX-License-Identifier: MIT
#include "gpio/failure.h"

#include <sys/wait.h>

#include <cstring>

#include "logging/logger.h"

namespace gpio {

std::string cannotRun(const ToolRun& run) {
    const std::string tool = run.command.substr(0, run.command.find(' '));
    return "cannot run " + tool + ": " + std::strerror(run.error);
}

Failure kernelFailure(int chip, int line, int error) {
    Failure failure;
    failure.chip = chip;
    failure.line = line;
    failure.context = "gpiochip" + std::to_string(chip) + " line " + std::to_string(line);
    failure.error = error;
    failure.text = std::strerror(error);
    return failure;
}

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
    Logger::log(Logger::ERROR, "Error!!Failed to Set GPio % d\n", failure.line);
    if (!failure.tool) {
        Logger::log(Logger::DEBUG, "%s: %s\n", failure.context.c_str(), failure.text.c_str());
    }
}

}  // namespace gpio
