#pragma once

#include <Eigen/Core>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vantrel/control/runtime/matrix_types.h"
#include "vantrel/control/shaper/blend_jump.h"
#include "vantrel/control/shaper/residual_alignment_orchestrator.h"
#include "vantrel/control/shaper/residual_switch_diagnostics.h"
#include "vantrel/control/shaper/residual_switch_planner.h"
#include "vantrel/control/shaper/shaper_window_request.h"
#include "vantrel/control/shaper/shaper_window_runtime.h"
#include "vantrel/control/window/trajectory_window.h"
#include "vantrel/control/window/trajectory_window_handle.h"
#include "vantrel/util/timing/joint_trajectory.h"
#include "switch_plan_worker.h"

namespace vantrel::control::shaper::detail {

/// The windowing service's last residual switch diagnostics, shared with the
/// buffers it made. Every write, a value or none, advances `revision`.
struct LastDiagnosticsSlot {
  std::optional<ResidualSwitchSearchDiagnostics> diagnostics;
  std::uint64_t revision = 0;

  void Write(std::optional<ResidualSwitchSearchDiagnostics> value);
};

/// max(1, round(`window_s` / `sample_time_s`)), halves away from zero.
std::size_t WindowSampleCount(double window_s, double sample_time_s);

/// The rows of one aligned output window: max(1, ⌊0.9 × `window_samples`⌋).
std::size_t ApplyWindowSampleCount(std::size_t window_samples);

/// Records the window timing of a planned switch in `diagnostics` and
/// whether the planner finished by `deadline_s`, when the switch segment's
/// first sample is due (a solve exactly on time is in time). A late switch
/// becomes a fallback: no selected candidate, the deadline text appended to
/// the reasons and kept as detail, action "raw_passthrough", reason
/// "window_deadline_missed", stage "window_deadline".
/// @returns whether the deadline was met.
bool RecordWindowDeadline(ResidualSwitchSearchDiagnostics& diagnostics, double solve_time_s, double deadline_s);

/// The joint-space window stream of the windowing service: the command, cut
/// into windows, shaped on demand through the runtime on the calling thread.
/// Plain mode without an alignment plan, aligned mode with one (see
/// `WindowingService`). No lock; calls must not overlap. The only thread of
/// its own is an aligned stream's switch worker (`plan_switch_on_worker`),
/// which touches nothing but its request, the buffer's planner and the
/// runtime's `ModesScheduleAt`, while the stream calls nothing of the
/// runtime; `Close` and the destructor wait for it.
class ShaperWindowBuffer final : public window::TrajectoryWindowHandle {
 public:
  /// `pending` in time order, covering the command; `plan` selects aligned
  /// mode. The request has been validated by the service.
  ShaperWindowBuffer(ShaperWindowRuntime& runtime, std::deque<window::TrajectoryWindow> pending,
                     ShaperWindowRequest request, std::vector<runtime::ModalParameterMatrix> modal_snapshot,
                     std::optional<ResidualAlignmentPlan> plan, std::shared_ptr<LastDiagnosticsSlot> slot);

  std::size_t PrefillWindows() override;
  std::size_t PrefillWindows(std::optional<std::size_t> max_windows) override;
  std::optional<window::ShapedTrajectoryWindow> PopWindow() override;
  bool HasNext() const override;
  std::optional<window::ShapedTrajectoryWindow> FinishTail() override;
  void Close() override;
  bool HandedOutRawRows() const override { return handed_out_raw_rows_; }

  /// Whether producing a window ever waited for the switch planned on the
  /// worker, up to the time its window was asked for.
  bool WaitedForSwitch() const { return waited_for_switch_; }

 private:
  /// The aligned rows the residual step makes of the stitched branch.
  struct AlignedRows {
    std::size_t count = 0;
    native::RowMajorMatrixXd positions;
    native::RowMajorMatrixXd velocities;
    native::RowMajorMatrixXd accelerations;
    /// The rows are the raw command in place of the aligned output: the
    /// stream fell back to "raw_passthrough". Set by `RawRows` alone.
    bool raw_passthrough = false;
  };

  bool Aligned() const { return alignment_plan_.has_value(); }
  /// Throws the stored failure of a failed stream.
  void RequireNotFailed() const;
  /// Records that samples [first, last) were lost to an error `what`.
  void MarkFailed(std::size_t first, std::size_t last, const char* what);
  /// `work()`; when it throws, samples [first, last) are lost: the stream
  /// is failed and the exception propagates.
  template <typename Work>
  decltype(auto) FailingOnError(std::size_t first, std::size_t last, Work&& work) {
    try {
      return work();
    } catch (const std::exception& error) {
      MarkFailed(first, last, error.what());
      throw;
    } catch (...) {
      MarkFailed(first, last, "an exception of unknown type");
      throw;
    }
  }
  window::ShapedTrajectoryWindow ShapeNextPendingWindow();
  /// Cuts the next aligned output window into `produced_windows_`; false
  /// when every row is cut. With the switch on the worker, first waits for
  /// the plan up to the time the window is asked for.
  bool CutAlignedWindow();
  /// When a real-time consumer that keeps max(1, `prefill_windows`)
  /// windows ready asks for aligned window `window`, counted from the
  /// switch worker's start.
  double AskTimeS(std::size_t window) const;
  /// Takes the worker's plan and turns the rows not cut yet into the
  /// stream's outcome.
  void CollectSwitch();
  /// The cut windows turn out to hold the raw command in place of the
  /// aligned output.
  void MarkCutWindowsRaw();
  /// Shapes the next tail window into the ready queue; false (and the tail
  /// done) when there is none.
  bool ShapeTailWindow();
  void ProduceAlignedWindows();
  void ShapeAlignedOutput();

