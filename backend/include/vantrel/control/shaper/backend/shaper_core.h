#pragma once

#include <Eigen/Core>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <tuple>
#include <string>
#include <utility>
#include <vector>

#include "vantrel/control/runtime/impulse_shaper_diagnostics.h"
#include "vantrel/control/runtime/matrix_types.h"
#include "vantrel/control/runtime/tap_schedule_smoothing.h"
#include "vantrel/control/runtime/modal_feature_service.h"
#include "vantrel/control/runtime/modal_inference_records.h"
#include "vantrel/control/runtime/robot_state.h"
#include "vantrel/control/shaper/backend/backend_configuration.h"
#include "vantrel/control/shaper/backend/process_sample_request.h"
#include "vantrel/control/shaper/backend/process_trajectory_request.h"
#include "vantrel/control/shaper/residual_switch_diagnostics.h"
#include "vantrel/control/shaper/shaper_window_qualification_result.h"
#include "vantrel/control/shaper/shaper_window_request.h"
#include "vantrel/control/shaper/shaper_window_runtime.h"
#include "vantrel/control/shaper/task_space_window_runtime.h"
#include "vantrel/control/window/task_space_window_handle.h"
#include "vantrel/control/window/trajectory_window_handle.h"
#include "vantrel/native/shaped_trajectory.h"

