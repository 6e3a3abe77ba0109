// SPDX-License-Identifier: MIT
// The parsers and wordings of the attribute kinds, and the printed table.
#include "tags/attributes.h"

#include <strings.h>

#include <algorithm>
#include <vector>

#include "tags/config_file.h"

namespace {

// Turns constant attribute rows and values as written into settings, warning texts and a printed
// table. parseSetting starts from the row's default, replaces it when the written value passes the
// check of its kind, and otherwise words the problem from the same row. choicesOf feeds the check,
// the wording and the printed values, so all three name the same texts. numberNote and applies
// word the notes parseSetting does not give: odd numbers, and attributes given where they have no
// effect. No call leaves state behind for the next.
std::string quoted(const std::string& text) {
    return "\"" + text + "\"";
}

// The span points into `row` or the static FLAG array, so it must not outlive the row. The first
// null entry ends the choices: GpioTools fills three of its six slots and gives a span of 3.
std::span<const char* const> choicesOf(const Attribute& row) {
    static constexpr const char* FLAG[] = {"0", "1"};
    if (row.kind == Kind::Flag) return FLAG;
    std::size_t count = 0;
    while (count < row.choices.size() && row.choices[count]) ++count;
    return {row.choices.data(), count};
}

// "\"a\" nor \"b\"" for two, "\"a\", \"b\" and \"c\"" for more.
std::string listed(std::span<const char* const> texts, const char* last) {
    std::string list;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        // With three texts, i = 1 adds ", " and i = 2 adds `last` between spaces, as 2 + 1 is the
        // size. A single text gets no joiner.
        if (i > 0) list += i + 1 == texts.size() ? std::string(" ") + last + " " : ", ";
        list += quoted(texts[i]);
    }
    return list;
}

// What an invalid value leads to.
std::string fallbackOf(const Attribute& row) {
    // The row's own words win over the wording made from its default. A row with neither stays
    // unset, hence "ignored".
    if (row.fallback) return row.fallback;
    if (row.byDefault) return quoted(row.byDefault) + " is used";
    return "it is ignored";
}

// What a value of the row's kind must be, after "is ".
std::string expected(const Attribute& row) {
    if (row.kind == Kind::Choice || row.kind == Kind::Flag) {
        const auto texts = choicesOf(row);
        return texts.size() == 2 ? "neither " + listed(texts, "nor")
                                 : "none of " + listed(texts, "and");
    }
    const std::string unit = row.kind == Kind::Milliseconds ? " of milliseconds" : "";
    const std::string noun = row.kind == Kind::Milliseconds ? "number" : "whole number";
    // An upper bound of INT_MAX is no limit worth naming: ToolTimeoutMs reads "no positive number
    // of milliseconds", PollMs "no number of milliseconds from 1 to 60000".
    if (row.min == 1 && row.max == INT_MAX) return "no positive " + noun + unit;
    return "no " + noun + unit + " from " + std::to_string(row.min) + " to " +
           std::to_string(row.max);
}

// Decimal digits alone that fit an int, or -1.
int digitsValue(const std::string& text) {
    // The empty text needs its own test, since the search finds no wrong character in it. Signs
    // and spaces are refused too, so a valid result is never negative and -1 is free to mean
    // failure.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return -1;
    bool clamped = false;
    const int value = toInt(text.c_str(), &clamped);
    // Without this, a number too large for int would pass as INT_MAX in a row whose `max` is
    // INT_MAX.
    return clamped ? -1 : value;
}

// The setting a text gives under a row of a strict kind; false when it gives none.
bool strictValue(const Attribute& row, const std::string& text, int& number) {
    // `number` may be overwritten even when the result is false, so a caller uses it only after
    // true.
    if (row.kind == Kind::Choice || row.kind == Kind::Flag) {
        const auto texts = choicesOf(row);
        for (std::size_t i = 0; i < texts.size(); ++i) {
            if (strcasecmp(text.c_str(), texts[i]) == 0) {
                // The index is the setting itself, so reordering a row's choices changes what the
                // code reads: "Pull-Up" under Bias gives 2.
                number = static_cast<int>(i);
                return true;
            }
        }
        return false;
    }
    number = digitsValue(text);
    // The test against 0 keeps the failure value -1 out even if a row had a negative `min`.
    return number >= 0 && number >= row.min && number <= row.max;
}