  // The alignment and residual switch step (window_residual_step.cpp).
  /// Lengthens the plan over a tail, advances and blends the shaped branch
  /// `shaped` (which must have centred derivatives) and, with limits, plans
  /// the switch; adds the planner's time to `compute_s`. `shaper_output` is
  /// the same branch with the shapers' own derivatives, which plain shaping
  /// blends.
  AlignedRows AlignShapedBranch(const util::timing::JointTrajectory& shaped,
                                const native::ShapedTrajectory& shaper_output, double& compute_s);
  void LengthenPlanOverTail(const util::timing::JointTrajectory& shaped);
  void ApplyWindowResidualSwitch(const util::timing::JointTrajectory& shaped,
                                 const native::ShapedTrajectory& shaper_output, double advance_s,
                                 std::size_t command_rows, AlignedRows& rows, double& compute_s);
  void PublishWindowFallback(std::string detail, std::string reason, std::string stage,
                             std::string action = "raw_passthrough");
  /// A planner that threw `error`: its kept diagnostics, or a fallback
  /// record naming the error, with `action`.
  void PublishDeclinedSwitch(const std::exception& error, const std::string& action);
  /// Replaces rows [s, …) of `rows` by the plan's segment and then the
  /// blended branch, s being the segment's start.
  static void SpliceSwitch(const ResidualSwitchPlanResult& result, const AlignedRows& blended, AlignedRows& rows);
  /// Plain shaping of the whole stream, what a trajectory gives without the
  /// aligned tail: every plan row blended with `shaper_output` by the
  /// constant shaping weight.
  AlignedRows PlainShapingRows(const native::ShapedTrajectory& shaper_output) const;
  /// A blend without limits refused for `jump`: plain shaping instead, the
  /// refusal recorded.
  AlignedRows PlainBlendRows(const native::ShapedTrajectory& shaper_output, const BlendJump& jump,
                             const std::optional<std::string>& earlier_reason);
  /// The plan's raw rows [0, `count`), marked as a raw passthrough.
  AlignedRows RawRows(std::size_t count) const;

  /// Where a plain stream's tail continues: the end of its last shaped
  /// window.
  struct ShapedEnd {
    std::size_t stop_index = 0;
    Eigen::VectorXd position;  ///< the window's last position row
    double time_s = 0.0;       ///< the window's last time stamp
  };
  static ShapedEnd EndOf(const window::ShapedTrajectoryWindow& window);

  ShaperWindowRuntime* runtime_;
  std::deque<window::TrajectoryWindow> pending_windows_;
  std::deque<window::ShapedTrajectoryWindow> ready_windows_;
  std::deque<window::ShapedTrajectoryWindow> produced_windows_;
  /// Aligned mode: the rows the output windows are cut from, and how many
  /// of them are cut (whole windows from the first row on).
  AlignedRows aligned_output_;
  std::size_t cut_rows_ = 0;
  /// Compute time that the next cut window reports as its own.
  double carried_compute_s_ = 0.0;
  /// Aligned mode: whether each produced window, in the order produced
  /// (and so popped), carries raw rows in place of shaped ones.
  std::vector<bool> produced_window_is_raw_;
  std::size_t aligned_windows_popped_ = 0;
  bool handed_out_raw_rows_ = false;
  ShaperWindowRequest request_;
  std::vector<runtime::ModalParameterMatrix> modal_snapshot_;
  std::optional<ResidualAlignmentPlan> alignment_plan_;
  std::shared_ptr<LastDiagnosticsSlot> diagnostics_slot_;
  std::optional<ShapedEnd> last_shaped_end_;
  std::optional<Eigen::VectorXd> last_command_row_;
  std::optional<std::vector<std::size_t>> tail_delays_;
  /// The last command row, where the tail starts: every tail row is
  /// stamped from it.
  std::optional<ShapedEnd> tail_origin_;
  /// The runtime's, read once: a switch worker may be using the runtime.
  double sample_time_s_;
  std::size_t window_samples_;
  std::size_t apply_window_samples_;
  /// Aligned mode only: a plain stream never plans.
  std::optional<ResidualSwitchPlanner> planner_;
  /// The branch the switch leads onto, kept while the worker plans it.
  std::optional<AlignedRows> pending_blended_;
  /// Plans with `planner_`: declared after it, so destroyed (joined) first.
  std::unique_ptr<SwitchPlanWorker> switch_worker_;
  bool waited_for_switch_ = false;
  bool tail_done_ = false;
  bool produced_ = false;
  bool closed_ = false;
  /// Why the stream cannot continue, once a window failed to shape.
  std::optional<std::string> failure_;
};

}  // namespace vantrel::control::shaper::detail
