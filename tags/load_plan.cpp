// SPDX-License-Identifier: MIT
// The load plan: what a configuration file becomes, decided once. Nothing here touches
// driver state or logs; the configuration step applies a plan and `dido-host check`
// prints its warnings.
#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <strings.h>

#include "tags/config_file.h"

namespace {

// The top two bits of a UTF-8 continuation byte are 10, so masking with 0xC0 leaves 0x80. In "é"
// (C3 A9) the A9 passes and the lead byte C3 gives 0xC0 and does not.
bool isContinuation(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// Quotes inside the text are not escaped; the result is meant for messages, not for parsing.
std::string quoted(const std::string& text) {
    return "\"" + text + "\"";
}

// "an input", "a counter".
std::string withArticle(const std::string& noun) {
    // Looks at the first letter only, in lower case; an empty noun gets "a ".
    const bool vowel =
        !noun.empty() && std::string_view("aeiou").find(noun[0]) != std::string_view::npos;
    return (vowel ? "an " : "a ") + noun;
}

// Zero takes the plural: "0 tags", "1 tag", "2 tags".
std::string plural(std::size_t count, const char* word) {
    return std::to_string(count) + " " + word + (count == 1 ? "" : "s");
}

// "gpiochip" and a chip number, as gpiodetect names a chip; -1 for any other name.
int chipNumberInName(const std::string& name) {
    const std::string prefix = "gpiochip";
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The bare word "gpiochip" is turned away too, as it carries no number.
    if (name.rfind(prefix, 0) != 0 || name.size() == prefix.size()) return -1;
    const std::string digits = name.substr(prefix.size());
    // Rejects signs, spaces and trailing text, so "gpiochip-1" and "gpiochip1a" are ordinary
    // names.
    if (digits.find_first_not_of("0123456789") != std::string::npos) return -1;
    // "gpiochip0" is a chip name but "gpiochip01" is not: with a leading zero it would be a second
    // spelling of chip 1.
    if (digits.size() > 1 && digits[0] == '0') return -1;
    // Nine digits reach at most 999999999, which fits an int, so stoi below cannot throw for
    // range.
    if (digits.size() > 9) return -1;
    return std::stoi(digits);
}

// A Type text that names a type when letter case is ignored.
bool typeButForCase(const std::string& type) {
    // An exact match satisfies this as well, so the answer means "wrong case" only after tagType
    // has found no row, which is how checkTags calls it.
    return std::any_of(std::begin(TAG_TYPES), std::end(TAG_TYPES),
                       [&](const TagType& row) { return strcasecmp(type.c_str(), row.name) == 0; });
}

// N is deduced from the array, so the size passed to copyText cannot disagree with the field. The
// capacity noted for a cut text is N - 1, because one byte is kept for the terminating NUL.
template <std::size_t N>
void copyInto(char (&field)[N], const TextAttribute& text, const char* attribute,
              std::vector<Adjustment>& adjustments) {
    if (!copyText(field, N, text.text)) adjustments.push_back({attribute, N - 1});
}

// Builds the record and the settings beside it from one Tag element. The record's numbers are
// copied out of the parsed settings before dropWhereNotApplying runs, so dropping a setting does
// not alter the record. That call needs record.type filled in already, and it judges by the type
// as stored, after any cut.
PlannedTag planTag(const TagEntry& entry, Backend backend) {
    PlannedTag tag;
    tag.line = entry.line;
    tag.settings = Settings<Element::Tag>(entry);
    const Settings<Element::Tag>& settings = tag.settings;
    TagRecord& record = tag.record;
    copyInto(record.name, entry["Name"], "Name", tag.adjustments);
    copyInto(record.type, entry["Type"], "Type", tag.adjustments);
    copyInto(record.interface, entry["interface"], "interface", tag.adjustments);
    record.pin = settings["Pin"].number;
    record.quality = settings["Quality"].number;
    record.retain = settings["Retain"].number;
    record.init = settings["Init"].number;
    record.log = settings["Log"].number;
    record.value = 0.0;
    // The chip cannot be known here, because interface names are matched to chips only after
    // detection.
    record.chip = CHIP_UNRESOLVED;
    tag.settings.dropWhereNotApplying(entry, backend, record.type);
    return tag;
}

// The row's number is the position of the chosen word, so the cast relies on GpioBackendChoice
// keeping the order of the row's choices. Anything but Chardev counts as the tools.
Backend backendOf(const Settings<Element::Drv>& drv) {
    return static_cast<GpioBackendChoice>(drv["GpioBackend"].number) == GpioBackendChoice::Chardev
               ? Backend::Chardev
               : Backend::Tools;
}

// What the GPIO layer is handed: typed settings, and each interface's chip label.
GpioToolConfig gpioToolConfig(const ConfigFile& file, const Settings<Element::Drv>& drv) {
    GpioToolConfig config;
    config.backend = static_cast<GpioBackendChoice>(drv["GpioBackend"].number);
    config.tools = static_cast<GpioToolsChoice>(drv["GpioTools"].number);
    config.toolTimeoutMs = drv["ToolTimeoutMs"].number;
    // A later element of the same name replaces an earlier one, as for GPIOChip.
    for (const InterfaceEntry& entry : file.interfaces) {
        if (!entry["Name"].present) continue;
        const std::string& name = entry["Name"].text;
        // The erase comes before the test for a Label, so a later element without one also cancels
        // the earlier label. With "A" labelled "x" and then "A" given only a GPIOChip, no label is
        // left for "A". It also keeps the list to one label per name.
        std::erase_if(config.labels,
                      [&](const GpioToolConfig::Label& l) { return l.interface == name; });
        if (entry["Label"].present) {
            config.labels.push_back({name, entry["Label"].text, entry.line});
        }
    }
    return config;
}

// The warnings of a plan: what the step will do that may surprise, by XML line.
class Warnings {
public:
    // Keeps references to both arguments, and later string views and pointers into them, so the
    // file and the plan must outlive this object and stay unchanged while run works.
    Warnings(const ConfigFile& file, const LoadPlan& plan) : file_(file), plan_(plan) {}

    // The order of the checks matters: checkInterfaces fills expectedChips_, from which checkTags
    // learns where each tag's interface leads. Ignored elements, unknown names and bad entities
    // are reported even when checkDocument says the step reads nothing, since they may explain
    // why.
    std::vector<PlanWarning> run() {
        if (checkDocument()) {
            checkDrv();
            checkInterfaces();
            checkTags();
        }
        checkIgnoredElements();
        checkUnknownNames();
        checkEntities();
        // Must come before the sort: FindingKind::first is an index into found_, and sorting would
        // leave it pointing at some other finding.
        countUnlisted();
        // Stable, so findings on one line stay in the order the checks made them. Those without a
        // line have 0 and come first.
        std::stable_sort(
            found_.begin(), found_.end(),
            [](const PlanWarning& a, const PlanWarning& b) { return a.line < b.line; });
        return found_;
    }

private:
    // Each place in this class that reports a finding is a kind of its own, told apart by
    // the source line of the call (the default argument). A file may hold any number of
    // one kind: the first MAX_LISTED_FINDINGS are listed, and the next one stands for the
    // rest, with their number (countUnlisted).
    void report(PlanWarning finding, int kind) {
        // With a limit of 20, findings 1 to 20 are stored as they are, the 21st is stored and its
        // index remembered, and from the 22nd on only the count grows. That keeps found_ small
        // however many faults the file has.
        FindingKind& counted = kinds_[kind];
        if (++counted.seen > MAX_LISTED_FINDINGS + 1) return;
        if (counted.seen == MAX_LISTED_FINDINGS + 1) counted.first = found_.size();
        found_.push_back(std::move(finding));
    }
    // As a default argument, __builtin_LINE() gives the line of the caller, not of this
    // declaration. A helper that calls this for others must therefore take a kind of its own and
    // pass it on, as warnEach does; otherwise all its callers would share one quota.
    void error(int line, const std::string& text, int kind = __builtin_LINE()) {
        report({line, true, text}, kind);
    }
    void warning(int line, const std::string& text, int kind = __builtin_LINE()) {
        report({line, false, text}, kind);
    }
    // An error that the step reports with a line of its own.
    void stepError(int line, const std::string& text, int kind = __builtin_LINE()) {
        // The last true is stepLogsIt, which keeps the step from logging this text on top of its
        // own line.
        report({line, true, text, true}, kind);
    }
    // What the rows' parsers found wrong with an element's settings, or where they do
    // not apply; the step logs these as "Drv (line 3): ...". Each row is a kind of its own.
    template <Element E>
    void settingProblems(int line, const Settings<E>& settings) {
        // The problems stand in row order, with an empty string where a row has nothing to report,
        // so the index doubles as the row number.
        for (std::size_t i = 0; i < settings.problems.size(); ++i) {
            const std::string& problem = settings.problems[i];
            if (problem.empty()) continue;
            // The kind is made negative so that it cannot meet a source line number, which is
            // positive. Row 2 of an element whose first row is 10 gets -1 - 12 = -13.
            report({line, false, problem, false, elementName(E)},
                   -1 - static_cast<int>(firstRowOf(E) + i));
        }
    }
    // The findings the reader kept, as one kind, with those it only counted.
    template <typename T, typename Describe>
    void warnEach(const FirstFound<T>& found, Describe describe, int kind = __builtin_LINE()) {
        // The kind is passed explicitly, or every list would be counted under this line. The
        // reader keeps at most 21 items, so report stores them all, and the next statement adds
        // those that were only counted. For 500 findings, seen is 21 + 479 = 500.
        for (const T& item : found) warning(item.line, describe(item), kind);
        kinds_[kind].seen += found.total - found.kept.size();
    }
    // The finding past the listed ones of each kind becomes the count of the rest.
    void countUnlisted() {
        // A kind seen 500 times has 20 listed, and its 21st entry becomes "and 480 more like this:
        // ...", the 480 including that entry. It keeps its own line and text as a sample. Exactly
        // 21 findings give "and 1 more like this".
        for (const auto& [kind, counted] : kinds_) {
            if (counted.seen <= MAX_LISTED_FINDINGS) continue;
            PlanWarning& next = found_[counted.first];
            next.text = "and " + std::to_string(counted.seen - MAX_LISTED_FINDINGS) +
                        " more like this: " + next.text;
        }
    }

    // False when the step reads nothing of the file.
    bool checkDocument() {
        // An unreadable file ends the checks at once: nothing was parsed, so reports of missing
        // elements would only repeat this cause.
        if (!file_.openError.empty()) {
            stepError(0, "cannot read the file: " + file_.openError);
            return false;
        }
        if (!file_.loaded) {
            // The document keeps what came before the fault, and the step reads that.
            if (file_.hasOptions) {
                // Goes straight into found_ because error is false while stepLogsIt is true, a
                // pair that none of the reporting helpers makes. The function then carries on, so
                // the part before the fault is checked like any other document.
                found_.push_back({file_.errorLine, false,
                                  "not well-formed XML: " + file_.loadError +
                                      "; the driver reads only what comes before this point",
                                  true});
            } else {
                stepError(file_.errorLine, "not well-formed XML: " + file_.loadError +
                                               "; the driver reads nothing from this file and "
                                               "stops with \"Missing<Options>\"");
                return false;
            }
        }
        if (!file_.hasOptions) {
            std::string text = "no <Options> element at the top of the document";
            // Naming the element that is there helps with a misspelt or wrongly nested root.
            if (!file_.rootName.empty()) text += " (the top element is <" + file_.rootName + ">)";
            stepError(0,
                      text + ": the driver logs \"Missing<Options>.....\" and configures nothing");
            return false;
        }
        // A missing <settings> or <Tags> does not return false: the Drv element is still applied,
        // and without <Tags> the interfaces are too, so their checks have to run. Both messages
        // appear when both elements are missing.
        if (!file_.hasSettings) {
            stepError(
                file_.optionsLine,
                "<Options> has no <settings> element: the driver logs \"Missing<setings>.....\" "
                "and loads no interfaces and no tags");
        }
        if (!file_.hasTags) {
            stepError(file_.optionsLine,
                      "<Options> has no <Tags> element: the driver logs \"Missing <TAGS>...\" and "
                      "loads no tags");
        }
        return true;
    }

    void checkDrv() {
        const DrvSettings& log = plan_.drv;
        if (!log.present) return;
        if (log.levelGiven) {
            // The length is taken from the file's text, since log.levelText has been cut already.
            // The message spells out the 15, so it has to follow LOG_LEVEL_TEXT_SIZE.
            const std::string& text = file_.drv["LogLevel"].text;
            if (text.size() > LOG_LEVEL_TEXT_SIZE) {
                warning(log.line, "LogLevel is " + std::to_string(text.size()) +
                                      " characters long; the driver keeps the first 15: " +
                                      quoted(log.levelText));
            }
            // Tests the cut text, because that is what replaces the stored one.
            if (levelForText(log.levelText.c_str()) < 0) {
                warning(log.line, "LogLevel " + quoted(log.levelText) +
                                      " selects no level, so the driver logs at INFO; the levels "
                                      "are \"2\" DEBUG, \"1\" INFO, \"3\" WARN and \"4\" ERROR");
            }
        }
        settingProblems(log.line, log.settings);
        const NumberAttribute& fileLogging = file_.drv["FileLogging"];
        if (!fileLogging.present) return;
        // A non-empty note means the text is not a plain whole number in range. The number parsed
        // from it still decides, so the message adds which way the log file went. A plain number
        // other than 0 or 1, such as 2, has no note and falls to the second branch.
        const std::string note = numberNote("FileLogging", fileLogging);
        if (!note.empty()) {
            warning(log.line, note + (log.fileLogging == 1
                                          ? ", which switches the log file on"
                                          : ", and the log file stays off (1 switches it on)"));
        } else if (log.fileLogging != 0 && log.fileLogging != 1) {
            warning(log.line, "FileLogging " + quoted(fileLogging.text) +
                                  " is neither 0 nor 1: the log file stays off");
        }
    }

    void checkInterfaces() {
        // Without <settings> the plan holds no interfaces, and the index below would have nothing
        // to point at.
        if (!file_.hasSettings) return;
        // By name, the entry most recently met, for comparing a repeated name with the one before
        // it.
        std::map<std::string_view, const InterfaceEntry*> seen;
        std::size_t planned = 0;  // into plan_.interfaces, which holds the named ones
        for (const InterfaceEntry& entry : file_.interfaces) {
            if (!entry["Name"].present) {
                warning(entry.line, "<interface> without a Name: the driver ignores it");
                continue;
            }
            // The plan leaves out unnamed elements, so the index advances once for each named one
            // and before any later continue. Both this loop and makeLoadPlan test Name's presence;
            // if one changed alone, problems would be reported on the wrong element.
            settingProblems(entry.line, plan_.interfaces[planned++].settings);
            const std::string& name = entry["Name"].text;
            const NumberAttribute& chipWritten = entry["GPIOChip"];
            const TextAttribute& label = entry["Label"];
            const std::string what = "interface " + quoted(name);
            const int chip = chipWritten.value;
            // Not skipped: the empty name goes into expectedChips_ like any other, so a tag whose
            // interface is empty finds this chip.
            if (name.empty()) {
                warning(entry.line,
                        "<interface> with an empty Name: tags without an interface "
                        "map to its chip");
            }
            if (label.present) {
                // The chip is the one that carries the label when the driver detects them.
                if (label.text.empty()) {
                    warning(entry.line, what +
                                            " has an empty Label, which no chip carries: "
                                            "its tags stay unresolved");
                }
                seen[name] = &entry;
                // Equal labels share one key, so two interface names with the same label count as
                // the same chip and tags that use one line through both are found. The first label
                // gets -2, the second -3, and so on downwards; -1 stays free to mean no chip.
                const auto [key, added] = labelIndex_.emplace(label.text, labelKeys_.size());
                if (added) labelKeys_.push_back(label.text);
                expectedChips_[name] = LABELLED_CHIP - static_cast<int>(key->second);
                // A labelled element takes its chip from the label, so the checks of its GPIOChip
                // number below do not apply.
                continue;
            }
            // The branches exclude one another, so one element gets at most one remark about how
            // its number is written: missing, malformed or negative.
            const std::string note = numberNote("GPIOChip", chipWritten);
            if (!chipWritten.present) {
                warning(entry.line, what + " has no GPIOChip: it maps to chip 0");
            } else if (!note.empty()) {
                warning(entry.line, what + ": " + note);
            } else if (chip < 0) {
                warning(entry.line,
                        what + ": GPIOChip " + std::to_string(chip) + " is not a chip number");
            }
            // A name of the form gpiochipN beats the configured number. Name "gpiochip2" with
            // GPIOChip 0 draws this warning, and expectedChips_ takes 2.
            const int detected = chipNumberInName(name);
            if (detected >= 0 && detected != chip) {
                warning(entry.line, what + " is the name of chip " + std::to_string(detected) +
                                        ": once that chip is detected the name maps to " +
                                        std::to_string(detected) + ", not " + std::to_string(chip));
            }
            auto [earlier, inserted] = seen.emplace(name, &entry);
            if (!inserted) {
                // Compares with the previous entry of this name, not the first, and stays silent
                // when the number is repeated. For chips 1, 2, 2 the second entry is reported and
                // the third is not.
                const int earlierChip = (*earlier->second)["GPIOChip"].value;
                if (earlierChip != chip) {
                    warning(entry.line, what + " is also configured on line " +
                                            std::to_string(earlier->second->line) + " with chip " +
                                            std::to_string(earlierChip) + ": the later number, " +
                                            std::to_string(chip) + ", is the one used");
                }
                earlier->second = &entry;
            }
            // Negative numbers are raised to -1. Without that, a GPIOChip of -2 would look like
            // the key of the first labelled chip.
            expectedChips_[name] = detected >= 0 ? detected : std::max(chip, -1);
        }
    }

    // The chip a tag's interface leads to once chips are detected; -1 when it leads nowhere.
    int chipOf(const std::string& interface) const {
        // The configured names come first; the number in an unconfigured name such as "gpiochip3"
        // counts only when there is no entry, on the assumption that the chip is present.
        const auto configured = expectedChips_.find(interface);
        if (configured != expectedChips_.end()) return configured->second;
        return chipNumberInName(interface);
    }

    void checkTags() {
        // Unless the step runs to the end, the plan has no tags.
        if (plan_.end != StepEnd::Complete) return;
        if (plan_.skipped > 0) {
            const std::size_t total = plan_.tags.size() + plan_.skipped;
            // Planned tags are the leading part of the file's tags under the same indices, so the
            // planned count is the index of the first one left out. With 10 planned and 2 skipped,
            // file_.tags[10] is the eleventh element, and the total is 12. Pushed directly so that
            // it is marked as an error the step logs itself.
            found_.push_back({file_.tags[plan_.tags.size()].line, true,
                              std::to_string(total) + " Tag elements, but the tag table holds " +
                                  std::to_string(TAG_TABLE_SIZE) + ": the " +
                                  std::to_string(plan_.skipped) +
                                  " from this line on are not loaded",
                              true});
        }
        // Which tag first claimed each (chip, pin). The pointers go into plan_.tags, which does
        // not change during the checks.
        std::map<std::pair<int, int>, const PlannedTag*> lineUsers;
        const std::vector<PlannedTag>& tags = plan_.tags;
        for (std::size_t i = 0; i < tags.size(); ++i) {
            const PlannedTag& tag = tags[i];
            const TagRecord& record = tag.record;
            // Uses the name as stored, after any cut, so it matches the record rather than the
            // file.
            const std::string what = "tag " + quoted(record.name);
            checkName(i);
            checkAdjustments(i, what);
            checkNumbers(i, what);
            settingProblems(tag.line, tag.settings);

            const std::string type = record.type;
            const TagType* typeRow = tagType(record.type);
            // After a tag whose Type is misspelt, the one cause is reported on that tag: a
            // record meant as its status record is not reported again as typeless.
            const bool statusPlace =
                i > 0 && (hasStatusRecord(tags[i - 1].record.type) || typeMisspelt(i - 1));
            // Three cases: a type wrong only in case is reported wherever it stands, an unknown or
            // missing type in the place of a status record is taken as that record and passes
            // silently, and any other one is reported.
            if (!typeRow) {
                if (typeButForCase(type)) {
                    warning(tag.line, what + ": Type " + quoted(type) + " is not " +
                                          typeNames("or") +
                                          " (types are case-sensitive), so the driver neither "
                                          "reads nor writes it");
                } else if (!statusPlace) {
                    warning(tag.line,
                            what +
                                (file_.tags[i]["Type"].present
                                     ? ": Type " + quoted(type) + " is neither " + typeNames("nor")
                                     : " has no Type") +
                                ", so the driver neither reads nor writes it" +
                                (typeMisspelt(i) && i + 1 < tags.size()
                                     ? ", nor gives the tag after it a read status"
                                     : ""));
                }
                // A record without a known type is neither read nor written, so its pin and chip
                // are not checked, and it does not claim a line that another tag uses.
                continue;
            }
            const bool input = typeRow->reading != Reading::None;
            if (typeRow->statusRecord) checkStatusRecord(i, what);
            if (typeRow->reading == Reading::Edges &&
                backendOf(plan_.drv.settings) != Backend::Chardev) {
                error(tag.line, what +
                                    " is a counter, and the GPIO tools see no edges: it counts "
                                    "nothing and its status record reads 0.0; counters need "
                                    "GpioBackend \"chardev\"");
            }
            // A line name overrides interface and Pin: its line is known only on the device.
            if (tag.settings["Line"].set && !tag.settings["Line"].text.empty()) continue;
            // Asks the file's entry, because the record's pin looks the same whether 0 was written
            // or left out.
            if (!file_.tags[i]["Pin"].present) {
                warning(tag.line, what + " has no Pin: the driver uses line 0");
            }
            checkLine(tag, input, what, lineUsers);
        }
    }

    // The tag has no Type, but an unknown attribute that is a near miss of it.
    bool typeMisspelt(std::size_t i) const {
        // An unknown attribute is tied to its tag by element name and XML line, the only link the
        // reader's finding carries. A Tag with Tpye="DI" has no Type, and "Tpye" is two edits from
        // "Type", so it counts as misspelt.
        const TagEntry& entry = file_.tags[i];
        if (entry["Type"].present) return false;
        return std::any_of(file_.unknownAttributes.begin(), file_.unknownAttributes.end(),
                           [&](const UnknownName& name) {
                               return name.element == "Tag" && name.line == entry.line &&
                                      name.suggestion == "Type";
                           });
    }

    void checkAdjustments(std::size_t i, const std::string& what) {
        const TagEntry& entry = file_.tags[i];
        const TagRecord& record = plan_.tags[i].record;
        for (const Adjustment& adjustment : plan_.tags[i].adjustments) {
            const std::string attribute = adjustment.attribute;
            // The names compared are those that planTag gives to copyInto. The last branch stands
            // for interface, so cutting a further text attribute would need a branch of its own
            // both here and in the stored text below.
            const std::string& text = attribute == "Name"   ? entry["Name"].text
                                      : attribute == "Type" ? entry["Type"].text
                                                            : entry["interface"].text;
            const char* stored = attribute == "Name"   ? record.name
                                 : attribute == "Type" ? record.type
                                                       : record.interface;
            warning(entry.line, what + ": " + attribute + " is " + std::to_string(text.size()) +
                                    " characters long; the driver keeps at most " +
                                    std::to_string(adjustment.capacity) + ": " + quoted(stored));
        }
    }

    void checkName(std::size_t i) {
        const TagEntry& entry = file_.tags[i];
        if (!entry["Name"].present) {
            warning(entry.line, "this <Tag> has no Name: its log lines name nothing");
        } else if (entry["Name"].text.empty()) {
            warning(entry.line, "this <Tag> has an empty Name: its log lines name nothing");
        }
    }

    // Numbers written otherwise than as whole numbers, or outside the int range.
    void checkNumbers(std::size_t i, const std::string& what) {
        const TagEntry& entry = file_.tags[i];
        const std::span<const Attribute> rows = attributesOf(Element::Tag);
        // Attribute rows and entry.written run in parallel, so one index gives both the row's name
        // and the text written for it. A new Number row is covered without a change here.
        for (std::size_t row = 0; row < rows.size(); ++row) {
            if (rows[row].kind != Kind::Number) continue;
            const std::string note = numberNote(rows[row].name, entry.written[row]);
            if (!note.empty()) warning(entry.line, what + ": " + note);
        }
    }

    // The record after an input receives its read status every cycle.
    void checkStatusRecord(std::size_t i, const std::string& what) {
        const std::vector<PlannedTag>& tags = plan_.tags;
        const int line = tags[i].line;
        // The caller has found a row for this type, so the pointer is not null.
        const std::string role = tagType(tags[i].record.type)->role;
        // The record that follows in the table would belong to another load, which is why
        // planInputs binds no status record at a load's end either.
        if (i + 1 == tags.size()) {
            warning(line, what + " is " + withArticle(role) +
                              " and the last tag, so it has no status record");
            return;
        }
        const std::string nextWhat =
            quoted(tags[i + 1].record.name) + " (line " + std::to_string(tags[i + 1].line) + ")";
        const TagType* next = tagType(tags[i + 1].record.type);
        // A record of no known type is what belongs here: nothing else writes its value.
        if (!next) return;
        const std::string followed = what + " is " + withArticle(role) + " followed by the " +
                                     next->role + " " + nextWhat + " instead of a status record: ";
        // planInputs binds the next record as the status record whatever its type, so a real tag
        // there is written to. A level input recovers when its own read follows; a counter or an
        // output has its value overwritten.
        if (next->reading == Reading::Level) {
            warning(line, followed + "that " + next->role +
                              " shows this one's read status until its own read replaces it");
        } else {
            const std::string overwritten =
                next->reading == Reading::Edges ? "count of" : "value written to";
            warning(line, followed + "every cycle overwrites the " + overwritten + " that " +
                              next->role + " with this " + role + "'s read status");
        }
    }

    // A tag whose interface leads to no chip does nothing at run time: an error.
    void checkLine(const PlannedTag& tag, bool input, const std::string& what,
                   std::map<std::pair<int, int>, const PlannedTag*>& lineUsers) {
        const std::string interface = tag.record.interface;
        const int chip = chipOf(interface);
        // No return yet: a negative pin on the same tag is still worth reporting. The tag leaves
        // at the second test of chip, before it could claim a line.
        if (chip == -1) {
            const std::string consequence =
                input ? ": the driver skips this input" : ": writes to this output fail";
            if (interface.empty()) {
                error(tag.line, what + " has no interface" + consequence);
            } else {
                error(tag.line, what + ": interface " + quoted(interface) +
                                    " is neither a configured <interface> nor a chip name "
                                    "(gpiochipN)" +
                                    consequence);
            }
        }
        const int pin = tag.record.pin;
        if (pin < 0) {
            // Returns before lineUsers, so two tags with the same negative pin are not reported as
            // sharing a line.
            warning(tag.line, what + ": Pin " + std::to_string(pin) +
                                  " is negative, and no line has a negative offset");
            return;
        }
        if (chip == -1) return;
        // emplace keeps the first user, so when three tags use pin 5 of chip 0, the second and the
        // third each name the first. Inputs and outputs are treated alike.
        auto [user, inserted] = lineUsers.emplace(std::make_pair(chip, pin), &tag);
        if (!inserted) {
            // Undoes the key made in checkInterfaces: chip -3 gives -2 - (-3) = 1, the second
            // label.
            const std::string chipText =
                chip >= 0
                    ? "chip " + std::to_string(chip)
                    : "the chip labelled " + quoted(std::string(labelKeys_[LABELLED_CHIP - chip]));
            warning(tag.line, what + ": pin " + std::to_string(pin) + " of " + chipText +
                                  " is also used by tag " + quoted(user->second->record.name) +
                                  " (line " + std::to_string(user->second->line) + ")");
        }
    }

    void checkIgnoredElements() {
        // The final branch takes whatever the names above it leave, which is meant for Tag;
        // another configuration element would need its own branch.
        warnEach(file_.ignored, [](const IgnoredElement& element) {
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
            return "this <" + name + "> " + where + ", so the driver does not read it";
        });
    }

    void checkUnknownNames() {
        // Serves both lists: an empty attribute marks an unknown element. If the suggestion is
        // equal apart from case, the message states the rule about case; otherwise the suggestion
        // is only offered as a guess.
        auto describe = [](const UnknownName& name) {
            std::string text;
            if (name.attribute.empty()) {
                text = "unknown element <" + name.element + ">";
                if (!name.suggestion.empty()) {
                    text += strcasecmp(name.element.c_str(), name.suggestion.c_str()) == 0
                                ? ": element names are case-sensitive, and the driver reads <" +
                                      name.suggestion + ">"
                                : ": perhaps <" + name.suggestion + "> is meant";
                }
            } else {
                text = "<" + name.element + "> has no attribute " + quoted(name.attribute);
                if (!name.suggestion.empty()) {
                    text += strcasecmp(name.attribute.c_str(), name.suggestion.c_str()) == 0
                                ? ": attribute names are case-sensitive, and the driver reads " +
                                      quoted(name.suggestion)
                                : ": perhaps " + quoted(name.suggestion) + " is meant";
                }
            }
            return text + "; the driver ignores it";
        };
        // Two calls on two source lines, so elements and attributes each have their own quota of
        // listed findings.
        warnEach(file_.unknownElements, describe);
        warnEach(file_.unknownAttributes, describe);
    }

    void checkEntities() {
        warnEach(file_.badEntities, [](const BadEntity& entity) {
            return quoted(entity.text) +
                   (entity.numeric ? " names no character: the driver drops it"
                                   : " is no XML entity (&amp; &lt; &gt; &quot; &apos; or "
                                     "&#number;): the driver keeps these characters as written");
        });
    }

    // Keys of chips named by a label, below every chip number a gpiodetect line can show.
    static constexpr int LABELLED_CHIP = -2;

    struct FindingKind {
        std::size_t seen = 0;   // reported, listed or not
        std::size_t first = 0;  // into found_: the first not listed, once there is one
    };

    const ConfigFile& file_;
    const LoadPlan& plan_;
    std::vector<PlanWarning> found_;
    std::map<int, FindingKind> kinds_;
    // Names and labels as the file holds them, which outlives this: a file may hold
    // megabytes of them.
    std::map<std::string_view, int> expectedChips_;
    // A label's position here is what its key encodes, so entries are only appended.
    std::vector<std::string_view> labelKeys_;
    std::map<std::string_view, std::size_t> labelIndex_;  // into labelKeys_
};

std::string summaryOf(const LoadPlan& plan) {
    std::size_t ofType[std::size(TAG_TYPES)] = {};
    std::size_t statusRecords = 0;
    for (std::size_t i = 0; i < plan.tags.size(); ++i) {
        // tagType returns a pointer into TAG_TYPES, so the difference is the row number. A tag
        // without a known type is counted under no type.
        if (const TagType* type = tagType(plan.tags[i].record.type)) ++ofType[type - TAG_TYPES];
        // Judged by the tag before, not by the record itself, so an input directly after another
        // input counts both under its type and as a status record. The figures in brackets
        // therefore need not add up to the number of tags.
        if (i > 0 && hasStatusRecord(plan.tags[i - 1].record.type)) ++statusRecords;
    }
    std::string counts;
    for (std::size_t t = 0; t < std::size(TAG_TYPES); ++t) {
        // Every type is listed, including those with a count of 0.
        counts += std::to_string(ofType[t]) + " " + TAG_TYPES[t].name + ", ";
    }
    return plural(plan.tags.size(), "tag") + " (" + counts +
           plural(statusRecords, "status record") + "), " +
           plural(plan.interfaces.size(), "interface");
}

}  // namespace

// `size` must be at least 1, since one byte goes to the NUL; a text of exactly `size` bytes is
// already too long.
bool copyText(char* field, std::size_t size, const std::string& text) {
    std::size_t length = text.size();
    const bool fits = length < size;
    if (!fits) {
        // text[length] is now the first byte left out. If it is a continuation byte, the cut falls
        // inside a character and moves back. With size 5 and "abcé" (61 62 63 C3 A9), length
        // starts at 4, A9 moves it to 3, C3 stops it, and "abc" is kept.
        length = size - 1;
        // At most three: a longer run of continuation bytes belongs to no character.
        for (int back = 0; back < 3 && length > 0 && isContinuation(text[length]); ++back) {
            --length;
        }
    }
    std::memcpy(field, text.data(), length);
    // At least one byte is left at this point, so the field ends in NUL, and no bytes of an
    // earlier text remain after it.
    std::memset(field + length, 0, size - length);
    return fits;
}

// Follows the order of the configuration step: each missing element sets `end` and keeps the parts
// after it out of the plan, while what was planned before it stays.
LoadPlan makeLoadPlan(const ConfigFile& file, int firstIndex) {
    LoadPlan plan;
    plan.path = file.path;
    plan.loaded = file.loaded;
    plan.openError = file.openError;
    plan.loadError = file.loadError;
    plan.errorLine = file.errorLine;
    plan.firstIndex = firstIndex;

    // Without a Drv element every Drv setting has its default.
    DrvSettings& log = plan.drv;
    log.settings = Settings<Element::Drv>(file.drv);
    // The backend has to be known before any settings are dropped, because whether a Drv,
    // interface or Tag setting applies depends on it.
    const Backend backend = backendOf(log.settings);
    log.settings.dropWhereNotApplying(file.drv, backend, nullptr);
    if (!file.hasOptions) {
        plan.end = StepEnd::NoOptions;
    } else {
        if (file.hasDrv) {
            log.present = true;
            log.line = file.drvLine;
            log.levelGiven = file.drv["LogLevel"].present;
            // A plain cut at 15 bytes, without the step back to a character's start that copyText
            // makes.
            log.levelText = log.settings["LogLevel"].text.substr(0, LOG_LEVEL_TEXT_SIZE);
            log.fileLogging = log.settings["FileLogging"].number;
        }
        if (!file.hasSettings) {
            plan.end = StepEnd::NoSettings;
        } else {
            for (const InterfaceEntry& entry : file.interfaces) {
                // Keep this condition the same as in Warnings::checkInterfaces, which walks the
                // same elements and counts along.
                if (entry["Name"].present) {
                    PlannedInterface planned{entry["Name"].text, entry["GPIOChip"].value,
                                             Settings<Element::Interface>(entry)};
                    planned.settings.dropWhereNotApplying(entry, backend, nullptr);
                    plan.interfaces.push_back(std::move(planned));
                }
            }
            if (!file.hasTags) {
                plan.end = StepEnd::NoTags;
            } else {
                // A firstIndex at or past the end of the table leaves no room, and every Tag is
                // then skipped. Starting three records before the end with a file of five tags
                // gives three planned and two skipped.
                const int room = std::max(0, TAG_TABLE_SIZE - firstIndex);
                for (const TagEntry& entry : file.tags) {
                    if (static_cast<int>(plan.tags.size()) == room) {
                        ++plan.skipped;
                    } else {
                        plan.tags.push_back(planTag(entry, backend));
                    }
                }
            }
        }
    }
    // Done even when the plan stops early, from settings that hold the defaults when there is no
    // Drv.
    plan.tools = gpioToolConfig(file, log.settings);
    // Reads the end, the Drv settings, the interfaces, the tags and the skipped count, so it has
    // to follow all of them.
    plan.warnings = Warnings(file, plan).run();
    plan.summary = summaryOf(plan);
    return plan;
}

// Chip 0 is a real chip, so a missing name needs CHIP_UNRESOLVED rather than a zero.
int chipFor(const char* interface, const std::map<std::string, int>& chips) {
    const auto entry = chips.find(interface);
    return entry == chips.end() ? CHIP_UNRESOLVED : entry->second;
}

int chipOfRecord(int index, const TagRecord& record, const std::map<std::string, int>& chips,
                 const std::map<int, int>& namedChips) {
    // An entry here settles the matter even when it holds CHIP_UNRESOLVED: a line name that was
    // not found does not fall back to the interface.
    const auto named = namedChips.find(index);
    return named != namedChips.end() ? named->second : chipFor(record.interface, chips);
}

InputPlan planInputs(const TagRecord* records, int count, const std::vector<int>& loadEnds,
                     const std::map<std::string, int>& chips, std::span<const int> biases,
                     const std::map<int, int>& namedChips, bool withCounters) {
    InputPlan plan;
    plan.namedChips = namedChips;
    std::map<std::tuple<int, int, int>, int> blockOf;  // (chip, base, bias) -> into plan.blocks
    for (int i = 0; i < count; ++i) {
        const TagRecord& record = records[i];
        if (!isReadType(record.type)) continue;
        InputBinding input;
        input.index = i;
        input.counts = isCountType(record.type);
        // The last record has no successor to hold a status. binary_search needs loadEnds in
        // ascending order.
        if (hasStatusRecord(record.type) && i + 1 < count &&
            !std::binary_search(loadEnds.begin(), loadEnds.end(), i)) {
            input.status = i + 1;
        }
        input.chip = chipOfRecord(i, record, chips, namedChips);
        // An input that fails this test stays in the plan with block -1, so that its status can
        // still be handled. The test for a negative pin also keeps the division below exact.
        if (input.chip != CHIP_UNRESOLVED && record.pin >= 0 && (withCounters || !input.counts)) {
            // Pin 37 gives base 32 and bit 5, so 0x20 is set in `wanted`.
            const int base = record.pin / 16 * 16;
            input.bit = record.pin - base;
            // `biases` may be empty or shorter than the table; a record beyond it gets choice 0.
            const int bias = static_cast<std::size_t>(i) < biases.size() ? biases[i] : 0;
            // The size before the push is the index the new block will have. Inputs with the same
            // chip, base and bias find the existing entry and share its block; two on one line
            // also share the bit.
            auto [block, added] = blockOf.emplace(std::make_tuple(input.chip, base, bias),
                                                  static_cast<int>(plan.blocks.size()));
            if (added) plan.blocks.push_back({input.chip, base, 0, bias});
            input.block = block->second;
            plan.blocks[input.block].wanted |= static_cast<std::uint16_t>(1u << input.bit);
        }
        plan.inputs.push_back(input);
    }
    return plan;
}

std::vector<YieldedInput> yieldLinesToOutputs(InputPlan& plan, const TagRecord* records,
                                              int currentFirst, int count,
                                              const std::map<std::string, int>& chips) {
    std::map<std::pair<int, int>, int> outputOn;  // (chip, pin) -> the first output on it
    // A negative currentFirst is raised to 0 so that it cannot index before the table.
    for (int i = std::max(0, currentFirst); i < count; ++i) {
        const TagRecord& record = records[i];
        if (!isWrittenType(record.type) || record.pin < 0) continue;
        // Resolves the chip as planInputs did, with the same named chips, so that an output and an
        // input on one line get equal keys.
        const int chip = chipOfRecord(i, record, chips, plan.namedChips);
        if (chip != CHIP_UNRESOLVED) outputOn.emplace(std::make_pair(chip, record.pin), i);
    }
    std::vector<YieldedInput> yielded;
    if (outputOn.empty()) return yielded;
    for (InputBinding& input : plan.inputs) {
        // Inputs of the current load keep their lines even where an output shares them, and an
        // input without a block is not read anyway.
        if (input.index >= currentFirst || input.block < 0) continue;
        const int pin = records[input.index].pin;
        const auto output = outputOn.find({input.chip, pin});
        if (output == outputOn.end()) continue;
        // Only the block is cleared. The binding keeps its place and its status index, so the
        // failed read can still be recorded.
        input.block = -1;
        yielded.push_back({input.index, output->second, input.chip, pin});
    }
    if (yielded.empty()) return yielded;
    // A block asks only for the lines of the inputs that still read it.
    for (BlockRead& block : plan.blocks) block.wanted = 0;
    // The masks are rebuilt instead of clearing single bits, because a bit can be shared: an input
    // of the current load on the same line still needs it. A block that loses all its inputs stays
    // in the list with `wanted` 0, so the indices held by the other inputs remain valid.
    for (const InputBinding& input : plan.inputs) {
        if (input.block >= 0) {
            plan.blocks[input.block].wanted |= static_cast<std::uint16_t>(1u << input.bit);
        }
    }
    return yielded;
}
