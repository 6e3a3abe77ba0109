#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <utility>

#include "gpio/gpio.h"
#include "io/io.h"
#include "logging/logger.h"
#include "tags/tags.h"

namespace {

using BlockKey = std::pair<int, int>;  // (chip number, first line of the block)

bool isInput(const TagRecord& record) {
    return std::strcmp(record.type, "DI") == 0;
}

int blockBase(int pin) {
    return pin / 16 * 16;
}

// The record after an input holds its status, unless the input ends its load: the next
// record then belongs to another configuration.
TagRecord* statusRecordOf(int index, int count) {
    if (index + 1 >= count || endsALoad(index)) return nullptr;
    return &Tag[index + 1];
}

const int* chipOf(const TagRecord& record) {
    const auto entry = GPIOChip.find(record.interface);
    return entry == GPIOChip.end() ? nullptr : &entry->second;
}

}  // namespace

void resolveOutputChips() {
    const int count = filledTagCount();
    for (int i = 0; i < count; ++i) {
        TagRecord& record = Tag[i];
        if (std::strcmp(record.type, "DO") != 0) continue;
        const int* chip = chipOf(record);
        storeChip(record, chip ? *chip : CHIP_UNRESOLVED);
    }
}

void runInputCycle() {
    const int count = filledTagCount();

    // Only the lines that inputs name are requested: asking for a whole block would switch
    // outputs in it to input and fail on lines that other consumers hold.
    std::map<BlockKey, std::uint16_t> wanted;
    for (int i = 0; i < count; ++i) {
        const TagRecord& record = Tag[i];
        if (!isInput(record) || record.pin < 0) continue;
        if (const int* chip = chipOf(record)) {
            const int base = blockBase(record.pin);
            wanted[{*chip, base}] |= static_cast<std::uint16_t>(1u << (record.pin - base));
        }
    }

    std::map<BlockKey, std::optional<std::uint16_t>> samples;
    for (int i = 0; i < count; ++i) {
        TagRecord& record = Tag[i];
        if (!isInput(record)) continue;
        const int* chip = chipOf(record);
        if (!chip) {
            Logger::log(Logger::DEBUG, "[SKIPPING_TAG]:->%s ,Interface:%s Not Detected...\r\n",
                        record.name, record.interface);
            continue;
        }
        TagRecord* status = statusRecordOf(i, count);
        if (record.pin < 0) {  // no such line: treated as a failed read, no tool run
            if (status) storeValue(*status, 0.0);
            continue;
        }
        const int base = blockBase(record.pin);
        const BlockKey key{*chip, base};
        auto sample = samples.find(key);
        if (sample == samples.end()) {
            sample = samples.emplace(key, gpioget_value16(*chip, base, wanted[key])).first;
        }
        if (!sample->second) {
            if (status) storeValue(*status, 0.0);
            continue;
        }
        const double value = (*sample->second >> (record.pin - base)) & 1u ? 1.0 : 0.0;
        storeValue(record, value);
        Logger::log(Logger::DEBUG, "[TAG]:->%s ,Interface:%s ,Chip:->%d , Pin:->%d , Value:%f\r\n",
                    record.name, record.interface, *chip, record.pin, value);
        if (status) {
            storeValue(*status, 1.0);
            Logger::log(Logger::DEBUG,
                        "[TAG_STATUS]:->%s ,Interface:%s ,Chip:->%d , Pin:->%d , Value:%f\r\n",
                        status->name, status->interface, *chip, record.pin, 1.0);
        }
    }
}

void markInputsUnpolled() {
    const int count = filledTagCount();
    for (int i = 0; i < count; ++i) {
        if (!isInput(Tag[i])) continue;
        if (TagRecord* status = statusRecordOf(i, count)) storeValue(*status, 0.0);
    }
    Logger::log(Logger::ERROR,
                "The configuration could not be loaded: inputs are no longer polled and "
                "their status records read 0.0\r\n");
}
