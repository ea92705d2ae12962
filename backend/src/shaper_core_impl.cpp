/*
 * Builds, resets, reloads and closes the state of one shaping session, and supplies the matrix
 * helpers for its trajectory tails. Construction runs from configuration to model bundle to robot
 * dynamics to the feature, inference and shaping parts, with payload, joint names and counts
 * checked before the services that depend on them. Joint commands go through either one shaper per
 * axis or a single shared session, and three more shapers serve task-space translation, so resets
 * and diagnostics have to cover both arrangements. A payload change swaps the dynamics' contents
 * in place, because services built earlier keep referring to those objects.
 */
#include "shaper_core_impl.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vantrel/control/shaper/backend/backend_input_checks.h"
#include "vantrel/native/error_types.h"

namespace vantrel::control::shaper::backend {
namespace {

// The configured payload, once the bundle has shown it calibrated for it; the
// URDF is not loaded for a payload the session would refuse.
double PayloadWithinDomain(const BackendConfiguration& configuration, const model::ModelBundle& bundle) {
  ValidateTcpPayloadInDomain(configuration.tcp_payload_mass_kg, bundle.domain());
  return configuration.tcp_payload_mass_kg;
}

// The joints the bundle's columns are: a robot shipped with more joints
// than its arm (a gripper's fingers) is calibrated with those held, and its
// features, the tool point and the arm model's modes are of the arm with
// them held. A bundle that states none is of the URDF as it is.
util::JointSelection BundleSelection(const model::ModelBundle& bundle) {
  util::JointSelection selection;
  if (const std::optional<model::ModelBundleCalibration>& stated = bundle.calibrated_with()) {
    selection.held_joints = stated->held_joints;
    selection.tool_frame = stated->tool_frame;
  }
  return selection;
}

// Builds the dynamics with the bundle's joint selection, then compares the joints that remain with
// those the bundle states. Both the constructor and SetTcpPayloadMassKg come through here, so a
// reload meets the same refusals as the first load.
util::Dynamics LoadDynamics(const BackendConfiguration& configuration, const model::ModelBundle& bundle,
                            double payload_mass_kg) {
  const std::string urdf = configuration.urdf_filepath.string();
  // The lambda is called at once so that the object can be initialised inside a try block that
  // covers its construction and nothing else.
  util::Dynamics dynamics = [&] {
    try {
      return util::Dynamics(urdf, std::nullopt, payload_mass_kg, Eigen::Vector3d::Zero(), BundleSelection(bundle));
    } catch (const native::InvalidArgumentError& error) {
      const std::string field = error.field.value_or("");
      // An error about another field, or one that names no field, goes on unchanged; the two
      // selection fields are reported as a urdf_filepath problem instead.
      if (field != "held_joints" && field != "tool_frame") throw;
      // The bundle's selection is not the caller's argument; the URDF is.
      throw native::InvalidArgumentError("urdf_filepath " + urdf + " does not fit the joints the bundle " +
                                             configuration.model_directory.string() +
                                             " was calibrated on (its manifest's calibrated_with): " + error.what(),
                                         "urdf_filepath");
    }
  }();
  const std::optional<model::ModelBundleCalibration>& stated = bundle.calibrated_with();
  // The vectors are compared element by element, so order counts: the same joints listed as b, a
  // instead of a, b are refused, since columns would be swapped. A bundle that states no names
  // skips this, which leaves the count check as the remaining guard.
  if (stated && !stated->joint_names.empty() && stated->joint_names != dynamics.joint_names()) {
    throw native::InvalidArgumentError("urdf_filepath " + urdf + " moves the joints " +
                                           ListedNames(dynamics.joint_names()) + ", not those the bundle " +
                                           configuration.model_directory.string() + " was calibrated on: " +
                                           ListedNames(stated->joint_names) + " (its manifest's calibrated_with)",
                                       "urdf_filepath");
  }
  return dynamics;
}

// The count compared is the one left after the bundle's held joints are taken out. A URDF with 8
// movable joints, 2 of them held, has 6 here, so num_joints = 8 is refused, and the message then
// lists the held joints to explain the difference.
void RequireJointCount(const util::Dynamics& dynamics, const BackendConfiguration& configuration) {
  if (dynamics.joint_count() != configuration.num_joints) {
    const std::map<std::string, double>& held = dynamics.model().selection().held_joints;
    std::string detail;
    if (!held.empty()) {
      std::vector<std::string> names;
      for (const auto& entry : held) names.push_back(entry.first);
      detail = "; the bundle holds " + ListedNames(names) + " still and its columns are the joints " +
               ListedNames(dynamics.joint_names());
    }
    throw native::InvalidArgumentError("num_joints does not match the URDF movable-joint count (" +
                                           std::to_string(configuration.num_joints) + " against " +
                                           std::to_string(dynamics.joint_count()) + " in " +
                                           dynamics.model().urdf_path() + ")" + detail,
                                       "num_joints");
  }
}

// Both counts are checked once the bundle and the URDF are loaded and before
// the feature service, which refuses mismatched counts with errors of its
// own, is built.
util::DynamicsWorkspace CheckedDynamicsWorkspace(const util::Dynamics& dynamics, const model::ModelBundle& bundle,
                                                 const BackendConfiguration& configuration) {
  RequireJointCount(dynamics, configuration);
  // The sign is tested before the cast, because -1 would turn into the largest std::size_t value
  // instead of being seen as negative.
  if (bundle.axis_count() < 0 || static_cast<std::size_t>(bundle.axis_count()) != configuration.num_axes) {
    throw native::InvalidArgumentError("num_axes does not match the native model bundle", "num_axes");
  }
  return util::DynamicsWorkspace(dynamics.model());
}

BackendCapabilities CapabilitiesOf(const BackendConfiguration& configuration) {
  BackendCapabilities capabilities;
  capabilities.native_backend_available = true;
  capabilities.impulse_timing = configuration.impulse_timing;
  return capabilities;
}

}  // namespace

// The initialisers read the member `configuration`, since the parameter has been moved from by
// then; this relies on `configuration` being declared first. PayloadWithinDomain is an argument of
// LoadDynamics, so it runs, and may throw, before the URDF is loaded. Reordering the members in
// the header would change the order of these steps.
ShaperCore::Impl::Impl(BackendConfiguration configuration_in)
    : configuration(std::move(configuration_in)),
      capabilities(CapabilitiesOf(configuration)),
      model_bundle(model::ModelBundle::Load(configuration.model_directory)),
      model_workspace(model_bundle),
      dynamics(LoadDynamics(configuration, model_bundle, PayloadWithinDomain(configuration, model_bundle))),
      dynamics_workspace(CheckedDynamicsWorkspace(dynamics, model_bundle, configuration)),
      joint_names(dynamics.joint_names()),
      feature_service(configuration.model_directory.string(), model_bundle, dynamics, dynamics_workspace,
                      configuration.num_axes, configuration.num_joints, configuration.side_length_m,
                      configuration.base_height_m, configuration.train_base_angles_rad,
                      configuration.feature_frame_translation_m),
      inference_service(feature_service, model_bundle, model_workspace, configuration.num_axes,
                        configuration.probability_threshold, configuration.shared_impulse_policy),
      weighting_service(configuration.sample_time_s, 1.0),
      delay_probe_shaper(configuration.sample_time_s),
      alignment(configuration.sample_time_s, configuration.num_axes, configuration.num_joints,
                configuration.residual_path_scope, configuration.aligned_tail_require_zero_acceleration_region),
      planner(configuration.sample_time_s, configuration.residual_candidate_worker_count),
      window_residual_switch_diagnostics(std::make_shared<detail::WindowDiagnosticsSlot>()) {
  // No translation shapers exist yet, so this call takes the building path rather than the restart
  // path.
  RecreateShapers();
  InstallArmModelModes();
  // The evaluator captures `this`, which holds only while the session stays at one address. It
  // asks the probe shaper, so estimating a delay leaves the histories of the shapers that carry
  // the command untouched.
  inference_service.SetDelayEvaluator([this](const runtime::ModalParameterMatrix& params) {
    return static_cast<std::size_t>(delay_probe_shaper.ComputeZvdShaper(params).delay_samples);
  });
}

bool ShaperCore::Impl::PerAxis() const {
  return configuration.shared_impulse_policy == runtime::SharedImpulsePolicy::PER_AXIS;
}

// With 3 modal axes and 6 joints, the shared session gets 6 columns when the impulse shapes all
// joints and 3 otherwise.
std::size_t ShaperCore::Impl::SharedColumnCount() const {
  return configuration.shared_impulse_shapes_all_joints ? configuration.num_joints : configuration.num_axes;
}

void ShaperCore::Impl::RecreateShapers() {
  // Cleared ahead of both paths, so the early return below cannot leave a pose or tail count from
  // the previous motion behind.
  shaped_pose.reset();
  tail_at_shaped_pose = false;
  tail_rows_since_input = 0;
  // The shapers a session made are restarted as new ones, their storage
  // kept: a session reset for every command (a check's fallback, a command
  // that does not continue the last) would otherwise allocate and fill the
  // histories and phase records of every axis again, thousands of samples
  // of many modes where the fallback covers every band along a move. The
  // configuration they were made from does not change.
  if (PerAxis() && axis_shapers.size() == configuration.num_axes && translation_shapers.size() == 3) {
    for (runtime::ImpulseShaper& shaper : axis_shapers) shaper.Restart();
    for (runtime::ImpulseShaper& shaper : translation_shapers) shaper.Restart();
    return;
  }
  // Reached on the first build and under every shared policy, where the session is made anew each
  // time rather than restarted.
  axis_shapers.clear();
  shared_session.reset();
  translation_shapers.clear();
  const double dt = configuration.sample_time_s;
  const runtime::ImpulseTiming timing = configuration.impulse_timing;
  if (PerAxis()) {
    axis_shapers.reserve(configuration.num_axes);
    for (std::size_t a = 0; a < configuration.num_axes; ++a) {
      axis_shapers.emplace_back(dt, std::nullopt, timing, configuration.tap_schedule_smoothing);
    }
  } else {
    shared_session.emplace(static_cast<std::int64_t>(SharedColumnCount()), dt, std::nullopt, timing);
  }
  translation_shapers.reserve(3);
  for (int k = 0; k < 3; ++k) {
    translation_shapers.emplace_back(dt, std::nullopt, timing, configuration.tap_schedule_smoothing);
  }
}

// Leaves the remembered samples, the last shaped position and the pose counters alone;
// ResetSession clears those as well.
void ShaperCore::Impl::RestartShaping() {
  children.CloseAll();
  RecreateShapers();
  inference_service.Reset();
  weighting_service.Reset(1.0);
  planner.Reset();
  SetOwnDiagnostics(std::nullopt);
}

// ResetSession and CloseSession both close the windows before calling this, so the slot shared
// with them is emptied after they are closed.
void ShaperCore::Impl::ForgetRememberedState() {
  window_residual_switch_diagnostics->Publish(std::nullopt);
  previous_command_sample.reset();
  previous_velocity_sample.reset();
  previous_acceleration_sample.reset();
  last_shaped_position.reset();
  last_effective_modal_params.Clear();
}

void ShaperCore::Impl::ResetSession() {
  inferred_poses = 0;
  out_of_domain_poses = 0;
  RestartShaping();
  ForgetRememberedState();
}

// Being noexcept, it would end the process if anything in it threw. Configuration, bundle and
// dynamics stay in place; `closed` is what tells callers to refuse further work.
void ShaperCore::Impl::CloseSession() noexcept {
  children.CloseAll();
  axis_shapers.clear();
  shared_session.reset();
  residual_switch_diagnostics = detail::StampedDiagnostics{};
  ForgetRememberedState();
  closed = true;
}

// Everything that can refuse the new mass works on local objects first: the two validations, the
// reload, the count check, the workspace and the arm model's modes. A throw from any of them
// leaves the session at its old payload with its windows still open.
void ShaperCore::Impl::SetTcpPayloadMassKg(double mass_kg) {
  ValidateTcpPayloadMass(mass_kg);
  ValidateTcpPayloadInDomain(mass_kg, model_bundle.domain());
  util::Dynamics reloaded = LoadDynamics(configuration, model_bundle, mass_kg);
  RequireJointCount(reloaded, configuration);
  util::DynamicsWorkspace reloaded_workspace(reloaded.model());
  std::optional<runtime::ArmModelModeSource> reloaded_modes = ArmModelModesAt(mass_kg);
  // The session starts to change here, so a new step that may refuse the payload belongs above
  // this line.
  children.CloseAll();
  // In place: the feature service and the built-in solvers refer to these
  // two objects.
  dynamics = std::move(reloaded);
  dynamics_workspace = std::move(reloaded_workspace);
  // emplace builds the new source in the optional's own storage, so its address stays the same for
  // the inference service that reads it.
  if (reloaded_modes) arm_model_modes.emplace(std::move(*reloaded_modes));
  configuration.tcp_payload_mass_kg = mass_kg;
  configuration.tcp_payload_mass_stated = true;
  // Drops what the inference service kept from the old mass. The shapers are not restarted, so
  // their histories carry on across the change.
  inference_service.Reset();
}

// Adds up counts and times over the shared session, the axis shapers and the translation shapers,
// but takes the maximum of the delays: 12, 30 and 18 samples report 30, not 60. The probe shaper
// is left out.
runtime::ImpulseShaperDiagnostics ShaperCore::Impl::ShapingDiagnostics() const {
  runtime::ImpulseShaperDiagnostics total;
  const auto add = [&total](const runtime::ImpulseShaperDiagnostics& d) {
    total.impulse_computations += d.impulse_computations;
    total.impulse_reuse_hits += d.impulse_reuse_hits;
    total.shaped_samples += d.shaped_samples;
    total.tail_samples += d.tail_samples;
    total.impulse_computation_time_s += d.impulse_computation_time_s;
    total.convolution_time_s += d.convolution_time_s;
    total.derivative_update_time_s += d.derivative_update_time_s;
    total.tail_finalization_time_s += d.tail_finalization_time_s;
    total.largest_delay_samples = std::max(total.largest_delay_samples, d.largest_delay_samples);
  };
  // An assignment, not an addition, so it has to come before the add calls or it would overwrite
  // their sums.
  if (shared_session) total = shared_session->diagnostics();
  for (const auto& shaper : axis_shapers) add(shaper.diagnostics());
  for (const auto& shaper : translation_shapers) add(shaper.diagnostics());
  return total;
}

// Returns one entry per joint, with 0 for joints that no shaper covers: three axis shapers with
// delays 10, 20 and 15 on a 6-joint robot give 10, 20, 15, 0, 0, 0. Translation shapers are not
// joint columns and do not appear.
std::vector<std::size_t> ShaperCore::Impl::TailSupportSamples() const {
  std::vector<std::size_t> support(configuration.num_joints, 0);
  if (shared_session) {
    const runtime::SampleCountVector delays = shared_session->delay_samples_by_axis();
    for (Eigen::Index i = 0; i < delays.size() && static_cast<std::size_t>(i) < support.size(); ++i) {
      support[static_cast<std::size_t>(i)] = static_cast<std::size_t>(delays[i]);
    }
  } else {
    for (std::size_t a = 0; a < axis_shapers.size() && a < support.size(); ++a) {
      support[a] = static_cast<std::size_t>(axis_shapers[a].delay_samples());
    }
  }
  return support;
}

// The stamp is read when the record is set, which dates it against what the windows publish;
// setting an empty record stamps it too.
void ShaperCore::Impl::SetOwnDiagnostics(std::optional<ResidualSwitchSearchDiagnostics> diagnostics) {
  residual_switch_diagnostics =
      detail::StampedDiagnostics{std::move(diagnostics), window_residual_switch_diagnostics->Sequence()};
}

std::optional<ResidualSwitchSearchDiagnostics> ShaperCore::Impl::LastResidualSwitchDiagnostics() const {
  return detail::NewerDiagnostics(residual_switch_diagnostics, window_residual_switch_diagnostics->Read());
}

// Takes the state by value, so clamping alters what inference sees and not the caller's command.
// With limits of -1.5 and 1.5, an angle of 1.8 counts as outside; it becomes 1.5 under
// NEAREST_CALIBRATED and stays 1.8 otherwise.
runtime::RobotState ShaperCore::Impl::InferenceState(runtime::RobotState state) {
  // Counted before the early return, so poses are tallied even when the bundle states no joint
  // box.
  ++inferred_poses;
  const std::optional<model::ModelBundleDomain>& domain = model_bundle.domain();
  if (!domain || !domain->joint_lower_rad || !domain->joint_upper_rad) return state;
  const std::vector<double>& lower = *domain->joint_lower_rad;
  const std::vector<double>& upper = *domain->joint_upper_rad;
  bool outside = false;
  // Joints beyond the shorter of box and state go unchecked. `upper` is read at the indices of
  // `lower`, so the two must be equally long.
  for (std::size_t j = 0; j < lower.size() && static_cast<Eigen::Index>(j) < state.joint_angles.size(); ++j) {
    double& angle = state.joint_angles[static_cast<Eigen::Index>(j)];
    // The bounds themselves are inside. Written as a negated range test so that NaN, which fails
    // both comparisons, counts as outside.
    if (!(angle >= lower[j] && angle <= upper[j])) {
      outside = true;
      if (configuration.out_of_domain_modes == OutOfDomainModes::NEAREST_CALIBRATED) {
        angle = std::clamp(angle, lower[j], upper[j]);
      }
    }
  }
  // Raised once per pose, however many of its joints lie outside.
  if (outside) ++out_of_domain_poses;
  return state;
}

std::vector<runtime::RobotState> ShaperCore::Impl::InferenceStates(const native::RowMajorMatrixXd& positions) {
  std::vector<runtime::RobotState> states = StatesFromPositions(positions);
  for (auto& state : states) state = InferenceState(std::move(state));
  return states;
}

std::vector<runtime::RobotState> StatesFromPositions(const native::RowMajorMatrixXd& positions) {
  std::vector<runtime::RobotState> states(static_cast<std::size_t>(positions.rows()));
  for (Eigen::Index i = 0; i < positions.rows(); ++i) {
    states[static_cast<std::size_t>(i)].joint_angles = positions.row(i).transpose();
  }
  return states;
}

void AppendRows(native::RowMajorMatrixXd& top, const native::RowMajorMatrixXd& bottom) {
  // A `top` without rows still needs the right column count; a default-built matrix has zero
  // columns and is refused.
  if (top.cols() != bottom.cols()) throw native::InvalidShapeError("matrix blocks must have matching columns");
  // Row-major with the column count kept: Eigen reallocates the one block.
  top.conservativeResize(top.rows() + bottom.rows(), Eigen::NoChange);
  // The rows gained by the resize hold no defined values until this assignment fills them.
  top.bottomRows(bottom.rows()) = bottom;
}

void AppendRows(native::ShapedTrajectory& top, const native::ShapedTrajectory& bottom) {
  AppendRows(top.positions, bottom.positions);
  AppendRows(top.velocities, bottom.velocities);
  AppendRows(top.accelerations, bottom.accelerations);
  // Stamps are copied as they are, so `bottom` must already be timed to follow on from `top`, as
  // HeldRows does.
  top.time.conservativeResize(top.time.size() + bottom.time.size());
  top.time.tail(bottom.time.size()) = bottom.time;
}

// A count of 0 gives a matrix with no rows but the full column count, which AppendRows still
// accepts.
native::RowMajorMatrixXd RepeatRow(const Eigen::VectorXd& row, Eigen::Index count) {
  return row.transpose().replicate(count, 1);
}

native::ShapedTrajectory HeldRows(const Eigen::VectorXd& end_position, double end_time_s, double sample_time_s,
                                  Eigen::Index count) {
  const Eigen::Index columns = end_position.size();
  native::ShapedTrajectory held;
  held.positions = RepeatRow(end_position, count);
  held.velocities = native::RowMajorMatrixXd::Zero(count, columns);
  held.accelerations = native::RowMajorMatrixXd::Zero(count, columns);
  held.time.resize(count);
  // The first row lies one sample after the end: an end at 2.0 s with a 0.01 s step gives 2.01,
  // 2.02 and so on. Multiplying from the end time keeps rounding errors from adding up along the
  // tail.
  for (Eigen::Index k = 0; k < count; ++k) held.time[k] = end_time_s + static_cast<double>(k + 1) * sample_time_s;
  return held;
}

// Overwrites only what the shapers deliver. If the tail has 20 rows and a shaper returns 12
// samples, rows 12 to 19 of its column keep the values they had on entry, as do columns without a
// shaper. There must be no more shapers than tail columns.
void WriteShaperTails(std::vector<runtime::ImpulseShaper>& shapers, std::int64_t count,
                      native::ShapedTrajectory& tail) {
  const Eigen::Index rows = tail.positions.rows();
  for (std::size_t k = 0; k < shapers.size(); ++k) {
    // Finalize runs for the full `count` even when the tail has fewer rows; the surplus samples
    // are dropped by the loop below.
    const std::vector<runtime::ShapedSample> samples = shapers[k].Finalize(count);
    const auto column = static_cast<Eigen::Index>(k);
    for (std::size_t i = 0; i < samples.size() && static_cast<Eigen::Index>(i) < rows; ++i) {
      const auto row = static_cast<Eigen::Index>(i);
      tail.positions(row, column) = samples[i].position;
      tail.velocities(row, column) = samples[i].velocity;
      tail.accelerations(row, column) = samples[i].acceleration;
    }
  }
}

}  // namespace vantrel::control::shaper::backend
