// SPDX-License-Identifier: MIT
// Every attribute the driver reads, one constant row each: its element, its kind with the
// choices or range, its default, what it needs and what it is for. The reader knows names
// from these rows alone, the load plan parses each value by its kind (one parser and one
// wording per kind), `dido-host check --attributes` prints them, and a test holds the
// manual page against them.
//
// A new attribute is one row in ATTRIBUTES (and its entry in dido-driver.xml(5), which a
// test asks for), plus the code that acts on its typed setting: in a run
// configuredDrvSettings()["PollMs"].number or tagSettings(index)["Bias"].number
// (tags/tags.h); in a plan plan.drv.settings[...] or a PlannedTag's settings[...]. Its
// warnings (a value of no kind, an attribute where it does not apply) come with the row.
#pragma once

#include <array>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tags/tag_types.h"

enum class Element { Drv, Interface, Tag };

constexpr const char* elementName(Element element) {
    switch (element) {
        case Element::Drv:
            return "Drv";
        case Element::Interface:
            return "interface";
        case Element::Tag:
            break;
    }
    return "Tag";
}

enum class Kind {
    Text,          // taken as written
    Number,        // base 10 up to the first other character, clamped to int (see toInt)
    Choice,        // one of `choices`, letter case aside
    Flag,          // "0" or "1"
    WholeNumber,   // decimal digits only, from `min` to `max`
    Milliseconds,  // a WholeNumber of milliseconds
};

// The backend an attribute is read with; Any for both.
enum class Backend { Any, Tools, Chardev };

struct Attribute {
    Element element;
    const char* name;
    Kind kind;
    // Choice: the texts, in the order of the enum the code reads the setting as.
    std::array<const char*, 6> choices{};
    int min = 0, max = 0;  // WholeNumber, Milliseconds: the range, both ends included
    // The setting when the attribute is absent or its value is no value of its kind;
    // null: unset, so an invalid value is ignored.
    const char* byDefault = nullptr;
    // What an invalid value leads to, in the driver's words; null: the default is used,
    // or the attribute is ignored.
    const char* fallback = nullptr;
    Backend needsBackend = Backend::Any;
    unsigned needsTypes = 0;  // Tag: tagTypeBit() of the types it applies to; 0: any
    const char* description = "";
};

