/*
 * Cuts a joint command and its companion arrays into consecutive windows for shaping. The command
 * is checked first, the runtime then generates the states, and velocities, accelerations and times
 * are taken as given or filled in. Once these agree with the command row for row, one list of
 * boundaries slices them all, so a window's rows belong to the same samples. The result holds both
 * the windows and the full arrays.
 */
#include "command_windows.h"

#include <cmath>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "shaper_window_buffer.h"
#include "vantrel/control/window/window_validation.h"
#include "vantrel/native/error_types.h"
#include "vantrel/native/shape_refusal.h"
#include "window_rows.h"

namespace vantrel::control::shaper::detail {
namespace {

using native::RowMajorMatrixXd;

void Require(bool condition, const char* message) {
  if (!condition) throw native::InvalidArgumentError(message);
}

// `message` alone for a value fault; with the expected and the given shape
// when `extents` are not `expected_extents`.
void RequireShaped(bool shaped, bool finite, const char* message, const std::string& expected,
                   std::vector<std::ptrdiff_t> extents) {
  if (!shaped) throw native::InvalidArgumentError(native::ShapeRefusal(message, expected, extents));
  Require(finite, message);
}

// The command serves as the reference, so its own shape must have been checked before. Derived
// arrays go through this test as well as given ones, which covers what `derive` returns.
void RequireMatchesCommand(const RowMajorMatrixXd& values, const RowMajorMatrixXd& command, const char* message) {
  RequireShaped(values.rows() == command.rows() && values.cols() == command.cols(), values.allFinite(), message,
                native::ShapeText({command.rows(), command.cols()}), {values.rows(), values.cols()});
}

// Window boundaries 0, W, 2W, … below N, then N; a last window of a single
// sample joins the one before it.
std::vector<std::size_t> WindowBoundaries(std::size_t samples, std::size_t window_samples) {
  // `window_samples` must be at least 1, or the loop would not end. With W = 4, N = 10 gives 0, 4,
  // 8, 10; N = 9 first gives 0, 4, 8, 9, then drops the 8, so the last window has 5 samples. The
  // count test keeps a one-sample command as the single window 0, 1.
  std::vector<std::size_t> boundaries;
  for (std::size_t b = 0; b < samples; b += window_samples) boundaries.push_back(b);
  boundaries.push_back(samples);
  const std::size_t count = boundaries.size();
  if (count >= 3 && boundaries[count - 1] - boundaries[count - 2] == 1) boundaries.erase(boundaries.end() - 2);
  return boundaries;
}

}  // namespace

void RequirePositiveWindow(double window_s) {
  Require(std::isfinite(window_s) && window_s > 0.0, "window_s must be finite and positive.");
}

CommandWindows CutCommandWindows(ShaperWindowRuntime& runtime, const RowMajorMatrixXd& command,
                                 const std::optional<RowMajorMatrixXd>& velocities,
                                 const std::optional<RowMajorMatrixXd>& accelerations,
                                 const std::optional<Eigen::VectorXd>& time_s,
                                 const std::optional<Eigen::VectorXd>& weight_profile, double window_s,
                                 Differentiate derive) {
  RequirePositiveWindow(window_s);
  RequireShaped(static_cast<std::size_t>(command.cols()) == runtime.NumJoints(), command.allFinite(),
                "command must be finite and shaped [N, num_joints].",
                "(N, " + std::to_string(runtime.NumJoints()) + ")", {command.rows(), command.cols()});
  CommandWindows cut;
  const Eigen::Index rows = command.rows();
  // An empty command returns before the runtime or `derive` is called, and the optional arrays are
  // not looked at. The empty results keep the command's column count, and no window is made.
  if (rows == 0) {
    cut.states = RowMajorMatrixXd(0, command.cols());
    cut.velocities = cut.states;
    cut.accelerations = cut.states;
    return cut;
  }
  cut.states = runtime.GenerateStates(command);
  // Only the row count is fixed: the states may have a different number of columns than the
  // command.
  Require(cut.states.rows() == rows && cut.states.allFinite(),
          "generated states must be finite with one row per sample.");
  const double dt = runtime.SampleTimeS();
  cut.velocities = velocities ? *velocities : derive(command, dt);
  RequireMatchesCommand(cut.velocities, command, "command velocity shape mismatch.");
  // Accelerations are derived from the velocities in use, so velocities given by the caller shape
  // them too. The velocities must be settled and checked before this step.
  cut.accelerations = accelerations ? *accelerations : derive(cut.velocities, dt);
  RequireMatchesCommand(cut.accelerations, command, "command acceleration shape mismatch.");
  if (time_s) {
    cut.time_s = *time_s;
  } else {
    // Counts 0 to N - 1 and then scales: four rows at dt = 0.002 give 0, 0.002, 0.004 and 0.006.
    cut.time_s = Eigen::VectorXd::LinSpaced(rows, 0.0, static_cast<double>(rows - 1)) * dt;
  }
  RequireShaped(cut.time_s.size() == rows, cut.time_s.allFinite(), "time length mismatch.",
                native::ShapeText({rows}), {cut.time_s.size()});
  // Stricter than the task-space time check: two equal times are refused here.
  for (Eigen::Index i = 1; i < rows; ++i) {
    Require(cut.time_s[i] > cut.time_s[i - 1], "time must be strictly increasing.");
  }
  // One weight per command row, with both 0 and 1 allowed; the profile is sliced by the same
  // boundaries below.
  if (weight_profile) {
    Require(weight_profile->size() == rows && weight_profile->allFinite() && (weight_profile->array() >= 0.0).all() &&
                (weight_profile->array() <= 1.0).all(),
            "weight profile must be finite, aligned, and in [0, 1].");
  }

  const std::vector<std::size_t> boundaries =
      WindowBoundaries(static_cast<std::size_t>(rows), WindowSampleCount(window_s, dt));
  // Each neighbouring pair of boundaries makes one window, with `last` exclusive. Boundaries 0, 4,
  // 9 give samples 0 to 3 and 4 to 8, so one window's stop_index is the next one's start_index and
  // no sample is lost or repeated.
  for (std::size_t k = 1; k < boundaries.size(); ++k) {
    const std::size_t first = boundaries[k - 1];
    const std::size_t last = boundaries[k];
    window::TrajectoryWindow window;
    window.command = RowRange(command, first, last);
    window.states = RowRange(cut.states, first, last);
    window.command_velocity = RowRange(cut.velocities, first, last);
    window.command_acceleration = RowRange(cut.accelerations, first, last);
    window.time_s = VectorRange(cut.time_s, first, last);
    window.start_index = first;
    window.stop_index = last;
    if (weight_profile) window.vibration_shaping_weight_profile = VectorRange(*weight_profile, first, last);
    window.should_shape = true;
    // Checked while still local, so a window that is refused never enters the list.
    window::ValidateTrajectoryWindow(window);
    cut.windows.push_back(std::move(window));
  }
  return cut;
}

}  // namespace vantrel::control::shaper::detail
