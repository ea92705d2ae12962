#pragma once

#include <Eigen/Core>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "vantrel/control/runtime/task_space_ik_solver.h"
#include "vantrel/control/shaper/residual_switch_diagnostics.h"
#include "vantrel/control/shaper/shaper_window_qualification_result.h"
#include "vantrel/control/shaper/shaper_window_request.h"
#include "vantrel/control/shaper/shaper_window_runtime.h"
#include "vantrel/control/shaper/task_space_window_request.h"
#include "vantrel/control/shaper/task_space_window_runtime.h"
#include "vantrel/control/window/shaper_window_producer.h"
#include "vantrel/control/window/task_space_window_handle.h"
#include "vantrel/control/window/trajectory_window.h"
#include "vantrel/control/window/trajectory_window_handle.h"
#include "vantrel/native/row_major_matrix.h"

namespace vantrel::control::shaper {

/// Turns a shaping backend, seen only through `ShaperWindowRuntime` (and
/// `TaskSpaceWindowRuntime` for task space), into streams of shaped windows.
///
/// Joint space. `CreateWindowedBuffer` cuts the command into consecutive
/// windows of `window_s` and returns a handle that shapes them on demand, on
/// the thread that calls it. Velocities and accelerations the request leaves
/// out are derived as the backend's whole-trajectory road derives them
/// (`SampleGradient`), and an aligned stream's switch is asked for as that
/// road asks for it (`AlignedSwitchRequest`), so that a stream is the whole
/// trajectory's result cut into windows:
/// - plain mode (no aligned tail, or no braking to align): each window is
///   shaped by itself at the request's weight or profile; with
///   `finalize_tail` the shapers' delayed tail follows as windows of at most
///   one window length, marked `is_tail`;
/// - aligned mode (the aligned-tail strategy, a single weight above 0 and a
///   detected braking target): the first `PrefillWindows` shapes every
///   window at full weight with the tail, advances the shaped branch by its
///   lag, blends it into the raw command from the transition start and, with
///   `residual_switch_limits`, splices in a planned switch segment from the
///   raw command onto it, with a recorded reason otherwise: plain shaping
///   (every row blended with the constant weight, as a whole trajectory
///   falls back) when the planner declines or refuses, since nothing has
///   been handed out yet; without limits, a blend that would step where
///   neither branch does (see `FindBlendJump`) gives way to the plain blend
///   of every row with the constant weight, with a recorded reason; the
///   result is released as windows of 90 % of a window length, the first
///   carrying the whole compute time. The last residual switch's
///   diagnostics are read with `LastResidualSwitchDiagnostics`.
/// - raw passthrough: with `residual_switch_limits`, an aligned stream
///   hands out the raw command (positions, velocities and accelerations) in
///   place of every output row, and records fallback action
///   "raw_passthrough" with its reason and stage, in two cases: the shaped
///   branch never aligns with the command ("alignment_unavailable", stage
///   "alignment"), where the unshifted blend a whole trajectory gives is not
///   held to the limits; the planned switch is selected after its first
///   sample is due ("window_deadline_missed", stage "window_deadline"), its
///   raw rows then counting as played. The handle's `HandedOutRawRows` turns
///   true once it pops such a window.
/// - the switch on a worker (`plan_switch_on_worker`, aligned mode with
///   limits): the first `PrefillWindows` shapes and aligns as above, starts
///   planning the switch on a thread of its own and hands out windows
///   meanwhile, cut from the raw command, each reporting its own compute
///   time. A consumer that keeps p = max(1, `prefill_windows`) windows
///   ready asks for window i when window i − p starts to play: the first
///   p + 1 windows at once, window i > p after (i − p) output windows of
///   playback, counted from the start of planning. Asked for earlier while
///   the plan is out, `PrefillWindows` waits for the plan up to that time.
///   The switch is in time when its plan came by the time the window of
///   its first sample is asked for (its `window_deadline_s`); the stream is then
///   the inline stream's, bit for bit. Otherwise the raw command goes on:
///   a late switch as above ("window_deadline_missed"), and a switch the
///   planner's search declines with the planner's record and action
///   "raw_passthrough" (windows are out by then, where plain shaping would
///   have changed them). A switch settled without a search, one its lead-in
///   declines (`ResidualSwitchPlanner::JudgeLeadIn`) or a request the
///   planner refuses, is known before any window is out: it is decided in
///   the first `PrefillWindows` as without a worker, giving plain shaping.
///   `HandedOutRawRows` turns true when the outcome is
///   known, once a window was popped. The outcome is recorded by the
///   `PrefillWindows` that finds the plan done, or by `Close`, which waits
///   for a plan in progress (as does destroying the handle).
/// In both modes `FinishTail` refuses, with std::runtime_error and the stream
/// untouched, while command windows remain to be shaped; in aligned mode it
/// then returns empty (the tail is part of the released windows).
/// After a window fails to shape, the stream is failed: ready windows can
/// still be popped, `HasNext` turns false after them, and further
/// `PrefillWindows` and `FinishTail` throw std::runtime_error naming the
/// lost sample range and the original error.
///
/// Task space. `CreateTaskSpaceWindowedBuffer` solves and shapes the whole
/// task-space command at once through the task runtime and hands it out as
/// windows.
///
/// Errors. Bad requests are refused with native::InvalidArgumentError
/// without a field (the transition margin with its field), in the orders
/// listed per operation; errors of the runtimes pass through unchanged.
/// Angles are radians, times seconds.
///
/// Threads. No locks and no threads of its own (only a buffer's residual
/// switch planner uses worker threads, joined before its plan returns, and
/// a stream that plans its switch on a worker runs that plan, with the
/// runtime's `ModesScheduleAt` of the shaped branch, on a thread of its
/// own while the stream calls nothing of the runtime): one thread at a time
/// may use the service and the handles it made. Handles
/// hold the runtime by reference (it must outlive them) and stay usable after
/// the service is moved or destroyed. Movable, not copyable; a moved-from
/// service throws std::logic_error from every operation.
class WindowingService {
 public:
  /// @param runtime the joint-space runtime, not owned; outlives the service
  ///   and every handle it makes.
  /// @param task_runtime the task-space runtime, not owned; null when task
  ///   space is not served.
  /// @throws native::InvalidArgumentError "window runtime sample period and
  ///   joint count must be positive." unless `SampleTimeS` is finite and
  ///   positive and `NumJoints` is not 0.
  WindowingService(ShaperWindowRuntime& runtime, TaskSpaceWindowRuntime* task_runtime);
  ~WindowingService();
  WindowingService(WindowingService&&) noexcept;
  WindowingService& operator=(WindowingService&&) noexcept;
  WindowingService(const WindowingService&) = delete;
  WindowingService& operator=(const WindowingService&) = delete;

