/*
 * Creates window streams for joint and task-space commands and measures whether a joint stream
 * keeps up with real time. A joint request is checked, cut into command windows and, where
 * aligned-tail shaping applies, given a plan built from the whole command; the buffer then owns
 * windows, modes and plan. Qualification builds such a stream, drains it and judges the recorded
 * compute times, and selection repeats that over candidate lengths. Joint streams report their
 * switch diagnostics through one slot held by the service, and creating a new stream clears it.
 * Task-space requests go to their own runtime and leave that slot alone.
 */
#include "vantrel/control/shaper/windowing_service.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include "command_windows.h"
#include "shaper_window_buffer.h"
#include "command/steady_timer.h"
#include "task_space_window_buffer.h"
#include "vantrel/control/shaper/blending.h"
#include "vantrel/control/shaper/residual_alignment_orchestrator.h"
#include "vantrel/control/shaper/sample_gradient.h"
#include "vantrel/control/shaper/transition_margin.h"
#include "vantrel/control/shaper/vibration_weight_checks.h"
#include "vantrel/control/window/window_qualification.h"
#include "vantrel/native/error_types.h"
#include "vantrel/util/timing/joint_trajectory.h"

namespace vantrel::control::shaper {
namespace {

using native::RowMajorMatrixXd;

// NaN and infinity fail as well as zero and negative values, so a caller needs no other test
// before dividing by or comparing with the value.
bool FinitePositive(double value) { return std::isfinite(value) && value > 0.0; }

// The plan of an aligned-tail stream, when its command brakes to a target.
std::optional<ResidualAlignmentPlan> MakeAlignmentPlan(ShaperWindowRuntime& runtime,
                                                       const ShaperWindowRequest& request,
                                                       const detail::CommandWindows& cut,
                                                       const RowMajorMatrixXd& path_velocities,
                                                       const RowMajorMatrixXd& path_accelerations,
                                                       std::vector<runtime::ModalParameterMatrix>& fixed_snapshot) {
  // The path values are already reduced to the runtime's scope.
  const auto columns = static_cast<std::size_t>(path_velocities.cols());
  // The scope is ALL_JOINTS because the columns outside the runtime's own scope are already gone;
  // both joint counts are therefore the reduced width, not the runtime's NumJoints.
  const ResidualAlignmentOrchestrator orchestrator(runtime.SampleTimeS(), columns, columns,
                                                   ResidualPathScope::ALL_JOINTS,
                                                   runtime.RequireZeroAccelerationRegion());
  const std::optional<ResidualAlignmentTarget> target =
      orchestrator.DetectTarget(path_velocities, path_accelerations, request.residual_transition_margin_s,
                                request.residual_switch_limits, true);
  // Without a target there is nothing to align to; the stream is still created, only without a
  // plan.
  if (!target) return std::nullopt;
  // Needs the target first, because the modes are chosen with its index. The fixed snapshot taken
  // for the stream, empty for other strategies, goes in as well.
  std::vector<runtime::ModalParameterMatrix> snapshot =
      runtime.SelectResidualModalSnapshot(cut.states, path_velocities, path_accelerations, target->target_index,
                                          request.modal_inference_strategy, fixed_snapshot);
  ResidualAlignmentPlan plan;
  // The plan takes copies: it outlives the request, and the buffer later lengthens these arrays
  // when the shaped tail runs past the command.
  plan.raw_positions_rad = request.command;
  plan.raw_velocities_rad_s = cut.velocities;
  plan.raw_accelerations_rad_s2 = cut.accelerations;
  plan.time_s = cut.time_s;
  // The shaped branch is later reduced by the same two calls, so the search for the advance
  // compares like with like.
  plan.raw_path_rad = JointPathCoordinate(runtime.ResidualPathValues(request.command));
  plan.weight_profile = orchestrator.WeightProfile(static_cast<std::size_t>(request.command.rows()),
                                                   target->target_index, target->transition_start_index,
                                                   request.vibration_shaping_weight);
  plan.transition_start_index = target->transition_start_index;
  plan.target_index = target->target_index;
  plan.shaping_weight = request.vibration_shaping_weight;
  plan.residual_switch_limits = request.residual_switch_limits;
  plan.switch_earliest_start_index = target->switch_earliest_start_index;
  // Only the constrained switch reads the modes along the command, so without limits this
  // inference is spared and the schedule stays empty.
  if (request.residual_switch_limits) {
    plan.raw_modes_schedule_by_axis = runtime.ModesScheduleAt(request.command, snapshot);
  }
  // The copy must precede the move below. It hands the modes chosen at the target back to the
  // caller, so that under FIXED the stream and its plan hold the same modes.
  if (request.modal_inference_strategy == ModalInferenceStrategy::FIXED) fixed_snapshot = snapshot;
  plan.modal_params_by_axis = std::move(snapshot);
  return plan;
}

}  // namespace

// Both runtimes are borrowed and must outlive the service. The slot is shared with the joint
// streams, which write to it while they run, so its ownership is shared too.
struct WindowingService::Impl {
  ShaperWindowRuntime& runtime;
  TaskSpaceWindowRuntime* task_runtime;
  std::shared_ptr<detail::LastDiagnosticsSlot> last_diagnostics = std::make_shared<detail::LastDiagnosticsSlot>();
};

// Only the joint runtime is checked here. The task runtime may be null; a service without one
// still serves joint streams, and the refusal comes when a task-space stream is asked for.
WindowingService::WindowingService(ShaperWindowRuntime& runtime, TaskSpaceWindowRuntime* task_runtime)
    : impl_(std::make_unique<Impl>(Impl{runtime, task_runtime})) {
  const double sample_time_s = runtime.SampleTimeS();
  if (!std::isfinite(sample_time_s) || !(runtime.SampleTimeS() > 0.0) || runtime.NumJoints() == 0) {
    throw native::InvalidArgumentError("window runtime sample period and joint count must be positive.");
  }
}

WindowingService::~WindowingService() = default;
WindowingService::WindowingService(WindowingService&&) noexcept = default;
WindowingService& WindowingService::operator=(WindowingService&&) noexcept = default;

// Moving from a service leaves this pointer null. Methods reach their state through here, so using
// a moved-from service throws instead of dereferencing null.
WindowingService::Impl& WindowingService::impl() const {
  if (!impl_) throw std::logic_error("WindowingService has been moved from");
  return *impl_;
}

std::unique_ptr<window::TrajectoryWindowHandle> WindowingService::CreateWindowedBuffer(
    const ShaperWindowRequest& request) {
  Impl& s = impl();
  ShaperWindowRuntime& runtime = s.runtime;
  // The scalar checks come before the reset, so a request refused by them leaves the runtime's
  // state and the last diagnostics as they were.
  detail::RequirePositiveWindow(request.window_s);
  ValidateVibrationShapingWeight(request.vibration_shaping_weight);
  ValidateTransitionMargin(request.residual_transition_margin_s);
  // Checked here, with the other scalars, because the switch request is
  // built from them long after this call, where a bad entry could no longer
  // be refused without losing the stream.
  if (request.residual_switch_limits) ValidateResidualSwitchLimits(*request.residual_switch_limits, runtime.NumJoints());
  if (request.reset_on_start) runtime.Reset();
  // Drops what an earlier stream reported; otherwise a stream that never attempts a switch would
  // seem to have that one's outcome.
  s.last_diagnostics->Write(std::nullopt);

  // A stream derives what its caller leaves out as process_trajectory does,
  // so that it is the whole trajectory's result cut into windows: the
  // braking onset, the modes taken there and the switch then fall on the
  // same samples on both roads.
  detail::CommandWindows cut =
      detail::CutCommandWindows(runtime, request.command, request.command_dot, request.command_ddot,
                                request.time_vector, request.vibration_shaping_weight_profile, request.window_s,
                                SampleGradient);
  // Both the mode snapshot and the plan are derived from the command's samples, so a command that
  // gives no windows skips them.
  const bool has_windows = !cut.windows.empty();
  const RowMajorMatrixXd path_velocities = runtime.ResidualPathValues(cut.velocities);
  const RowMajorMatrixXd path_accelerations = runtime.ResidualPathValues(cut.accelerations);
  std::vector<runtime::ModalParameterMatrix> fixed_snapshot;
  // Taken once for the whole stream. If a plan is made below, it may replace this snapshot with
  // the one chosen at the target.
  if (request.modal_inference_strategy == ModalInferenceStrategy::FIXED && has_windows) {
    fixed_snapshot = runtime.SelectFixedModalSnapshot(cut.states, path_velocities, path_accelerations);
  }
  std::optional<ResidualAlignmentPlan> plan;
  // The plan builds a weight profile of its own, so a profile from the caller rules it out. A
  // weight of 0 rules it out too, as no shaped share would remain to be aligned.
  if (request.residual_shaping_strategy == ResidualShapingStrategy::ALIGNED_TAIL && has_windows &&
      !request.vibration_shaping_weight_profile && request.vibration_shaping_weight > 0.0) {
    plan = MakeAlignmentPlan(runtime, request, cut, path_velocities, path_accelerations, fixed_snapshot);
  }
  // The windows are moved out of the cut only now, after the plan has read its states, velocities
  // and accelerations.
  return std::make_unique<detail::ShaperWindowBuffer>(runtime, std::move(cut.windows), request,
                                                      std::move(fixed_snapshot), std::move(plan),
                                                      s.last_diagnostics);
}

// Runs the whole stream for real: the runtime is reset and the last diagnostics are replaced, so
// this should not be interleaved with a live stream on the same runtime.
ShaperWindowQualificationResult WindowingService::QualifyWindowedBuffer(const ShaperWindowRequest& request,
                                                                        double compute_fraction_limit) {
  if (!FinitePositive(compute_fraction_limit)) {
    throw native::InvalidArgumentError("compute_fraction_limit must be finite and positive.");
  }
  // Started before the stream is created, so the reported time includes cutting the command and
  // building the plan as well as shaping.
  const runtime::detail::SteadyTimer timer;
  ShaperWindowRequest whole_stream = request;
  // Both flags are forced whatever the request says: the tail's compute must be measured too, and
  // each run has to start from the same state for candidates to be comparable.
  whole_stream.finalize_tail = true;
  whole_stream.reset_on_start = true;
  const std::unique_ptr<window::TrajectoryWindowHandle> handle = CreateWindowedBuffer(whole_stream);
  // Made just above, by this service: the joint window buffer.
  auto* const buffer = static_cast<detail::ShaperWindowBuffer*>(handle.get());
  const double dt = impl().runtime.SampleTimeS();
  std::vector<double> compute_times_s;
  std::vector<double> durations_s;
  buffer->PrefillWindows(std::nullopt);
  // Draining runs until no window comes back. The two lists grow together, so entry i of each
  // belongs to the same window.
  while (std::optional<window::ShapedTrajectoryWindow> window = buffer->PopWindow()) {
    compute_times_s.push_back(window->compute_time_s);
    // The duration comes from the rows actually present, so a short last window has a smaller
    // budget: at 0.004 s, 50 rows last 0.2 s and 10 rows only 0.04 s.
    durations_s.push_back(static_cast<double>(window->positions.rows()) * dt);
  }
  buffer->Close();
  ShaperWindowQualificationResult result = MakeShaperWindowQualificationResult(
      request.window_s,
      window::QualifyWindowRecords(compute_times_s, durations_s, request.prefill_windows, compute_fraction_limit));
  if (buffer->WaitedForSwitch()) result.waited_for = QualificationWait::SWITCH_DEADLINE;
  // Closed above, so that a switch still being planned has been recorded.
  const std::optional<ResidualSwitchSearchDiagnostics>& diagnostics = impl().last_diagnostics->diagnostics;
  // The margin is set where a planned switch is held against its deadline. Without it there is no
  // switch timing to report, and the window records alone decide the result.
  if (diagnostics && diagnostics->window_deadline_margin_s) {
    // The margin is deadline minus solve time: a solve of 0.05 s against a deadline of 0.04 s
    // gives -0.01 s, which fails a stream that plans on a worker even if its windows met their
    // budget.
    result.switch_deadline_margin_s = diagnostics->window_deadline_margin_s;
    // Inline, the planning is the first window's compute and held to the
    // budget with it; on a worker only its deadline holds it.
    if (request.plan_switch_on_worker && diagnostics->window_timing_qualified == false) result.passed = false;
  }
  result.qualification_elapsed_s = timer.ElapsedS();
  return result;
}

// Tries the candidates in the order given and returns the first that passes, so the order
// expresses the caller's preference. Each trial is a full qualification run over the whole
// command, and later candidates are not run once one has passed.
ShaperWindowQualificationResult WindowingService::SelectQualifiedWindow(
    const ShaperWindowRequest& request, const std::vector<double>& window_candidates_s, double compute_fraction_limit) {
  if (window_candidates_s.empty()) {
    throw native::InvalidArgumentError("window_candidates_s must contain at least one value.");
  }
  const runtime::detail::SteadyTimer timer;
  ShaperWindowRequest candidate = request;
  for (const double window_s : window_candidates_s) {
    if (!FinitePositive(window_s)) {
      throw native::InvalidArgumentError("window candidate durations must be finite and positive.");
    }
    candidate.window_s = window_s;
    ShaperWindowQualificationResult result = QualifyWindowedBuffer(candidate, compute_fraction_limit);
    if (result.passed) {
      // Replaces the single run's time by the total: two failed runs of 1.5 s and a passing one of
      // 1.0 s report about 4.0 s.
      result.qualification_elapsed_s = timer.ElapsedS();
      return result;
    }
  }
  // Not an argument error: the candidates that were tried were valid, but none kept within the
  // limit.
  throw std::runtime_error("No window candidate passed real-time qualification.");
}

std::unique_ptr<window::ShaperWindowProducer> WindowingService::CreateWindowProducer(
    const ShaperWindowRequest& request) {
  // The producer takes over the stream, which goes through the same checks, reset and clearing of
  // diagnostics as one created directly.
  return std::make_unique<window::ShaperWindowProducer>(CreateWindowedBuffer(request));
}

std::vector<window::TrajectoryWindow> WindowingService::MakeTrajectoryWindows(
    const RowMajorMatrixXd& command, const std::optional<RowMajorMatrixXd>& velocities,
    const std::optional<RowMajorMatrixXd>& accelerations, const std::optional<Eigen::VectorXd>& time_s,
    const std::optional<Eigen::VectorXd>& weight_profile, double window_s) {
  // Windows made for a caller keep the window records' own rule: each
  // derived row is the first difference towards the next sample.
  const detail::Differentiate forward = [](const RowMajorMatrixXd& values, double dt) {
    return util::timing::SampleAlignedFirstDifference(values, dt);
  };
  // Cuts only: there is no reset, no shaping and no plan, and the last diagnostics stay untouched.
  detail::CommandWindows cut = detail::CutCommandWindows(impl().runtime, command, velocities, accelerations, time_s,
                                                         weight_profile, window_s, forward);
  // The cut is local, so its windows are moved rather than copied into the returned vector.
  return std::vector<window::TrajectoryWindow>(std::make_move_iterator(cut.windows.begin()),
                                               std::make_move_iterator(cut.windows.end()));
}

std::optional<ResidualSwitchSearchDiagnostics> WindowingService::LastResidualSwitchDiagnostics() const {
  // Returns a copy, so a later stream clearing the slot does not change what the caller already
  // holds.
  return impl().last_diagnostics->diagnostics;
}

std::uint64_t WindowingService::LastResidualSwitchDiagnosticsRevision() const {
  return impl().last_diagnostics->revision;
}

std::unique_ptr<window::TaskSpaceWindowHandle> WindowingService::CreateTaskSpaceWindowedBuffer(
    const TaskSpaceWindowRequest& request) {
  // A null solver makes the stream use the runtime's ProcessTaskSpaceTrajectory, the variant that
  // takes no solver.
  return CreateTaskSpaceWindowedBufferImpl(request, nullptr);
}

std::unique_ptr<window::TaskSpaceWindowHandle> WindowingService::CreateTaskSpaceWindowedBufferWithSolver(
    const TaskSpaceWindowRequest& request, runtime::TaskSpaceIkSolver& solver) {
  // The solver is used only while the stream is being created; the returned buffer holds finished
  // windows and no pointer to it.
  return CreateTaskSpaceWindowedBufferImpl(request, &solver);
}

std::unique_ptr<window::TaskSpaceWindowHandle> WindowingService::CreateTaskSpaceWindowedBufferImpl(
    const TaskSpaceWindowRequest& request, runtime::TaskSpaceIkSolver* solver) {
  // The task runtime is passed on even when null, since the callee refuses that before it looks at
  // the request.
  return detail::CreateTaskSpaceWindowStream(impl().task_runtime, request, solver);
}

}  // namespace vantrel::control::shaper
