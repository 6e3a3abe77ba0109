// SPDX-License-Identifier: MIT
// The benchmark binary replaces the malloc family so that every heap allocation is seen,
// whoever makes it: libstdc++'s operator new, fmt, spdlog and libc all end up here. The
// real work is left to glibc's own entry points. Counting is per thread, so the logging
// threads' allocations are not charged to the producers.
#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "bench/alloc_count.h"

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* pointer, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
}

namespace {

// Initial-exec TLS of the executable itself: reading it never allocates, so it is safe
// inside malloc, also on a thread that has just started.
__attribute__((tls_model("initial-exec"))) thread_local std::uint64_t allocations = 0;

}  // namespace

namespace bench {

std::uint64_t allocationsOnThisThread() {
    return allocations;
}

}  // namespace bench

extern "C" {

void* malloc(std::size_t size) {
    ++allocations;
    return __libc_malloc(size);
}

void* calloc(std::size_t count, std::size_t size) {
    ++allocations;
    return __libc_calloc(count, size);
}

void* realloc(void* pointer, std::size_t size) {
    ++allocations;
    return __libc_realloc(pointer, size);
}

void* memalign(std::size_t alignment, std::size_t size) {
    ++allocations;
    return __libc_memalign(alignment, size);
}

void* aligned_alloc(std::size_t alignment, std::size_t size) {
    ++allocations;
    return __libc_memalign(alignment, size);
}

int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
    if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
    ++allocations;
    void* pointer = __libc_memalign(alignment, size);
    if (pointer == nullptr) return ENOMEM;
    *out = pointer;
    return 0;
}

}  // extern "C"
