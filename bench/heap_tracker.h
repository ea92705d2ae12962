#pragma once

// Heap accounting for the benchmarks: this program replaces malloc and its
// relatives with thin wrappers around glibc's own allocator that count the
// usable bytes of every live block, so a benchmark can report the peak heap
// of the call it measures, including what the libraries allocate.

#include <cstdint>

namespace vantrel::bench {

/// False in sanitizer builds, whose runtime owns malloc; the counters below
/// then stay at zero.
bool HeapTrackingAvailable();

/// Bytes in blocks allocated and not yet freed.
std::int64_t HeapLiveBytes();

/// Restarts the high-water mark at the current live bytes.
void ResetHeapPeak();

/// The largest live byte count since the last `ResetHeapPeak`.
std::int64_t HeapPeakBytes();

}  // namespace vantrel::bench
