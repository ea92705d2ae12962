#pragma once

#include <Eigen/Core>
#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "child_registry.h"
#include "effective_modal_params.h"
#include "session_turn.h"
#include "vantrel/control/model/model_bundle.h"
#include "vantrel/control/runtime/arm_model_mode_source.h"
#include "vantrel/control/runtime/impulse_shaper.h"
#include "vantrel/control/runtime/modal_feature_service.h"
#include "vantrel/control/runtime/modal_inference_service.h"
#include "vantrel/control/runtime/shared_axis_shaper_session.h"
#include "vantrel/control/runtime/task_space_command.h"
#include "vantrel/control/runtime/task_space_ik_solver.h"
#include "vantrel/control/runtime/weighting_service.h"
#include "vantrel/control/shaper/backend/shaper_core.h"
#include "vantrel/control/shaper/residual_alignment_orchestrator.h"
#include "vantrel/control/shaper/residual_switch_planner.h"
#include "vantrel/util/dynamics.h"
#include "vantrel/util/dynamics_workspace.h"
#include "window_diagnostics_slot.h"

namespace vantrel::control::shaper::backend {

/// The state of one session. Allocated once and never moved: the feature
/// service refers to the bundle, the dynamics and its workspace, the
/// inference service to the feature service, the bundle and the model
/// workspace, and the delay evaluator to the probe shaper; a payload change
/// therefore replaces the contents of `dynamics` and `dynamics_workspace`,
/// never the objects. Members are built in declaration order.
///
/// Every operation below assumes the caller holds the session's turn and
/// has refused a closed session (the façade does both).
struct ShaperCore::Impl {
  explicit Impl(BackendConfiguration configuration);
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // --- Lifecycle (shaper_core_impl.cpp) --------------------------------------
  void RecreateShapers();
  /// Closes the windows and starts shapers, modal inference, weight (1.0),
  /// planner and the session's own diagnostics afresh.
  void RestartShaping();
  /// Empties the shared diagnostics slot, the remembered samples, the last
  /// shaped position and the effective modes.
  void ForgetRememberedState();
  void ResetSession();
  void CloseSession() noexcept;
  void SetTcpPayloadMassKg(double mass_kg);
  // --- The arm model's modes (arm_model_modes.cpp) ---------------------------
  /// Under `AdaptiveModeSource::ARM_MODEL`, reads the bundle's arm model and
  /// hands the inference service its modes at the configured payload.
  void InstallArmModelModes();
  /// The arm model's mode source at `mass_kg`, built for a payload change
  /// before anything of the session changes; absent under `NETWORK`.
  std::optional<runtime::ArmModelModeSource> ArmModelModesAt(double mass_kg) const;
  runtime::ImpulseShaperDiagnostics ShapingDiagnostics() const;
  std::vector<std::size_t> TailSupportSamples() const;
  /// Replaces the session's own residual switch diagnostics, stamped with
  /// the shared slot's current sequence.
  void SetOwnDiagnostics(std::optional<ResidualSwitchSearchDiagnostics> diagnostics);
  std::optional<ResidualSwitchSearchDiagnostics> LastResidualSwitchDiagnostics() const;
  /// Columns of a joint command that the shared session shapes.
  std::size_t SharedColumnCount() const;
  bool PerAxis() const;
  // The states whose modes are inferred for `positions` (rows of joint
  // angles), each counted against the bundle's joint box and, under
  // NEAREST_CALIBRATED, clamped into it.
  std::vector<runtime::RobotState> InferenceStates(const native::RowMajorMatrixXd& positions);
  runtime::RobotState InferenceState(runtime::RobotState state);

  // --- Joint trajectories (trajectory_processing.cpp) ------------------------
  native::ShapedTrajectory ProcessTrajectory(const ProcessTrajectoryRequest& request);
  /// Shapes the rows of `command` with one per-axis list of modal matrices
  /// per row, or with a single list for every row (fixed modes, resolved
  /// once); `positions`, `velocities` and `accelerations` hold the raw
  /// values and have their shaped columns overwritten. `effective`, when
  /// given, receives the modes each row was shaped with.
  void ShapeBlock(const native::RowMajorMatrixXd& command, const std::vector<AxisModalParams>& params,
                  native::RowMajorMatrixXd& positions, native::RowMajorMatrixXd& velocities,
                  native::RowMajorMatrixXd& accelerations, detail::EffectiveModalParams* effective);
  /// The shapers' tail after the last processed sample while they hold
  /// `end_position`: as many rows as the longest delay.
  native::ShapedTrajectory FinalizeTail(const Eigen::VectorXd& end_position, double end_time_s);
  /// `count` tail rows of every shaped column.
  native::ShapedTrajectory TailRows(const Eigen::VectorXd& end_position, double end_time_s, std::size_t count);
  void RememberEffectiveParams(std::vector<AxisModalParams> effective);
  void RememberEffectiveParams(detail::EffectiveModalParams effective);
  /// Per joint column, the tail rows its shaper still needs: the delay of
  /// its newest row less the tail rows fed since the last command sample, or
  /// 0. Under the accrued-phase timing a tail row's taps may reach back
  /// further than the delay the tail started with.
  std::vector<std::size_t> RemainingTailSamples() const;

