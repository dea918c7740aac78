// Counts the calls of the malloc family made on each thread. Defined in the
// benchmark executable, these definitions take the place of the C library's for
// every shared object loaded with it, so allocations made inside libQt5Core
// and the driver (operator new ends in malloc too) are counted as well. The
// work itself is left to the C library's own allocator.
#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "support.h"

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* p, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* p);
}

namespace {
thread_local uint64_t tAllocations = 0;
}

namespace bench {
bool allocationCountAvailable() {
    return true;
}
uint64_t allocationCount() {
    return tAllocations;
}
}  // namespace bench

extern "C" {

void* malloc(size_t size) {
    ++tAllocations;
    return __libc_malloc(size);
}

void* calloc(size_t count, size_t size) {
    ++tAllocations;
    return __libc_calloc(count, size);
}

void* realloc(void* p, size_t size) {
    ++tAllocations;
    return __libc_realloc(p, size);
}

void free(void* p) {
    __libc_free(p);
}

void* memalign(size_t alignment, size_t size) {
    ++tAllocations;
    return __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size) {
    ++tAllocations;
    return __libc_memalign(alignment, size);
}

int posix_memalign(void** out, size_t alignment, size_t size) {
    if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
    ++tAllocations;
    void* p = __libc_memalign(alignment, size);
    if (!p && size != 0) return ENOMEM;
    *out = p;
    return 0;
}

}  // extern "C"