  /// A joint-space window stream of `request` (see the class comment).
  /// Nothing is shaped here; an aligned stream with limits infers the modes
  /// at the pose of every command row here (`ModesScheduleAt`), since they
  /// depend on the command alone.
  ///
  /// Refused, in order: "window_s must be finite and positive."; the weight
  /// ("vibration_shaping_weight must be in [0.0, 1.0]");
  /// `ValidateTransitionMargin`'s refusal; the
  /// checks of `ValidateResidualSwitchLimits` (with their own classes and
  /// fields). Then, with `reset_on_start`, the runtime is reset and the last
  /// diagnostics are emptied, so that the refusals of `MakeTrajectoryWindows`
  /// that follow leave the runtime reset; errors of the runtime's snapshot,
  /// of its modes along the command and of target detection propagate too.
  std::unique_ptr<window::TrajectoryWindowHandle> CreateWindowedBuffer(const ShaperWindowRequest& request);

  /// Produces the whole stream of `request` (reset first, tail included,
  /// whatever the request says) on this thread and holds each window's
  /// compute time c against its playback duration d = rows × sample time
  /// under `window::QualifyWindowRecords`: the first max(1,
  /// `prefill_windows`) windows are ready before playback starts, which then
  /// never waits.
  /// Reports the request's `window_s` and `prefill_windows`, and the wall
  /// time of the whole call as `qualification_elapsed_s`. With
  /// `plan_switch_on_worker` production waits for the switch only up to its
  /// windows' due times (`waited_for` SWITCH_DEADLINE once it did), and a
  /// switch planned after its deadline fails the qualification; inline, the
  /// planning is the first window's compute. `switch_deadline_margin_s`
  /// is the switch's margin either way.
  /// @throws native::InvalidArgumentError "compute_fraction_limit must be
  ///   finite and positive."; then the refusals of `CreateWindowedBuffer`
  ///   and the errors of production.
  ShaperWindowQualificationResult QualifyWindowedBuffer(const ShaperWindowRequest& request,
                                                        double compute_fraction_limit);

