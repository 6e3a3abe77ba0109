// SPDX-License-Identifier: MIT
// The GPIO tools' command forms in both generations, and what their runs mean. Arguments
// are built from integers only; every run ends by the deadline.
#include <atomic>
#include <bit>
#include <cerrno>
#include <string>
#include <vector>

#include "gpio/failure.h"
#include "gpio/gpio.h"
#include "gpio/gpio_parse.h"
#include "gpio/tool_run.h"
#include "logging/logger.h"
#include "tags/tags.h"

namespace gpio {
namespace {

// Written on the poll thread before detection, read by every tool run on any thread.
std::atomic<Dialect> runDialect{Dialect::V1};
// setToolTimeoutMs keeps this positive or at the default, and run reads it anew for each tool, so
// a change applies from the next run on.
std::atomic<int> runTimeoutMs{DEFAULT_TOOL_TIMEOUT_MS};

std::string chipName(int chip) {
    return "gpiochip" + std::to_string(chip);
}

// The option that asks for `bias`, in the dialect's words; empty for AsIs.
std::string biasOption(LineBias bias) {
    switch (bias) {
        case LineBias::Disabled:
            return dialect() == Dialect::V2 ? "--bias=disabled" : "--bias=disable";
        case LineBias::PullUp:
            return "--bias=pull-up";
        case LineBias::PullDown:
            return "--bias=pull-down";
        // AsIs ends in the empty string, which readCommand tests for so that no empty argument
        // reaches the tool.
        case LineBias::AsIs:
            break;
    }
    return "";
}

// "gpioget gpiochipN" (1.x) or "gpioget --numeric -c gpiochipN" (2.x), offsets to follow;
// a bias option before the chip.
std::vector<std::string> readCommand(int chip, LineBias bias = LineBias::AsIs) {
    std::vector<std::string> argv{"gpioget"};
    if (dialect() == Dialect::V2) argv.push_back("--numeric");
    if (const std::string option = biasOption(bias); !option.empty()) argv.push_back(option);
    // Must stay directly before the chip name, which is its argument; callers append the offsets
    // behind that.
    if (dialect() == Dialect::V2) argv.push_back("-c");
    argv.push_back(chipName(chip));
    return argv;
}

// Without -t0 the 2.x gpioset keeps the line requested and never exits.
std::vector<std::string> setCommand(int chip, int line, int value) {
    std::string assignment = std::to_string(line) + "=" + std::to_string(value);
    if (dialect() == Dialect::V2) return {"gpioset", "-t0", "-c", chipName(chip), assignment};
    return {"gpioset", chipName(chip), assignment};
}

// The starts in this file go through here, which gives each one the current time limit. Only a
// timeout is logged; the result comes back unchanged, so the caller still has to look at the
// outcome.
ToolRun run(const std::vector<std::string>& argv, Capture capture) {
    ToolRun result = runTool(argv, capture, toolTimeoutMs());
    if (result.outcome == ToolRun::Outcome::TimedOut) {
        Logger::log(Logger::ERROR, "%s did not end within %d ms and was killed",
                    result.command.c_str(), toolTimeoutMs());
    }
    return result;
}

const char* formsOf(Dialect dialect) {
    return dialect == Dialect::V2 ? "2.x" : "1.x";
}

}  // namespace

// Gives nullopt on success, otherwise the failure for the caller to log. With nothing captured,
// the result carries the command and its status but no text from the tool.
std::optional<Failure> setLine(int chip, int line, int value) {
    // The tool's own messages go to the process's standard error, as they always have.
    const ToolRun result = run(setCommand(chip, line, value), Capture::Nothing);
    if (result.succeeded()) return std::nullopt;
    return toolFailure(chip, line, result);
}

void setDialect(Dialect value) {
    runDialect.store(value);
}
Dialect dialect() {
    return runDialect.load();
}
// Zero and negative values select the default: -5 stores DEFAULT_TOOL_TIMEOUT_MS, 200 stores 200.
void setToolTimeoutMs(int ms) {
    runTimeoutMs.store(ms > 0 ? ms : DEFAULT_TOOL_TIMEOUT_MS);
}
int toolTimeoutMs() {
    return runTimeoutMs.load();
}

// Asks the installed gpioget for its version, then both stores and returns the dialect. The
// command is spelled out here instead of coming from readCommand, whose form depends on the
// dialect still to be found.
Dialect detectDialect() {
    const ToolRun result = run({"gpioget", "--version"}, Capture::OutputAndErrors);
    std::optional<gpio_parse::ToolVersion> version;
    // The exit status is not asked for: a tool that names its version counts even if it exits
    // non-zero. What a killed run printed is not parsed.
    if (result.outcome == ToolRun::Outcome::Ended) {
        version = gpio_parse::parseVersionLine(gpio_parse::firstLine(result.output));
    }
    if (!version) {
        const std::string what = result.outcome == ToolRun::Outcome::NotStarted
                                     ? cannotRun(result)
                                     : "it names no version";
        Logger::log(Logger::ERROR,
                    "GPIO tools: gpioget --version: %s; it printed \"%s\"; using the 1.x "
                    "command forms",
                    what.c_str(), gpio_parse::withoutLineEnd(result.output).c_str());
        setDialect(Dialect::V1);
        return Dialect::V1;
    }
    // "v2.2.4" has major 2 and gives V2, "v1.6.3" gives V1; a major above 2 takes the 2.x forms as
    // well.
    const Dialect found = version->major >= 2 ? Dialect::V2 : Dialect::V1;
    Logger::log(Logger::INFO,
                "GPIO tools: gpioget --version names %s; using the %s command forms; %s",
                version->text.c_str(), formsOf(found), toolStartDescription().c_str());
    setDialect(found);
    return found;
}

// Bit k of `wanted` stands for line first + k. With first 16 and wanted 0b101, offsets 16 and 18
// are requested, and the output "1 0" gives levels 0b001. On failure `levels` is 0, and an empty
// `wanted` succeeds without starting a tool.
std::optional<Failure> readLines(int chip, int first, std::uint16_t wanted, LineBias bias,
                                 std::uint16_t& levels) {
    // Only the lines asked for are requested: the tool would switch every other line of the
    // block to input, and one line held elsewhere would fail the whole read.
    levels = 0;
    const int count = std::popcount(wanted);
    if (count == 0) return std::nullopt;
    std::vector<std::string> argv = readCommand(chip, bias);
    for (int k = 0; k < gpio_parse::BLOCK_LINES; ++k) {
        // Widened before the addition, so that a `first` near the top of int cannot overflow.
        if (wanted & (1u << k)) argv.push_back(std::to_string(static_cast<long long>(first) + k));
    }

    const ToolRun result = run(argv, Capture::OutputAndErrors);
    // Takes chip, line and run details from toolFailure, then replaces kind, text and value count
    // with what this reading found.
    const auto failed = [&](Failure::Kind kind, std::string text, int values = 0) {
        Failure failure = toolFailure(chip, first, result);
        failure.kind = kind;
        failure.text = std::move(text);
        failure.values = values;
        return failure;
    };
    // Only the kind is set here, so the text toolFailure chose for the timeout is kept.
    if (result.outcome == ToolRun::Outcome::TimedOut) {
        Failure failure = toolFailure(chip, first, result);
        failure.kind = Failure::Kind::ToolError;
        return failure;
    }
    if (result.outcome == ToolRun::Outcome::NotStarted) {
        return failed(Failure::Kind::ToolError, cannotRun(result));
    }
    // Tested before the exit status: a tool that fails without printing anything is reported as
    // NoData, not as ToolError.
    if (result.output.empty()) return failed(Failure::Kind::NoData, "");
    const std::string line = gpio_parse::firstLine(result.output);
    std::string shown = gpio_parse::withoutLineEnd(line);
    // The 2.x tools' messages hold no "error": the exit status tells.
    if (!result.succeeded()) return failed(Failure::Kind::ToolError, std::move(shown));
    int values[gpio_parse::BLOCK_LINES];
    int found = 0;
    switch (gpio_parse::parseExactBlockValues(line.c_str(), count, values, &found)) {
        case gpio_parse::BlockLine::ErrorText:
            return failed(Failure::Kind::ToolError, std::move(shown));
        // `found` tells how far off the line was: three lines wanted and "1 0" printed is reported
        // with 2 values.
        case gpio_parse::BlockLine::ParseError:
            return failed(Failure::Kind::ParseError, std::move(shown), found);
        case gpio_parse::BlockLine::Good:
            break;
    }
    levels = gpio_parse::blockLevels(wanted, values);
    return std::nullopt;
}

// Folds the failure of readLines into a log entry and nullopt. An empty `wanted` gives nullopt
// too, without a log entry, so a caller cannot take it for sixteen low lines.
std::optional<std::uint16_t> readBlockLevels(int chip, int first, std::uint16_t wanted,
                                             LineBias bias) {
    if (wanted == 0) return std::nullopt;  // nothing read
    std::uint16_t levels = 0;
    if (const auto failure = readLines(chip, first, wanted, bias, levels)) {
        logFailure(*failure);
        return std::nullopt;
    }
    return levels;
}

Detection detectChips() {
    Detection detection;
    // Only standard output is captured, so the tool's messages do not mix with the lines parsed
    // below.
    const ToolRun result = run({"gpiodetect"}, Capture::OutputOnly);
    if (result.outcome == ToolRun::Outcome::NotStarted) {
        Logger::log(Logger::ERROR, "Command Excution Failed..\r\n");
        return detection;
    }
    Logger::log(Logger::DEBUG, "Command Excution Done SuccessFully..\r\n");
    // The raw wait status, not the exit code: a tool that exits with 1 leaves 256 here.
    detection.status = result.waitStatus;
    // A list cut off by the deadline is dropped whole; the status still shows the kill.
    if (result.outcome == ToolRun::Outcome::TimedOut) return detection;
    std::size_t start = 0;
    while (start < result.output.size()) {
        const std::size_t end = result.output.find('\n', start);
        const std::string line = result.output.substr(start, end - start);
        // A last line without '\n' ends the loop here; npos + 1 would wrap to 0 and start over.
        start = end == std::string::npos ? result.output.size() : end + 1;
        if (auto chip = gpio_parse::parseDetectLine(line.c_str())) {
            Logger::log(Logger::DEBUG, "*****Detected Chips:gpiochip%d", chip->number);
            detection.chips.push_back(std::move(*chip));
        }
    }
    return detection;
}

// Overwrites an entry of the same name, but leaves entries of chips that are not in the list.
void enterDetectedChips(const std::vector<DetectedChip>& chips) {
    for (const DetectedChip& chip : chips) GPIOChip[chip.name] = chip.number;
}

// The first match in detection order wins when two chips share a label. A chip with a negative
// line count is passed over, whatever its label.
std::optional<int> chipWithLabel(const std::vector<DetectedChip>& chips, const std::string& label) {
    for (const DetectedChip& chip : chips) {
        if (chip.lines >= 0 && chip.label == label) return chip.number;
    }
    return std::nullopt;
}

void applyToolSettings(const GpioToolConfig& config) {
    // Comes first because detectDialect runs a tool under this limit.
    setToolTimeoutMs(config.toolTimeoutMs);
    if (config.tools == GpioToolsChoice::Auto) {
        detectDialect();
        return;
    }
    const Dialect configured = config.tools == GpioToolsChoice::V2 ? Dialect::V2 : Dialect::V1;
    setDialect(configured);
    Logger::log(Logger::INFO, "GPIO tools: GpioTools is \"%s\"; using the %s command forms; %s",
                configured == Dialect::V2 ? "2" : "1", formsOf(configured),
                toolStartDescription().c_str());
}

// Needs the chips of a finished detection. Entries apply in order, so for a repeated interface the
// last one decides, even when it finds no chip.
void resolveInterfaceLabels(const GpioToolConfig& config, const std::vector<DetectedChip>& chips) {
    for (const GpioToolConfig::Label& entry : config.labels) {
        const std::string& interface = entry.interface;
        const std::string& label = entry.label;
        if (const auto number = chipWithLabel(chips, entry.label)) {
            GPIOChip[entry.interface] = *number;
            Logger::log(Logger::INFO, "Interface \"%s\": label \"%s\" is gpiochip%d",
                        interface.c_str(), label.c_str(), *number);
        } else {
            // Drops a number entered earlier under this name, so that the interface does not go on
            // pointing at a chip without the label.
            GPIOChip.erase(entry.interface);
            Logger::log(Logger::WARN,
                        "Interface \"%s\" (line %d): no detected chip carries the label \"%s\"; "
                        "its tags stay unresolved",
                        interface.c_str(), entry.line, label.c_str());
        }
    }
}

}  // namespace gpio