// The setting of an absent attribute.
Setting defaultOf(const Attribute& row) {
    Setting setting;
    if (!row.byDefault) return setting;
    setting.set = true;
    if (row.kind == Kind::Text) {
        setting.text = row.byDefault;
    } else if (row.kind == Kind::Number) {
        setting.number = toInt(row.byDefault);
    } else {
        // Defaults of strict kinds take the same path as written values: "rising" becomes index 0,
        // a Flag's "1" becomes 1.
        strictValue(row, row.byDefault, setting.number);
    }
    return setting;
}

const char* kindName(Kind kind) {
    switch (kind) {
        case Kind::Text:
            return "text";
        case Kind::Number:
            return "number";
        case Kind::Choice:
            return "choice";
        case Kind::Flag:
            return "flag";
        case Kind::WholeNumber:
            return "whole number";
        case Kind::Milliseconds:
            break;
    }
    return "milliseconds";
}

std::string valuesOf(const Attribute& row) {
    switch (row.kind) {
        case Kind::Choice:
        case Kind::Flag: {
            std::string values;
            for (const char* text : choicesOf(row))
                values += (values.empty() ? "" : "|") + std::string(text);
            return values;
        }
        case Kind::WholeNumber:
        case Kind::Milliseconds:
            return std::to_string(row.min) + ".." + std::to_string(row.max);
        case Kind::Number:
            return "int";
        case Kind::Text:
            break;
    }
    return "";
}

const char* readingName(Reading reading) {
    switch (reading) {
        case Reading::Level:
            return "level";
        case Reading::Edges:
            return "edges";
        case Reading::None:
            break;
    }
    return "-";
}

const char* writeMeaningName(WriteMeaning write) {
    switch (write) {
        case WriteMeaning::SetsTheLine:
            return "sets the line";
        case WriteMeaning::SetsTheCount:
            return "sets the count";
        case WriteMeaning::Refused:
            break;
    }
    return "is refused";
}

const char* backendName(Backend backend) {
    // Both callers rule out Backend::Any first; it would be worded as "tools".
    return backend == Backend::Chardev ? "chardev" : "tools";
}

std::string needsOf(const Attribute& row) {
    std::string needs;
    if (row.needsBackend != Backend::Any) {
        needs = std::string("GpioBackend=") + backendName(row.needsBackend);
    }
    if (row.needsTypes != 0) {
        std::string types;
        // Bit i of needsTypes stands for TAG_TYPES[i], the same mapping applies() uses.
        for (std::size_t i = 0; i < std::size(TAG_TYPES); ++i) {
            if (row.needsTypes & (1u << i))
                types += (types.empty() ? "" : "|") + std::string(TAG_TYPES[i].name);
        }
        needs += (needs.empty() ? "" : " ") + ("Type=" + types);
    }
    return needs;
}

}  // namespace

std::span<const char* const> attributeNames(std::string_view element) {
    if (element == elementName(Element::Drv)) return ATTRIBUTE_NAMES<Element::Drv>;
    if (element == elementName(Element::Interface)) return ATTRIBUTE_NAMES<Element::Interface>;
    if (element == elementName(Element::Tag)) return ATTRIBUTE_NAMES<Element::Tag>;
    return {};
}

std::string numberNote(const char* attribute, const NumberAttribute& number) {
    if (!number.present) return {};
    const std::string head = std::string(attribute) + " " + quoted(number.text);
    const std::string used = "the driver uses " + std::to_string(number.value);
    // Tested before `plain`, because a number of digits alone can still lie outside the int range
    // and would otherwise get no note.
    if (number.clamped) return head + " is outside the int range: " + used;
    if (number.plain) return {};
    if (number.fraction) return head + " is not a whole number: " + used;
    if (number.text.find_first_not_of(" \t\r\n") == std::string::npos) {
        return head + " is empty: " + used;
    }
    return head + " is not a number: " + used;
}

