// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

#include "heapusage.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer) || __has_feature(thread_sanitizer)
#define QUENOR_BENCH_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(QUENOR_BENCH_NO_HEAP_COUNT)
#define QUENOR_BENCH_SANITIZED 1
#endif

#if !defined(QUENOR_BENCH_SANITIZED) && defined(__GLIBC__)

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <dlfcn.h>
#include <malloc.h>

// glibc's allocator under the names it exports for replacements to forward to.
extern "C" {
void *__libc_malloc(size_t size);
void __libc_free(void *pointer);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *pointer, size_t size);
void *__libc_memalign(size_t alignment, size_t size);
void *__libc_valloc(size_t size);
void *__libc_pvalloc(size_t size);
}

namespace {

// One cache line for both: every allocation touches them.
struct alignas(64) Counter
{
    std::atomic<qint64> inUse { 0 };
    std::atomic<qint64> peak { 0 };
};
Counter counter;

void added(void *pointer)
{
    if (!pointer) {
        return;
    }
    const auto size = qint64(malloc_usable_size(pointer));
    const qint64 now = counter.inUse.fetch_add(size, std::memory_order_relaxed) + size;
    qint64 peak = counter.peak.load(std::memory_order_relaxed);
    while (now > peak && !counter.peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) { }
}

void removed(qint64 size)
{
    counter.inUse.fetch_sub(size, std::memory_order_relaxed);
}

// The allocator calls go to. glibc's until the constructor below has looked up
// what comes after this executable: heaptrack's functions when it is preloaded
// (it would see nothing otherwise), glibc's again when not. A block is freed
// by whichever is current; both end in glibc, so either frees it.
template<typename F> struct Next
{
    std::atomic<F *> function;
    F *get() const { return function.load(std::memory_order_relaxed); }
};
Next<void *(size_t)> nextMalloc { __libc_malloc };
Next<void(void *)> nextFree { __libc_free };
Next<void *(size_t, size_t)> nextCalloc { __libc_calloc };
Next<void *(void *, size_t)> nextRealloc { __libc_realloc };
Next<void *(size_t, size_t)> nextMemalign { __libc_memalign };
Next<void *(size_t)> nextValloc { __libc_valloc };
Next<void *(size_t)> nextPvalloc { __libc_pvalloc };

template<typename F> void lookUp(Next<F> &next, const char *name)
{
    if (void *found = dlsym(RTLD_NEXT, name)) {
        next.function.store(reinterpret_cast<F *>(found), std::memory_order_relaxed);
    }
}

__attribute__((constructor(101))) void lookUpNextAllocator()
{
    lookUp(nextMalloc, "malloc");
    lookUp(nextFree, "free");
    lookUp(nextCalloc, "calloc");
    lookUp(nextRealloc, "realloc");
    lookUp(nextMemalign, "memalign");
    lookUp(nextValloc, "valloc");
    lookUp(nextPvalloc, "pvalloc");
}

bool isPowerOfTwo(size_t value)
{
    return value != 0 && (value & (value - 1)) == 0;
}

} // namespace

// The replacements glibc documents ("Replacing malloc"): the four it needs
// itself and the aligned ones other libraries use. Exported from the
// executable (see bench/CMakeLists.txt) so that every library binds to them.
#define QUENOR_BENCH_EXPORT extern "C" __attribute__((visibility("default")))

QUENOR_BENCH_EXPORT void *malloc(size_t size)
{
    void *pointer = nextMalloc.get()(size);
    added(pointer);
    return pointer;
}

QUENOR_BENCH_EXPORT void free(void *pointer)
{
    if (pointer) {
        removed(qint64(malloc_usable_size(pointer)));
    }
    nextFree.get()(pointer);
}

QUENOR_BENCH_EXPORT void *calloc(size_t count, size_t size)
{
    void *pointer = nextCalloc.get()(count, size);
    added(pointer);
    return pointer;
}

QUENOR_BENCH_EXPORT void *realloc(void *pointer, size_t size)
{
    const qint64 before = pointer ? qint64(malloc_usable_size(pointer)) : 0;
    void *moved = nextRealloc.get()(pointer, size);
    if (moved) {
        removed(before);
        added(moved);
    } else if (pointer && size == 0) {
        // glibc frees the block and returns null; on failure the block stays.
        removed(before);
    }
    return moved;
}

QUENOR_BENCH_EXPORT void *reallocarray(void *pointer, size_t count, size_t size)
{
    size_t bytes = 0;
    if (__builtin_mul_overflow(count, size, &bytes)) {
        errno = ENOMEM;
        return nullptr;
    }
    return realloc(pointer, bytes);
}

QUENOR_BENCH_EXPORT void *memalign(size_t alignment, size_t size)
{
    void *pointer = nextMemalign.get()(alignment, size);
    added(pointer);
    return pointer;
}

QUENOR_BENCH_EXPORT void *aligned_alloc(size_t alignment, size_t size)
{
    if (!isPowerOfTwo(alignment)) {
        errno = EINVAL;
        return nullptr;
    }
    return memalign(alignment, size);
}

QUENOR_BENCH_EXPORT int posix_memalign(void **result, size_t alignment, size_t size)
{
    if (!isPowerOfTwo(alignment) || alignment % sizeof(void *) != 0) {
        return EINVAL;
    }
    // Reports through its result and leaves errno alone.
    const int savedErrno = errno;
    void *pointer = memalign(alignment, size);
    errno = savedErrno;
    if (!pointer) {
        return ENOMEM;
    }
    *result = pointer;
    return 0;
}

QUENOR_BENCH_EXPORT void *valloc(size_t size)
{
    void *pointer = nextValloc.get()(size);
    added(pointer);
    return pointer;
}

QUENOR_BENCH_EXPORT void *pvalloc(size_t size)
{
    void *pointer = nextPvalloc.get()(size);
    added(pointer);
    return pointer;
}

namespace QuenorBench {

bool heapCounted()
{
    return true;
}

qint64 heapInUseBytes()
{
    return counter.inUse.load(std::memory_order_relaxed);
}

qint64 heapPeakBytes()
{
    return counter.peak.load(std::memory_order_relaxed);
}

void resetHeapPeak()
{
    counter.peak.store(counter.inUse.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

} // namespace QuenorBench

#else

namespace QuenorBench {

bool heapCounted()
{
    return false;
}

qint64 heapInUseBytes()
{
    return 0;
}

qint64 heapPeakBytes()
{
    return 0;
}

void resetHeapPeak() { }

} // namespace QuenorBench

#endif
