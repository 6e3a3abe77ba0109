// SPDX-License-Identifier: MIT
// Why a line could not be set, as one value from either backend, and the one place that
// logs it. Internal to the gpio module.
#pragma once

#include <optional>
#include <string>

#include "gpio/tool_run.h"

namespace gpio {

struct Failure {
    int chip = 0;
    int line = 0;
    std::string context;  // what was asked: "gpiochip0 line 17", or the tool's command line
    int error = 0;        // errno: the kernel's, or why a tool could not start; 0 for a tool
                          // that ran
    std::optional<ToolRun::Outcome> tool;  // how the tool's run ended; empty for the kernel
    int waitStatus = -1;                   // as waitpid reports it, for a tool that ran
    std::string text;                      // what the failure comes to, in words
};

// "cannot run TOOL: " and the system's text for why `run` never started.
std::string cannotRun(const ToolRun& run);

// The kernel refused `error` for setting `line` of `chip`.
Failure kernelFailure(int chip, int line, int error);
// The tool run `run` did not set `line` of `chip`.
Failure toolFailure(int chip, int line, const ToolRun& run);

// Drives `line` of `chip` to `value` with one gpioset run; its failure, if any, unlogged.
std::optional<Failure> setLine(int chip, int line, int value);

// The ERROR line "Error!!Failed to Set GPio % d\n" with the line, and for the kernel the
// DEBUG line with its error. A tool's own message went to standard error, and a tool that
// overran its deadline was logged when it was killed.
void logFailure(const Failure& failure);

}  // namespace gpio
