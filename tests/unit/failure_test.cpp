// SPDX-License-Identifier: MIT
// One failure value from both backends: what a refused write or a failed read of a line
// carries from the kernel and from a tool run, and the lines its one logging place writes.
#include <sys/wait.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "gpio/failure.h"
#include "gpio/gpio.h"
#include "logging/logger.h"
#include "support/log_lines.h"
#include "support/path_override.h"
#include "support/sim_gpio.h"
#include "tags/tags.h"

using ::testing::ElementsAre;

namespace {

// One way for a gpioset run to go wrong: how to bring it about and what the failure must then
// hold. An empty exitStatus means there is no normal exit to look at.
struct ToolCase {
    const char* scenario;
    std::function<void(SimGpio&)> arrange;
    // False hides the tools for the call, so the run cannot even start.
    bool toolsOnPath;
    gpio::ToolRun::Outcome outcome;
    int error;
    std::optional<int> exitStatus;
    std::string text;
};
// GoogleTest prints a parameter with this operator, so a failed case shows its scenario and not
// the raw bytes of the struct.
std::ostream& operator<<(std::ostream& out, const ToolCase& c) {
    return out << c.scenario;
}
// The 1.x tools over a simulated chip 0 of 32 lines, with a short deadline.
template <typename Case>
class OnASimChip : public ::testing::TestWithParam<Case> {
protected:
    // The deadline is a setting shared by the whole process. At 300 ms a hanging tool is given up
    // quickly, and the destructor puts the default back for the tests that follow.
    OnASimChip() {
        gpio::setDialect(gpio::Dialect::V1);
        gpio::setToolTimeoutMs(300);
        sim.addChip(0, 32);
    }
    ~OnASimChip() override { gpio::setToolTimeoutMs(DEFAULT_TOOL_TIMEOUT_MS); }
    // What `run` gives with the tools on PATH, or with no tool to be found.
    template <typename Run>
    auto withTools(bool onPath, Run run) {
        if (onPath) return run();
        // The override lasts until the function returns, and the result of run() is computed
        // before it is undone, so the whole call sees the replaced PATH.
        const PathOverride noTools(sim.dir(), PathOverride::Replace);
        return run();
    }
    SimGpio sim;
};
class ToolFailure : public OnASimChip<ToolCase> {};

TEST_P(ToolFailure, CarriesTheCommandAndHowTheRunEnded) {
    const ToolCase& c = GetParam();
    c.arrange(sim);
    const std::optional<gpio::Failure> failure =
        withTools(c.toolsOnPath, [] { return gpio::setLine(0, 17, 1); });
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->chip, 0);
    EXPECT_EQ(failure->line, 17);
    EXPECT_EQ(failure->context, "gpioset gpiochip0 17=1");
    EXPECT_EQ(failure->tool, c.outcome);
    EXPECT_EQ(failure->error, c.error);
    // The failure keeps the raw wait status, which has an exit code only if the process exited by
    // itself, so that is asserted before the code is taken out.
    if (c.exitStatus) {
        ASSERT_TRUE(WIFEXITED(failure->waitStatus));
        EXPECT_EQ(WEXITSTATUS(failure->waitStatus), *c.exitStatus);
    }
    EXPECT_EQ(failure->text, c.text);
}
// A busy line is a tool that ran and exited with 1, so no errno is set. A hanging one is killed at
// the deadline. A tool that is not found never starts, and it alone carries an errno, ENOENT.
INSTANTIATE_TEST_SUITE_P(
    Runs, ToolFailure,
    ::testing::Values(ToolCase{"ABusyLine", [](SimGpio& s) { s.setBusy(0, 17); }, true,
                               gpio::ToolRun::Outcome::Ended, 0, 1, "exit status 1"},
                      ToolCase{"AHangingTool", [](SimGpio& s) { s.setFault(0, "hang"); }, true,
                               gpio::ToolRun::Outcome::TimedOut, 0, std::nullopt,
                               "did not end by its deadline and was killed"},
                      ToolCase{"NoToolOnPath", [](SimGpio&) {}, false,
                               gpio::ToolRun::Outcome::NotStarted, ENOENT, std::nullopt,
                               "cannot run gpioset: No such file or directory"}),
    [](const auto& info) { return std::string(info.param.scenario); });

// One way for a block read to end. When outcome is empty the read must succeed, and the fields
// that describe a failure are not looked at.
struct ReadCase {
    const char* scenario;
    std::function<void(SimGpio&)> arrange;
    bool toolsOnPath;
    gpio::Failure::Kind kind;
    std::optional<gpio::ToolRun::Outcome> outcome;  // empty: the read succeeds
    std::string text;
    // How many values were parsed from the output before the read was given up.
    int values;
};
std::ostream& operator<<(std::ostream& out, const ReadCase& c) {
    return out << c.scenario;
}
class ToolRead : public OnASimChip<ReadCase> {};