// Grouped by element, each in the order the driver reads it.
inline constexpr Attribute ATTRIBUTES[] = {
    {.element = Element::Drv,
     .name = "LogLevel",
     .kind = Kind::Text,
     .description = "the lowest level logged: \"2\" DEBUG, \"1\" INFO, \"3\" WARN, \"4\" ERROR; "
                    "any other text leaves INFO"},
    {.element = Element::Drv,
     .name = "FileLogging",
     .kind = Kind::Number,
     .byDefault = "0",
     .description = "1: the log is also appended to dido_driver.log in the current folder"},
    {.element = Element::Drv,
     .name = "GpioTools",
     .kind = Kind::Choice,
     .choices = {"auto", "1", "2"},
     .byDefault = "auto",
     .fallback = "the tools are asked for their version",
     .needsBackend = Backend::Tools,
     .description = "the command forms of the GPIO tools: asked of the tools, or libgpiod "
                    "1.x or 2.x"},
    {.element = Element::Drv,
     .name = "ToolTimeoutMs",
     .kind = Kind::Milliseconds,
     .min = 1,
     .max = INT_MAX,
     .byDefault = "5000",
     .fallback = "tool runs end after 5000 ms",
     .needsBackend = Backend::Tools,
     .description = "the deadline of every GPIO tool run"},
    {.element = Element::Drv,
     .name = "HostWatchdogMs",
     .kind = Kind::Milliseconds,
     .min = 0,
     .max = 600000,
     .byDefault = "0",
     .fallback = "the host watchdog is off",
     .description = "no host call for this long sets the outputs with a Safe level to it; "
                    "0: off"},
    {.element = Element::Drv,
     .name = "GpioBackend",
     .kind = Kind::Choice,
     .choices = {"tools", "chardev"},
     .byDefault = "tools",
     .fallback = "the tools are used",
     .description = "how the driver reaches the lines: the GPIO tools, or the kernel's GPIO "
                    "character device"},
    {.element = Element::Drv,
     .name = "InputEvents",
     .kind = Kind::Flag,
     .byDefault = "1",
     .needsBackend = Backend::Chardev,
     .description = "1: each edge of an input line updates its tag at once, between cycles; "
                    "0: inputs are polled only"},
    {.element = Element::Drv,
     .name = "PollMs",
     .kind = Kind::Milliseconds,
     .min = 1,
     .max = 60000,
     .byDefault = "300",
     .fallback = "the pause after each cycle is 300 ms",
     .description = "the pause after each input cycle"},

    {.element = Element::Interface,
     .name = "Name",
     .kind = Kind::Text,
     .description = "the name tags use for the chip; an element without it is ignored"},
    {.element = Element::Interface,
     .name = "GPIOChip",
     .kind = Kind::Number,
     .byDefault = "0",
     .description = "the chip's number, N in gpiochipN"},
    {.element = Element::Interface,
     .name = "Label",
     .kind = Kind::Text,
     .description = "names the chip by the label gpiodetect shows for it, over GPIOChip"},

    {.element = Element::Tag,
     .name = "Name",
     .kind = Kind::Text,
     .description = "the tag's name, in log lines; 49 characters are kept"},
    {.element = Element::Tag,
     .name = "Type",
     .kind = Kind::Text,
     .description = "the tag type (listed below); any other text: neither read nor written"},
    {.element = Element::Tag,
     .name = "Pin",
     .kind = Kind::Number,
     .byDefault = "0",
     .description = "the line's offset on its chip"},
    {.element = Element::Tag,
     .name = "Quality",
     .kind = Kind::Number,
     .byDefault = "0",
     .description = "carried in the record, not acted on"},
    {.element = Element::Tag,
     .name = "Retain",
     .kind = Kind::Number,
     .byDefault = "0",
     .description = "carried in the record, not acted on"},
    {.element = Element::Tag,
     .name = "Init",
     .kind = Kind::Number,
     .byDefault = "0",
     .description = "carried in the record, not acted on"},
    {.element = Element::Tag,
     .name = "Log",
     .kind = Kind::Number,
     .byDefault = "0",
     .description = "carried in the record, not acted on"},
    {.element = Element::Tag,
     .name = "interface",
     .kind = Kind::Text,
     .description = "an interface's Name, or gpiochipN; 43 characters are kept"},
    {.element = Element::Tag,
     .name = "DebounceMs",
     .kind = Kind::Milliseconds,
     .min = 0,
     .max = 10000,
     .byDefault = "0",
     .fallback = "the line is not debounced",
     .needsBackend = Backend::Chardev,
     .needsTypes = tagTypeBit("DI") | tagTypeBit("CNT"),
     .description = "the kernel's debounce period for the input's line; 0: none"},
    {.element = Element::Tag,
     .name = "OnStart",
     .kind = Kind::Flag,
     .needsTypes = tagTypeBit("DO"),
     .description = "the level the output is driven to before the first cycle"},
    {.element = Element::Tag,
     .name = "Safe",
     .kind = Kind::Flag,
     .needsTypes = tagTypeBit("DO"),
     .description = "the level the output is driven to whenever a run ends, and when the "
                    "host watchdog fires"},
    {.element = Element::Tag,
     .name = "PulseMs",
     .kind = Kind::WholeNumber,
     .min = 1,
     .max = 600000,
     .needsTypes = tagTypeBit("DO"),
     .description = "a nonzero write drives the output to 1 for this many milliseconds, "
                    "then back to 0"},
    // The input line's own settings.
    {.element = Element::Tag,
     .name = "Invert",
     .kind = Kind::Flag,
     .byDefault = "1",
     .needsTypes = tagTypeBit("DI"),
     .description = "1: a line at 0 reads 1.0 and any other level 0.0; 0: the value is the "
                    "line's level"},
    {.element = Element::Tag,
     .name = "Bias",
     .kind = Kind::Choice,
     .choices = {"as-is", "disabled", "pull-up", "pull-down"},  // as gpio::LineBias
     .byDefault = "as-is",
     .fallback = "the line's bias is left as it is",
     .needsTypes = tagTypeBit("DI") | tagTypeBit("CNT"),
     .description = "the input line's bias: left as it is, none, pull-up or pull-down"},
    {.element = Element::Tag,
     .name = "Edge",
     .kind = Kind::Choice,
     .choices = {"rising", "falling", "both"},  // as gpio::CountedEdges
     .byDefault = "rising",
     .fallback = "rising edges are counted",
     .needsTypes = tagTypeBit("CNT"),
     .description = "the edges a counter counts, of the line's level before any inversion"},
    {.element = Element::Tag,
     .name = "Line",
     .kind = Kind::Text,
     .description = "binds the tag to the line of this name on the detected chips, over "
                    "interface and Pin"},
};

inline constexpr std::size_t ATTRIBUTE_COUNT = std::size(ATTRIBUTES);

constexpr std::size_t firstRowOf(Element element) {
    for (std::size_t i = 0; i < ATTRIBUTE_COUNT; ++i) {
        if (ATTRIBUTES[i].element == element) return i;
    }
    return ATTRIBUTE_COUNT;
}

constexpr std::size_t rowCountOf(Element element) {
    std::size_t count = 0;
    for (const Attribute& row : ATTRIBUTES) count += row.element == element;
    return count;
}

