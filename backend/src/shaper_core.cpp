/*
 * Gives callers a session object whose work is done by a private Impl. Session operations go
 * through Run, which takes the session's turn, refuses a closed session, calls the Impl and
 * publishes the current weight on the way out. Plain accessors skip the turn, so they can be read
 * while an operation is running. Closing and destruction wait for a holder on another thread
 * instead of being refused. Qualification copies the configuration under the turn and then works
 * on a child session without it.
 */
#include "vantrel/control/shaper/backend/shaper_core.h"

#include <stdexcept>
#include <utility>

#include "shaper_core_impl.h"
#include "vantrel/control/shaper/backend/backend_input_checks.h"
#include "vantrel/native/error_types.h"

namespace vantrel::control::shaper::backend {
namespace {

using native::RowMajorMatrixXd;

// The turn of one operation on an open session, and the weight it leaves
// published for readers that take no turn (also when it throws).
class Operation {
 public:
  // Throws "shaper core session is busy" if the turn is taken, unless this is a re-entrant call on
  // the holder's own thread.
  Operation(ShaperCore::Impl& session, bool reentrant)
      : session_(session), lease_(session.turn.Take(reentrant)) {
    // Checked after the turn is taken, so that a Close on another thread cannot slip in between.
    // If this throws, the lease member is still destroyed and gives the turn back, but the
    // destructor below does not run and no weight is published.
    EnsureOpen(session_.closed);
  }
  // The body runs before the lease member is destroyed, so the weight is read and stored while the
  // turn is still held. Releasing first would let another operation change the weight during the
  // read.
  ~Operation() { session_.published_weight.store(session_.weighting_service.current_weight()); }
  Operation(const Operation&) = delete;
  Operation& operator=(const Operation&) = delete;

