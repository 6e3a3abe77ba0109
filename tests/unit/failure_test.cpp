// SPDX-License-Identifier: MIT
// One failure value from both backends: what a refused write of a line carries from the
// kernel and from a tool run, and the lines its one logging place writes.
#include <sys/wait.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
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

struct ToolCase {
    const char* scenario;
    std::function<void(SimGpio&)> arrange;
    bool toolsOnPath;
    gpio::ToolRun::Outcome outcome;
    int error;
    std::optional<int> exitStatus;
    std::string text;
};
std::ostream& operator<<(std::ostream& out, const ToolCase& c) {
    return out << c.scenario;
}
class ToolFailure : public ::testing::TestWithParam<ToolCase> {
protected:
    ToolFailure() {
        gpio::setDialect(gpio::Dialect::V1);
        gpio::setToolTimeoutMs(300);
        sim.addChip(0, 32);
    }
    ~ToolFailure() override { gpio::setToolTimeoutMs(DEFAULT_TOOL_TIMEOUT_MS); }
    SimGpio sim;
};

TEST_P(ToolFailure, CarriesTheCommandAndHowTheRunEnded) {
    const ToolCase& c = GetParam();
    c.arrange(sim);
    std::optional<gpio::Failure> failure;
    if (c.toolsOnPath) {
        failure = gpio::setLine(0, 17, 1);
    } else {
        const PathOverride noTools(sim.dir(), PathOverride::Replace);
        failure = gpio::setLine(0, 17, 1);
    }
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->chip, 0);
    EXPECT_EQ(failure->line, 17);
    EXPECT_EQ(failure->context, "gpioset gpiochip0 17=1");
    EXPECT_EQ(failure->tool, c.outcome);
    EXPECT_EQ(failure->error, c.error);
    if (c.exitStatus) {
        ASSERT_TRUE(WIFEXITED(failure->waitStatus));
        EXPECT_EQ(WEXITSTATUS(failure->waitStatus), *c.exitStatus);
    }
    EXPECT_EQ(failure->text, c.text);
}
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

TEST(SetLine, GivesNoFailureWhenTheToolSetsTheLine) {
    SimGpio sim;
    sim.addChip(0, 32);
    EXPECT_FALSE(gpio::setLine(0, 17, 1).has_value());
    EXPECT_EQ(sim.level(0, 17), 1);
}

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
    const RingMark mark(Logger::recentLines());
    gpio::logFailure(failure);
    Logger::shutdown();
    std::vector<std::string> lines;
    for (const std::string& line : mark.after(Logger::recentLines())) {
        lines.push_back(levelAndText(line));
    }
    return lines;
}

TEST(FailureLog, AKernelFailureSaysTheLineAndThenWhy) {
    EXPECT_THAT(
        loggedFor(gpio::kernelFailure(0, 6, EBUSY)),
        ElementsAre("[ERROR] Error!!Failed to Set GPio  6\n",
                    std::string("[DEBUG] gpiochip0 line 6: ") + std::strerror(EBUSY) + "\n"));
}

TEST(FailureLog, AToolFailureSaysTheLineAlone) {
    gpio::ToolRun run;
    run.command = "gpioset gpiochip0 -3=0";
    run.outcome = gpio::ToolRun::Outcome::Ended;
    run.waitStatus = 1 << 8;
    EXPECT_THAT(loggedFor(gpio::toolFailure(0, -3, run)),
                ElementsAre("[ERROR] Error!!Failed to Set GPio -3\n"));
}

}  // namespace
