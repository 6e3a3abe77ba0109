// The load plan: what a configuration file becomes, decided once. Nothing here touches
// driver state or logs; the configuration step applies a plan and `dido-host check`
// prints its warnings.
#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <strings.h>

#include "tags/config_file.h"

namespace {

bool isContinuation(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

std::string quoted(const std::string& text) {
    return "\"" + text + "\"";
}

std::string plural(std::size_t count, const char* word) {
    return std::to_string(count) + " " + word + (count == 1 ? "" : "s");
}

// "gpiochip" and a chip number, as gpiodetect names a chip; -1 for any other name.
int chipNumberInName(const std::string& name) {
    const std::string prefix = "gpiochip";
    if (name.rfind(prefix, 0) != 0 || name.size() == prefix.size()) return -1;
    const std::string digits = name.substr(prefix.size());
    if (digits.find_first_not_of("0123456789") != std::string::npos) return -1;
    if (digits.size() > 1 && digits[0] == '0') return -1;
    if (digits.size() > 9) return -1;
    return std::stoi(digits);
}

template <std::size_t N>
void copyInto(char (&field)[N], const TextAttribute& text, const char* attribute,
              std::vector<Adjustment>& adjustments) {
    if (!copyText(field, N, text.text)) adjustments.push_back({attribute, N - 1, 0});
}

PlannedTag planTag(const TagEntry& entry) {
    PlannedTag tag;
    tag.line = entry.line;
    TagRecord& record = tag.record;
    copyInto(record.name, entry.name, "Name", tag.adjustments);
    copyInto(record.type, entry.type, "Type", tag.adjustments);
    copyInto(record.interface, entry.interface, "interface", tag.adjustments);
    for (const auto& [attribute, number] : numericAttributes(entry)) {
        if (number.clamped) tag.adjustments.push_back({attribute, 0, number.value});
    }
    record.pin = entry.pin.value;
    record.quality = entry.quality.value;
    record.retain = entry.retain.value;
    record.init = entry.init.value;
    record.log = entry.log.value;
    record.value = 0.0;
    record.chip = CHIP_UNRESOLVED;
    return tag;
}

// The warnings of a plan: what the step will do that may surprise, by XML line.
class Warnings {
public:
    Warnings(const ConfigFile& file, const LoadPlan& plan) : file_(file), plan_(plan) {}

    std::vector<PlanWarning> run() {
        if (checkDocument()) {
            checkDrv();
            checkInterfaces();
            checkTags();
        }
        checkIgnoredElements();
        std::stable_sort(
            found_.begin(), found_.end(),
            [](const PlanWarning& a, const PlanWarning& b) { return a.line < b.line; });
        return found_;
    }

private:
    void error(int line, const std::string& text) { found_.push_back({line, true, text}); }
    void warning(int line, const std::string& text) { found_.push_back({line, false, text}); }

    // False when the step reads nothing of the file.
    bool checkDocument() {
        if (!file_.openError.empty()) {
            error(0, "cannot read the file: " + file_.openError);
            return false;
        }
        if (!file_.loaded) {
            // The document keeps what came before the fault, and the step reads that.
            if (file_.hasOptions) {
                warning(file_.errorLine,
                        "not well-formed XML (" + file_.loadError +
                            "): the driver reads only what comes before this point");
            } else if (file_.errorLine > 0) {
                error(file_.errorLine, "not well-formed XML (" + file_.loadError +
                                           "): the driver reads nothing from this file and "
                                           "stops with \"Missing<Options>\"");
                return false;
            } else {
                error(0, "no XML in this file (" + file_.loadError +
                             "): the driver stops with \"Missing<Options>\"");
                return false;
            }
        }
        if (!file_.hasOptions) {
            std::string text = "no <Options> element at the top of the document";
            if (!file_.rootName.empty()) text += " (the top element is <" + file_.rootName + ">)";
            error(0, text + ": the driver logs \"Missing<Options>.....\" and configures nothing");
            return false;
        }
        if (!file_.hasSettings) {
            error(file_.optionsLine,
                  "<Options> has no <settings> element: the driver logs \"Missing<setings>.....\" "
                  "and loads no interfaces and no tags");
        }
        if (!file_.hasTags) {
            error(file_.optionsLine,
                  "<Options> has no <Tags> element: the driver logs \"Missing <TAGS>...\" and "
                  "loads no tags");
        }
        return true;
    }

    void checkDrv() {
        const DrvSettings& log = plan_.drv;
        if (!log.present) return;
        if (log.levelGiven) {
            const std::string& text = file_.logLevel.text;
            if (text.size() > LOG_LEVEL_TEXT_SIZE) {
                warning(log.line, "LogLevel is " + std::to_string(text.size()) +
                                      " characters long; the driver keeps the first 15: " +
                                      quoted(log.levelText));
            }
            if (levelForText(log.levelText.c_str()) < 0) {
                warning(log.line, "LogLevel " + quoted(log.levelText) +
                                      " selects no level, so the driver logs at INFO; the levels "
                                      "are \"2\" DEBUG, \"1\" INFO, \"3\" WARN and \"4\" ERROR");
            }
        }
        if (file_.gpioTools.present && !parseGpioTools(file_.gpioTools.text)) {
            warning(log.line, "GpioTools " + quoted(file_.gpioTools.text) +
                                  " is none of \"auto\", \"1\" and \"2\": the driver asks the "
                                  "tools for their version");
        }
        if (file_.gpioBackend.present && !parseGpioBackend(file_.gpioBackend.text)) {
            warning(log.line, "GpioBackend " + quoted(file_.gpioBackend.text) +
                                  " is neither \"tools\" nor \"chardev\": the driver uses the "
                                  "tools");
        }
        if (file_.toolTimeoutMs.present && !parseToolTimeoutMs(file_.toolTimeoutMs.text)) {
            warning(log.line, "ToolTimeoutMs " + quoted(file_.toolTimeoutMs.text) +
                                  " is no positive whole number of milliseconds: tool runs end "
                                  "after " +
                                  std::to_string(DEFAULT_TOOL_TIMEOUT_MS) + " ms");
        }
        const NumberAttribute& fileLogging = file_.fileLogging;
        if (!fileLogging.present) return;
        if (log.fileLoggingClamped) {
            warning(log.line,
                    "FileLogging " + quoted(fileLogging.text) + " is outside the int range");
        } else if (fileLogging.text.find_first_of("0123456789") == std::string::npos) {
            warning(log.line, "FileLogging " + quoted(fileLogging.text) +
                                  " is not a number: it reads as 0 and the log file stays off "
                                  "(1 switches it on)");
        } else if (log.fileLogging != 0 && log.fileLogging != 1) {
            warning(log.line, "FileLogging " + quoted(fileLogging.text) +
                                  " is neither 0 nor 1: the log file stays off");
        }
    }

    void checkInterfaces() {
        if (!file_.hasSettings) return;
        std::map<std::string, const InterfaceEntry*> seen;
        for (const InterfaceEntry& entry : file_.interfaces) {
            if (!entry.name.present) {
                warning(entry.line, "<interface> without a Name: the driver ignores it");
                continue;
            }
            const std::string& name = entry.name.text;
            const std::string what = "interface " + quoted(name);
            if (entry.label.present) {
                // The chip is the one that carries the label when the driver detects them.
                if (entry.label.text.empty()) {
                    warning(entry.line, what +
                                            " has an empty Label, which no chip carries: "
                                            "its tags stay unresolved");
                }
                seen[name] = &entry;
                auto key = std::find(labelKeys_.begin(), labelKeys_.end(), entry.label.text);
                if (key == labelKeys_.end()) key = labelKeys_.insert(key, entry.label.text);
                expectedChips_[name] = LABELLED_CHIP - static_cast<int>(key - labelKeys_.begin());
                continue;
            }
            if (!entry.chipText.present) {
                warning(entry.line, what + " has no GPIOChip: it maps to chip 0");
            } else if (!entry.chipReadable) {
                warning(entry.line, what + ": GPIOChip " + quoted(entry.chipText.text) +
                                        " is not a whole number, so it maps to chip 0");
            } else if (entry.chip < 0) {
                warning(entry.line, what + ": GPIOChip " + std::to_string(entry.chip) +
                                        " is not a chip number");
            }
            const int detected = chipNumberInName(name);
            if (detected >= 0 && detected != entry.chip) {
                warning(entry.line, what + " is the name of chip " + std::to_string(detected) +
                                        ": once that chip is detected the name maps to " +
                                        std::to_string(detected) + ", not " +
                                        std::to_string(entry.chip));
            }
            auto [earlier, inserted] = seen.emplace(name, &entry);
            if (!inserted) {
                if (earlier->second->chip != entry.chip) {
                    warning(entry.line, what + " is also configured on line " +
                                            std::to_string(earlier->second->line) + " with chip " +
                                            std::to_string(earlier->second->chip) +
                                            ": the later number, " + std::to_string(entry.chip) +
                                            ", is the one used");
                }
                earlier->second = &entry;
            }
            expectedChips_[name] = detected >= 0 ? detected : std::max(entry.chip, -1);
        }
    }

    // The chip a tag's interface leads to once chips are detected; -1 when it leads nowhere.
    int chipOf(const std::string& interface) const {
        const auto configured = expectedChips_.find(interface);
        if (configured != expectedChips_.end()) return configured->second;
        return chipNumberInName(interface);
    }

    void checkTags() {
        if (plan_.end != StepEnd::Complete) return;
        if (plan_.skipped > 0) {
            const std::size_t total = plan_.tags.size() + plan_.skipped;
            warning(file_.tags[plan_.tags.size()].line,
                    std::to_string(total) + " Tag elements, but the tag table holds " +
                        std::to_string(TAG_TABLE_SIZE) + ": the " + std::to_string(plan_.skipped) +
                        " from this line on are not loaded");
        }
        std::map<std::pair<int, int>, const PlannedTag*> lineUsers;
        const std::vector<PlannedTag>& tags = plan_.tags;
        for (std::size_t i = 0; i < tags.size(); ++i) {
            const PlannedTag& tag = tags[i];
            const TagRecord& record = tag.record;
            const std::string what = "tag " + quoted(file_.tags[i].name.text);
            checkAdjustments(i, what);

            const std::string type = record.type;
            const bool input = type == "DI", output = type == "DO";
            const bool statusPlace = i > 0 && std::strcmp(tags[i - 1].record.type, "DI") == 0;
            if (!input && !output) {
                if (strcasecmp(type.c_str(), "DI") == 0 || strcasecmp(type.c_str(), "DO") == 0) {
                    warning(tag.line, what + ": Type " + quoted(type) +
                                          " is not \"DI\" or \"DO\" (types are case-sensitive), "
                                          "so the driver neither reads nor writes it");
                } else if (!statusPlace) {
                    warning(tag.line,
                            what +
                                (file_.tags[i].type.present
                                     ? ": Type " + quoted(type) + " is neither \"DI\" nor \"DO\""
                                     : " has no Type") +
                                ", so the driver neither reads nor writes it");
                }
                continue;
            }
            if (input) checkStatusRecord(i, what);
            checkLine(tag, input, what, lineUsers);
        }
    }

    void checkAdjustments(std::size_t i, const std::string& what) {
        const TagEntry& entry = file_.tags[i];
        const TagRecord& record = plan_.tags[i].record;
        for (const Adjustment& adjustment : plan_.tags[i].adjustments) {
            const std::string attribute = adjustment.attribute;
            if (adjustment.capacity > 0) {
                const std::string& text = attribute == "Name"   ? entry.name.text
                                          : attribute == "Type" ? entry.type.text
                                                                : entry.interface.text;
                const char* stored = attribute == "Name"   ? record.name
                                     : attribute == "Type" ? record.type
                                                           : record.interface;
                warning(entry.line, what + ": " + attribute + " is " + std::to_string(text.size()) +
                                        " characters long; the driver keeps at most " +
                                        std::to_string(adjustment.capacity) + ": " +
                                        quoted(stored));
            } else {
                for (const auto& [name, number] : numericAttributes(entry)) {
                    if (attribute != name) continue;
                    warning(entry.line, what + ": " + attribute + " " + quoted(number.text) +
                                            " is outside the int range; the driver uses " +
                                            std::to_string(adjustment.value));
                }
            }
        }
    }

    // The record after an input receives its read status every cycle.
    void checkStatusRecord(std::size_t i, const std::string& what) {
        const std::vector<PlannedTag>& tags = plan_.tags;
        const int line = tags[i].line;
        if (i + 1 == tags.size()) {
            warning(line, what + " is an input and the last tag, so it has no status record");
            return;
        }
        const std::string nextWhat = quoted(file_.tags[i + 1].name.text) + " (line " +
                                     std::to_string(tags[i + 1].line) + ")";
        const std::string nextType = tags[i + 1].record.type;
        if (nextType == "DI") {
            warning(line, what + " is an input followed by the input " + nextWhat +
                              " instead of a status record: that input shows this one's read "
                              "status until its own read replaces it");
        } else if (nextType == "DO") {
            warning(line, what + " is an input followed by the output " + nextWhat +
                              " instead of a status record: every cycle overwrites the value "
                              "written to that output with this input's read status");
        }
    }

    void checkLine(const PlannedTag& tag, bool input, const std::string& what,
                   std::map<std::pair<int, int>, const PlannedTag*>& lineUsers) {
        const std::string interface = tag.record.interface;
        const int chip = chipOf(interface);
        if (chip == -1) {
            const std::string consequence =
                input ? ": the driver skips this input" : ": writes to this output fail";
            if (interface.empty()) {
                warning(tag.line, what + " has no interface" + consequence);
            } else {
                warning(tag.line, what + ": interface " + quoted(interface) +
                                      " is neither a configured <interface> nor a chip name "
                                      "(gpiochipN)" +
                                      consequence);
            }
        }
        const int pin = tag.record.pin;
        if (pin < 0) {
            warning(tag.line, what + ": Pin " + std::to_string(pin) +
                                  " is negative, and no line has a negative offset");
            return;
        }
        if (chip == -1) return;
        auto [user, inserted] = lineUsers.emplace(std::make_pair(chip, pin), &tag);
        if (!inserted) {
            const std::string chipText =
                chip >= 0 ? "chip " + std::to_string(chip)
                          : "the chip labelled " + quoted(labelKeys_[LABELLED_CHIP - chip]);
            warning(tag.line, what + ": pin " + std::to_string(pin) + " of " + chipText +
                                  " is also used by tag " + quoted(user->second->record.name) +
                                  " (line " + std::to_string(user->second->line) + ")");
        }
    }

    void checkIgnoredElements() {
        for (const IgnoredElement& element : file_.ignored) {
            const std::string& name = element.name;
            std::string where;
            if (name == "Options") {
                where = "is not the top element";
            } else if (name == "Drv" || name == "settings" || name == "Tags") {
                where = "is not the first <" + name + "> directly in <Options>";
            } else if (name == "interface") {
                where = "is not directly in the first <settings>";
            } else {
                where = "is not directly in the first <Tags>";
            }
            warning(element.line,
                    "this <" + name + "> " + where + ", so the driver does not read it");
        }
    }

    // Keys of chips named by a label, below every chip number a gpiodetect line can show.
    static constexpr int LABELLED_CHIP = -2;

    const ConfigFile& file_;
    const LoadPlan& plan_;
    std::vector<PlanWarning> found_;
    std::map<std::string, int> expectedChips_;
    std::vector<std::string> labelKeys_;
};

std::string summaryOf(const LoadPlan& plan) {
    std::size_t inputs = 0, outputs = 0, statusRecords = 0;
    for (std::size_t i = 0; i < plan.tags.size(); ++i) {
        const char* type = plan.tags[i].record.type;
        if (std::strcmp(type, "DI") == 0) ++inputs;
        if (std::strcmp(type, "DO") == 0) ++outputs;
        if (i > 0 && std::strcmp(plan.tags[i - 1].record.type, "DI") == 0) ++statusRecords;
    }
    return plural(plan.tags.size(), "tag") + " (" + std::to_string(inputs) + " DI, " +
           std::to_string(outputs) + " DO, " + plural(statusRecords, "status record") + "), " +
           plural(plan.interfaces.size(), "interface");
}

}  // namespace

bool copyText(char* field, std::size_t size, const std::string& text) {
    std::size_t length = text.size();
    const bool fits = length < size;
    if (!fits) {
        length = size - 1;
        // At most three: a longer run of continuation bytes belongs to no character.
        for (int back = 0; back < 3 && length > 0 && isContinuation(text[length]); ++back) {
            --length;
        }
    }
    std::memcpy(field, text.data(), length);
    std::memset(field + length, 0, size - length);
    return fits;
}

LoadPlan makeLoadPlan(const ConfigFile& file, int firstIndex) {
    LoadPlan plan;
    plan.path = file.path;
    plan.loaded = file.loaded;
    plan.loadError = file.loadError;
    plan.firstIndex = firstIndex;

    if (!file.hasOptions) {
        plan.end = StepEnd::NoOptions;
    } else {
        if (file.hasDrv) {
            DrvSettings& log = plan.drv;
            log.present = true;
            log.line = file.drvLine;
            log.levelGiven = file.logLevel.present;
            log.levelText = file.logLevel.text.substr(0, LOG_LEVEL_TEXT_SIZE);
            log.fileLogging = file.fileLogging.value;
            log.fileLoggingClamped = file.fileLogging.clamped;
        }
        if (!file.hasSettings) {
            plan.end = StepEnd::NoSettings;
        } else {
            for (const InterfaceEntry& entry : file.interfaces) {
                if (entry.name.present) plan.interfaces.push_back({entry.name.text, entry.chip});
            }
            if (!file.hasTags) {
                plan.end = StepEnd::NoTags;
            } else {
                const int room = std::max(0, TAG_TABLE_SIZE - firstIndex);
                for (const TagEntry& entry : file.tags) {
                    if (static_cast<int>(plan.tags.size()) == room) {
                        ++plan.skipped;
                    } else {
                        plan.tags.push_back(planTag(entry));
                    }
                }
            }
        }
    }
    plan.tools = gpioToolConfig(file);
    plan.warnings = Warnings(file, plan).run();
    plan.summary = summaryOf(plan);
    return plan;
}

int chipFor(const char* interface, const std::map<std::string, int>& chips) {
    const auto entry = chips.find(interface);
    return entry == chips.end() ? CHIP_UNRESOLVED : entry->second;
}

InputPlan planInputs(const TagRecord* records, int count, const std::vector<int>& loadEnds,
                     const std::map<std::string, int>& chips) {
    InputPlan plan;
    std::map<std::pair<int, int>, int> blockOf;  // (chip, base) -> index into plan.blocks
    for (int i = 0; i < count; ++i) {
        const TagRecord& record = records[i];
        if (std::strcmp(record.type, "DI") != 0) continue;
        InputBinding input;
        input.index = i;
        if (i + 1 < count && !std::binary_search(loadEnds.begin(), loadEnds.end(), i)) {
            input.status = i + 1;
        }
        input.chip = chipFor(record.interface, chips);
        if (input.chip != CHIP_UNRESOLVED && record.pin >= 0) {
            const int base = record.pin / 16 * 16;
            input.bit = record.pin - base;
            auto [block, added] = blockOf.emplace(std::make_pair(input.chip, base),
                                                  static_cast<int>(plan.blocks.size()));
            if (added) plan.blocks.push_back({input.chip, base, 0});
            input.block = block->second;
            plan.blocks[input.block].wanted |= static_cast<std::uint16_t>(1u << input.bit);
        }
        plan.inputs.push_back(input);
    }
    return plan;
}
