// SPDX-License-Identifier: MIT
// Access to the exported tag table (its layout is in include/dido_driver/IDDriver.h).
//
// Records are appended by the poll thread only, before its first cycle, and never move.
// `value` and `chip` are shared with host threads and are only touched through the
// atomic helpers below; `Tagcount` is published with release order after a record is
// complete, so a reader that loads it with acquire order sees whole records.
#pragma once

#include <atomic>
#include <cstdint>

#include "dido_driver/IDDriver.h"

inline double loadValue(const TagRecord& record) {
    return std::atomic_ref<double>(const_cast<double&>(record.value))
        .load(std::memory_order_relaxed);
}
inline void storeValue(TagRecord& record, double value) {
    std::atomic_ref<double>(record.value).store(value, std::memory_order_relaxed);
}
// One indivisible addition, so that a store from another thread is never lost in it.
inline void addToValue(TagRecord& record, double amount) {
    std::atomic_ref<double>(record.value).fetch_add(amount, std::memory_order_relaxed);
}
inline std::int32_t loadChip(const TagRecord& record) {
    return std::atomic_ref<std::int32_t>(const_cast<std::int32_t&>(record.chip))
        .load(std::memory_order_relaxed);
}
inline void storeChip(TagRecord& record, std::int32_t chip) {
    std::atomic_ref<std::int32_t>(record.chip).store(chip, std::memory_order_relaxed);
}
