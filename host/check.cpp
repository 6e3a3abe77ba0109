// dido-host check: what the driver will make of a configuration file, found with the
// driver's own reader (readConfigFile) and without loading the plug-in or running a tool.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <strings.h>

#include "host/host.h"

namespace {

struct Finding {
    int line;  // 0 when the XML library gives none
    bool error;
    std::string text;
};

std::string quoted(const std::string& text) {
    return "\"" + text + "\"";
}

// The text as the driver stores it in a field of `capacity` characters: cut at the start
// of a UTF-8 sequence.
std::string storedText(const std::string& text, std::size_t capacity) {
    if (text.size() <= capacity) return text;
    std::size_t length = capacity;
    while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) --length;
    return text.substr(0, length);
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

class Checker {
public:
    explicit Checker(const ConfigFile& file) : file_(file) {}

    std::vector<Finding> run() {
        checkDocument();
        checkDrv();
        checkInterfaces();
        checkTags();
        checkIgnoredElements();
        std::stable_sort(findings_.begin(), findings_.end(),
                         [](const Finding& a, const Finding& b) { return a.line < b.line; });
        return findings_;
    }

private:
    void error(int line, const std::string& text) { findings_.push_back({line, true, text}); }
    void warning(int line, const std::string& text) { findings_.push_back({line, false, text}); }

    void checkDocument() {
        if (!file_.loaded) {
            if (file_.errorLine > 0) {
                error(file_.errorLine, "not well-formed XML (" + file_.loadError +
                                           "): the driver reads nothing from this file and "
                                           "stops with \"Missing<Options>\"");
            } else if (std::FILE* probe = std::fopen(file_.path.c_str(), "rb")) {
                std::fclose(probe);
                error(0, "no XML in this file (" + file_.loadError +
                             "): the driver stops with \"Missing<Options>\"");
            } else {
                error(0, std::string("cannot read the file: ") + std::strerror(errno));
            }
            return;
        }
        if (!file_.hasOptions) {
            std::string text = "no <Options> element at the top of the document";
            if (!file_.rootName.empty()) text += " (the top element is <" + file_.rootName + ">)";
            error(0, text + ": the driver logs \"Missing<Options>.....\" and configures nothing");
            return;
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
    }

    void checkDrv() {
        if (!file_.hasDrv) return;
        const int line = file_.drvLine;
        if (file_.logLevel.present) {
            const std::string& text = file_.logLevel.text;
            const std::string kept = text.substr(0, 15);  // the driver copies 15 bytes
            if (text.size() > 15) {
                warning(line,
                        "LogLevel is " + std::to_string(text.size()) +
                            " characters long; the driver keeps the first 15: " + quoted(kept));
            }
            if (levelForText(kept.c_str()) < 0) {
                warning(line, "LogLevel " + quoted(kept) +
                                  " selects no level, so the driver logs at INFO; the levels "
                                  "are \"2\" DEBUG, \"1\" INFO, \"3\" WARN and \"4\" ERROR");
            }
        }
        if (file_.gpioTools.present && !parseGpioTools(file_.gpioTools.text)) {
            warning(line, "GpioTools " + quoted(file_.gpioTools.text) +
                              " is none of \"auto\", \"1\" and \"2\": the driver asks the "
                              "tools for their version");
        }
        if (file_.toolTimeoutMs.present && !parseToolTimeoutMs(file_.toolTimeoutMs.text)) {
            warning(line, "ToolTimeoutMs " + quoted(file_.toolTimeoutMs.text) +
                              " is no positive whole number of milliseconds: tool runs end "
                              "after " +
                              std::to_string(DEFAULT_TOOL_TIMEOUT_MS) + " ms");
        }
        const NumberAttribute& fileLogging = file_.fileLogging;
        if (fileLogging.present) {
            if (fileLogging.clamped) {
                warning(line,
                        "FileLogging " + quoted(fileLogging.text) + " is outside the int range");
            } else if (fileLogging.text.find_first_of("0123456789") == std::string::npos) {
                warning(line, "FileLogging " + quoted(fileLogging.text) +
                                  " is not a number: it reads as 0 and the log file stays off "
                                  "(1 switches it on)");
            } else if (fileLogging.value != 0 && fileLogging.value != 1) {
                warning(line, "FileLogging " + quoted(fileLogging.text) +
                                  " is neither 0 nor 1: the log file stays off");
            }
        }
    }

    void checkInterfaces() {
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
                chipOfInterface_[name] = LABELLED_CHIP - static_cast<int>(key - labelKeys_.begin());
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
            chipOfInterface_[name] = detected >= 0 ? detected : std::max(entry.chip, -1);
        }
    }

