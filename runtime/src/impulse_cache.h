#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "steady_timer.h"
#include "vantrel/control/runtime/impulse_shaper_diagnostics.h"
#include "vantrel/control/runtime/matrix_types.h"
#include "vantrel/control/runtime/zvd_impulse.h"

namespace vantrel::control::runtime::detail {

// Marks taps that did not come from an ImpulseCache (a caller's impulse, or
// the neutral impulse of a reset shaper).
inline constexpr std::uint64_t kNotFromCache = ~std::uint64_t{0};

// The one-entry impulse memory of a shaper: the last modal matrix an impulse
// was built from, and that impulse. Modes usually change slowly against the
// sample rate, so most samples find their impulse here.
class ImpulseCache {
 public:
  // The cached impulse when `modes` has the cached matrix's shape and every
  // element compares equal (so a NaN never matches and +0.0 matches −0.0).
  const ZvdImpulse* Find(const ModalParameterMatrix& modes) const;

  const ZvdImpulse& Store(const ModalParameterMatrix& modes, ZvdImpulse impulse);

  // Changes with every Store, so a shaper can tell that the taps it copied
  // from the cache are still the cached ones.
  std::uint64_t generation() const { return generation_; }

 private:
  std::optional<ModalParameterMatrix> modes_;
  std::optional<ZvdImpulse> impulse_;
  std::uint64_t generation_ = 0;
};

// The impulse for `modes`: from the cache, or built, checked by
// `check_capacity(delay)` (which throws to refuse it) and then cached. The
// build is counted before it starts and timed even when it throws, so failed
// builds show in the diagnostics; a refused impulse leaves the cache as it was.
template <typename CapacityCheck>
const ZvdImpulse& ResolveImpulse(ImpulseCache& cache, const ModalParameterMatrix& modes, const std::string& name,
                                 double sample_time_s, ImpulseShaperDiagnostics& diagnostics,
                                 CapacityCheck&& check_capacity) {
  if (const ZvdImpulse* cached = cache.Find(modes)) {
    ++diagnostics.impulse_reuse_hits;
    return *cached;
  }
  ++diagnostics.impulse_computations;
  const SteadyTimer timer;
  ZvdImpulse built;
  try {
    built.impulse = BuildZvdImpulse(modes, name, sample_time_s);
  } catch (...) {
    diagnostics.impulse_computation_time_s += timer.ElapsedS();
    throw;
  }
  built.delay_samples = built.impulse.size() - 1;
  diagnostics.impulse_computation_time_s += timer.ElapsedS();
  check_capacity(built.delay_samples);
  return cache.Store(modes, std::move(built));
}

}  // namespace vantrel::control::runtime::detail