namespace vantrel::control::shaper::backend {

/// One configured shaping session: the model bundle, the robot model with
/// its TCP payload, network features and modal inference, the
/// vibration-shaping weight, the ZVD shapers (one per axis under
/// `PER_AXIS`, else one shared-impulse session, plus three translation
/// shapers for task space), the residual alignment and the residual switch
/// planner, and what the session remembers between calls (the last raw
/// sample, the effective modes, the last shaped position, diagnostics).
///
/// It processes whole trajectories, single samples, the windows and tails of
/// a window stream (as the `ShaperWindowRuntime` the windowing service calls
/// back into) and task-space paths (as the `TaskSpaceWindowRuntime`).
/// Angles are radians (metres for prismatic joints), times seconds; J is
/// `num_joints`.
///
/// Impulse timing. Under `ImpulseTiming::ACCRUED_PHASE` the shapers place
/// each mode's impulses where its damped phase, accrued over the modes of
/// the samples behind the output, reaches π and 2π, and ADAPTIVE infers the
/// modes of each sample at the pose the shaped branch (all J joints, before
/// the blend) reached on the sample before it; the first sample after a
/// reset takes the command's own first pose. The rows are therefore shaped
/// one at a time, each inference on one pose: a whole trajectory, its
/// samples one by one and its windows infer at the same poses and give the
/// same rows bit for bit, and the tail rows take their modes the same way.
/// The tail runs the longest delay and then, while a tail row's taps still
/// reach back before the tail, the rows they reach. Task-space paths infer
/// at the shaped translation's poses, solved to joints as they are shaped.
/// The mode-count latch sees these poses in the order they are shaped: the
/// first inference after a reset (the command's first pose) fixes each
/// axis's mode count, and a fallback holds from the pose that caused it.
/// The shared-impulse policies choose each row's shared modes from that
/// row's per-axis modes as they do for a command's poses; the accrued phase
/// of a shared mode row sums the modes that row had at every earlier sample,
/// whichever axis the policy took them from, and `MAX_DELAY_AXIS` ranks the
/// axes by the instantaneous delay of each row's modes. The modal-aware
/// residual switch takes its modes at the command's pose where it attaches
/// (as a window stream's plan does); its vibration model follows the
/// network's modes along the command and along the shaped branch. FIXED modes
/// shape exactly as under `INSTANTANEOUS`, unless they change between calls
/// that continue one another, where only the taps move.
///
/// States. Open after construction. Closed after `Close`: every operation
/// that uses the shaping state throws native::Error code SessionClosed
/// "shaper core session is closed" (no field); the accessors
/// (`Configuration`, `Capabilities`, `SampleTimeS`, `NumJoints`,
/// `RequireZeroAccelerationRegion`, `CurrentVibrationShapingWeight`) still
/// answer, and `Close` again does nothing. Empty after a move: only
/// destruction, assignment and `Close` may be applied; anything else throws
/// std::logic_error.
///
/// Errors. Every refusal names the offending argument: shapes are
/// native::InvalidShapeError, values native::InvalidArgumentError, thrown
/// before the session changes (except where an operation says otherwise).
/// Errors of the services called (bundle, URDF, inference, shapers,
/// planner, inverse kinematics) pass through unchanged.
///
/// Threads. One operation runs at a time. An operation entered while
/// another runs on another thread throws std::runtime_error "shaper core
/// session is busy" before it touches anything; so does any re-entry on the
/// running thread (from a callback such as a caller's inverse-kinematics
/// solver), except the seven feature pass-throughs (`ComputeForwardKinematics`
/// … `InferFittedModeSequence`), which such a callback may call. `Close`
/// waits for an operation running on another thread; the destructor does
/// too. The accessors take no turn: `CurrentVibrationShapingWeight` reports
/// the weight as the last completed operation left it, and `Configuration`
/// must not be read while another thread changes the payload mass.
/// Lock order, outermost first: the session's turn, the window-child
/// registry, a window child, that child's session, the shared window
/// diagnostics slot. The registry and a child are never held together.
class ShaperCore final : public ShaperWindowRuntime, public TaskSpaceWindowRuntime {
 public:
  /// Validates `configuration` (`Validate`) before anything is loaded, then
  /// loads the bundle (`control::model::ModelBundle::Load`) and the URDF
  /// (`util::Dynamics`, payload centre of mass at the TCP, with the joints
  /// and the tool the bundle's `calibrated_with` states held and named) and
  /// builds the services, shapers, alignment and planner.
  /// @throws the errors of `Validate`; the bundle's loader errors, then
  ///   `ValidateTcpPayloadInDomain` for a payload outside the bundle's
  ///   calibrated payload range, then the URDF's;
  ///   native::InvalidArgumentError (field "urdf_filepath") for a URDF
  ///   that lacks a joint the bundle holds or its tool ("urdf_filepath
  ///   <urdf> does not fit the joints the bundle <dir> was calibrated on
  ///   ...") or moves other joints than the bundle's `joint_names`;
  ///   "num_joints does not match the
  ///   URDF movable-joint count (<num_joints> against <count> in <urdf
  ///   path>)" (field "num_joints"; for a bundle that holds joints, the
  ///   held joints and the moving ones follow), then "num_axes does
  ///   not match the native model bundle" (field "num_axes"); errors of the
  ///   services' construction. Nothing exists after a failure.
  explicit ShaperCore(BackendConfiguration configuration);
  /// Waits for an operation running on another thread, then destroys the
  /// session. Registered windows are not closed (they own their sessions).
  /// A session must not be destroyed or assigned to from inside one of its
  /// own operations (a callback on the running thread), nor used by another
  /// thread once destruction has begun.
  ~ShaperCore() override;
  ShaperCore(ShaperCore&& other) noexcept;
  /// Destroys the session held (as the destructor does) and takes over
  /// `other`'s; `other` is left empty.
  ShaperCore& operator=(ShaperCore&& other) noexcept;
  ShaperCore(const ShaperCore&) = delete;
  ShaperCore& operator=(const ShaperCore&) = delete;

  // --- Accessors (answer on a closed session) ------------------------------

  /// The configuration; only `tcp_payload_mass_kg` ever changes.
  const BackendConfiguration& Configuration() const;
  const BackendCapabilities& Capabilities() const;
  double SampleTimeS() const override;
  std::size_t NumJoints() const override;
  /// The URDF's joints the columns are, in order: every movable joint, or
  /// those the bundle's joint selection leaves to move (its manifest's
  /// `calibrated_with`, the others held still).
  const std::vector<std::string>& JointNames() const;
  bool RequireZeroAccelerationRegion() const override;
  /// The weighting service's current weight (1.0 for a new session).
  double CurrentVibrationShapingWeight() const override;
  /// Runs `work` on the session's turn, as one operation of the caller's
  /// own, open or closed: for a caller whose reads of the accessors must not
  /// overlap a running operation (`Configuration` while the payload changes).
  /// `work` must not call this session's operations (they would find the
  /// turn taken and be refused as busy).
  /// @throws std::runtime_error "shaper core session is busy" when an
  ///   operation runs, before `work` is called; what `work` throws.
  void RunExclusively(const std::function<void()>& work) const;

