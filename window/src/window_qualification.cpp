#include "vantrel/control/window/window_qualification.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace vantrel::control::window {
namespace {

// Linear interpolation between the order statistics around (n − 1) · 0.99.
double Percentile99(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const double position = static_cast<double>(values.size() - 1) * 0.99;
  const auto lo = static_cast<std::size_t>(std::floor(position));
  const auto hi = static_cast<std::size_t>(std::ceil(position));
  const double fraction = position - static_cast<double>(lo);
  return (1.0 - fraction) * values[lo] + fraction * values[hi];
}

}  // namespace

WindowQualificationResult QualifyWindowRecords(const std::vector<double>& compute_times_s,
                                               const std::vector<double>& window_durations_s,
                                               std::size_t prefill_windows, double compute_fraction_limit) {
  if (!std::isfinite(compute_fraction_limit) || compute_fraction_limit <= 0.0) {
    throw std::invalid_argument("compute_fraction_limit must be finite and positive.");
  }
  if (window_durations_s.size() != compute_times_s.size()) {
    throw std::invalid_argument("window_durations_s must have one entry per compute time.");
  }
  const std::size_t n = compute_times_s.size();
  WindowQualificationResult result;
  result.compute_fraction_limit = compute_fraction_limit;
  result.prefill_windows = prefill_windows;
  result.measured_windows = n;
  if (n == 0) return result;

  result.max_window_s = *std::max_element(compute_times_s.begin(), compute_times_s.end());
  result.p99_window_s = Percentile99(compute_times_s);

  double prefill_credit_s = 0.0;
  for (std::size_t i = 0; i < std::min(prefill_windows, n); ++i) prefill_credit_s += compute_times_s[i];
  // Nothing can play before the first window exists: without prefill,
  // playback starts when window 0 is ready, not at time 0. With a prefill
  // the credit already covers window 0.
  const double playback_start_s = std::max(prefill_credit_s, compute_times_s[0]);

  // Playback never waits once started, so window i starts playing once the
  // windows before it have played: it must be ready by then, not merely by
  // the end of its own playback.
  double played_before_s = 0.0;
  double computed_s = 0.0;
  bool budget_violated = false;
  for (std::size_t i = 0; i < n; ++i) {
    const double c = compute_times_s[i];
    const double d = window_durations_s[i];
    computed_s += c;
    const double margin_s = playback_start_s + played_before_s - computed_s;
    if (i == 0 || margin_s < result.min_buffer_margin_s) result.min_buffer_margin_s = margin_s;
    if (margin_s < 0.0) ++result.underruns;
    played_before_s += d;
    if (!(d > 0.0) || c / d > compute_fraction_limit) budget_violated = true;
  }
  result.qualification_elapsed_s = computed_s;
  result.passed = !budget_violated && result.underruns == 0;
  return result;
}

}  // namespace vantrel::control::window
