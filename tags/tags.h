// The tag table, the interface map and the configuration step that fills them.
//
// Records are appended by the poll thread only, before its first cycle, and never move.
// `value` and `chip` are shared with host threads and are only touched through the
// atomic helpers below; `Tagcount` is published with release order after a record is
// complete, so a reader that loads it with acquire order sees whole records.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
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

// One <interface> element.
struct InterfaceEntry {
    std::string name;
    int chip = 0;
    int line = 0;
};

// One <Tag> element, with its attribute texts as written and the values the step stores.
struct TagEntry {
    std::string name, type, interface;
    int pin = 0, quality = 0, retain = 0, init = 0, log = 0;
    bool hasPin = false;
    int line = 0;
    // Attributes whose number did not fit an int and was clamped ("Pin", "Log", ...).
    std::vector<std::string> clamped;
};

// What a configuration file holds, read without touching any driver state.
struct ConfigFile {
    std::string path;
    bool loaded = false;    // the XML library read the file without error
    std::string loadError;  // the XML library's own text when it did not
    int errorLine = 0;      // line of the fault, when the library names one
    bool hasOptions = false, hasDrv = false, hasSettings = false, hasTags = false;
    int optionsLine = 0, drvLine = 0, settingsLine = 0, tagsLine = 0;
    bool hasLogLevel = false;
    std::string logLevel;  // the LogLevel attribute text, whole
    int fileLogging = 0;
    std::vector<std::string> fileLoggingClamped;
    std::vector<InterfaceEntry> interfaces;  // only those with a Name, in document order
    std::vector<TagEntry> tags;              // in document order
};

ConfigFile readConfigFile(const std::string& path);

// The level a LogLevel text selects ("2" DEBUG, "1" INFO, "3" WARN, "4" ERROR, ignoring
// case); -1 when it selects none.
int levelForText(const char* text);

// Base-10 conversion in the manner of atoi, clamped to the int range. `clamped` tells
// whether the number was out of range.
int toInt(const char* text, bool* clamped = nullptr);

// True when record `index` is the last one that its configuration load appended: it has
// no status record, since the record after it belongs to a later load.
bool endsALoad(int index);

// The configuration step of a run: reads the file, applies the logging settings, enters
// the interfaces into GPIOChip, lists them on standard output and appends the tags.
// False when the file lacks Options, settings or Tags.
bool runConfigurationStep(const std::string& path);