  // --- Session --------------------------------------------------------------

  /// Closes the registered windows, then starts the shapers, modal
  /// inference, the weight (1.0, no ramp), the planner, the diagnostics and
  /// the remembered samples afresh. Configuration, payload, bundle and robot
  /// model stay.
  void Reset() override;
  /// Reloads the URDF with the payload mass `mass_kg`, then closes the
  /// registered windows, installs the new robot model, records the mass in
  /// the configuration and resets modal inference. Shapers, weight, planner
  /// and diagnostics are kept. Done in full even for the current mass.
  /// @throws the check of `ValidateTcpPayloadMass`, then that of
  ///   `ValidateTcpPayloadInDomain` (a payload outside the bundle's
  ///   calibrated range), the URDF loader's errors and "num_joints does not
  ///   match the URDF movable-joint count", all before any window is closed;
  ///   the session then keeps its model.
  void SetTcpPayloadMassKg(double mass_kg);
  /// Closes the registered windows, frees the shapers and forgets what the
  /// session remembers; then the session is closed for good. Does nothing
  /// on a closed or empty session.
  /// @throws std::runtime_error "shaper core session is busy" when called
  ///   from inside an operation on its own thread.
  void Close();

  /// The sum of the diagnostics of the shared session, the axis shapers and
  /// the translation shapers; `largest_delay_samples` is the largest of
  /// theirs.
  runtime::ImpulseShaperDiagnostics ShapingDiagnostics() const;
  /// Per axis shaper (none under a shared impulse policy), what its
  /// tap-schedule smoothing did since the session was built or reset: how
  /// many samples it blended and how many it held on fixed modes because
  /// the modes drifted too fast; all zero without the smoothing.
  std::vector<runtime::TapScheduleDiagnostics> TapScheduleDiagnostics() const;
  /// How many poses had their modes inferred since the session was built or
  /// reset, and how many of those lay outside the bundle's joint box
  /// (shaped as `BackendConfiguration::out_of_domain_modes` says); both 0
  /// counted against a bundle without joint bounds for the second.
  std::pair<std::int64_t, std::int64_t> OutOfDomainPoses() const;
  /// Per sample, the per-axis modal matrices the last trajectory, window or
  /// task-space call shaped with; empty after a reset.
  std::vector<std::vector<runtime::ModalParameterMatrix>> LastEffectiveModalParamsSequence() const;
  /// The last entry of that sequence; absent after a reset.
  std::optional<std::vector<runtime::ModalParameterMatrix>> LastEffectiveModalParamsByAxis() const;
  /// A checked copy of `command` [N, J] (N may be 0).
  /// @throws the errors of `ValidateJointMatrix` for the name "command_rad".
  native::RowMajorMatrixXd GenerateStates(const native::RowMajorMatrixXd& command) override;
  /// The columns of `values` [N, J] in the residual path scope.
  native::RowMajorMatrixXd ResidualPathValues(const native::RowMajorMatrixXd& values) const override;
  /// One delay count per joint: from the shared session for the columns it
  /// shapes, else from the axis shapers; 0 for columns not shaped.
  std::vector<std::size_t> TailSupportSamples() const override;
  /// Per joint column, its delay less the tail rows shaped since the last
  /// command sample, or 0 (see `ShaperWindowRuntime`).
  std::vector<std::size_t> RemainingTailSamples() const override;

  // --- Feature pass-throughs (re-entrant from a callback) -------------------

