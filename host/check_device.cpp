// SPDX-License-Identifier: MIT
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
#include "host/check_device.h"
#include "tags/tags.h"

namespace {

std::string inQuotes(const std::string& text) {
    return "\"" + text + "\"";
}

const char* describeUse(bool input) {
    return input ? "every read of its block fails, so its status record reads 0.0"
                 : "writes to it fail";
}

}  // namespace

DeviceReport checkAgainstDevice(const LoadPlan& plan) {
    DeviceReport report;
    // The driver's steps after the configuration, on this program's own copy of its map.
    GPIOChip.clear();
    for (const PlannedInterface& entry : plan.interfaces) GPIOChip[entry.name] = entry.chip;
    gpio::beginRun(plan.tools);
    const gpio::Detection detection = gpio::detectRunChips();
    if (detection.status != 0) {
        gpio::endRun();
        report.findings.push_back(
            {0, true,
             "on the device: gpiodetect " +
                 std::string(detection.status < 0 ? "could not be started" : "did not succeed") +
                 ", so the driver finds no chip to add and its reads and writes fail"});
        return report;
    }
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
    auto held = [&](const gpio::DetectedChip& chip) -> const std::map<int, std::string>& {
        auto known = heldOn.find(chip.number);
        if (known != heldOn.end()) return known->second;
        auto& lines = heldOn[chip.number];
        if (auto listed = gpio::heldLines(chip.number, chip.lines)) {
            lines = std::move(*listed);
        } else {
            report.findings.push_back({0, false,
                                       "on the device: the lines of " + chip.name +
                                           " could not be listed, so lines held by other "
                                           "consumers are not known"});
        }
        return lines;
    };

    gpio::NamedLines named(detection.chips);
    for (const PlannedTag& tag : plan.tags) {
        const TagRecord& record = tag.record;
        const bool input = isReadType(record.type);
        if (!input && !isWrittenType(record.type)) continue;
        const std::string what = "tag " + inQuotes(record.name);
        const std::string interface = record.interface;
        int chip = chipFor(record.interface, GPIOChip);
        int pin = record.pin;
        const char* consequence =
            input ? "the driver skips this input" : "writes to this output fail";
        if (const Setting& line = tag.settings["Line"]; line.set && !line.text.empty()) {
            const std::vector<gpio::Line> lines = named.find(line.text);
            if (lines.empty()) {
                report.findings.push_back({tag.line, true,
                                           what + ": on the device no chip has a line named " +
                                               inQuotes(line.text) + " (chips: " + found +
                                               "): " + consequence});
                continue;
            }
            const auto place = [](const gpio::Line& at) {
                return "gpiochip" + std::to_string(at.chip) + " line " + std::to_string(at.offset);
            };
            if (lines.size() > 1) {
                report.findings.push_back({tag.line, false,
                                           what + ": the line name " + inQuotes(line.text) +
                                               " is on " + place(lines[0]) + " and on " +
                                               place(lines[1]) + "; the driver uses the first"});
            }
            chip = lines[0].chip;
            pin = lines[0].offset;
        }
        if (chip == CHIP_UNRESOLVED) {
            const auto label = labelOf.find(interface);
            if (label != labelOf.end()) {
                report.findings.push_back({tag.line, true,
                                           what + ": on the device no chip carries the label " +
                                               inQuotes(label->second) + " of interface " +
                                               inQuotes(interface) + " (chips: " + found +
                                               "): " + consequence});
            } else if (interface.rfind("gpiochip", 0) == 0) {
                report.findings.push_back({tag.line, true,
                                           what + ": on the device there is no chip " +
                                               inQuotes(interface) + " (chips: " + found +
                                               "): " + consequence});
            }
            continue;  // any other interface is a finding of the file already
        }
        const auto chipFound = detected.find(chip);
        if (chipFound == detected.end()) {
            report.findings.push_back(
                {tag.line, true,
                 what + ": interface " + inQuotes(interface) + " maps to chip " +
                     std::to_string(chip) + ", which is not on the device (chips: " + found +
                     "): " + (input ? "every read of it fails" : "writes to this output fail")});
            continue;
        }
        const gpio::DetectedChip& device = *chipFound->second;
        if (pin < 0) continue;
        if (device.lines >= 0 && pin >= device.lines) {
            report.findings.push_back(
                {tag.line, true,
                 what + ": pin " + std::to_string(pin) + " is beyond the " +
                     std::to_string(device.lines) + " lines of " + device.name + " (0 to " +
                     std::to_string(device.lines - 1) + "): " + describeUse(input)});
            continue;
        }
        const auto& lines = held(device);
        const auto holder = lines.find(pin);
        if (holder != lines.end()) {
            report.findings.push_back({tag.line, true,
                                       what + ": line " + std::to_string(pin) + " of " +
                                           device.name + " is held by " + inQuotes(holder->second) +
                                           ": " + describeUse(input)});
        }
    }
    gpio::endRun();
    return report;
}
