// SPDX-License-Identifier: MIT
// dido-host check --device: the chip detection that the driver runs for a configuration,
// made with the driver's own calls and tool settings (dialect, deadline, labels), and held
// against the configuration's tags. This program never loads the plug-in in check, so the
// driver's state it links is its own and touches no run.
#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "gpio/gpio.h"
#include "host/check_device.h"
#include "io/io.h"
#include "tags/tags.h"

namespace {

std::string inQuotes(const std::string& text) {
    return "\"" + text + "\"";
}

// The text closes a finding after its colon, so both branches are clauses without a full stop. For
// an input the damage reaches past the one tag, to the block it is read with.
const char* describeUse(bool input) {
    return input ? "every read of its block fails, so its status record reads 0.0"
                 : "writes to it fail";
}

std::string place(const gpio::Line& line) {
    return "gpiochip" + std::to_string(line.chip) + " line " + std::to_string(line.offset);
}

// An input tag that check --device holds against the device, on the line it resolved to.
struct TriedInput {
    // Must point into plan.tags itself, not at a copy: tryAsTheRun takes the tag's index from the
    // distance to plan.tags.data().
    const PlannedTag* tag = nullptr;
    // Chip and offset after a line name was looked up, so it can differ from the pin in the tag's
    // own record.
    gpio::Line line;
};

// What the trial request found of one setting of `tag`, as a finding.
PlanWarning notAppliedFinding(const PlannedTag& tag, const gpio::SettingNotApplied& found) {
    const std::string what = "tag " + inQuotes(tag.record.name) + ": " + place(found.line);
    // Empty when the kernel gave no errno; the text of strerror is copied at once, before a later
    // call can replace it.
    const std::string why = found.error != 0 ? std::strerror(found.error) : "";
    std::string setting;
    switch (found.setting) {
        case gpio::InputSetting::Edges: {
            const std::string noEdges =
                what +
                ": the chip has no interrupt for the line, so the kernel detects no edges "
                "on it: ";
            // A counter lives on edges, so for it this is an error; another input still gets its
            // value by polling and is only warned about.
            if (isCountType(tag.record.type))
                return {tag.line, true,
                        noEdges + "the counter counts nothing and its status record reads 0.0"};
            return {tag.line, false, noEdges + "the driver polls it every cycle instead"};
        }
        case gpio::InputSetting::Bias: {
            // The setting's number is an index into the choices of its attribute row, which gives
            // back the word for the message.
            const Attribute& row =
                attributesOf(Element::Tag)[AttributeName<Element::Tag>("Bias").index];
            setting = "Bias " +
                      inQuotes(row.choices[static_cast<std::size_t>(tag.settings["Bias"].number)]);
            break;
        }
        case gpio::InputSetting::Debounce:
            setting = "DebounceMs " + std::to_string(tag.settings["DebounceMs"].number);
            break;
        // The line itself was refused, so there is no setting to name and the function returns
        // here instead of reaching the cases below.
        case gpio::InputSetting::Line:
            return {tag.line, true,
                    what + ": the kernel refuses the line as the driver requests it (" + why +
                        "): " + describeUse(true)};
    }
    // The line was obtained once the setting was left out, so the tag still works and a warning is
    // enough.
    if (found.held) {
        return {tag.line, false,
                what + ": the kernel refuses " + setting + " on the line (" + why +
                    "): the driver polls the line without it"};
    }
    // No errno and not held: no refusal to quote, only a setting that the line info does not
    // confirm. Tested before the last case, whose text needs a reason to put in its parentheses.
    if (found.error == 0) {
        return {tag.line, false,
                what + ": " + setting + " is not applied: the kernel's line info does not show it"};
    }
    // What remains is a refusal that also cost the line, hence an error with the same consequence
    // as a line refused outright.
    return {tag.line, true,
            what + ": the kernel refuses " + setting + " on the line (" + why +
                "): " + describeUse(true)};
}

// Requests the tried inputs as the run would (the same lines and settings, without the lines
// of outputs), reads back what the kernel applied and releases them: one finding per setting
// it did not apply. Nothing with the tools.
std::vector<PlanWarning> tryAsTheRun(const LoadPlan& plan, const std::vector<TriedInput>& tried,
                                     const std::set<std::pair<int, int>>& outputs) {
    const int count = static_cast<int>(plan.tags.size());
    // Copies, because the pins are overwritten below while the plan stays as it was read. They
    // keep the order of plan.tags, so one index serves both.
    std::vector<TagRecord> records;
    std::map<int, int> namedChips;
    std::set<std::pair<int, int>> wanted;
    for (const PlannedTag& tag : plan.tags) records.push_back(tag.record);
    for (const TriedInput& input : tried) {
        const auto index = static_cast<std::size_t>(input.tag - plan.tags.data());
        records[index].pin = input.line.offset;
        // Every tried input hands over its resolved chip here, whether it came from a line name or
        // from the interface.
        namedChips[static_cast<int>(index)] = input.line.chip;
        if (!outputs.contains({input.line.chip, input.line.offset}))
            wanted.insert({input.line.chip, input.line.offset});
    }
    // The planner sees all tags, not just the tried ones; the lines of the others are filtered out
    // afterwards.
    const InputLines lines = planInputLines(
        records.data(), count, {count - 1}, GPIOChip, namedChips,
        [&](int i) -> const Settings<Element::Tag>& {
            return plan.tags[static_cast<std::size_t>(i)].settings;
        },
        plan.drv.settings);
    std::vector<gpio::Line> inputs;
    for (const gpio::Line& line : lines.inputs) {
        // Drops what the planner listed for tags that already failed an earlier check, such as a
        // line held by another consumer.
        if (wanted.contains({line.chip, line.offset})) inputs.push_back(line);
    }
    // Has to come before tryInputs, which is handed only chips and offsets and no settings.
    applyInputLineSettings(lines);

    // Keyed by chip and offset because several tags may read one line, and one line may have
    // several settings not applied.
    std::map<std::pair<int, int>, std::vector<gpio::SettingNotApplied>> byLine;
    for (const gpio::SettingNotApplied& found : gpio::tryInputs(inputs))
        byLine[{found.line.chip, found.line.offset}].push_back(found);
    std::vector<PlanWarning> findings;
    // Walks the tags rather than the lines, so two tags on the same line each get their own
    // finding, worded for their own type and settings.
    for (const TriedInput& input : tried) {
        const auto found = byLine.find({input.line.chip, input.line.offset});
        if (found == byLine.end()) continue;
        for (const gpio::SettingNotApplied& setting : found->second)
            findings.push_back(notAppliedFinding(*input.tag, setting));
    }
    return findings;
}

}  // namespace

