#pragma once

#include <Eigen/Core>
#include <cstdint>

#include "impulse_cache.h"

namespace vantrel::control::runtime::detail {

// The taps a shaper convolves with, remembering which cache entry they were
// copied from so that a run of cache hits does not copy them again for every
// sample. Adopting new taps is split in two so that a shaper can do every
// allocation before it changes anything: Prepare may throw, Adopt cannot.
class TapsInUse {
 public:
  const Eigen::VectorXd& taps() const { return taps_; }

  // Back to the neutral impulse [1.0], not from any cache entry.
  void Reset() {
    taps_ = Eigen::VectorXd::Ones(1);
    generation_ = kNotFromCache;
  }

  // True when the taps in use are cache entry `generation`.
  bool Are(std::uint64_t generation) const { return generation != kNotFromCache && generation == generation_; }

  // Allocates room for `taps` (cache entry `generation`, or kNotFromCache).
  void Prepare(const Eigen::VectorXd& taps, std::uint64_t generation) {
    if (!Are(generation) && taps.size() != taps_.size()) spare_.resize(taps.size());
  }

  // Makes `taps` the taps in use; Prepare must have been called with them.
  void Adopt(const Eigen::VectorXd& taps, std::uint64_t generation) noexcept {
    if (Are(generation)) return;
    if (taps.size() != taps_.size()) {
      spare_.swap(taps_);
    }
    taps_.noalias() = taps;  // sized already: copies without allocating
    generation_ = generation;
  }

 private:
  Eigen::VectorXd taps_ = Eigen::VectorXd::Ones(1);
  Eigen::VectorXd spare_;
  std::uint64_t generation_ = kNotFromCache;
};

}  // namespace vantrel::control::runtime::detail
