#pragma once

#include <cstdint>

#include "impulse_cache.h"
#include "sparse_impulse.h"

namespace vantrel::control::runtime::detail {

// The taps a shaper convolves with, remembering which cache entry they were
// copied from so that a run of cache hits does not copy them again for every
// sample. Adopting new taps is split in two so that a shaper can do every
// allocation before it changes anything: Prepare may throw, Adopt cannot.
class TapsInUse {
 public:
  const SparseImpulse& taps() const { return taps_; }
  // Changes whenever the taps in use do (sums kept for one set of taps are
  // stale once it differs).
  std::uint64_t version() const { return version_; }

  // Back to the neutral impulse [1.0], not from any cache entry.
  void Reset() {
    taps_.positions.assign(1, 0);
    taps_.weights.assign(1, 1.0);
    taps_.length = 1;
    taps_.delay_samples = 0;
    generation_ = kNotFromCache;
    ++version_;
  }

  // True when the taps in use are cache entry `generation`.
  bool Are(std::uint64_t generation) const { return generation != kNotFromCache && generation == generation_; }

  // Allocates room for `taps` (cache entry `generation`, or kNotFromCache).
  void Prepare(const SparseImpulse& taps, std::uint64_t generation) {
    if (!Are(generation)) taps_.Reserve(taps.nonzero_count());
  }

  // Makes `taps` the taps in use; Prepare must have been called with them,
  // so the copies fit the storage and allocate nothing.
  void Adopt(const SparseImpulse& taps, std::uint64_t generation) noexcept {
    if (Are(generation)) return;
    taps_.positions = taps.positions;
    taps_.weights = taps.weights;
    taps_.length = taps.length;
    taps_.delay_samples = taps.delay_samples;
    generation_ = generation;
    ++version_;
  }

 private:
  SparseImpulse taps_;
  std::uint64_t generation_ = kNotFromCache;
  std::uint64_t version_ = 0;
};

}  // namespace vantrel::control::runtime::detail