 private:
  ShaperCore::Impl& session_;
  // Empty for a nested re-entrant operation, so that its end leaves the outer operation's turn in
  // place.
  detail::SessionTurn::Lease lease_;
};

// Runs `work` on the session's turn; feature pass-throughs are re-entrant.
template <typename Work>
auto Run(ShaperCore::Impl& session, Work&& work, bool reentrant = false) {
  // The plain auto return type yields a value, never a reference, and the result is built before
  // the operation ends. Callers therefore get their own copy of session data, which later
  // operations cannot change under them.
  const Operation operation(session, reentrant);
  return work(session);
}

// Destroying a session waits for an operation another thread is running
// on it.
void Retire(std::unique_ptr<ShaperCore::Impl>& impl) {
  // Null after a move, when there is nothing to wait for.
  if (!impl) return;
  // Must come before the reset, which destroys the mutex and condition variable the other thread
  // still needs to release its turn. A holder on this very thread is not waited for, as that wait
  // would never end.
  impl->turn.WaitForOthers();
  impl.reset();
}

}  // namespace

ShaperCore::ShaperCore(BackendConfiguration configuration) {
  Validate(configuration);
  // Built from the validated configuration; if validation throws, no session is created.
  impl_ = std::make_unique<Impl>(WithArmModelPayload(std::move(configuration)));
}

ShaperCore::~ShaperCore() { Retire(impl_); }

// Leaves the other object without a session: its accessors and operations then throw
// std::logic_error, while its Close and destructor do nothing. No turn is taken, since the Impl
// itself stays at the same address and an operation running on it is not disturbed.
ShaperCore::ShaperCore(ShaperCore&& other) noexcept : impl_(std::move(other.impl_)) {}

ShaperCore& ShaperCore::operator=(ShaperCore&& other) noexcept {
  // Without this test, assigning an object to itself would destroy its session and leave it empty.
  if (this != &other) {
    Retire(impl_);
    impl_ = std::move(other.impl_);
  }
  return *this;
}

ShaperCore::Impl& ShaperCore::impl() const {
  // The one gate against use after a move. It does not tell whether the session is closed;
  // Operation does that.
  if (!impl_) throw std::logic_error("ShaperCore has been moved from");
  return *impl_;
}

// --- Accessors ---------------------------------------------------------------

const BackendConfiguration& ShaperCore::Configuration() const { return impl().configuration; }
// Like the other plain accessors, this takes no turn and makes no closed check, so it answers
// during an operation and after Close. Results returned by reference point into the session and
// end with it.
const BackendCapabilities& ShaperCore::Capabilities() const { return impl().capabilities; }
double ShaperCore::SampleTimeS() const { return impl().configuration.sample_time_s; }
std::size_t ShaperCore::NumJoints() const { return impl().configuration.num_joints; }
const std::vector<std::string>& ShaperCore::JointNames() const { return impl().joint_names; }
bool ShaperCore::RequireZeroAccelerationRegion() const {
  return impl().configuration.aligned_tail_require_zero_acceleration_region;
}
// Reads what operations store as they end, so a call made in the middle of an operation gets the
// weight from before it instead of a half-advanced one.
double ShaperCore::CurrentVibrationShapingWeight() const { return impl().published_weight.load(); }

// Holds the turn for the whole of the work without using the session, so it also runs on a closed
// one and publishes no weight. Inside the work, on this thread, the feature pass-throughs are
// allowed, but any operation that is not re-entrant, a nested RunExclusively included, is refused
// as busy. The lease gives the turn back if the work throws.
void ShaperCore::RunExclusively(const std::function<void()>& work) const {
  const detail::SessionTurn::Lease lease = impl().turn.Take(false);
  work();
}

// --- Session -------------------------------------------------------------------

void ShaperCore::Reset() {
  Run(impl(), [](Impl& s) { s.ResetSession(); });
}

void ShaperCore::SetTcpPayloadMassKg(double mass_kg) {
  Run(impl(), [mass_kg](Impl& s) { s.SetTcpPayloadMassKg(mass_kg); });
}

void ShaperCore::Close() {
  // Closing an object that was moved from is harmless, unlike the other operations, which throw.
  if (!impl_) return;
  Impl& s = *impl_;
  // Waits for another thread's operation to finish. Called from a callback inside this thread's
  // own operation, it throws instead, since it would be waiting for itself.
  const detail::SessionTurn::Lease lease = s.turn.Wait();
  // The flag is read under the turn, so of two threads closing at once the second finds the
  // session closed and does nothing. Operation is not used here because it would refuse a second
  // Close.
  if (!s.closed) s.CloseSession();
}

runtime::ImpulseShaperDiagnostics ShaperCore::ShapingDiagnostics() const {
  return Run(impl(), [](Impl& s) { return s.ShapingDiagnostics(); });
}

std::pair<std::int64_t, std::int64_t> ShaperCore::OutOfDomainPoses() const {
  // The first number counts inferred poses, the second those out of domain; both are read under
  // one turn, so they belong together.
  return Run(impl(), [](Impl& s) { return std::make_pair(s.inferred_poses, s.out_of_domain_poses); });
}

std::vector<runtime::TapScheduleDiagnostics> ShaperCore::TapScheduleDiagnostics() const {
  return Run(impl(), [](Impl& s) {
    // One entry per axis shaper, in the shapers' order, copied so that later shaping does not
    // alter them.
    std::vector<runtime::TapScheduleDiagnostics> axes;
    axes.reserve(s.axis_shapers.size());
    for (const auto& shaper : s.axis_shapers) axes.push_back(shaper.tap_schedule_diagnostics());
    return axes;
  });
}

std::vector<std::vector<runtime::ModalParameterMatrix>> ShaperCore::LastEffectiveModalParamsSequence() const {
  return Run(impl(), [](Impl& s) { return s.last_effective_modal_params.Sequence(); });
}

std::optional<std::vector<runtime::ModalParameterMatrix>> ShaperCore::LastEffectiveModalParamsByAxis() const {
  return Run(impl(), [](Impl& s) { return s.last_effective_modal_params.Last(); });
}

RowMajorMatrixXd ShaperCore::GenerateStates(const RowMajorMatrixXd& command) {
  return Run(impl(), [&](Impl& s) {
    // The states are the command rows themselves, so checking them is all the work there is.
    ValidateJointMatrix(command, s.configuration.num_joints, "command_rad", false);
    return command;
  });
}

RowMajorMatrixXd ShaperCore::ResidualPathValues(const RowMajorMatrixXd& values) const {
  return Run(impl(), [&](Impl& s) { return s.alignment.PathValues(values); });
}

std::vector<std::size_t> ShaperCore::TailSupportSamples() const {
  return Run(impl(), [](Impl& s) { return s.TailSupportSamples(); });
}

std::vector<std::size_t> ShaperCore::RemainingTailSamples() const {
  return Run(impl(), [](Impl& s) { return s.RemainingTailSamples(); });
}

// --- Feature pass-throughs -----------------------------------------------------

Eigen::VectorXd ShaperCore::ComputeForwardKinematics(const Eigen::VectorXd& joint_angles_rad) {
  // Re-entrant, as the final true says: a callback running inside this session's operation may
  // call it on the same thread. Another thread is still refused while the turn is taken.
  return Run(
      impl(),
      [&](Impl& s) {
        ValidateJointVector(joint_angles_rad, s.configuration.num_joints, "joint_angles_rad");
        return s.feature_service.ComputeForwardKinematics(joint_angles_rad);
      },
      true);
}

Eigen::VectorXd ShaperCore::ComputeInertia(const Eigen::VectorXd& joint_angles_rad) {
  return Run(
      impl(),
      [&](Impl& s) {
        ValidateJointVector(joint_angles_rad, s.configuration.num_joints, "joint_angles_rad");
        return s.feature_service.ComputeInertia(joint_angles_rad);
      },
      true);
}

std::pair<double, double> ShaperCore::CartesianToPolar(const Eigen::VectorXd& tcp_position_m) const {
  return Run(impl(), [&](Impl& s) { return s.feature_service.CartesianToPolar(tcp_position_m); }, true);
}

std::tuple<double, double, Eigen::VectorXd> ShaperCore::ComputeNnInputs(
    const runtime::RobotState& state, std::optional<Eigen::VectorXd> train_base_angles_rad) {
  return Run(
      impl(),
      [&](Impl& s) {
        // Only the joint angles are checked here; the rest of the state goes on as given.
        ValidateJointVector(state.joint_angles, s.configuration.num_joints, "state.joint_angles_rad");
        return s.feature_service.ComputeNnInputs(state, std::move(train_base_angles_rad));
      },
      true);
}

runtime::ModalFeatureTensor ShaperCore::BuildShaperFeatureTensor(const std::vector<runtime::RobotState>& states) {
  return Run(impl(), [&](Impl& s) { return s.feature_service.Build(states); }, true);
}

std::vector<runtime::FittedAxisModes> ShaperCore::InferFittedModes(const runtime::RobotState& state) {
  return Run(impl(), [&](Impl& s) { return s.inference_service.InferFittedModes(state); }, true);
}

std::vector<std::vector<runtime::FittedAxisModes>> ShaperCore::InferFittedModeSequence(
    const std::vector<runtime::RobotState>& states) {
  return Run(impl(), [&](Impl& s) { return s.inference_service.InferSequence(states); }, true);
}

// --- Trajectories and samples --------------------------------------------------

native::ShapedTrajectory ShaperCore::ProcessTrajectory(const ProcessTrajectoryRequest& request) {
  return Run(impl(), [&](Impl& s) { return s.ProcessTrajectory(request); });
}

native::ShapedTrajectory ShaperCore::ShapeTrajectory(RowMajorMatrixXd command, std::optional<RowMajorMatrixXd> velocities,
                                                     std::optional<RowMajorMatrixXd> accelerations,
                                                     std::optional<Eigen::VectorXd> time_s,
                                                     std::optional<ResidualShapingStrategy> strategy,
                                                     ModalInferenceStrategy modal_inference_strategy) {
  // Goes through ProcessTrajectory, which takes the turn. Taking it here as well would make that
  // inner call fail as busy, because it is not re-entrant. Request fields not set below keep their
  // defaults.
  ProcessTrajectoryRequest request;
  request.position_rad = std::move(command);
  request.command_velocity_rad_s = std::move(velocities);
  request.command_acceleration_rad_s2 = std::move(accelerations);
  request.time_s = std::move(time_s);
  request.residual_shaping_strategy = strategy;
  request.modal_inference_strategy = modal_inference_strategy;
  return ProcessTrajectory(request);
}

RowMajorMatrixXd ShaperCore::FiniteDifferenceFirst(const RowMajorMatrixXd& samples) const {
  return Run(impl(), [&](Impl& s) {
    // A single NaN or infinity would spread to neighbouring rows through the differences, so the
    // whole matrix is refused at the start.
    if (!samples.allFinite()) {
      throw native::InvalidArgumentError("samples must contain only finite values", "samples");
    }
    return SampleGradient(samples, s.configuration.sample_time_s);
  });
}

RowMajorMatrixXd ShaperCore::FiniteDifferenceSecond(const RowMajorMatrixXd& first) const {
  return Run(impl(), [&](Impl& s) {
    // The input is a first derivative, not positions: the same gradient is applied once more.
    // Positions passed here would come back as velocities.
    if (!first.allFinite()) throw native::InvalidArgumentError("first must contain only finite values", "first");
    return SampleGradient(first, s.configuration.sample_time_s);
  });
}

ProcessSampleResult ShaperCore::ProcessSample(const ProcessSampleRequest& request) {
  return Run(impl(), [&](Impl& s) { return s.ProcessSample(request); });
}

ProcessSampleResult ShaperCore::ShapeSample(Eigen::VectorXd command, std::optional<Eigen::VectorXd> velocity,
                                            std::optional<Eigen::VectorXd> acceleration,
                                            ModalInferenceStrategy modal_inference_strategy) {
  // The same wrapper as ShapeTrajectory, for one sample. Where the velocity or acceleration is
  // absent, ProcessSample derives it from the previous sample, or uses zero on the first.
  ProcessSampleRequest request;
  request.command_rad = std::move(command);
  request.command_velocity_rad_s = std::move(velocity);
  request.command_acceleration_rad_s2 = std::move(acceleration);
  request.modal_inference_strategy = modal_inference_strategy;
  return ProcessSample(request);
}

std::optional<ResidualSwitchSearchDiagnostics> ShaperCore::LastResidualSwitchDiagnostics() const {
  return Run(impl(), [](Impl& s) { return s.LastResidualSwitchDiagnostics(); });
}

// --- Window runtime ------------------------------------------------------------

std::vector<runtime::ModalParameterMatrix> ShaperCore::SelectFixedModalSnapshot(
    const RowMajorMatrixXd& states, const RowMajorMatrixXd& path_velocities,
    const RowMajorMatrixXd& path_accelerations) {
  return Run(impl(),
             [&](Impl& s) { return s.SelectFixedModalSnapshot(states, path_velocities, path_accelerations); });
}

std::vector<runtime::ModalParameterMatrix> ShaperCore::SelectResidualModalSnapshot(
    const RowMajorMatrixXd& states, const RowMajorMatrixXd& path_velocities,
    const RowMajorMatrixXd& path_accelerations, std::size_t attach_index, ModalInferenceStrategy strategy,
    const std::vector<runtime::ModalParameterMatrix>& fixed_snapshot) {
  return Run(impl(), [&](Impl& s) {
    return s.SelectResidualModalSnapshot(states, path_velocities, path_accelerations, attach_index, strategy,
                                         fixed_snapshot);
  });
}

std::vector<RowMajorMatrixXd> ShaperCore::ModesScheduleAt(
    const RowMajorMatrixXd& positions, const std::vector<runtime::ModalParameterMatrix>& shape_like) {
  return Run(impl(), [&](Impl& s) {
    // The row and column counts of the positions size the schedules, so they are checked first.
    // The result has one matrix per axis with a row per position and two columns per mode: 500
    // positions and 2 usable modes give 500 by 4. It is empty if an axis of shape_like has modes
    // the cascade cannot take.
    ValidateJointMatrix(positions, s.configuration.num_joints, "positions", true);
    return s.ModesScheduleAt(positions, shape_like);
  });
}

native::ShapedTrajectory ShaperCore::ProcessWindow(const window::TrajectoryWindow& window,
                                                   double vibration_shaping_weight,
                                                   const std::optional<Eigen::VectorXd>& weight_profile,
                                                   const std::vector<runtime::ModalParameterMatrix>& fixed_modal_params,
                                                   ModalInferenceStrategy strategy) {
  return Run(impl(), [&](Impl& s) {
    return s.ProcessWindow(window, vibration_shaping_weight, weight_profile, fixed_modal_params, strategy);
  });
}

// The count is not read: the session itself decides how many rows the tail has, so callers should
// use the returned row count.
native::ShapedTrajectory ShaperCore::FinalizeTail(const Eigen::VectorXd& held_position, double end_time_s,
                                                  std::size_t /*count*/) {
  return Run(impl(), [&](Impl& s) {
    ValidateJointVector(held_position, s.configuration.num_joints, "held_position");
    native::ShapedTrajectory tail = s.FinalizeTail(held_position, end_time_s);
    // Recorded under the same turn as the shaping, so that LastShapedPosition cannot answer
    // between the two with a position from before the tail.
    s.RememberLastShapedPosition(tail);
    return tail;
  });
}

// Only count reaches the session. The start index and tail support are not read, so chunks have to
// be requested in order and without gaps; asking for an earlier start does not rewind anything.
native::ShapedTrajectory ShaperCore::ShapeTailChunk(const Eigen::VectorXd& held_position, double end_time_s,
                                                    std::size_t /*start_index*/, std::size_t count,
                                                    const std::vector<std::size_t>& /*tail_support*/) {
  return Run(impl(), [&](Impl& s) {
    ValidateJointVector(held_position, s.configuration.num_joints, "held_position");
    native::ShapedTrajectory chunk = s.TailRows(held_position, end_time_s, count);
    s.RememberLastShapedPosition(chunk);
    return chunk;
  });
}

Eigen::VectorXd ShaperCore::LastShapedPosition(const Eigen::VectorXd& fallback) const {
  // The fallback is returned while no shaped position is on record, for instance before anything
  // has been shaped.
  return Run(impl(), [&](Impl& s) { return s.last_shaped_position.value_or(fallback); });
}

// --- Windowed buffers ------------------------------------------------------------

std::unique_ptr<window::TrajectoryWindowHandle> ShaperCore::CreateWindowedBuffer(const ShaperWindowRequest& request) {
  // The turn covers the creation alone and is free again once the handle is returned.
  return Run(impl(), [&](Impl& s) { return s.CreateWindowedBuffer(request); });
}

std::unique_ptr<window::TaskSpaceWindowHandle> ShaperCore::CreateTaskSpaceWindowedBuffer(
    const TaskSpaceWindowRequest& request) {
  // The null pointer means that the caller supplied no IK solver; the variant below passes one.
  return Run(impl(), [&](Impl& s) { return s.CreateTaskSpaceWindowedBuffer(request, nullptr); });
}

std::unique_ptr<window::TaskSpaceWindowHandle> ShaperCore::CreateTaskSpaceWindowedBufferWithSolver(
    const TaskSpaceWindowRequest& request, runtime::TaskSpaceIkSolver& solver) {
  // The solver is handed on by address and stays the caller's property.
  return Run(impl(), [&](Impl& s) { return s.CreateTaskSpaceWindowedBuffer(request, &solver); });
}

// Qualification touches nothing of this session but its configuration, so
// the session's turn is released before the stream is produced.
ShaperWindowQualificationResult ShaperCore::QualifyWindowedBuffer(const ShaperWindowRequest& request,
                                                                  double compute_fraction_limit) {
  // The copy is made under the turn, so a closed or busy session is refused here, before any
  // qualification work starts. From then on the child session owns its configuration, and this
  // session can be used or closed meanwhile.
  BackendConfiguration configuration = Run(impl(), [](Impl& s) { return s.configuration; });
  return QualifyOnChildSession(std::move(configuration), request, nullptr, compute_fraction_limit);
}

ShaperWindowQualificationResult ShaperCore::SelectQualifiedWindow(const ShaperWindowRequest& request,
                                                                  const std::vector<double>& window_candidates_s,
                                                                  double compute_fraction_limit) {
  BackendConfiguration configuration = Run(impl(), [](Impl& s) { return s.configuration; });
  // Differs from QualifyWindowedBuffer only in passing a list of candidate windows where that
  // passes null.
  return QualifyOnChildSession(std::move(configuration), request, &window_candidates_s, compute_fraction_limit);
}

// --- Task space ----------------------------------------------------------------

window::TaskSpaceShapedTrajectory ShaperCore::ProcessTaskSpaceTrajectory(const TaskSpaceWindowRequest& request) {
  return Run(impl(), [&](Impl& s) { return s.ProcessTaskSpace(request, nullptr); });
}

window::TaskSpaceShapedTrajectory ShaperCore::ProcessTaskSpaceTrajectoryWithSolver(
    const TaskSpaceWindowRequest& request, runtime::TaskSpaceIkSolver& solver) {
  // Holds the turn for the whole trajectory, the solver's work included. A solver that calls back
  // into this session on the same thread can therefore use the feature pass-throughs, but not
  // start another trajectory or sample.
  return Run(impl(), [&](Impl& s) { return s.ProcessTaskSpace(request, &solver); });
}

}  // namespace vantrel::control::shaper::backend