  // --- Modes at the shaped branch's poses (shaped_pose_modes.cpp) ------------
  /// Whether samples of `strategy` take their modes at the poses the shaped
  /// branch reached: ADAPTIVE under the accrued-phase timing.
  bool ModesAtShapedPose(ModalInferenceStrategy strategy) const;
  /// The modes inferred at the shaped branch's newest pose, or at
  /// `first_pose` (all joints) before there is one.
  AxisModalParams InferAtShapedPose(const Eigen::VectorXd& first_pose);
  /// Shapes the rows of `command` one at a time, each with the modes
  /// inferred at the pose the shaped branch reached on the row before it
  /// (row 0 of a fresh session: the command's first pose), each row as
  /// `ShapeBlock` shapes a block of that one row; `positions`, `velocities`
  /// and `accelerations` as for `ShapeBlock`. `effective` receives the modes
  /// each row was shaped with.
  void ShapeAtShapedPoses(const native::RowMajorMatrixXd& command, native::RowMajorMatrixXd& positions,
                          native::RowMajorMatrixXd& velocities, native::RowMajorMatrixXd& accelerations,
                          detail::EffectiveModalParams& effective);
  /// `count` tail rows into `tail` (held rows on entry), each shaped with
  /// the modes inferred at the pose the shaped branch reached on the row
  /// before it.
  void ShapeTailAtShapedPoses(std::size_t count, native::ShapedTrajectory& tail);
  /// Keeps the last row of `shaped_positions` (the shaped branch, all
  /// joints) as the shaped branch's newest pose, under the accrued-phase
  /// timing.
  void RememberShapedPose(const native::RowMajorMatrixXd& shaped_positions);
  /// A pose of a task-space path: its joints (by inverse kinematics) and
  /// its TCP position.
  struct TaskPose {
    Eigen::VectorXd joint_angles_rad;
    Eigen::VectorXd tcp_position_m;
  };
  /// The translation of `command` shaped one row at a time, each row with
  /// the modes inferred at the pose the shaped path reached on the row
  /// before it (`pose` for row 0), solved to joints by `solver` with the
  /// command's orientation of that row; `pose` ends at the last row. The
  /// outputs and `effective` as for `ShapeTaskTranslationBlock`.
  void ShapeTaskTranslationAtShapedPoses(const runtime::TaskSpaceCommand& command, runtime::TaskSpaceIkSolver& solver,
                                         TaskPose& pose, native::RowMajorMatrixXd& positions,
                                         native::RowMajorMatrixXd& velocities,
                                         native::RowMajorMatrixXd& accelerations,
                                         std::vector<AxisModalParams>& effective);
  /// The translation shapers' tail with each row's modes inferred at the
  /// pose the path reached on the row before it, solved with
  /// `end_orientation` when given: the largest delay, then as many rows as
  /// the newest row's taps still reach back before the tail, until none do.
  /// `end_row` is the path's row count before the tail (for the refusal of
  /// a pose the solver does not reach).
  native::ShapedTrajectory FinalizeTaskTranslationTailAtShapedPoses(
      const Eigen::VectorXd& end_translation, const std::optional<Eigen::VectorXd>& end_orientation,
      double end_time_s, std::size_t end_row, runtime::TaskSpaceIkSolver& solver, TaskPose& pose);

  // --- Aligned residual (aligned_residual.cpp) -------------------------------
  struct AlignedResidualInputs {
    // The raw command with its states, never copied: it is lent to the
    // switch's request and given back on every way out, whole, for the
    // caller to blend itself when no aligned result comes back.
    util::timing::JointTrajectory& raw;
    // The shaped branch's derivatives are not read: the residual step
    // derives its own from the positions.
    const native::RowMajorMatrixXd* shaped_positions;
    const Eigen::VectorXd* shaped_time;
    const native::RowMajorMatrixXd* command_velocities;
    const native::RowMajorMatrixXd* command_accelerations;
    /// One list per row, or a single list for every row; null when the
    /// modes are inferred at the shaped branch's poses: the modal-aware
    /// switch then takes those of the command's pose at the attach sample,
    /// as a window stream's plan does.
    const std::vector<AxisModalParams>* modal_params;
  };
  std::optional<native::ShapedTrajectory> ApplyAlignedResidual(AlignedResidualInputs inputs,
                                                               const ProcessTrajectoryRequest& request);
  void PublishConstrainedResidualFallback(const ProcessTrajectoryRequest& request, std::string reason);
  /// The modes the network gives at the pose of every row of `positions`,
  /// per axis [rows, 2m] (ωn, ζ) pairs with m the rows of `shape_like`'s
  /// axis: where a pose lacks a usable mode, `shape_like`'s stands in.
  /// Empty when a `shape_like` axis holds modes no modal cascade takes.
  /// Leaves the inference service's learnt state alone (modes_schedule.cpp).
  std::vector<native::RowMajorMatrixXd> ModesScheduleAt(const native::RowMajorMatrixXd& positions,
                                                        const AxisModalParams& shape_like);

