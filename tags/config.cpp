// The configuration step: applies a configuration file to the driver's state. Runs on the
// poll thread before chip detection; nothing else writes the records, Tagcount or GPIOChip.
#include <algorithm>
#include <cstring>
#include <iostream>
#include <vector>

#include "logging/logger.h"
#include "tags/tags.h"

char g_logLevel[16];

namespace {

GpioToolConfig g_gpioToolConfig;

// Index of the last record of each load, ascending. Only the poll thread reads and
// writes it.
std::vector<int> loadEnds;

bool isContinuation(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// Copies `text` into `field`, NUL-padded, cut to fit. The cut backs off to the start of a
// UTF-8 sequence so a log line never shows half a character. False when the text was cut.
template <std::size_t N>
bool copyText(char (&field)[N], const std::string& text) {
    std::size_t length = text.size();
    const bool fits = length < N;
    if (!fits) {
        length = N - 1;
        // At most three: a longer run of continuation bytes belongs to no character.
        for (int back = 0; back < 3 && length > 0 && isContinuation(text[length]); ++back) {
            --length;
        }
    }
    std::memcpy(field, text.data(), length);
    std::memset(field + length, 0, N - length);
    return fits;
}

void warnIfClamped(const TagRecord& record, const TagEntry& entry) {
    for (const auto& [attribute, number] : numericAttributes(entry)) {
        if (number.clamped) {
            Logger::log(Logger::WARN,
                        "Tag \"%s\" (line %d): %s is outside the int range, clamped to %d\n",
                        record.name, entry.line, attribute, number.value);
        }
    }
}

void fillRecord(TagRecord& record, const TagEntry& entry) {
    const bool nameFits = copyText(record.name, entry.name.text);
    const bool typeFits = copyText(record.type, entry.type.text);
    const bool interfaceFits = copyText(record.interface, entry.interface.text);
    const struct {
        bool fits;
        const char* attribute;
        std::size_t capacity;
    } texts[] = {{nameFits, "Name", sizeof record.name - 1},
                 {typeFits, "Type", sizeof record.type - 1},
                 {interfaceFits, "interface", sizeof record.interface - 1}};
    for (const auto& text : texts) {
        if (!text.fits) {
            Logger::log(Logger::WARN,
                        "Tag \"%s\" (line %d): %s is longer than %zu characters and was cut\n",
                        record.name, entry.line, text.attribute, text.capacity);
        }
    }
    warnIfClamped(record, entry);

    record.pin = entry.pin.value;
    record.quality = entry.quality.value;
    record.retain = entry.retain.value;
    record.init = entry.init.value;
    record.log = entry.log.value;
    // Host threads may read any index, filled or not, so these two are stored atomically.
    storeValue(record, 0.0);
    storeChip(record, CHIP_UNRESOLVED);
}

void applyDrv(const ConfigFile& file) {
    if (file.logLevel.present) std::strncpy(g_logLevel, file.logLevel.text.c_str(), 15);
    Logger::log(Logger::INFO, "LogLevel   = %s\n", g_logLevel);
    const int level = levelForText(g_logLevel);
    if (level >= 0) Logger::setLevel(static_cast<Logger::Level>(level));

    const int fileLogging = file.fileLogging.value;
    if (file.fileLogging.clamped) {
        Logger::log(Logger::WARN,
                    "Drv (line %d): FileLogging is outside the int range, clamped to %d\n",
                    file.drvLine, fileLogging);
    }
    Logger::log(Logger::INFO, " File Logging   = %d \r\n", fileLogging);
    if (fileLogging == 1) Logger::enableFileLogging("dido_driver.log");
}

void listInterfaces() {
    std::cout << "\nAll interfaces stored in map1:\n";
    for (const auto& [name, chip] : GPIOChip) {
        std::cout << "Interface: " << name << ", GPIOChip: " << chip << std::endl;
    }
}

void appendTags(const ConfigFile& file) {
    int count = Tagcount;
    const int first = count;
    int skipped = 0;
    for (const TagEntry& entry : file.tags) {
        if (count == TAG_TABLE_SIZE) {
            ++skipped;
            continue;
        }
        TagRecord& record = Tag[count];
        fillRecord(record, entry);
        std::atomic_ref<std::int32_t>(Tagcount).store(++count, std::memory_order_release);
        Logger::log(Logger::DEBUG,
                    "Tag Name:%s,Type:%s,Pin:%d,retain:%d,Init:%d,Log:%d,interface:%s\n",
                    record.name, record.type, record.pin, record.retain, record.init, record.log,
                    record.interface);
    }
    if (skipped > 0) {
        Logger::log(Logger::ERROR,
                    "The tag table is full (%d records): %d Tag elements of %s skipped\n",
                    TAG_TABLE_SIZE, skipped, file.path.c_str());
    }
    if (count > first) loadEnds.push_back(count - 1);
}

}  // namespace

bool endsALoad(int index) {
    return std::binary_search(loadEnds.begin(), loadEnds.end(), index);
}

const GpioToolConfig& configuredGpioTools() {
    return g_gpioToolConfig;
}

bool runConfigurationStep(const std::string& path) {
    Logger::log(Logger::INFO, "Config file = %s", path.c_str());
    const ConfigFile file = readConfigFile(path);
    g_gpioToolConfig = gpioToolConfig(file);
    if (file.loaded) {
        Logger::log(Logger::INFO, "XML File Loaded Correctly..\r\n");
    } else {
        Logger::log(Logger::ERROR, "The XML file could not be loaded: %s\n",
                    file.loadError.c_str());
    }

    if (!file.hasOptions) {
        Logger::log(Logger::ERROR, "Missing<Options>.....\r\n");
        return false;
    }
    if (file.hasDrv) applyDrv(file);

    if (!file.hasSettings) {
        Logger::log(Logger::ERROR, "Missing<setings>.....\r\n");
        return false;
    }
    for (const InterfaceEntry& entry : file.interfaces) {
        if (entry.name.present) GPIOChip[entry.name.text] = entry.chip;
    }
    listInterfaces();

    if (!file.hasTags) {
        Logger::log(Logger::ERROR, "Missing <TAGS>...\r\n");
        return false;
    }
    appendTags(file);
    return true;
}
