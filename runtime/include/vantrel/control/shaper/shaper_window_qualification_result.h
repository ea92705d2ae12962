#pragma once

#include <cstddef>
#include <optional>

#include "vantrel/control/window/window_qualification.h"

namespace vantrel::control::shaper {

/// What producing a qualified stream waited for.
enum class QualificationWait {
  /// The windows' own compute alone; a switch planned inline is part of
  /// the first window's.
  WINDOW_COMPUTE,
  /// A window waited for the switch planned on a worker, at most until a
  /// real-time consumer would ask for it: the switch's deadline.
  SWITCH_DEADLINE,
};

/// "window_compute" or "switch_deadline".
const char* QualificationWaitName(QualificationWait wait);

/// How a joint-space window stream of one window length fared against a
/// real-time compute budget: `control::window::WindowQualificationResult`
/// with the window length in front, and how its residual switch fared
/// against its deadline. Seconds throughout.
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
  QualificationWait waited_for = QualificationWait::WINDOW_COMPUTE;
  /// How long before its deadline the stream's switch was planned
  /// (negative: after it, and the stream handed out the raw command); empty
  /// when the stream planned no switch.
  std::optional<double> switch_deadline_margin_s;
};

/// `qualification` with `window_s` in front, every field copied.
ShaperWindowQualificationResult MakeShaperWindowQualificationResult(
    double window_s, const window::WindowQualificationResult& qualification);

}  // namespace vantrel::control::shaper