  /// TCP position (3 entries, m).
  /// @throws the errors of `ValidateJointVector` for "joint_angles_rad".
  Eigen::VectorXd ComputeForwardKinematics(const Eigen::VectorXd& joint_angles_rad);
  /// The mass matrix diagonal at `joint_angles_rad`.
  /// @throws the errors of `ValidateJointVector` for "joint_angles_rad".
  Eigen::VectorXd ComputeInertia(const Eigen::VectorXd& joint_angles_rad);
  /// (elevation in rad, radius in m) of a TCP position.
  std::pair<double, double> CartesianToPolar(const Eigen::VectorXd& tcp_position_m) const;
  /// The pose inputs of one state.
  /// @throws the errors of `ValidateJointVector` for "state.joint_angles_rad".
  std::tuple<double, double, Eigen::VectorXd> ComputeNnInputs(
      const runtime::RobotState& state, std::optional<Eigen::VectorXd> train_base_angles_rad = std::nullopt);
  /// The network input tensor of a state sequence.
  runtime::ModalFeatureTensor BuildShaperFeatureTensor(const std::vector<runtime::RobotState>& states);
  /// The modes the network infers at one state.
  std::vector<runtime::FittedAxisModes> InferFittedModes(const runtime::RobotState& state);
  /// The modes the network infers at every state.
  std::vector<std::vector<runtime::FittedAxisModes>> InferFittedModeSequence(
      const std::vector<runtime::RobotState>& states);

  // --- Trajectories and samples ---------------------------------------------

  /// Shapes one commanded trajectory: checks the request, derives missing
  /// derivatives (`SampleGradient`), resets the session unless the request
  /// continues the previous one (with `reset_on_discontinuity`), resolves the
  /// modes of every sample, shapes the block, appends the tail (when
  /// `finalize_tail` and the final weight is above 0) and either blends by
  /// the weight or, with the aligned tail, advances the shaped branch, blends
  /// it in near the end and, with limits, splices in a planned switch
  /// segment (or records why not and falls back). A blend that no limit
  /// governs (the aligned blend without limits, the unaligned blend) and
  /// that would step where neither branch does (see `FindBlendJump`) gives
  /// way to the plain blend with the constant weight, recorded with or
  /// without limits.
  /// @return M = N rows, N + tail rows, or the aligned row count.
  /// @throws in order, before anything changes (a given payload mass is
  ///   checked first, as `SetTcpPayloadMassKg` checks it, outside the
  ///   bundle's calibrated payload range included, and applied and kept only
  ///   once every check below has passed):
  ///   the closed session; "position_rad …",
  ///   "command_velocity_rad_s …", "command_acceleration_rad_s2 …" shape and
  ///   finiteness errors; "command derivatives must match command shape";
  ///   "time_s length must match command samples"; "time_s must contain only
  ///   finite values"; "time_s must be strictly increasing"; the weight check; "residual_transition_margin_s must be
  ///   finite and nonnegative"; "fixed_modal_params_by_axis requires fixed
  ///   modal inference", "… must have length <num_axes> (one matrix per
  ///   axis); got <n>", "… must contain
  ///   finite, physically valid [modes, 2] matrices"; the weight profile
  ///   check; the checks of `ValidateResidualSwitchLimits`. Later failures of
  ///   inference or shaping leave the state reached so far.
  native::ShapedTrajectory ProcessTrajectory(const ProcessTrajectoryRequest& request);
  /// `ProcessTrajectory` with weight 1.0, no profile, no limits, margin 0,
  /// a tail, reset on discontinuity, no fixed modes and no payload; an empty
  /// `strategy` asks for the plain blend.
  native::ShapedTrajectory ShapeTrajectory(native::RowMajorMatrixXd command,
                                           std::optional<native::RowMajorMatrixXd> velocities,
                                           std::optional<native::RowMajorMatrixXd> accelerations,
                                           std::optional<Eigen::VectorXd> time_s,
                                           std::optional<ResidualShapingStrategy> strategy,
                                           ModalInferenceStrategy modal_inference_strategy);
  /// `SampleGradient` of `samples` at the session's period.
  /// @throws native::InvalidArgumentError "samples must contain only finite
  ///   values" (field "samples").
  native::RowMajorMatrixXd FiniteDifferenceFirst(const native::RowMajorMatrixXd& samples) const;
  /// `SampleGradient` of a first derivative: the second derivative.
  /// @throws native::InvalidArgumentError "first must contain only finite
  ///   values" (field "first").
  native::RowMajorMatrixXd FiniteDifferenceSecond(const native::RowMajorMatrixXd& first) const;