  // --- Samples (sample_processing.cpp) ---------------------------------------
  ProcessSampleResult ProcessSample(const ProcessSampleRequest& request);

  // --- Window runtime (window_shaping.cpp) -----------------------------------
  AxisModalParams SelectFixedModalSnapshot(const native::RowMajorMatrixXd& states,
                                           const native::RowMajorMatrixXd& path_velocities,
                                           const native::RowMajorMatrixXd& path_accelerations);
  AxisModalParams SelectResidualModalSnapshot(const native::RowMajorMatrixXd& states,
                                              const native::RowMajorMatrixXd& path_velocities,
                                              const native::RowMajorMatrixXd& path_accelerations,
                                              std::size_t attach_index, ModalInferenceStrategy strategy,
                                              const AxisModalParams& fixed_snapshot);
  native::ShapedTrajectory ProcessWindow(const window::TrajectoryWindow& window, double weight,
                                         const std::optional<Eigen::VectorXd>& weight_profile,
                                         const AxisModalParams& fixed_modal_params, ModalInferenceStrategy strategy);
  void RememberLastShapedPosition(const native::ShapedTrajectory& shaped);

  // --- Windowed buffers (windowed_buffers.cpp) -------------------------------
  /// A registered joint window stream on a new child session.
  std::unique_ptr<window::TrajectoryWindowHandle> CreateWindowedBuffer(const ShaperWindowRequest& request);
  /// A registered task-space window stream on a new child session, solved
  /// with `solver` or, when null, the built-in inverse kinematics.
  std::unique_ptr<window::TaskSpaceWindowHandle> CreateTaskSpaceWindowedBuffer(const TaskSpaceWindowRequest& request,
                                                                              runtime::TaskSpaceIkSolver* solver);

  // --- Task space (task_space_processing.cpp) --------------------------------
  window::TaskSpaceShapedTrajectory ProcessTaskSpace(const TaskSpaceWindowRequest& request,
                                                     runtime::TaskSpaceIkSolver* solver);
  void ShapeTaskTranslationBlock(const native::RowMajorMatrixXd& translation,
                                 const std::vector<AxisModalParams>& params, native::RowMajorMatrixXd& positions,
                                 native::RowMajorMatrixXd& velocities, native::RowMajorMatrixXd& accelerations,
                                 std::vector<AxisModalParams>* effective);
  native::ShapedTrajectory FinalizeTaskTranslationTail(const Eigen::VectorXd& end_translation, double end_time_s);

