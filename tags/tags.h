// The tag table, the interface map and the configuration step that fills them.
//
// Records are appended by the poll thread only, before its first cycle, and never move.
// `value` and `chip` are shared with host threads and are only touched through the
// atomic helpers below; `Tagcount` is published with release order after a record is
// complete, so a reader that loads it with acquire order sees whole records.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

struct TagRecord {
    char name[50];
    char type[10];
    std::int32_t pin;
    std::int32_t quality;
    std::int32_t retain;
    std::int32_t init;
    std::int32_t log;
    double value;
    char interface[44];
    std::int32_t chip;  // set from the interface map after chip detection; -1 when unknown
};

constexpr int TAG_TABLE_SIZE = 600;
constexpr std::int32_t CHIP_UNRESOLVED = -1;

extern "C" {
DIDO_API extern TagRecord Tag[TAG_TABLE_SIZE];
DIDO_API extern std::int32_t Tagcount;
}

extern std::map<std::string, int> GPIOChip;
extern char g_logLevel[16];

inline double loadValue(const TagRecord& record) {
    return std::atomic_ref<double>(const_cast<double&>(record.value))
        .load(std::memory_order_relaxed);
}
inline void storeValue(TagRecord& record, double value) {
    std::atomic_ref<double>(record.value).store(value, std::memory_order_relaxed);
}
inline std::int32_t loadChip(const TagRecord& record) {
    return std::atomic_ref<std::int32_t>(const_cast<std::int32_t&>(record.chip))
        .load(std::memory_order_relaxed);
}
inline void storeChip(TagRecord& record, std::int32_t chip) {
    std::atomic_ref<std::int32_t>(record.chip).store(chip, std::memory_order_relaxed);
}
// Number of filled records, for any thread.
inline int filledTagCount() {
    return std::atomic_ref<std::int32_t>(Tagcount).load(std::memory_order_acquire);
}

// ---- The configuration file -------------------------------------------------------------

// An attribute as written; `present` is false when the element lacks it.
struct TextAttribute {
    bool present = false;
    std::string text;  // whole, however long
};

// A numeric attribute as written and the number the driver takes from it (see toInt).
struct NumberAttribute {
    bool present = false;
    std::string text;
    int value = 0;         // 0 when absent
    bool clamped = false;  // the number lay outside the int range
};

// One <interface> child of the first <settings>.
struct InterfaceEntry {
    int line = 0;
    TextAttribute name;  // without a Name the element is ignored
    TextAttribute chipText;
    int chip = 0;               // the XML library's integer reading of GPIOChip, default 0
    bool chipReadable = false;  // the library could read GPIOChip as an integer
    TextAttribute label;        // the chip is the one gpiodetect shows with this label
};

// One <Tag> child of the first <Tags>.
struct TagEntry {
    int line = 0;
    TextAttribute name, type, interface;
    NumberAttribute pin, quality, retain, init, log;
};

// The numeric attributes of a Tag element with their attribute names, for reports.
struct NamedNumber {
    const char* attribute;
    const NumberAttribute& number;
};
inline std::array<NamedNumber, 5> numericAttributes(const TagEntry& tag) {
    return {{{"Pin", tag.pin},
             {"Quality", tag.quality},
             {"Retain", tag.retain},
             {"Init", tag.init},
             {"Log", tag.log}}};
}

// An element with the name of a configuration element that the driver does not read
// because of where it stands: a Tag outside the first Tags, a second Drv, an Options that
// is not at the top, and so on.
struct IgnoredElement {
    std::string name;
    int line = 0;
};

// What a configuration file holds, read without touching any driver state. Line numbers
// are those of the XML file, counted from 1.
struct ConfigFile {
    std::string path;
    bool loaded = false;    // the XML library read the whole file without error
    std::string loadError;  // the library's own text when it did not (it names the line)
    int errorLine = 0;      // line of the fault; 0 when the library names none (no file, empty)
    // After an error the document still holds what was parsed before the fault, and the
    // fields below describe that.
    std::string rootName;  // the first top-level element, empty when there is none
    bool hasOptions = false, hasDrv = false, hasSettings = false, hasTags = false;
    int optionsLine = 0, drvLine = 0, settingsLine = 0, tagsLine = 0;
    TextAttribute logLevel;                  // Drv's LogLevel
    NumberAttribute fileLogging;             // Drv's FileLogging
    TextAttribute gpioTools;                 // Drv's GpioTools
    TextAttribute toolTimeoutMs;             // Drv's ToolTimeoutMs
    std::vector<InterfaceEntry> interfaces;  // in document order, with or without Name
    std::vector<TagEntry> tags;              // in document order
    std::vector<IgnoredElement> ignored;     // in document order
};

ConfigFile readConfigFile(const std::string& path);

// ---- GPIO tool settings -----------------------------------------------------------------

// Which command forms the GPIO tools are run with: asked of the tools, or configured.
enum class GpioToolsChoice { Auto, V1, V2 };
constexpr int DEFAULT_TOOL_TIMEOUT_MS = 5000;

// GpioTools: "auto" (any letter case), "1" or "2"; empty for any other text.
std::optional<GpioToolsChoice> parseGpioTools(const std::string& text);
// ToolTimeoutMs: a positive whole number of milliseconds, in decimal digits only, that
// fits an int; empty for any other text.
std::optional<int> parseToolTimeoutMs(const std::string& text);

// What a configuration says about the GPIO tools.
struct GpioToolConfig {
    int drvLine = 0;
    TextAttribute gpioTools;
    TextAttribute toolTimeoutMs;
    struct Label {
        std::string interface;
        std::string label;
        int line = 0;
    };
    // Per interface name, the Label of its last <interface> element, when it has one.
    std::vector<Label> labels;
};
GpioToolConfig gpioToolConfig(const ConfigFile& file);

// The tool settings of the configuration that the last configuration step read.
const GpioToolConfig& configuredGpioTools();

// The level a LogLevel text selects ("2" DEBUG, "1" INFO, "3" WARN, "4" ERROR, ignoring
// case); -1 when it selects none.
int levelForText(const char* text);

// Base-10 conversion in the manner of strtol (leading white space, an optional sign, then
// digits up to the first other character; no digits gives 0), clamped to the int range.
// `clamped` tells whether the number was out of range.
int toInt(const char* text, bool* clamped = nullptr);

// True when record `index` is the last one that its configuration load appended: it has
// no status record, since the record after it belongs to a later load.
bool endsALoad(int index);

// The configuration step of a run: reads the file, applies the logging settings, enters
// the interfaces into GPIOChip, lists them on standard output and appends the tags.
// False when the file lacks Options, settings or Tags.
bool runConfigurationStep(const std::string& path);