  /// Shapes one sample: estimates missing derivatives from the previous
  /// sample, advances the weight ramp by one sample, infers the modes (a
  /// fixed stream keeps those of its first sample until a reset) and shapes
  /// one row.
  /// @throws before any change: the closed session; "command_rad …",
  ///   "command_velocity_rad_s …", "command_acceleration_rad_s2 …" length and
  ///   finiteness errors; the checks of the weight, the transition duration
  ///   and the rate; "max_transition_s must be finite and nonnegative"
  ///   (field "max_transition_s"). A later failure puts the weight back as it
  ///   was before the call.
  ProcessSampleResult ProcessSample(const ProcessSampleRequest& request);
  /// `ProcessSample` with weight 1.0, ramp 0.1 s, rate 8.0 per s, at most
  /// 0.25 s.
  ProcessSampleResult ShapeSample(Eigen::VectorXd command, std::optional<Eigen::VectorXd> velocity,
                                  std::optional<Eigen::VectorXd> acceleration,
                                  ModalInferenceStrategy modal_inference_strategy);

  /// The diagnostics of the session's last residual switch: of its own
  /// trajectory requests or of its joint window streams, whichever wrote
  /// last; absent when neither holds any.
  std::optional<ResidualSwitchSearchDiagnostics> LastResidualSwitchDiagnostics() const;

  // --- Window runtime -------------------------------------------------------

  /// The fixed-strategy modes of the stream's states, as every sample gets.
  /// @throws "states must be shaped [N, num_joints]" (code 1), "states must
  ///   contain only finite values" (field "states").
  std::vector<runtime::ModalParameterMatrix> SelectFixedModalSnapshot(
      const native::RowMajorMatrixXd& states, const native::RowMajorMatrixXd& path_velocities,
      const native::RowMajorMatrixXd& path_accelerations) override;
  /// `fixed_snapshot` when `strategy` is FIXED and it is not empty, else the
  /// modes inferred at state `attach_index`.
  /// @throws native::InvalidArgumentError "attach_index must identify one
  ///   source state" (field "attach_index").
  std::vector<runtime::ModalParameterMatrix> SelectResidualModalSnapshot(
      const native::RowMajorMatrixXd& states, const native::RowMajorMatrixXd& path_velocities,
      const native::RowMajorMatrixXd& path_accelerations, std::size_t attach_index, ModalInferenceStrategy strategy,
      const std::vector<runtime::ModalParameterMatrix>& fixed_snapshot) override;
  /// The window's command, derivatives and times through `ProcessTrajectory`
  /// as the next block (no reset, no tail, no residual step).
  native::ShapedTrajectory ProcessWindow(const window::TrajectoryWindow& window, double vibration_shaping_weight,
                                         const std::optional<Eigen::VectorXd>& weight_profile,
                                         const std::vector<runtime::ModalParameterMatrix>& fixed_modal_params,
                                         ModalInferenceStrategy strategy) override;
  /// As many tail rows as the longest shaper delay (possibly none).
  native::ShapedTrajectory FinalizeTail(const Eigen::VectorXd& held_position, double end_time_s,
                                        std::size_t count) override;
  /// Exactly `count` tail rows from every shaped axis.
  native::ShapedTrajectory ShapeTailChunk(const Eigen::VectorXd& held_position, double end_time_s,
                                          std::size_t start_index, std::size_t count,
                                          const std::vector<std::size_t>& tail_support) override;
  Eigen::VectorXd LastShapedPosition(const Eigen::VectorXd& fallback) const override;
  /// The network's modes at every row's pose, as trajectory processing
  /// hands them to its residual switch.
  /// @throws the errors of modal inference for rows that are no robot state.
  std::vector<native::RowMajorMatrixXd> ModesScheduleAt(
      const native::RowMajorMatrixXd& positions,
      const std::vector<runtime::ModalParameterMatrix>& shape_like) override;

  // --- Windowed buffers -----------------------------------------------------