    // The chip a tag's interface leads to once chips are detected; -1 when it leads nowhere.
    int chipOf(const std::string& interface) const {
        const auto configured = chipOfInterface_.find(interface);
        if (configured != chipOfInterface_.end()) return configured->second;
        return chipNumberInName(interface);
    }

    void checkTags() {
        const std::vector<TagEntry>& tags = file_.tags;
        const std::size_t loaded = std::min<std::size_t>(tags.size(), TAG_TABLE_SIZE);
        if (tags.size() > loaded) {
            warning(tags[loaded].line,
                    std::to_string(tags.size()) + " Tag elements, but the tag table holds " +
                        std::to_string(TAG_TABLE_SIZE) + ": the " +
                        std::to_string(tags.size() - loaded) + " from this line on are not loaded");
        }
        std::vector<std::string> types;
        for (std::size_t i = 0; i < loaded; ++i) {
            types.push_back(storedText(tags[i].type.text, sizeof(TagRecord::type) - 1));
        }

        std::map<std::pair<int, int>, const TagEntry*> lineUsers;
        for (std::size_t i = 0; i < loaded; ++i) {
            const TagEntry& tag = tags[i];
            const std::string what = "tag " + quoted(tag.name.text);
            checkTexts(tag, what);
            checkNumbers(tag, what);

            const std::string& type = types[i];
            const bool input = type == "DI", output = type == "DO";
            const bool statusPlace = i > 0 && types[i - 1] == "DI";
            if (!input && !output) {
                if (strcasecmp(type.c_str(), "DI") == 0 || strcasecmp(type.c_str(), "DO") == 0) {
                    warning(tag.line, what + ": Type " + quoted(type) +
                                          " is not \"DI\" or \"DO\" (types are case-sensitive), "
                                          "so the driver neither reads nor writes it");
                } else if (!statusPlace) {
                    warning(tag.line, what +
                                          (tag.type.present ? ": Type " + quoted(type) +
                                                                  " is neither \"DI\" nor \"DO\""
                                                            : " has no Type") +
                                          ", so the driver neither reads nor writes it");
                }
                continue;
            }
            if (input) checkStatusRecord(i, types, what);
            checkLine(tag, input, what, lineUsers);
        }
    }

    void checkTexts(const TagEntry& tag, const std::string& what) {
        const struct {
            const char* attribute;
            const TextAttribute& text;
            std::size_t capacity;
        } texts[] = {{"Name", tag.name, sizeof(TagRecord::name) - 1},
                     {"Type", tag.type, sizeof(TagRecord::type) - 1},
                     {"interface", tag.interface, sizeof(TagRecord::interface) - 1}};
        for (const auto& [attribute, text, capacity] : texts) {
            if (text.text.size() <= capacity) continue;
            warning(tag.line, what + ": " + attribute + " is " + std::to_string(text.text.size()) +
                                  " characters long; the driver keeps at most " +
                                  std::to_string(capacity) + ": " +
                                  quoted(storedText(text.text, capacity)));
        }
    }

    void checkNumbers(const TagEntry& tag, const std::string& what) {
        for (const auto& [attribute, number] : numericAttributes(tag)) {
            if (!number.clamped) continue;
            warning(tag.line, what + ": " + attribute + " " + quoted(number.text) +
                                  " is outside the int range; the driver uses " +
                                  std::to_string(number.value));
        }
    }

