/*
 * Keeps a running total of live heap bytes and its high-water mark by defining the C allocation
 * functions over glibc's internal ones. Allocations pass through Track and releases through
 * Untrack, which share two atomic counters that the query functions read. Under AddressSanitizer
 * nothing is replaced and the queries return constants.
 */
#include "heap_tracker.h"

#include <atomic>
#include <cerrno>
#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)

namespace vantrel::bench {
bool HeapTrackingAvailable() { return false; }
std::int64_t HeapLiveBytes() { return 0; }
void ResetHeapPeak() {}
std::int64_t HeapPeakBytes() { return 0; }
}  // namespace vantrel::bench

#else

#include <malloc.h>

extern "C" {
// The replacements must call these glibc entry points, since calling malloc from within malloc
// would recurse.
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* block, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* block);
}

namespace {

// Constant-initialized, so allocations made before any dynamic initializer runs are already
// counted.
std::atomic<std::int64_t> live_bytes{0};
std::atomic<std::int64_t> peak_bytes{0};

void Track(void* block) {
  if (block == nullptr) return;
  const auto size = static_cast<std::int64_t>(malloc_usable_size(block));
  const std::int64_t now = live_bytes.fetch_add(size, std::memory_order_relaxed) + size;
  std::int64_t peak = peak_bytes.load(std::memory_order_relaxed);
  // A failed exchange reloads peak, so the loop ends once this thread's total is stored or another
  // thread has recorded one at least as high.
  while (now > peak && !peak_bytes.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

void Untrack(void* block) {
  if (block == nullptr) return;
  live_bytes.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(block)), std::memory_order_relaxed);
}

}  // namespace

// The executable's definitions take precedence over glibc's for every shared
// library of the process, so the libraries' allocations are counted too.
extern "C" {

void* malloc(std::size_t size) {
  void* block = __libc_malloc(size);
  Track(block);
  return block;
}

void* calloc(std::size_t count, std::size_t size) {
  void* block = __libc_calloc(count, size);
  Track(block);
  return block;
}

void* realloc(void* block, std::size_t size) {
  // Read before the call, because the old block may be gone afterwards.
  const std::int64_t old_size = block ? static_cast<std::int64_t>(malloc_usable_size(block)) : 0;
  void* moved = __libc_realloc(block, size);
  // A failed realloc leaves the old block alive; realloc(p, 0) frees it.
  if (moved != nullptr || size == 0) {
    // Subtracting first keeps old and new sizes from counting together: with 100 live, growing 40
    // to 64 gives 60, then 124, not 164.
    live_bytes.fetch_sub(old_size, std::memory_order_relaxed);
    Track(moved);
  }
  return moved;
}

void* memalign(std::size_t alignment, std::size_t size) {
  void* block = __libc_memalign(alignment, size);
  Track(block);
  return block;
}

void* aligned_alloc(std::size_t alignment, std::size_t size) { return memalign(alignment, size); }

int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
  // An alignment of 24 passes the first test but fails the second, as 24 & 23 is 16.
  if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
  void* block = memalign(alignment, size);
  if (block == nullptr) return ENOMEM;
  *out = block;
  return 0;
}

void free(void* block) {
  // The usable size can only be read while the block is still allocated.
  Untrack(block);
  __libc_free(block);
}

}  // extern "C"

namespace vantrel::bench {
bool HeapTrackingAvailable() { return true; }
std::int64_t HeapLiveBytes() { return live_bytes.load(std::memory_order_relaxed); }
void ResetHeapPeak() { peak_bytes.store(live_bytes.load(std::memory_order_relaxed), std::memory_order_relaxed); }
std::int64_t HeapPeakBytes() { return peak_bytes.load(std::memory_order_relaxed); }
}  // namespace vantrel::bench

#endif
