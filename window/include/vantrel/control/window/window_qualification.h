#pragma once

#include <cstddef>
#include <vector>

namespace vantrel::control::window {

/// Whether window production keeps up with playback under a compute budget.
struct WindowQualificationResult {
  /// No window violates the budget and no window underruns.
  bool passed = true;
  /// The compute-fraction limit L the windows were held against.
  double compute_fraction_limit = 0.0;
  /// Windows produced before playback starts.
  std::size_t prefill_windows = 0;
  double max_window_s = 0.0;  ///< largest compute time of one window, s
  /// 99th percentile of the compute times, s (linear interpolation between
  /// order statistics).
  double p99_window_s = 0.0;
  /// Smallest playback margin over the windows, s: how long before its
  /// playback start the window was ready (negative: it was late).
  double min_buffer_margin_s = 0.0;
  std::size_t underruns = 0;         ///< windows with a negative margin
  std::size_t measured_windows = 0;  ///< windows with a recorded compute time
  double qualification_elapsed_s = 0.0;  ///< sum of the compute times, s
};

/// Qualifies windows produced one after another, window i taking
/// `compute_times_s[i]` seconds to produce and `window_durations_s[i]` seconds
/// to play.
///
/// The playback model: production runs back to back from time 0, so window i
/// is ready at C[i] = c[0] + … + c[i]; playback starts once the first
/// min(`prefill_windows`, n) windows are ready, at P = C[that count − 1], but
/// never before the first window exists, so at S = max(P, C[0]) (C[0] without
/// prefill); it never waits once started, so window i starts playing at S +
/// D[i − 1], with D[i] = d[0] + … + d[i] and D[−1] = 0. Its margin is S + D[i −
/// 1] − C[i]; a window ready exactly at its start does not underrun, and
/// −min(0, `min_buffer_margin_s`) is the smallest start-up delay that makes
/// playback glitch-free. A window violates the budget when its duration is
/// not positive or c[i] / d[i] > L; a window of unknown duration counts as
/// duration 0.
///
/// With no windows the result passed with every figure 0. Pure: any thread.
/// @param compute_fraction_limit L, finite and positive.
/// @throws std::invalid_argument "compute_fraction_limit must be finite and
///   positive." for a bad L; "window_durations_s must have one entry per
///   compute time." when the lengths differ.
WindowQualificationResult QualifyWindowRecords(const std::vector<double>& compute_times_s,
                                               const std::vector<double>& window_durations_s,
                                               std::size_t prefill_windows, double compute_fraction_limit);

}  // namespace vantrel::control::window
