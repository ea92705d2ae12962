#pragma once

#include <cstddef>

#include "vantrel/control/window/window_qualification.h"

namespace vantrel::control::shaper {

/// How a joint-space window stream of one window length fared against a
/// real-time compute budget: `control::window::WindowQualificationResult`
/// with the window length in front. Seconds throughout.
struct ShaperWindowQualificationResult {
  double window_s = 0.0;  ///< the window length that was qualified
  bool passed = true;     ///< no window over budget and no underrun
  double compute_fraction_limit = 0.0;
  std::size_t prefill_windows = 0;
  double max_window_s = 0.0;  ///< largest compute time of one window
  double p99_window_s = 0.0;  ///< 99th percentile of the compute times
  double min_buffer_margin_s = 0.0;
  std::size_t underruns = 0;
  std::size_t measured_windows = 0;
  double qualification_elapsed_s = 0.0;
};

/// `qualification` with `window_s` in front, every field copied.
ShaperWindowQualificationResult MakeShaperWindowQualificationResult(
    double window_s, const window::WindowQualificationResult& qualification);

}  // namespace vantrel::control::shaper
