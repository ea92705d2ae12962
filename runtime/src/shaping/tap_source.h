#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "accrued_phase.h"
#include "impulse_cache.h"
#include "phase_clock.h"
#include "sparse_impulse.h"
#include "sparse_zvd_impulse.h"
#include "vantrel/control/runtime/impulse_shaper_diagnostics.h"
#include "vantrel/control/runtime/impulse_timing.h"
#include "vantrel/control/runtime/matrix_types.h"
#include "vantrel/native/error_types.h"

namespace vantrel::control::runtime::detail {

// Refuses a timing outside the enumerators (a value cast from an integer),
// before a shaper is built with it.
// @throws native::InvalidArgumentError "impulse_timing must be
//   'instantaneous' or 'accrued_phase'" (field "impulse_timing").
inline void RequireKnownImpulseTiming(ImpulseTiming timing) {
  if (!IsKnownImpulseTiming(timing)) {
    throw native::InvalidArgumentError("impulse_timing must be 'instantaneous' or 'accrued_phase'", "impulse_timing");
  }
}

// The taps a sample is shaped with, and the cache entry they are (or
// kNotFromCache).
struct SampleTaps {
  const SparseImpulse* taps;
  std::uint64_t generation;
};

// Where a shaper's samples get their taps under its impulse timing: the
// impulse cache of the last modes built, and under the accrued-phase timing
// the phase its modes have accrued.
//
// Under the accrued-phase timing a sample whose modes have not changed
// within the reach of their impulse gets the cached instantaneous impulse,
// which its accrued taps equal: constant modes shape exactly as the
// instantaneous timing does, and a run of them is shaped a block at a time.
// Every other sample's taps are built from the accrued phase.
class TapSource {
 public:
  explicit TapSource(ImpulseTiming timing) : timing_(timing) {}

  ImpulseTiming timing() const { return timing_; }
  bool accrued() const { return timing_ == ImpulseTiming::ACCRUED_PHASE; }
  const ImpulseCache& cache() const { return cache_; }
  // The modes of the newest recorded sample under the accrued-phase timing;
  // null before any, and always under the instantaneous timing.
  const ModalParameterMatrix* last_modes() const { return phase_.last_modes(); }

  // The taps of the next sample with `modes`. A build is counted before it
  // starts and timed even when it throws; a refused impulse leaves the cache
  // as it was. `check_capacity(delay)` throws to refuse an impulse. Changes
  // nothing else.
  template <typename CapacityCheck>
  SampleTaps For(const ModalParameterMatrix& modes, const std::string& name, double sample_time_s,
                 ImpulseShaperDiagnostics& diagnostics, PhaseTimes& times, CapacityCheck&& check_capacity) {
    if (!accrued() || Steady(modes, sample_time_s)) {
      const SparseImpulse& taps =
          ResolveImpulse(cache_, modes, name, sample_time_s, diagnostics, times, check_capacity);
      return SampleTaps{&taps, cache_.generation()};
    }
    CountedBuild(diagnostics, times, [&] {
      ValidateZvdModes(modes, name, sample_time_s);
      phase_.BuildTaps(modes, built_);
    });
    check_capacity(built_.delay_samples);
    return SampleTaps{&built_, kNotFromCache};
  }

  // Room to record one sample of `modes`, so that Record of one cannot fail.
  void Reserve(const ModalParameterMatrix& modes) {
    if (accrued()) phase_.Reserve(modes);
  }
  // Records `count` samples shaped with `modes` (valid), the newest with a
  // delay of `delay_samples`.
  void Record(const ModalParameterMatrix& modes, double sample_time_s, std::int64_t delay_samples,
              std::size_t count) {
    if (accrued()) phase_.Record(modes, sample_time_s, delay_samples, count);
  }
  // Records `count` samples shaped without modes of their own (a caller's
  // impulse): the newest modes go on accruing. Nothing before any modes.
  void RecordContinuing(double sample_time_s, std::int64_t delay_samples, std::size_t count) {
    if (accrued() && phase_.last_modes()) phase_.Record(*phase_.last_modes(), sample_time_s, delay_samples, count);
  }
  // Forgets the accrued phase; the cache stays.
  void ResetPhase() { phase_.Reset(); }
  // Forgets the cached impulse, as a new source; its storage stays.
  void ClearCache() { cache_.Clear(); }

 private:
  // Whether the accrued taps of `modes` are their instantaneous impulse.
  bool Steady(const ModalParameterMatrix& modes, double sample_time_s) const {
    if (phase_.StartsAfresh(modes)) return true;
    return phase_.SameAsLast(modes) && phase_.LastHeldOver(InstantaneousDelay(modes, sample_time_s));
  }

  ImpulseTiming timing_;
  ImpulseCache cache_;
  AccruedPhase phase_;
  SparseImpulse built_;
};

}  // namespace vantrel::control::runtime::detail