constexpr bool rowsGroupedByElement() {
    for (std::size_t i = 1; i < ATTRIBUTE_COUNT; ++i) {
        const Element element = ATTRIBUTES[i].element;
        if (element != ATTRIBUTES[i - 1].element && firstRowOf(element) != i) return false;
    }
    return true;
}
static_assert(rowsGroupedByElement(), "the rows of an element stand together");

// The rows of an element, in table order.
constexpr std::span<const Attribute> attributesOf(Element element) {
    return {ATTRIBUTES + firstRowOf(element), rowCountOf(element)};
}

// An attribute of element E, named in the code: a name no row has does not compile.
template <Element E>
struct AttributeName {
    std::size_t index;  // among the rows of E
    consteval AttributeName(const char* name) : index(indexOf(name)) {}

private:
    static consteval std::size_t indexOf(std::string_view name) {
        const std::span<const Attribute> rows = attributesOf(E);
        for (std::size_t i = 0; i < rows.size(); ++i) {
            if (name == rows[i].name) return i;
        }
        throw "no attribute of this name";
    }
};

// The attribute names of an element, as constant data.
template <Element E>
inline constexpr auto ATTRIBUTE_NAMES = [] {
    std::array<const char*, rowCountOf(E)> names{};
    for (std::size_t i = 0; i < names.size(); ++i) names[i] = attributesOf(E)[i].name;
    return names;
}();

// The attribute names of the element called `element` ("Drv", "interface", "Tag"); empty
// for any other element. Constant data: a run a host leaves active at exit may still read it.
std::span<const char* const> attributeNames(std::string_view element);

// ---- Values as written, and the settings they give ------------------------------------

// An attribute as written; `present` is false when the element lacks it.
struct TextAttribute {
    bool present = false;
    std::string text;  // whole, however long
};

// A numeric attribute as written and the number the driver takes from it (see toInt).
struct NumberAttribute : TextAttribute {
    int value = 0;          // 0 when absent
    bool clamped = false;   // the number lay outside the int range
    bool plain = false;     // a sign and digits and nothing else, white space around aside
    bool fraction = false;  // digits, a point and digits: the part after the point is dropped
};

// The attributes of one element as written, one per row of E.
template <Element E>
struct WrittenAttributes {
    std::vector<NumberAttribute> written = std::vector<NumberAttribute>(rowCountOf(E));
    const NumberAttribute& operator[](AttributeName<E> name) const { return written[name.index]; }
};

// The value an attribute gives the driver.
struct Setting {
    bool set = false;  // given and valid, or its row's default; false: unset
    int number = 0;    // the number; for a Choice the index of the choice, for a Flag 0 or 1
    std::string text;  // Text: as written
};

// The setting `written` gives under `row`, and what is wrong with it in the driver's words,
// empty when nothing is: "GpioTools \"v2\" is none of \"auto\", \"1\" and \"2\"; the tools
// are asked for their version". Texts and Numbers are never wrong here (see numberNote).
struct ParsedSetting {
    Setting setting;
    std::string problem;
};
ParsedSetting parseSetting(const Attribute& row, const NumberAttribute& written);

// What a Number written otherwise than as a whole number becomes, as a note its caller
// places ("Pin \"3.7\" is not a whole number: the driver uses 3"); empty for one that is.
std::string numberNote(const char* attribute, const NumberAttribute& number);

// Whether `row` applies with `backend` and, for a Tag, to a tag of `type`; when it does
// not, `why` says so in the driver's words.
bool applies(const Attribute& row, Backend backend, const char* type, std::string& why);

// The settings of one element, one per row of E, each parsed once by its kind, with what
// was wrong with each (empty when nothing was).
template <Element E>
struct Settings {
    std::vector<Setting> values = std::vector<Setting>(rowCountOf(E));
    std::vector<std::string> problems = std::vector<std::string>(rowCountOf(E));
    const Setting& operator[](AttributeName<E> name) const { return values[name.index]; }

    Settings() = default;
    explicit Settings(const WrittenAttributes<E>& written) {
        for (std::size_t i = 0; i < values.size(); ++i) {
            ParsedSetting parsed = parseSetting(attributesOf(E)[i], written.written[i]);
            values[i] = std::move(parsed.setting);
            problems[i] = std::move(parsed.problem);
        }
    }

    // An attribute given where it does not apply is ignored: it keeps its default.
    void dropWhereNotApplying(const WrittenAttributes<E>& written, Backend backend,
                              const char* type) {
        for (std::size_t i = 0; i < values.size(); ++i) {
            const Attribute& row = attributesOf(E)[i];
            std::string why;
            if (!written.written[i].present || applies(row, backend, type, why)) continue;
            values[i] = parseSetting(row, NumberAttribute{}).setting;
            problems[i] = why;
        }
    }
};

// The table as `dido-host check --attributes` prints it, then the tag types.
void printAttributes(std::FILE* out);
