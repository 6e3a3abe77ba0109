// SPDX-License-Identifier: MIT
// The host's read as it was before it told the host watchdog of each call. Compiled as the
// plug-in's own modules are (position-independent, the table reached as the exported symbol
// it is), so that the benchmark sets the driver's read against the same code without the
// bookkeeping, not against one the compiler may reach the table from more cheaply; aligned
// as the driver's read is.
#include <limits>

#include "tags/tags.h"

[[gnu::aligned(64)]] double readWithoutWatch(int index) {
    if (index < 0 || index >= TAG_TABLE_SIZE) [[unlikely]]
        return std::numeric_limits<double>::quiet_NaN();
    return loadValue(Tag[index]);
}
