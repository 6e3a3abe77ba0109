// SPDX-License-Identifier: MIT
// Heap allocations made by the calling thread, counted by the replaced allocation functions
// of the benchmark binary (alloc_count.cpp).
#pragma once

#include <cstdint>

namespace bench {

std::uint64_t allocationsOnThisThread();

}  // namespace bench