  /// Qualifies `request` with each window length of `window_candidates_s`
  /// in the order given and returns the first result that passed, its
  /// `qualification_elapsed_s` covering every candidate tried.
  /// @throws native::InvalidArgumentError "window_candidates_s must contain
  ///   at least one value." for an empty list; "window candidate durations
  ///   must be finite and positive." when the loop reaches such a candidate
  ///   (the earlier ones failed); the errors of `QualifyWindowedBuffer`;
  ///   std::runtime_error "No window candidate passed real-time
  ///   qualification." when none passed.
  ShaperWindowQualificationResult SelectQualifiedWindow(const ShaperWindowRequest& request,
                                                        const std::vector<double>& window_candidates_s,
                                                        double compute_fraction_limit);

  /// `CreateWindowedBuffer` wrapped as a producer session for an
  /// `AsyncWindowBuffer`.
  std::unique_ptr<window::ShaperWindowProducer> CreateWindowProducer(const ShaperWindowRequest& request);

  /// Cuts a command [N, num_joints] into consecutive windows of W =
  /// round(`window_s` / sample time) samples (at least 1): [0, W), [W, 2W),
  /// … up to N, a last window of a single sample joining the one before it.
  /// Each window carries its command, generated states, velocities and
  /// accelerations (given, or first differences of the command and of those
  /// velocities, each row towards the next sample: the window records' own
  /// rule, which a stream does not use), times (given, or i × sample time)
  /// and profile slice.
  /// @throws native::InvalidArgumentError, in order: "window_s must be finite
  ///   and positive."; "command must be finite and shaped [N, num_joints].";
  ///   (for N > 0) "generated states must be finite with one row per
  ///   sample."; "command velocity shape mismatch."; "command acceleration
  ///   shape mismatch."; "time length mismatch."; "time must be strictly
  ///   increasing."; "weight profile must be finite, aligned, and in
  ///   [0, 1].". A wrong shape, rather than a non-finite value, adds the
  ///   expected and the given shape to the command, derivative and time
  ///   refusals: "command must be finite and shaped [N, num_joints].
  ///   Expected shape (N, 6); got (4, 5).".
  std::vector<window::TrajectoryWindow> MakeTrajectoryWindows(
      const native::RowMajorMatrixXd& command, const std::optional<native::RowMajorMatrixXd>& velocities,
      const std::optional<native::RowMajorMatrixXd>& accelerations, const std::optional<Eigen::VectorXd>& time_s,
      const std::optional<Eigen::VectorXd>& weight_profile, double window_s);

  /// The diagnostics of the last residual switch a buffer of this service
  /// made (or the fallback it recorded); empty on a new service and from the
  /// start of every `CreateWindowedBuffer`.
  std::optional<ResidualSwitchSearchDiagnostics> LastResidualSwitchDiagnostics() const;

  /// Advances whenever the last diagnostics are written or emptied, so a
  /// reader can tell a new value from one it has already seen.
  std::uint64_t LastResidualSwitchDiagnosticsRevision() const;

  /// A task-space window stream solved with the task runtime's built-in
  /// inverse kinematics; see `CreateTaskSpaceWindowedBufferWithSolver`.
  std::unique_ptr<window::TaskSpaceWindowHandle> CreateTaskSpaceWindowedBuffer(const TaskSpaceWindowRequest& request);

  /// Solves and shapes the whole task-space command through the task
  /// runtime (with `solver`, used only during this call) and cuts the result
  /// into windows of round(`window_s` / sample time) samples (one window of
  /// everything for `window_s` 0; a short last window stays on its own), of
  /// which `prefill_windows` are ready at once. The handle holds no
  /// reference to the service, the runtime or the solver.
  /// @throws native::InvalidArgumentError, in order and before the runtime
  ///   is reset: "task-space window runtime is not configured."; "window_s
  ///   must be finite and non-negative."; "task command must be finite and
  ///   shaped [N, 3] or [N, 7]."; "initial_joint_angles_rad length or values
  ///   are invalid."; "task time length or values are invalid."; "task time
  ///   must be nondecreasing."; the weight check; "task weight profile must
  ///   be aligned and in [0, 1].". Then the runtime's errors, those of
  ///   `window::ValidateTaskSpaceShapedTrajectory` and "task-space
  ///   sample_time_s and window_s must be positive.".
  std::unique_ptr<window::TaskSpaceWindowHandle> CreateTaskSpaceWindowedBufferWithSolver(
      const TaskSpaceWindowRequest& request, runtime::TaskSpaceIkSolver& solver);

 private:
  struct Impl;
  Impl& impl() const;
  std::unique_ptr<window::TaskSpaceWindowHandle> CreateTaskSpaceWindowedBufferImpl(
      const TaskSpaceWindowRequest& request, runtime::TaskSpaceIkSolver* solver);

  std::unique_ptr<Impl> impl_;
};

}  // namespace vantrel::control::shaper
