// SPDX-License-Identifier: MIT
// Why a line could not be set, requested or read, as one value from either backend, and the
// one place that logs it. Internal to the gpio module.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "gpio/gpio.h"
#include "gpio/tool_run.h"

namespace gpio {

struct Failure {
    // What failed; each has its own log line (see logFailure).
    enum class Kind {
        NotSet,        // a write
        NotRequested,  // the kernel refused a line as an input
        NotRead,       // the kernel gave no level for a requested input
        ToolError,     // gpioget could not run, failed, or said "error"
        NoData,        // gpioget printed nothing
        ParseError,    // gpioget's first line held other than one value per wanted line
    };
    Kind kind = Kind::NotSet;
    int chip = 0;
    int line = 0;         // for a tool's block read, the block's first line
    std::string context;  // what was asked: "gpiochip0 line 17", or the tool's command line
    int error = 0;        // errno: the kernel's, or why a tool could not start; 0 for a tool
                          // that ran
    std::optional<ToolRun::Outcome> tool;  // how the tool's run ended; empty for the kernel
    int waitStatus = -1;                   // as waitpid reports it, for a tool that ran
    std::string text;  // what the failure comes to, in words; for a tool's read, the output's
                       // first line or why the tool could not run
    int values = 0;    // ParseError: how many numbers the line held (-1 for none at all)
};

// "cannot run TOOL: " and the system's text for why `run` never started.
std::string cannotRun(const ToolRun& run);

// The kernel refused `error` for `line` of `chip`.
Failure kernelFailure(int chip, int line, int error, Failure::Kind kind = Failure::Kind::NotSet);
// The tool run `run` did not set `line` of `chip`.
Failure toolFailure(int chip, int line, const ToolRun& run);

// Drives `line` of `chip` to `value` with one gpioset run; its failure, if any, unlogged.
std::optional<Failure> setLine(int chip, int line, int value);

// Reads the wanted lines of the block at `first` of `chip` with one gpioget run into
// `levels` (raw: bit k set when line first + k reads non-zero); its failure, if any,
// unlogged. A bias other than AsIs is passed in the dialect's words. With nothing wanted no
// tool runs, and `levels` is 0.
std::optional<Failure> readLines(int chip, int first, std::uint16_t wanted, LineBias bias,
                                 std::uint16_t& levels);

// The failure's lines, at the levels they have always had:
// - NotSet: ERROR "Error!!Failed to Set GPio % d\n" with the line, and for the kernel a
//   DEBUG line with its error;
// - NotRequested: WARN "gpiochip%d line %d cannot be read: %s";
// - NotRead: INFO "gpiochip%d line %d: read failed: %s\r\n";
// - ToolError, NoData, ParseError: INFO "gpioget error: %s\r\n", "gpioget returned no
//   data\r\n", "gpioget parse error, got %d values: %s\r\n".
// A tool's own message on a write went to standard error, and a tool that overran its
// deadline was logged when it was killed: a read by it adds nothing.
void logFailure(const Failure& failure);

}  // namespace gpio
