/*
 * Copies a window qualification into the shaper's own result, adding the window length the caller
 * passes, and gives each kind of wait its text name.
 */
#include "vantrel/control/shaper/shaper_window_qualification_result.h"

namespace vantrel::control::shaper {

const char* QualificationWaitName(QualificationWait wait) {
  switch (wait) {
    case QualificationWait::WINDOW_COMPUTE:
      return "window_compute";
    case QualificationWait::SWITCH_DEADLINE:
      return "switch_deadline";
  }
  // Reached only by a value that matches no case, which then reads as a compute wait; a new
  // enumerator needs its own case above.
  return "window_compute";
}

ShaperWindowQualificationResult MakeShaperWindowQualificationResult(
    double window_s, const window::WindowQualificationResult& qualification) {
  // A member not assigned below keeps only what default initialization gave it.
  ShaperWindowQualificationResult result;
  result.window_s = window_s;
  result.passed = qualification.passed;
  result.compute_fraction_limit = qualification.compute_fraction_limit;
  result.prefill_windows = qualification.prefill_windows;
  result.max_window_s = qualification.max_window_s;
  result.p99_window_s = qualification.p99_window_s;
  result.min_buffer_margin_s = qualification.min_buffer_margin_s;
  result.underruns = qualification.underruns;
  result.measured_windows = qualification.measured_windows;
  result.qualification_elapsed_s = qualification.qualification_elapsed_s;
  return result;
}

}  // namespace vantrel::control::shaper