    // The record after an input receives its read status every cycle.
    void checkStatusRecord(std::size_t i, const std::vector<std::string>& types,
                           const std::string& what) {
        const int line = file_.tags[i].line;
        if (i + 1 == types.size()) {
            warning(line, what + " is an input and the last tag, so it has no status record");
            return;
        }
        const TagEntry& next = file_.tags[i + 1];
        const std::string nextWhat =
            quoted(next.name.text) + " (line " + std::to_string(next.line) + ")";
        if (types[i + 1] == "DI") {
            warning(line, what + " is an input followed by the input " + nextWhat +
                              " instead of a status record: that input shows this one's read "
                              "status until its own read replaces it");
        } else if (types[i + 1] == "DO") {
            warning(line, what + " is an input followed by the output " + nextWhat +
                              " instead of a status record: every cycle overwrites the value "
                              "written to that output with this input's read status");
        }
    }

    void checkLine(const TagEntry& tag, bool input, const std::string& what,
                   std::map<std::pair<int, int>, const TagEntry*>& lineUsers) {
        const std::string interface =
            storedText(tag.interface.text, sizeof(TagRecord::interface) - 1);
        const int chip = chipOf(interface);
        if (chip == -1) {
            const std::string consequence =
                input ? ": the driver skips this input" : ": writes to this output fail";
            if (!tag.interface.present || interface.empty()) {
                warning(tag.line, what + " has no interface" + consequence);
            } else {
                warning(tag.line, what + ": interface " + quoted(interface) +
                                      " is neither a configured <interface> nor a chip name "
                                      "(gpiochipN)" +
                                      consequence);
            }
        }
        const int pin = tag.pin.value;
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
                                  " is also used by tag " + quoted(user->second->name.text) +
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
    std::vector<Finding> findings_;
    std::map<std::string, int> chipOfInterface_;
    std::vector<std::string> labelKeys_;
};

std::string plural(std::size_t count, const char* word) {
    return std::to_string(count) + " " + word + (count == 1 ? "" : "s");
}

std::string summary(const ConfigFile& file) {
    std::size_t inputs = 0, outputs = 0, statusRecords = 0;
    const std::size_t loaded = std::min<std::size_t>(file.tags.size(), TAG_TABLE_SIZE);
    for (std::size_t i = 0; i < loaded; ++i) {
        const std::string& type = file.tags[i].type.text;
        if (type == "DI") ++inputs;
        if (type == "DO") ++outputs;
        if (i > 0 && file.tags[i - 1].type.text == "DI") ++statusRecords;
    }
    return plural(loaded, "tag") + " (" + std::to_string(inputs) + " DI, " +
           std::to_string(outputs) + " DO, " + plural(statusRecords, "status record") + "), " +
           plural(file.interfaces.size(), "interface");
}

}  // namespace

int checkConfiguration(const std::string& configPath, std::FILE* out) {
    const ConfigFile file = readConfigFile(configPath);
    const std::vector<Finding> findings = Checker(file).run();
    std::size_t errors = 0;
    for (const Finding& finding : findings) {
        errors += finding.error;
        if (finding.line > 0) {
            std::fprintf(out, "%s:%d: %s: %s\n", configPath.c_str(), finding.line,
                         finding.error ? "error" : "warning", finding.text.c_str());
        } else {
            std::fprintf(out, "%s: %s: %s\n", configPath.c_str(),
                         finding.error ? "error" : "warning", finding.text.c_str());
        }
    }
    const std::size_t warnings = findings.size() - errors;
    if (findings.empty()) {
        std::fprintf(out, "%s: OK: %s\n", configPath.c_str(), summary(file).c_str());
        return 0;
    }
    std::fprintf(out, "%s: %s, %s\n", configPath.c_str(), plural(errors, "error").c_str(),
                 plural(warnings, "warning").c_str());
    return errors > 0 ? 2 : 1;
}
