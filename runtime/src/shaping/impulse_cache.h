#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>
#include <optional>
#include <string>

#include "phase_clock.h"
#include "sparse_impulse.h"
#include "sparse_zvd_impulse.h"
#include "vantrel/control/runtime/impulse_shaper_diagnostics.h"
#include "vantrel/control/runtime/matrix_types.h"

namespace vantrel::control::runtime::detail {

// Marks taps that did not come from an ImpulseCache (a caller's impulse, or
// the neutral impulse of a reset shaper).
inline constexpr std::uint64_t kNotFromCache = ~std::uint64_t{0};

// Whether `a` and `b` have the same shape and every element compares equal:
// element-wise ==, not a memory comparison, so a NaN never matches and +0.0
// matches −0.0.
inline bool SameModes(const ModalParameterMatrix& a, const ModalParameterMatrix& b) {
  if (a.rows() != b.rows() || a.cols() != b.cols()) return false;
  const double* left = a.data();
  const double* right = b.data();
  for (Eigen::Index i = 0; i < a.size(); ++i) {
    if (!(left[i] == right[i])) return false;
  }
  return true;
}

// Runs `build`, counted in `diagnostics` before it starts and timed into
// `times` even when it throws, so failed builds show in the diagnostics.
template <typename Build>
void CountedBuild(ImpulseShaperDiagnostics& diagnostics, PhaseTimes& times, Build&& build) {
  ++diagnostics.impulse_computations;
  const PhaseTicks start = PhaseNow();
  try {
    build();
  } catch (...) {
    times.impulse_computation += PhaseElapsed(start, PhaseNow());
    throw;
  }
  times.impulse_computation += PhaseElapsed(start, PhaseNow());
}

// The one-entry impulse memory of a shaper: the last modal matrix an impulse
// was built from, and that impulse, kept as its non-zero taps. Modes usually
// change slowly against the sample rate, so most samples find their impulse
// here.
class ImpulseCache {
 public:
  // The cached impulse when `modes` is the cached matrix (see SameModes).
  const SparseImpulse* Find(const ModalParameterMatrix& modes) const {
    if (!modes_ || !holds_impulse_ || !SameModes(*modes_, modes)) return nullptr;
    return &impulse_;
  }

  // How many of `modes[first]`, `modes[first + 1]`, … of the `count`
  // matrices at `modes` (at most `most`, and only modes[0] again when
  // `count` is 1) Find would serve.
  std::size_t CountHits(const ModalParameterMatrix* modes, std::size_t count, std::size_t first,
                        std::size_t most) const {
    if (!modes_ || !holds_impulse_) return 0;
    const std::size_t end = count == 1 ? first + most : std::min(count, first + most);
    std::size_t i = first;
    while (i < end && SameModes(*modes_, modes[count == 1 ? 0 : i])) ++i;
    return i - first;
  }

  // Builds the impulse of `modes` into the spare entry without touching the
  // cached one; Store makes it the cached one.
  const SparseImpulse& Build(const ModalParameterMatrix& modes, const std::string& name, double sample_time_s);
  const SparseImpulse& Store(const ModalParameterMatrix& modes);

  // Changes with every Store, so a shaper can tell that the taps it copied
  // from the cache are still the cached ones.
  std::uint64_t generation() const { return generation_; }

  // Holds no impulse, as a new cache; its storage is kept, and the
  // generation goes on counting, so that no taps copied before are taken
  // for the next entry's.
  void Clear() {
    modes_.reset();
    holds_impulse_ = false;
    ++generation_;
  }

 private:
  std::optional<ModalParameterMatrix> modes_;
  bool holds_impulse_ = false;
  SparseImpulse impulse_;
  SparseImpulse built_;
  SparseZvdBuilder builder_;
  std::uint64_t generation_ = 0;
};

// The impulse for `modes`: from the cache, or built, checked by
// `check_capacity(delay)` (which throws to refuse it) and then cached. The
// build is counted before it starts and timed even when it throws, so failed
// builds show in the diagnostics; a refused impulse leaves the cache as it was.
template <typename CapacityCheck>
const SparseImpulse& ResolveImpulse(ImpulseCache& cache, const ModalParameterMatrix& modes, const std::string& name,
                                    double sample_time_s, ImpulseShaperDiagnostics& diagnostics, PhaseTimes& times,
                                    CapacityCheck&& check_capacity) {
  if (const SparseImpulse* cached = cache.Find(modes)) {
    ++diagnostics.impulse_reuse_hits;
    return *cached;
  }
  const SparseImpulse* built = nullptr;
  CountedBuild(diagnostics, times, [&] { built = &cache.Build(modes, name, sample_time_s); });
  check_capacity(built->delay_samples);
  return cache.Store(modes);
}

}  // namespace vantrel::control::runtime::detail