TEST_P(ToolRead, SaysHowTheBlockWasNotReadAndWhatTheToolPrinted) {
    const ReadCase& c = GetParam();
    c.arrange(sim);
    sim.setLevel(0, 19, 1);
    // Filled with a pattern that no case expects, so a read that leaves it untouched is noticed on
    // success and on failure alike.
    std::uint16_t levels = 0xABCD;
    const std::optional<gpio::Failure> failure = withTools(c.toolsOnPath, [&] {
        return gpio::readLines(0, 16, 0x000F, gpio::LineBias::AsIs, levels);
    });
    if (!c.outcome) {
        EXPECT_FALSE(failure.has_value());
        EXPECT_EQ(levels, 1 << 3);
        return;
    }
    ASSERT_TRUE(failure.has_value());
    // A failed read clears the levels; the caller gets neither its old value nor a partial one.
    EXPECT_EQ(levels, 0);
    EXPECT_EQ(failure->kind, c.kind);
    EXPECT_EQ(failure->chip, 0);
    EXPECT_EQ(failure->line, 16);
    EXPECT_EQ(failure->context, "gpioget gpiochip0 16 17 18 19");
    EXPECT_EQ(failure->tool, c.outcome);
    EXPECT_EQ(failure->text, c.text);
    EXPECT_EQ(failure->values, c.values);
}
// An error message, a busy line, a timeout and a missing tool share the kind ToolError and differ
// in outcome and text. No output is NoData. Output that does not give four values is ParseError:
// "0 0 0" parses as 3, garbage as 0, and the text keeps what was printed.
INSTANTIATE_TEST_SUITE_P(
    Runs, ToolRead,
    ::testing::Values(ReadCase{"AGoodRead", [](SimGpio&) {}, true, {}, std::nullopt, "", 0},
                      ReadCase{"AnErrorMessage", [](SimGpio& s) { s.setFault(0, "error"); }, true,
                               gpio::Failure::Kind::ToolError, gpio::ToolRun::Outcome::Ended,
                               "gpioget: error reading GPIO values: Input/output error", 0},
                      ReadCase{"ABusyLine", [](SimGpio& s) { s.setBusy(0, 18); }, true,
                               gpio::Failure::Kind::ToolError, gpio::ToolRun::Outcome::Ended,
                               "gpioget: error reading GPIO values: Device or resource busy", 0},
                      ReadCase{"NoOutput", [](SimGpio& s) { s.setFault(0, "silent"); }, true,
                               gpio::Failure::Kind::NoData, gpio::ToolRun::Outcome::Ended, "", 0},
                      ReadCase{"OneValueTooFew", [](SimGpio& s) { s.setFault(0, "short"); }, true,
                               gpio::Failure::Kind::ParseError, gpio::ToolRun::Outcome::Ended,
                               "0 0 0", 3},
                      ReadCase{"GarbageText", [](SimGpio& s) { s.setFault(0, "garbage"); }, true,
                               gpio::Failure::Kind::ParseError, gpio::ToolRun::Outcome::Ended,
                               "#@!?*&%$ ~~~ no values here", 0},
                      ReadCase{"AHangingTool", [](SimGpio& s) { s.setFault(0, "hang"); }, true,
                               gpio::Failure::Kind::ToolError, gpio::ToolRun::Outcome::TimedOut,
                               "did not end by its deadline and was killed", 0},
                      ReadCase{"NoToolOnPath", [](SimGpio&) {}, false,
                               gpio::Failure::Kind::ToolError, gpio::ToolRun::Outcome::NotStarted,
                               "cannot run gpioget: No such file or directory", 0}),
    [](const auto& info) { return std::string(info.param.scenario); });

// Success is an empty optional, and the simulated line shows that the level really arrived.
TEST(SetLine, GivesNoFailureWhenTheToolSetsTheLine) {
    SimGpio sim;
    sim.addChip(0, 32);
    EXPECT_FALSE(gpio::setLine(0, 17, 1).has_value());
    EXPECT_EQ(sim.level(0, 17), 1);
}

// An empty tool marks a failure as the kernel's, which is how it differs from one of a tool run.
// Its context names chip and line in place of a command.
TEST(KernelFailure, CarriesTheLineAndTheKernelsError) {
    const gpio::Failure failure = gpio::kernelFailure(2, 9, EBUSY);
    EXPECT_EQ(failure.chip, 2);
    EXPECT_EQ(failure.line, 9);
    EXPECT_EQ(failure.context, "gpiochip2 line 9");
    EXPECT_EQ(failure.error, EBUSY);
    EXPECT_FALSE(failure.tool.has_value());
    EXPECT_EQ(failure.text, std::strerror(EBUSY));
}

// The lines logged for `failure`, as "[LEVEL] text".
std::vector<std::string> loggedFor(const gpio::Failure& failure) {
    Logger::init();
    Logger::setLevel(Logger::DEBUG);
    // Lines that earlier tests logged while no logging thread ran come first.
    EXPECT_TRUE(Logger::drain());
    const RingMark mark(Logger::recentLines());
    gpio::logFailure(failure);
    // Stopping the logger before the ring is read gives the lines still queued their chance to
    // arrive there.
    Logger::shutdown();
    std::vector<std::string> lines;
    for (const std::string& line : mark.after(Logger::recentLines())) {
        lines.push_back(levelAndText(line));
    }
    return lines;
}

