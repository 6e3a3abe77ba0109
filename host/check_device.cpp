// dido-host check --device: the chip detection that the driver runs for a configuration,
// made with the driver's own calls and tool settings (dialect, deadline, labels), and held
// against the configuration's tags. This program never loads the plug-in in check, so the
// driver's state it links is its own and touches no run.
#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "gpio/gpio.h"
#include "gpio/tool_run.h"
#include "host/check_device.h"
#include "tags/tags.h"

namespace {

std::string quoted(const std::string& text) {
    return "\"" + text + "\"";
}

// The next word of `rest`: a quoted text whole, quotes dropped, or up to white space.
std::string nextWord(std::istringstream& rest) {
    rest >> std::ws;
    if (rest.peek() != '"') {
        std::string word;
        rest >> word;
        return word;
    }
    rest.get();
    std::string word;
    std::getline(rest, word, '"');
    return "\"" + word + "\"";
}

std::string unquoted(const std::string& word) {
    return word.size() >= 2 && word.front() == '"' ? word.substr(1, word.size() - 2) : word;
}

const char* describeUse(bool input) {
    return input ? "every read of its block fails, so its status record reads 0.0"
                 : "writes to it fail";
}

}  // namespace

std::map<int, std::string> heldLines(const std::string& gpioinfoOutput, gpio::Dialect dialect) {
    std::map<int, std::string> held;
    std::istringstream lines(gpioinfoOutput);
    for (std::string line; std::getline(lines, line);) {
        const std::size_t at = line.find("line ");
        const std::size_t colon = line.find(':', at);
        if (at == std::string::npos || colon == std::string::npos) continue;
        int offset = -1;
        try {
            offset = std::stoi(line.substr(at + 5, colon - at - 5));
        } catch (...) {
            continue;
        }
        const std::string rest = line.substr(colon + 1);
        if (dialect == gpio::Dialect::V2) {
            // "\tunnamed         \toutput consumer="gpioset"": the consumer comes last, and
            // only for a line in use.
            const std::size_t consumer = rest.find(" consumer=");
            if (consumer == std::string::npos) continue;
            std::istringstream value(rest.substr(consumer + 10));
            held[offset] = unquoted(nextWord(value));
            continue;
        }
        // 1.x: name, consumer or "unused", direction, active state, then "[used ...]".
        std::istringstream words(rest);
        nextWord(words);
        const std::string user = nextWord(words);
        const bool flagged = rest.find("[used") != std::string::npos;
        if (user != "unused" && !user.empty()) {
            held[offset] = unquoted(user);
        } else if (flagged) {
            held[offset] = "kernel";
        }
    }
    return held;
}

DeviceReport checkAgainstDevice(const LoadPlan& plan) {
    DeviceReport report;
    // The driver's steps after the configuration, on this program's own copy of its map.
    GPIOChip.clear();
    for (const PlannedInterface& entry : plan.interfaces) GPIOChip[entry.name] = entry.chip;
    gpio::applyToolSettings(plan.tools);
    const gpio::Detection detection = gpio::detectChips();
    if (detection.status != 0) {
        report.findings.push_back(
            {0, true,
             "on the device: gpiodetect " +
                 std::string(detection.status < 0 ? "could not be started" : "did not succeed") +
                 ", so the driver finds no chip to add and its reads and writes fail"});
        return report;
    }
    gpio::enterDetectedChips(detection.chips);
    gpio::resolveInterfaceLabels(plan.tools, detection.chips);
    report.chips = detection.chips;

    std::map<int, const gpio::DetectedChip*> detected;
    std::string found;
    for (const gpio::DetectedChip& chip : detection.chips) {
        detected[chip.number] = &chip;
        found += (found.empty() ? "" : ", ") + chip.name;
    }
    if (found.empty()) found = "none";
    std::map<std::string, std::string> labelOf;
    for (const GpioToolConfig::Label& label : plan.tools.labels) {
        labelOf[label.interface] = label.label;
    }

    std::map<int, std::map<int, std::string>> heldOn;  // chip -> line -> consumer
    auto held = [&](int chip) -> const std::map<int, std::string>& {
        auto known = heldOn.find(chip);
        if (known != heldOn.end()) return known->second;
        const std::string name = "gpiochip" + std::to_string(chip);
        std::vector<std::string> argv{"gpioinfo", name};
        if (gpio::dialect() == gpio::Dialect::V2) argv = {"gpioinfo", "-c", name};
        const gpio::ToolRun run =
            gpio::runTool(argv, gpio::Capture::OutputOnly, gpio::toolTimeoutMs());
        auto& lines = heldOn[chip];
        if (run.succeeded()) {
            lines = heldLines(run.output, gpio::dialect());
        } else {
            report.findings.push_back({0, false,
                                       "on the device: \"" + run.command +
                                           "\" did not succeed, so lines held by other "
                                           "consumers of " +
                                           name + " are not known"});
        }
        return lines;
    };

    for (const PlannedTag& tag : plan.tags) {
        const TagRecord& record = tag.record;
        const bool input = std::string(record.type) == "DI";
        if (!input && std::string(record.type) != "DO") continue;
        const std::string what = "tag " + quoted(record.name);
        const std::string interface = record.interface;
        const int chip = chipFor(record.interface, GPIOChip);
        const char* consequence =
            input ? "the driver skips this input" : "writes to this output fail";
        if (chip == CHIP_UNRESOLVED) {
            const auto label = labelOf.find(interface);
            if (label != labelOf.end()) {
                report.findings.push_back({tag.line, true,
                                           what + ": on the device no chip carries the label " +
                                               quoted(label->second) + " of interface " +
                                               quoted(interface) + " (chips: " + found +
                                               "): " + consequence});
            } else if (interface.rfind("gpiochip", 0) == 0) {
                report.findings.push_back({tag.line, true,
                                           what + ": on the device there is no chip " +
                                               quoted(interface) + " (chips: " + found +
                                               "): " + consequence});
            }
            continue;  // any other interface is a finding of the file already
        }
        const auto chipFound = detected.find(chip);
        if (chipFound == detected.end()) {
            report.findings.push_back(
                {tag.line, true,
                 what + ": interface " + quoted(interface) + " maps to chip " +
                     std::to_string(chip) + ", which is not on the device (chips: " + found +
                     "): " + (input ? "every read of it fails" : "writes to this output fail")});
            continue;
        }
        const gpio::DetectedChip& device = *chipFound->second;
        if (record.pin < 0) continue;
        if (device.lines >= 0 && record.pin >= device.lines) {
            report.findings.push_back(
                {tag.line, true,
                 what + ": pin " + std::to_string(record.pin) + " is beyond the " +
                     std::to_string(device.lines) + " lines of " + device.name + " (0 to " +
                     std::to_string(device.lines - 1) + "): " + describeUse(input)});
            continue;
        }
        const auto& lines = held(chip);
        const auto holder = lines.find(record.pin);
        if (holder != lines.end()) {
            report.findings.push_back({tag.line, true,
                                       what + ": line " + std::to_string(record.pin) + " of " +
                                           device.name + " is held by " + quoted(holder->second) +
                                           ": " + describeUse(input)});
        }
    }
    return report;
}