using gpio::Capture;
using gpio::ToolRun;

// Returns the inverted level: 1 for a line that reads 0, 0 for one that reads non-zero, and -1
// when no value was obtained.
int gpioget_value(int chip, int line) {
    std::vector<std::string> argv = gpio::readCommand(chip);
    argv.push_back(std::to_string(line));
    const ToolRun result = gpio::run(argv, Capture::OutputAndErrors);
    if (result.outcome == ToolRun::Outcome::TimedOut) return -1;
    if (result.outcome == ToolRun::Outcome::NotStarted) {
        Logger::log(Logger::DEBUG, "Output: %s", gpio::cannotRun(result).c_str());
        return -1;
    }
    if (result.output.empty()) return -1;
    const std::string first = gpio_parse::firstLine(result.output);
    Logger::log(Logger::DEBUG, "Output: %s", gpio_parse::withoutLineEnd(first).c_str());
    // Checked after the log call, so that a failing tool's message is still logged.
    if (!result.succeeded()) return -1;
    int value = 0;
    int found = 0;
    // Exactly one number is accepted: "1 0" for a single offset gives -1.
    if (gpio_parse::parseExactBlockValues(first.c_str(), 1, &value, &found) !=
        gpio_parse::BlockLine::Good) {
        return -1;
    }
    return value == 0 ? 1 : 0;
}

// Inverted like gpioget_value: wanted 0b0111 with levels 0b0010 gives 0b0101. The mask with
// `wanted` also clears the high bits that ~ sets. nullopt, not 0, stands for a failed read.
std::optional<std::uint16_t> gpioget_value16(int chip, int first, std::uint16_t wanted) {
    const auto levels = gpio::readBlockLevels(chip, first, wanted);
    if (!levels) return std::nullopt;
    return static_cast<std::uint16_t>(wanted & ~*levels);
}

bool gpioset_value(int chip, int line, int value) {
    if (const auto failure = gpio::setLine(chip, line, value)) {
        gpio::logFailure(*failure);
        return false;
    }
    return true;
}

// Chips found are entered whatever the status says. The return value is the wait status from
// detectChips, so an exit code has to be extracted from it.
int gpio_detect() {
    const gpio::Detection detection = gpio::detectChips();
    gpio::enterDetectedChips(detection.chips);
    return detection.status;
}