// The error comes first and the reason follows at debug level. The line number is padded to two
// places: 6 is written with an extra space, while -3 in the next test fills the width.
TEST(FailureLog, AKernelFailureSaysTheLineAndThenWhy) {
    EXPECT_THAT(
        loggedFor(gpio::kernelFailure(0, 6, EBUSY)),
        ElementsAre("[ERROR] Error!!Failed to Set GPio  6\n",
                    std::string("[DEBUG] gpiochip0 line 6: ") + std::strerror(EBUSY) + "\n"));
}

// The same error line as for the kernel, but with no debug line after it.
TEST(FailureLog, AToolFailureSaysTheLineAlone) {
    gpio::ToolRun run;
    run.command = "gpioset gpiochip0 -3=0";
    run.outcome = gpio::ToolRun::Outcome::Ended;
    // On Linux the exit code sits in the second byte of a wait status, so this is a normal exit
    // with 1.
    run.waitStatus = 1 << 8;
    EXPECT_THAT(loggedFor(gpio::toolFailure(0, -3, run)),
                ElementsAre("[ERROR] Error!!Failed to Set GPio -3\n"));
}

// A failed tool read of the block at 16 of chip 0 that ended as `outcome`.
gpio::Failure readFailure(gpio::Failure::Kind kind, gpio::ToolRun::Outcome outcome,
                          std::string text, int values = 0) {
    gpio::ToolRun run;
    run.command = "gpioget gpiochip0 16 17";
    run.outcome = outcome;
    // A run that never started has no wait status, so -1 stands in; the other outcomes get an exit
    // with 1.
    run.waitStatus = outcome == gpio::ToolRun::Outcome::NotStarted ? -1 : 1 << 8;
    gpio::Failure failure = gpio::toolFailure(0, 16, run);
    failure.kind = kind;
    failure.text = std::move(text);
    failure.values = values;
    return failure;
}

// A ready-made failure with the exact lines it must log, in order. An empty list means it must log
// nothing.
struct LogCase {
    const char* scenario;
    gpio::Failure failure;
    std::vector<std::string> lines;
};
std::ostream& operator<<(std::ostream& out, const LogCase& c) {
    return out << c.scenario;
}
class FailureLines : public ::testing::TestWithParam<LogCase> {};

// Compares the whole list, so an extra line fails the test as much as a missing one.
TEST_P(FailureLines, AreTheReadersOwnLinesAtTheirLevels) {
    EXPECT_EQ(loggedFor(GetParam().failure), GetParam().lines);
}
// The kind picks the wording and the level: a refused request is a warning without a line ending,
// while the logged read failures are INFO and end in "\r\n". A tool killed at its deadline logs
// nothing here, although it is a ToolError like the two before it. NoData and the empty line both
// have an empty text, so the kind alone tells them apart; the latter prints its count of -1.
INSTANTIATE_TEST_SUITE_P(
    Reads, FailureLines,
    ::testing::Values(
        LogCase{"ARefusedRequest",
                gpio::kernelFailure(1, 4, EBUSY, gpio::Failure::Kind::NotRequested),
                {std::string("[WARN] gpiochip1 line 4 cannot be read: ") + std::strerror(EBUSY)}},
        LogCase{
            "AFailedKernelRead",
            gpio::kernelFailure(1, 20, EIO, gpio::Failure::Kind::NotRead),
            {std::string("[INFO] gpiochip1 line 20: read failed: ") + std::strerror(EIO) + "\r\n"}},
        LogCase{"AToolError",
                readFailure(gpio::Failure::Kind::ToolError, gpio::ToolRun::Outcome::Ended,
                            "gpioget: error reading GPIO values: Input/output error"),
                {"[INFO] gpioget error: gpioget: error reading GPIO values: Input/output "
                 "error\r\n"}},
        LogCase{"AToolThatCouldNotRun",
                readFailure(gpio::Failure::Kind::ToolError, gpio::ToolRun::Outcome::NotStarted,
                            "cannot run gpioget: No such file or directory"),
                {"[INFO] gpioget error: cannot run gpioget: No such file or directory\r\n"}},
        LogCase{"AToolKilledAtItsDeadline",
                readFailure(gpio::Failure::Kind::ToolError, gpio::ToolRun::Outcome::TimedOut,
                            "did not end by its deadline and was killed"),
                {}},
        LogCase{"NoOutput",
                readFailure(gpio::Failure::Kind::NoData, gpio::ToolRun::Outcome::Ended, ""),
                {"[INFO] gpioget returned no data\r\n"}},
        LogCase{"AnEmptyLine",
                readFailure(gpio::Failure::Kind::ParseError, gpio::ToolRun::Outcome::Ended, "", -1),
                {"[INFO] gpioget parse error, got -1 values: \r\n"}}),
    [](const auto& info) { return std::string(info.param.scenario); });

}  // namespace
