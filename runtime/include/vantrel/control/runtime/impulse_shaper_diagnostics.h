#pragma once

#include <cstdint>

namespace vantrel::control::runtime {

/// Counts and seconds of a shaper's work. Every field starts at zero and only
/// grows: resetting a shaper clears its histories, never these.
///
/// Times are measured around each phase on the steady clock, with readings
/// shared between adjacent phases. A whole trajectory's rows that reuse one
/// impulse are timed a block of rows at a time.
struct ImpulseShaperDiagnostics {
  /// Impulse builds started while shaping, failed builds included.
  std::int64_t impulse_computations = 0;
  /// Shaped samples (rows, for a shared-axis session) whose modes matched the
  /// cached impulse.
  std::int64_t impulse_reuse_hits = 0;
  /// Samples shaped from inputs, per axis; tail samples are not counted here.
  std::int64_t shaped_samples = 0;
  /// Samples produced by flushing tails, per axis.
  std::int64_t tail_samples = 0;
  double impulse_computation_time_s = 0.0;
  double convolution_time_s = 0.0;
  double derivative_update_time_s = 0.0;
  /// Whole duration of the tail flushes, from entry to return.
  double tail_finalization_time_s = 0.0;
  /// The largest delay, in samples, of the taps any shaped or tail sample
  /// was convolved with: under the accrued-phase timing the delay follows
  /// the phase and may exceed that of every instantaneous impulse.
  std::int64_t largest_delay_samples = 0;
};

}  // namespace vantrel::control::runtime