DeviceReport checkAgainstDevice(const LoadPlan& plan) {
    DeviceReport report;
    // The driver's steps after the configuration, on this program's own copy of its map.
    GPIOChip.clear();
    // If an interface name is repeated, the last entry wins.
    for (const PlannedInterface& entry : plan.interfaces) GPIOChip[entry.name] = entry.chip;
    gpio::beginRun(plan.tools);
    const gpio::Detection detection = gpio::detectRunChips();
    // Without a chip list no tag can be judged, so this one finding stands for all of them and
    // report.chips stays empty. A negative status means the tool never started, a positive one
    // that it ran and failed.
    if (detection.status != 0) {
        gpio::endRun();
        report.findings.push_back(
            {0, true,
             "on the device: gpiodetect " +
                 std::string(detection.status < 0 ? "could not be started" : "did not succeed") +
                 ", so the driver finds no chip to add and its reads and writes fail"});
        return report;
    }
    // Needs the detected chips, and must precede the tag loop, which takes a labelled interface
    // that is still unresolved as a label no chip carries.
    gpio::resolveInterfaceLabels(plan.tools, detection.chips);
    report.chips = detection.chips;

    // Points into detection.chips, which is const and outlives the map.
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
    // Lists a chip's lines when the first tag needs them and answers from heldOn after that. The
    // returned reference stays good while other chips are added, since a std::map does not move
    // its elements.
    auto held = [&](const gpio::DetectedChip& chip) -> const std::map<int, std::string>& {
        auto known = heldOn.find(chip.number);
        if (known != heldOn.end()) return known->second;
        // Creates the entry before the outcome is known. If the listing fails, the entry stays
        // empty: the warning comes once per chip, and no line of it counts as held.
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

    // Both lists are filled over the whole loop and used only after it, because an output further
    // down the file can claim the line of an earlier input.
    std::vector<TriedInput> tried;
    std::set<std::pair<int, int>> outputs;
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
        // A line name takes precedence over interface and pin; one that is set but empty is
        // ignored.
        if (const Setting& line = tag.settings["Line"]; line.set && !line.text.empty()) {
            const std::vector<gpio::Line> lines = named.find(line.text);
            if (lines.empty()) {
                report.findings.push_back({tag.line, true,
                                           what + ": on the device no chip has a line named " +
                                               inQuotes(line.text) + " (chips: " + found +
                                               "): " + consequence});
                continue;
            }
            if (lines.size() > 1) {
                report.findings.push_back({tag.line, false,
                                           what + ": the line name " + inQuotes(line.text) +
                                               " is on " + place(lines[0]) + " and on " +
                                               place(lines[1]) + "; the driver uses the first"});
            }
            // Replaces the chip of the interface too, so a tag with a line name passes the next
            // check even if its interface is unresolved.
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
        // A negative line count switches the range check off. With 54 lines, pin 53 passes and pin
        // 54 is reported as beyond "0 to 53".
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
            continue;  // not requested: it would only fail
        }
        if (input) {
            tried.push_back({&tag, {chip, pin}});
        } else {
            // Outputs are only noted, not requested, so the check does not drive them.
            outputs.insert({chip, pin});
        }
    }
    // Still inside the run, before endRun. Its findings go after the others, and the caller's
    // stable sort keeps that order among findings of the same line.
    const std::vector<PlanWarning> trial = tryAsTheRun(plan, tried, outputs);
    report.findings.insert(report.findings.end(), trial.begin(), trial.end());
    gpio::endRun();
    return report;
}