  /// A joint-space window stream of `request` (see `WindowingService`) on a
  /// child session of its own: a new session built from a copy of this
  /// session's configuration (current payload included), which shares
  /// nothing with it but the window diagnostics slot. The stream's
  /// residual switch diagnostics become this session's
  /// `LastResidualSwitchDiagnostics` when they are newer than its own.
  ///
  /// The handle may be driven from any thread, one call at a time per
  /// handle (calls are serialised by the handle's own mutex). It is closed
  /// by its `Close`, its destruction, and this session's `Reset`, `Close`,
  /// payload change or task-space reset; once closed it answers as an
  /// exhausted stream (0, empty, false) and its child session is closed.
  /// Destroying this session leaves open handles working.
  /// @throws the closed session (before any file is read); the child
  ///   session's construction errors; the refusals of
  ///   `WindowingService::CreateWindowedBuffer`. Nothing is registered then.
  std::unique_ptr<window::TrajectoryWindowHandle> CreateWindowedBuffer(const ShaperWindowRequest& request);
  /// A task-space window stream of `request` on a child session, solved
  /// and shaped whole during this call with the built-in inverse kinematics
  /// (see `WindowingService::CreateTaskSpaceWindowedBufferWithSolver`);
  /// registered and closed like a joint stream.
  std::unique_ptr<window::TaskSpaceWindowHandle> CreateTaskSpaceWindowedBuffer(const TaskSpaceWindowRequest& request);
  /// The same with the caller's `solver`, used only during this call (it
  /// may call this session's feature pass-throughs).
  std::unique_ptr<window::TaskSpaceWindowHandle> CreateTaskSpaceWindowedBufferWithSolver(
      const TaskSpaceWindowRequest& request, runtime::TaskSpaceIkSolver& solver);
  /// `WindowingService::QualifyWindowedBuffer` on a temporary child session
  /// that is never registered; this session is not touched and its turn is
  /// held only while its configuration is copied.
  ShaperWindowQualificationResult QualifyWindowedBuffer(const ShaperWindowRequest& request,
                                                        double compute_fraction_limit);
  /// `WindowingService::SelectQualifiedWindow` on a temporary child session,
  /// as `QualifyWindowedBuffer`.
  ShaperWindowQualificationResult SelectQualifiedWindow(const ShaperWindowRequest& request,
                                                        const std::vector<double>& window_candidates_s,
                                                        double compute_fraction_limit);

  // --- Task space -----------------------------------------------------------

  /// Solves the TCP path to joints with the built-in inverse kinematics,
  /// shapes its translation with three shapers (the first three axis
  /// shapers under `PER_AXIS`, else the translation shapers), appends the
  /// tail, optionally aligns the end, re-times the orientations along the
  /// shaped path and solves the shaped path to joints again. With
  /// `reset_on_start` the windows, shapers, inference, weight, planner and
  /// diagnostics are reset first (the remembered samples are kept). With
  /// stamps that hold equal neighbours the aligned step is skipped. An
  /// aligned step replaces the session's own residual switch diagnostics:
  /// empty, or the record of an aligned path refused for a step that
  /// neither branch takes (see `FindBlendJump`), which keeps the plain blend
  /// with the constant weight.
  /// @throws the closed session; the command, seed ("initial_joint_angles_rad"),
  ///   time, weight and profile checks; "task-space translation shaping
  ///   requires at least 3 modal axes"; native::Error code NotConverged for
  ///   a sample the inverse kinematics does not solve; the result check.
  window::TaskSpaceShapedTrajectory ProcessTaskSpaceTrajectory(const TaskSpaceWindowRequest& request) override;
  /// The same with `solver` for both inverse-kinematics passes; it is called
  /// on this thread and may call the feature pass-throughs.
  window::TaskSpaceShapedTrajectory ProcessTaskSpaceTrajectoryWithSolver(const TaskSpaceWindowRequest& request,
                                                                         runtime::TaskSpaceIkSolver& solver) override;

  struct Impl;

 private:
  Impl& impl() const;

  std::unique_ptr<Impl> impl_;
};

}  // namespace vantrel::control::shaper::backend