  // --- Members, in the order they are built ----------------------------------
  BackendConfiguration configuration;
  BackendCapabilities capabilities;
  model::ModelBundle model_bundle;
  // Poses whose modes were inferred since the session was built or reset,
  // and how many of them lay outside the bundle's joint box.
  std::int64_t inferred_poses = 0;
  std::int64_t out_of_domain_poses = 0;
  model::ModelWorkspace model_workspace;
  util::Dynamics dynamics;
  util::DynamicsWorkspace dynamics_workspace;
  /// The URDF joints the columns are; a payload change reloads `dynamics`
  /// with the same selection, so these never change.
  const std::vector<std::string> joint_names;
  runtime::ModalFeatureService feature_service;
  runtime::ModalInferenceService inference_service;
  runtime::WeightingService weighting_service;
  /// Never fed samples: the delay evaluator asks it for ZVD impulses.
  runtime::ImpulseShaper delay_probe_shaper;
  /// One per modal axis under `PER_AXIS`, else empty.
  std::vector<runtime::ImpulseShaper> axis_shapers;
  /// Present under every shared policy.
  std::optional<runtime::SharedAxisShaperSession> shared_session;
  /// x, y and z of task space, under every policy: kept apart from the
  /// axis shapers so that TCP metres never enter a joint's history.
  std::vector<runtime::ImpulseShaper> translation_shapers;
  ResidualAlignmentOrchestrator alignment;
  ResidualSwitchPlanner planner;
  detail::StampedDiagnostics residual_switch_diagnostics;
  std::shared_ptr<detail::WindowDiagnosticsSlot> window_residual_switch_diagnostics;
  std::optional<Eigen::VectorXd> previous_command_sample;
  std::optional<Eigen::VectorXd> previous_velocity_sample;
  std::optional<Eigen::VectorXd> previous_acceleration_sample;
  std::optional<Eigen::VectorXd> last_shaped_position;
  /// The effective modes that LastEffectiveModalParamsSequence and
  /// LastEffectiveModalParamsByAxis report; held once for fixed modes.
  detail::EffectiveModalParams last_effective_modal_params;
  /// Under the accrued-phase timing, the shaped branch's newest row (all
  /// joints), where ADAPTIVE infers the next sample's modes; cleared with
  /// the shapers.
  std::optional<Eigen::VectorXd> shaped_pose;
  /// Whether the tail takes its rows' modes at the shaped branch's poses:
  /// the last command rows did.
  bool tail_at_shaped_pose = false;
  /// Tail rows fed to the joint shapers since the last command sample.
  std::size_t tail_rows_since_input = 0;
  /// Registered window children; its mutex guards nothing else.
  detail::ChildRegistry children;
  bool closed = false;
  /// One operation at a time (see `ShaperCore`).
  detail::SessionTurn turn;
  /// The weighting service's weight as the last operation left it, for
  /// readers that take no turn.
  std::atomic<double> published_weight{1.0};
  /// Under `AdaptiveModeSource::ARM_MODEL`: the bundle's arm model with the
  /// ranks of each axis, and the source the inference service reads, which
  /// a payload change replaces in place.
  std::optional<util::ArmModel> arm_model;
  std::vector<std::vector<std::size_t>> arm_model_ranks;
  std::optional<runtime::ArmModelModeSource> arm_model_modes;
};

/// Qualifies `request` (or, with candidates, selects the first window length
/// that passes) on a temporary child session built from `configuration`,
/// never registered.
ShaperWindowQualificationResult QualifyOnChildSession(BackendConfiguration configuration,
                                                      const ShaperWindowRequest& request,
                                                      const std::vector<double>* window_candidates_s,
                                                      double compute_fraction_limit);

/// One robot state per row of `positions`: the row as joint angles, no TCP
/// position.
std::vector<runtime::RobotState> StatesFromPositions(const native::RowMajorMatrixXd& positions);

/// Appends the rows of `bottom` to `top`, growing it in place (no copy of
/// `top` where the allocator can extend its block).
/// @throws native::InvalidShapeError "matrix blocks must have matching
///   columns" when the column counts differ; `top` is then unchanged.
void AppendRows(native::RowMajorMatrixXd& top, const native::RowMajorMatrixXd& bottom);

/// Appends the rows and stamps of `bottom` to `top` (see the matrix form).
void AppendRows(native::ShapedTrajectory& top, const native::ShapedTrajectory& bottom);

/// `count` copies of `row` as rows.
native::RowMajorMatrixXd RepeatRow(const Eigen::VectorXd& row, Eigen::Index count);

/// `count` rows at rest at `end_position`, stamped a sample apart after
/// `end_time_s`: a tail before the shapers' rows are written into it.
native::ShapedTrajectory HeldRows(const Eigen::VectorXd& end_position, double end_time_s, double sample_time_s,
                                  Eigen::Index count);

/// Writes into column k of `tail` (at most its rows) the tail that
/// `shapers[k]` flushes over `count` samples.
void WriteShaperTails(std::vector<runtime::ImpulseShaper>& shapers, std::int64_t count,
                      native::ShapedTrajectory& tail);

/// `configuration` with its payload stated: under
/// `AdaptiveModeSource::ARM_MODEL` an unstated payload becomes the bundle's
/// arm model's `default_payload_kg`; refused naming "tcp_payload_mass_kg"
/// ("tcp_payload_mass_kg must be given: <file> states no
/// default_payload_kg, ...") when the model states none. Read before the
/// session loads anything at that payload (arm_model_modes.cpp).
BackendConfiguration WithArmModelPayload(BackendConfiguration configuration);

/// "a, b, c": joint names as the refusals list them.
std::string ListedNames(const std::vector<std::string>& names);

/// Refuses an arm model whose joints, the URDF's but for those its
/// selection holds, are not `session_joints` (the session's columns, its
/// bundle's): counts alone would take a model that holds a wrist and moves
/// a finger for one of the arm, and a count that differs would be refused
/// as springs of the wrong number, which says nothing of the joints.
/// @throws native::InvalidArgumentError (field `field`) "<model_source>
///   moves the joints <names> (holding <names>), but the session's columns
///   are <names>: ..."; the errors of `util::Dynamics` for the model's URDF
///   and selection.
void RequireArmModelJoints(const util::ArmModel& model, const std::vector<std::string>& session_joints,
                           const std::string& model_source, const std::string& field);

}  // namespace vantrel::control::shaper::backend
