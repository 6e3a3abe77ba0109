// The exported tag table: one fixed-size record per tag, filled from the front.
//
// Records are appended by the poll thread only, before its first cycle, and never move.
// `value` and `chip` are shared with host threads and are only touched through the
// atomic helpers below; `Tagcount` is published with release order after a record is
// complete, so a reader that loads it with acquire order sees whole records.
#pragma once

#include <atomic>
#include <cstdint>

#include "driver/export.h"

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