ParsedSetting parseSetting(const Attribute& row, const NumberAttribute& written) {
    // The default goes in first, so an absent and an invalid value both end with it.
    ParsedSetting parsed{defaultOf(row), {}};
    if (!written.present) return parsed;
    switch (row.kind) {
        case Kind::Text:
            parsed.setting = {true, 0, written.text};
            return parsed;
        case Kind::Number:
            parsed.setting = {true, written.value, {}};
            return parsed;
        default:
            break;
    }
    int number = 0;
    if (strictValue(row, written.text, number)) {
        parsed.setting = {true, number, {}};
    } else {
        // For PollMs "0" the default 300 stays and the text ends "is no number of milliseconds
        // from 1 to 60000; the pause after each cycle is 300 ms".
        parsed.problem = std::string(row.name) + " " + quoted(written.text) + " is " +
                         expected(row) + "; " + fallbackOf(row);
    }
    return parsed;
}

// The backend is tested first, so a row failing on both counts names only the backend. `why` is
// left untouched when the row applies.
bool applies(const Attribute& row, Backend backend, const char* type, std::string& why) {
    if (row.needsBackend != Backend::Any && row.needsBackend != backend) {
        why = std::string(row.name) + " applies only with GpioBackend " +
              quoted(backendName(row.needsBackend)) + "; it is ignored";
        return false;
    }
    const TagType* tag = type ? tagType(type) : nullptr;
    // The pointer's distance from the start of TAG_TYPES is the bit number: the third type gives
    // 1u << 2 = 4. Without a known type the bit is 0, and a row that needs types does not apply.
    const unsigned bit = tag ? 1u << static_cast<unsigned>(tag - TAG_TYPES) : 0;
    if (row.needsTypes != 0 && !(row.needsTypes & bit)) {
        std::vector<const char*> names;
        for (std::size_t i = 0; i < std::size(TAG_TYPES); ++i) {
            if (row.needsTypes & (1u << i)) names.push_back(TAG_TYPES[i].name);
        }
        why = std::string(row.name) + " applies only to Type " + listed(names, "or") +
              "; it is ignored";
        return false;
    }
    return true;
}

namespace {
// Each column as wide as its widest text, so that every row's columns line up.
void printColumns(std::FILE* out, const std::vector<std::vector<std::string>>& rows) {
    // The first row sets the number of columns, so `rows` must not be empty and no row may be
    // longer than it. Both callers put their headings there.
    std::vector<std::size_t> widths(rows.front().size(), 0);
    for (const auto& row : rows) {
        for (std::size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], row[c].size());
    }
    for (const auto& row : rows) {
        std::string line;
        for (std::size_t c = 0; c < row.size(); ++c) {
            // Padding goes in front of the next cell, so lines have no trailing fill. "Drv" under
            // a width of 9 gets 9 - 3 + 1 = 7 spaces.
            if (c > 0) line += std::string(widths[c - 1] - row[c - 1].size() + 1, ' ');
            line += row[c];
        }
        std::fprintf(out, "%s\n", line.c_str());
    }
}
}  // namespace

void printAttributes(std::FILE* out) {
    std::vector<std::vector<std::string>> attributes{
        {"element", "attribute", "kind", "values", "default", "needs", "description"}};
    for (const Attribute& row : ATTRIBUTES) {
        const std::string needs = needsOf(row);
        // Empty cells are printed as "-" for the default and the needs, while `values` stays blank
        // for Text.
        attributes.push_back({elementName(row.element), row.name, kindName(row.kind), valuesOf(row),
                              row.byDefault ? row.byDefault : "-", needs.empty() ? "-" : needs,
                              row.description});
    }
    printColumns(out, attributes);
    std::fprintf(out, "\n");
    std::vector<std::vector<std::string>> types{
        {"type", "role", "reads", "status record", "a write"}};
    for (const TagType& type : TAG_TYPES) {
        types.push_back({type.name, type.role, readingName(type.reading),
                         type.statusRecord ? "yes" : "no", writeMeaningName(type.write)});
    }
    printColumns(out, types);
}

namespace {
constexpr int decimal(const char* text) {
    int value = 0;
    // Characters are not checked, so the text must be digits alone: "5000" runs through 5, 50, 500
    // and 5000.
    for (; *text; ++text) value = value * 10 + (*text - '0');
    return value;
}
}  // namespace
// Changing only one of the two defaults stops the build, as does renaming the row without this
// line.
static_assert(decimal(attributesOf(Element::Drv)[AttributeName<Element::Drv>("ToolTimeoutMs").index]
                          .byDefault) == DEFAULT_TOOL_TIMEOUT_MS,
              "the ToolTimeoutMs row and the tools name the same default");
