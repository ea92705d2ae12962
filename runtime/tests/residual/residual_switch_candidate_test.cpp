// One switch candidate: its reference segment, the composed output and the
// limit margins, every outcome of its evaluation, and the rejection rules of
// the measures and of the native checks of a modal-aware solve.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "candidate_measures.h"
#include "candidate_reference.h"
#include "candidate_solves.h"
#include "residual_switch_candidate.h"
#include "residual_switch_test_support.h"
#include "switch_output.h"
#include "vantrel/control/shaper/blending.h"
#include "vantrel/util/timing/resampling.h"

namespace vantrel::control::shaper::detail {
namespace {

using native::RowMajorMatrixXd;
using testing::Delayed;
using testing::RestToRest;
using testing::Rows;
using testing::SwitchRequest;
using testing::SymmetricLimits;
using testing::Vec;
using util::timing::JointStateBox;
using util::timing::JointStateLimits;
using util::timing::JointTrajectory;
using vantrel::testing::ExpectInvalidArgument;

// Candidates are built and judged here one stage at a time: the reference segment between two
// fixed end states, the composed output, the margins, the two kinds of solve and the rules that
// reject a result. Most tests start from one request, change a field and run it through
// EvaluateCandidate. An expected failure comes back as an Attempt with its status, detail and keep
// flag, while bad input outside the solve throws. A candidate of n samples ends at the attach
// sample, so it starts at sample 41 − n. The evaluations share two solver workspaces, but no test
// needs another to run first.
constexpr double kDt = 0.01;
// The last sample of each segment. A duration counts both ends, so 12 samples cover raw samples 29
// to 40.
constexpr std::size_t kAttach = 40;
constexpr Eigen::Index kDelay = 6;
constexpr double kInf = std::numeric_limits<double>::infinity();

// Three joints: a 0.4 s move from sample 5 to 45, then rest to sample 65.
JointTrajectory Raw() { return RestToRest(Vec({0.0, 0.5, -0.2}), Vec({0.6, 0.1, 0.3}), kDt, 5, 40, 20); }

// A branch that ends elsewhere than the raw command, `kDelay` samples late.
JointTrajectory Shaped() {
  // Each end position differs from the raw one by 0.05 rad, so at full weight a segment has to
  // bridge a real gap and cannot simply follow the raw command.
  return Delayed(RestToRest(Vec({0.0, 0.5, -0.2}), Vec({0.65, 0.05, 0.35}), kDt, 5, 40, 20), kDelay);
}

ResidualSwitchRequest Request() {
  // The advance equals the delay, so after alignment the branch's sample 46 falls on raw sample
  // 40.
  ResidualSwitchRequest request = SwitchRequest(Raw(), Shaped(), kAttach, 35, 5, kDelay * kDt);
  // Velocity and acceleration are limited, jerk is not. Tests that need a jerk box, or a limit the
  // move cannot meet, replace this.
  request.state_limits = SymmetricLimits(3, 5.0, 60.0, std::nullopt);
  return request;
}

// Both workspaces live as long as the test program, so a solve may find what an earlier test left
// in them. Tests can rely on the cache counters being present, but not on their values.
ModalSwitchWorkspace modal_workspace;
util::trajopt::TrajectoryQpWorkspace qp_workspace;

Attempt Evaluate(const ResidualSwitchRequest& request, std::size_t duration, double weight = 1.0) {
  // A weight of 1 ends the segment wholly on the shaped branch, 0 on the raw command.
  return EvaluateCandidate(CandidateContext{request, weight, kDt}, duration, &qp_workspace, &modal_workspace);
}

// ---------------------------------------------------------------- reference

class ReferenceWeight : public ::testing::TestWithParam<double> {};

// The reference leaves the raw command exactly and lands exactly on the
// target branch, in position, velocity and acceleration.
TEST_P(ReferenceWeight, StartsOnTheRawCommandAndEndsOnTheTarget) {
  const double w = GetParam();
  const ResidualSwitchRequest request = Request();
  const JointTrajectory& raw = request.raw_trajectory;
  const std::size_t duration = 12;
  // 40 + 1 − 12 = 29; the added 1 is there because the attach sample belongs to the segment.
  const Eigen::Index start = kAttach + 1 - duration;
  const auto reference = BuildCandidateReference(CandidateContext{request, w, kDt}, duration);
  ASSERT_TRUE(reference.has_value());
  const JointTrajectory& segment = reference->segment;
  ASSERT_EQ(segment.sample_count(), static_cast<Eigen::Index>(duration));
  EXPECT_EQ(segment.time, raw.time.segment(start, duration));

  // The target is computed here separately from the reference builder: the branch is read at the
  // attach time plus the advance and then blended with the raw row at the attach sample.
  const JointTrajectory advanced = util::timing::SampleTrajectoryAtTimes(
      request.shaped_trajectory, Vec({raw.time[kAttach] + request.advance_s}), true);
  const Eigen::RowVectorXd target_position = BlendArrays(raw.positions.row(kAttach), advanced.positions, w);
  const Eigen::RowVectorXd target_velocity = BlendArrays(raw.velocities().row(kAttach), advanced.velocities(), w);
  const Eigen::RowVectorXd target_acceleration =
      BlendArrays(raw.accelerations().row(kAttach), advanced.accelerations(), w);
  const Eigen::Index last = duration - 1;
  // The first row is compared exactly because it is the raw row itself, while the last row goes
  // through a blend and may round.
  EXPECT_EQ(segment.positions.row(0), raw.positions.row(start));
  EXPECT_EQ(segment.velocities().row(0), raw.velocities().row(start));
  EXPECT_EQ(segment.accelerations().row(0), raw.accelerations().row(start));
  // The tolerance grows by a factor of 100 with each derivative, the inverse of the sample period.
  EXPECT_LE((segment.positions.row(last) - target_position).cwiseAbs().maxCoeff(), 1e-15);
  EXPECT_LE((segment.velocities().row(last) - target_velocity).cwiseAbs().maxCoeff(), 1e-13);
  EXPECT_LE((segment.accelerations().row(last) - target_acceleration).cwiseAbs().maxCoeff(), 1e-11);
  // The end states are column vectors and the trajectory stores rows, hence the transpose.
  EXPECT_EQ(reference->ends.end_position.transpose(), segment.positions.row(last));
  EXPECT_EQ(reference->ends.start_acceleration.transpose(), raw.accelerations().row(start));
  // At weight 0 the blend drops the branch, so the segment in between must also fall back on the
  // raw samples and not just its two ends.
  if (w == 0.0) {
    // The target is the raw command itself.
    EXPECT_LE((segment.positions - raw.positions.middleRows(start, duration)).cwiseAbs().maxCoeff(), 1e-15);
    EXPECT_EQ(segment.velocities().row(last), raw.velocities().row(kAttach));
  }
}

INSTANTIATE_TEST_SUITE_P(Weights, ReferenceWeight, ::testing::Values(0.0, 0.6, 1.0));

// ---------------------------------------------------------------- composition and margins

TEST(ComposeSwitchOutput, RawThenSegmentThenTheWeightedBranchHeldAtItsEnd) {
  const JointTrajectory raw = Raw();
  // The branch ends 3 samples after the attach sample once advanced.
  const JointTrajectory full = Shaped();
  // 50 samples are kept, the last at index 49. Advanced by 6 it lies at output sample 43, so
  // samples 44 to 49 have no branch sample of their own.
  const Eigen::Index kept = kAttach + kDelay + 4;
  const JointTrajectory shaped(full.positions.topRows(kept), RowMajorMatrixXd(full.velocities().topRows(kept)),
                               RowMajorMatrixXd(full.accelerations().topRows(kept)), full.time.head(kept));
  const Eigen::Index start = 30;
  const Eigen::Index length = kAttach + 1 - start;
  // The values 7, 8 and 9 make each copied block easy to tell from the raw and the branch samples
  // around it.
  const JointTrajectory segment(RowMajorMatrixXd::Constant(length, 3, 7.0), RowMajorMatrixXd::Constant(length, 3, 8.0),
                                RowMajorMatrixXd::Constant(length, 3, 9.0), raw.time.segment(start, length));
  const double w = 0.25;
  // The stop index is exclusive: 50 gives samples 0 to 49.
  const JointTrajectory output = ComposeSwitchOutput(raw, shaped, start, segment, kAttach, 50, kDelay * kDt, w);
  ASSERT_EQ(output.sample_count(), 50);
  EXPECT_EQ(output.time, raw.time.head(50));
  EXPECT_EQ(output.positions.topRows(start), raw.positions.topRows(start));
  EXPECT_EQ(output.accelerations().middleRows(start, length), segment.accelerations());
  for (Eigen::Index k = kAttach + 1; k < 50; ++k) {
    // Output sample 43 reads branch sample 49; sample 44 would read 50 and is held at 49.
    // Velocities use the same index, so the held part keeps the last velocity and is not set to
    // zero.
    const Eigen::Index source = std::min(k + kDelay, kept - 1);  // held past the branch's end
    const Eigen::RowVectorXd expected = (1.0 - w) * raw.positions.row(k) + w * shaped.positions.row(source);
    EXPECT_LE((output.positions.row(k) - expected).cwiseAbs().maxCoeff(), 1e-12) << "sample " << k;
    const Eigen::RowVectorXd velocity = (1.0 - w) * raw.velocities().row(k) + w * shaped.velocities().row(source);
    EXPECT_LE((output.velocities().row(k) - velocity).cwiseAbs().maxCoeff(), 1e-10) << "sample " << k;
  }

  // The raw trajectory has 66 samples, so a stop at 67 runs past it.
  ExpectInvalidArgument([&] { ComposeSwitchOutput(raw, shaped, start, segment, kAttach, 67, 0.06, w); },
                        "output_stop_index cannot exceed raw trajectory length");
  // Starting at 31 leaves room for 10 samples up to the attach sample, but the segment has 11.
  ExpectInvalidArgument([&] { ComposeSwitchOutput(raw, shaped, start + 1, segment, kAttach, 50, 0.06, w); },
                        "switch trajectory length does not match source indices");
  // Stopping at the attach sample would cut off the last row of the segment, because the stop is
  // exclusive.
  ExpectInvalidArgument([&] { ComposeSwitchOutput(raw, shaped, start, segment, kAttach, kAttach, 0.06, w); },
                        "switch trajectory must end before output_stop_index");
}

TEST(LimitMargins, SmallestClearancePerJoint) {
  const JointStateBox box(Vec({-1.0, -2.0}), Vec({1.0, 3.0}));
  // No box gives no margins, which is different from the infinite margins of an existing box with
  // no samples to test.
  EXPECT_FALSE(LimitMargins(Rows({{0.0, 0.0}}), std::nullopt));
  EXPECT_EQ(*LimitMargins(RowMajorMatrixXd(0, 2), box), (std::vector<double>{kInf, kInf}));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Joint 0 is smallest at −1.25, a margin of −1.25 + 1 = −0.25, so a negative margin is a
  // violation. Joint 1 is smallest at 2.5 with 3 − 2.5 = 0.5. The NaN is passed over, so a margin
  // alone does not show that the values were finite.
  EXPECT_EQ(*LimitMargins(Rows({{0.5, 2.5}, {-1.25, nan}, {0.0, -1.0}}), box), (std::vector<double>{-0.25, 0.5}));
  ExpectInvalidArgument([&] { LimitMargins(Rows({{0.0, 0.0, 0.0}}), box); },
                        "limit boxes must have one entry per joint");
}

// ---------------------------------------------------------------- outcomes

// The branch, advanced, ends `past_s` before the candidate's last sample.
ResidualSwitchRequest EndingShortBy(double past_s) {
  ResidualSwitchRequest request = Request();
  const JointTrajectory full = Shaped();
  // 47 samples, so the branch ends at sample 46, exactly where the unmodified advance puts the
  // query for the attach sample.
  const Eigen::Index kept = kAttach + kDelay + 1;
  request.shaped_trajectory =
      JointTrajectory(full.positions.topRows(kept), RowMajorMatrixXd(full.velocities().topRows(kept)),
                      RowMajorMatrixXd(full.accelerations().topRows(kept)), full.time.head(kept));
  // The larger advance moves that query `past_s` beyond the last branch sample.
  request.advance_s = kDelay * kDt + past_s;
  return request;
}

TEST(EvaluateCandidate, BranchWithinRoundingOfTheLastSampleIsReady) {
  // An overshoot of 5e-13 s counts as rounding and the candidate goes on to the solve; 2e-12 s is
  // already too late.
  const Attempt ready = Evaluate(EndingShortBy(5e-13), 10);
  EXPECT_TRUE(ready.feasible()) << ready.status;

  const Attempt late = Evaluate(EndingShortBy(2e-12), 10);
  EXPECT_FALSE(late.trajectory.has_value());
  EXPECT_EQ(late.status, "the aligned shaped branch was not ready");
  // The text names no kind of solve, as none was started. The failures further down begin with
  // command_space or modal_aware.
  EXPECT_EQ(late.detail, "duration=10: the aligned shaped branch was not ready");
  EXPECT_FALSE(late.keep);
  // The attempt's own start index stays at its default of 0; the real start, 41 − 10 = 31, is
  // found in the diagnostics.
  EXPECT_EQ(late.start_index, 0u);
  EXPECT_EQ(late.diagnostics.duration_samples, 10u);
  EXPECT_EQ(late.diagnostics.switch_start_index, 31u);
  EXPECT_FALSE(late.diagnostics.solver_cache_hit || late.diagnostics.native_sample_count);
}

TEST(EvaluateCandidate, CommandSpaceSegmentLeavesTheRawCommandAndMeetsTheLimits) {
  ResidualSwitchRequest request = Request();
  // A raw duration is needed for the extra-duration fraction checked at the end.
  request.raw_command_duration_s = 0.5;
  const Attempt attempt = Evaluate(request, 12);
  ASSERT_TRUE(attempt.feasible()) << attempt.status;
  EXPECT_EQ(attempt.status, "");
  EXPECT_TRUE(attempt.keep);
  EXPECT_FALSE(attempt.detail);
  EXPECT_EQ(attempt.start_index, 29u);
  const JointTrajectory& segment = *attempt.trajectory;
  EXPECT_EQ(segment.time, request.raw_trajectory.time.segment(29, 12));
  // This test allows for the solver's tolerance; the exact match of both end rows is checked in
  // SegmentEnds.
  EXPECT_LE((segment.positions.row(0) - request.raw_trajectory.positions.row(29)).cwiseAbs().maxCoeff(), 1e-6);

  const ResidualSwitchCandidateDiagnostics& d = attempt.diagnostics;
  EXPECT_EQ(d.source, ResidualSwitchCandidateSource::COMMAND_SPACE);
  EXPECT_EQ(d.native_sample_count, 12u);
  EXPECT_TRUE(d.solver_cache_hits && d.solver_cache_misses && d.solve_time_s && d.solver_cache_estimated_bytes);
  // These three belong to the modal-aware solve and must stay absent here, so that a reader of the
  // diagnostics can tell missing from zero.
  EXPECT_FALSE(d.normalized_terminal_residual_energy || d.optimization_sample_count || d.planning_time_s);
  ASSERT_TRUE(d.velocity_limit_margin_rad_s && d.acceleration_limit_margin_rad_s2);
  // A margin exists only where the request has a box. Peak jerk is a measurement and is reported
  // for each joint even without a jerk limit.
  EXPECT_FALSE(d.position_limit_margin_rad || d.jerk_limit_margin_rad_s3);
  for (const double margin : *d.velocity_limit_margin_rad_s) EXPECT_GT(margin, -1e-6);
  EXPECT_EQ(d.peak_jerk_rad_s3.size(), 3u);
  // The output spans the raw samples 0 … attach whatever the duration.
  EXPECT_NEAR(*d.extra_duration_fraction, (0.4 - 0.5) / 0.5, 1e-12);
  // The fraction is (0.4 − 0.5) / 0.5 = −0.2 and may be negative. A longer segment starts earlier
  // but still ends at the attach sample, so 20 samples give the same value as 12.
  EXPECT_EQ(Evaluate(request, 20).diagnostics.extra_duration_fraction, d.extra_duration_fraction);
}

// Positions near 1e9 rad scale the solver's relative tolerances past the
// planner's absolute 1e-6: the QP "solves", its rows do not hold.
TEST(EvaluateCandidate, CommandSpacePlanOutsideTheToleranceIsAFailedAttempt) {
  ResidualSwitchRequest request = Request();
  // A constant shift changes no derivative, so velocities and accelerations are passed on as they
  // are. Raw and branch get the same shift, which leaves the move itself unchanged.
  const auto offset = [](JointTrajectory t) {
    t.positions.array() += 1e9;
    return JointTrajectory(t.positions, t.velocities(), t.accelerations(), t.time);
  };
  request.raw_trajectory = offset(request.raw_trajectory);
  request.shaped_trajectory = offset(request.shaped_trajectory);
  const Attempt attempt = Evaluate(request, 12);
  EXPECT_FALSE(attempt.trajectory.has_value());
  EXPECT_EQ(attempt.status, "the constrained switch solve exceeded constraint tolerance");
  EXPECT_EQ(attempt.detail, "command_space duration=12: the constrained switch solve exceeded constraint tolerance");
  // A failed solve is kept, unlike a branch that was not ready.
  EXPECT_TRUE(attempt.keep);
  EXPECT_TRUE(attempt.diagnostics.solver_cache_misses.has_value());  // the solver statistics stay
}

TEST(EvaluateCandidate, SolverFailureKeepsTheFirstLineOfItsText) {
  ResidualSwitchRequest request = Request();
  request.state_limits = SymmetricLimits(3, 5.0, 0.5, std::nullopt);  // the move brakes at several rad/s²
  const Attempt attempt = Evaluate(request, 12);
  EXPECT_FALSE(attempt.trajectory.has_value());
  EXPECT_EQ(attempt.status.rfind("Trajectory optimization failed with status: ", 0), 0u) << attempt.status;
  // Solver messages can span several lines; the status and the detail built from it must stay on
  // one.
  EXPECT_EQ(attempt.status.find('\n'), std::string::npos);
  EXPECT_EQ(attempt.detail, "command_space duration=12: " + attempt.status);
  EXPECT_TRUE(attempt.keep);
  // The cascade's period and radius belong to the modal model, which a command-space attempt does
  // not use.
  EXPECT_FALSE(attempt.cascade_sample_period_s);
}

ResidualSwitchRequest ModalRequest() {
  ResidualSwitchRequest request = Request();
  // One row per mode, so each of the three axes has a single mode.
  request.modal_params_by_axis = {Rows({{25.0, 0.05}}), Rows({{32.0, 0.08}}), Rows({{40.0, 0.1}})};
  request.modal_config = ResidualSwitchModalConfig(1e4, 0.3, 50.0, 10.0);  // a loose bound for every axis
  // The jerk box matters for the coarse grid: the continuous jerk margin checked below depends on
  // it.
  request.state_limits = SymmetricLimits(3, 5.0, 60.0, 4000.0);
  return request;
}

// Starting at sample 0, the history is the raw command held one period
// before it; a scalar bound is repeated for the three modelled axes.
TEST(EvaluateCandidate, ModalAwareSegmentFromTheFirstSample) {
  const ResidualSwitchRequest request = ModalRequest();
  // A duration of 41 is the longest that fits before the attach sample, as 41 − 41 = 0.
  const Attempt attempt = Evaluate(request, kAttach + 1, 0.8);
  ASSERT_TRUE(attempt.feasible()) << attempt.status;
  EXPECT_EQ(attempt.start_index, 0u);
  const ResidualSwitchCandidateDiagnostics& d = attempt.diagnostics;
  EXPECT_EQ(d.source, ResidualSwitchCandidateSource::MODAL_AWARE);
  EXPECT_EQ(d.native_sample_count, kAttach + 1);
  // 0.4 · 50 = 20 intervals and therefore 21 samples, against 41 on the native grid. The optimized
  // samples are the coarse ones, and the segment handed out is on the native grid again.
  EXPECT_EQ(d.optimization_sample_count, 21u);  // 0.4 s at 50 Hz
  ASSERT_TRUE(d.terminal_rms_residual_by_axis_rad && d.terminal_peak_residual_by_axis_rad);
  EXPECT_EQ(d.terminal_rms_residual_by_axis_rad->size(), 3u);
  EXPECT_TRUE(d.normalized_terminal_residual_energy && d.qp_variable_count && d.qp_constraint_count &&
              d.qp_matrix_storage_bytes && d.planning_time_s && d.reconstruction_and_validation_time_s);
  ASSERT_TRUE(d.continuous_jerk_limit_margin_rad_s3.has_value());  // jerk box on a coarse grid
  EXPECT_EQ(d.continuous_jerk_limit_margin_rad_s3->size(), 3u);
  // The reconstruction has to give back the raw time stamps exactly, otherwise the segment could
  // not take the place of the raw samples.
  EXPECT_EQ(attempt.trajectory->time, request.raw_trajectory.time.head(kAttach + 1));
}

TEST(EvaluateCandidate, ModalSolverErrorsBecomeFailedAttempts) {
  ResidualSwitchRequest request = ModalRequest();
  // A scalar bound is repeated for each axis, but a list must match the number of modelled axes.
  // Two entries for three axes make the solve throw, and the evaluation turns that into a failed
  // attempt.
  request.modal_config->max_terminal_residual_rad = std::vector<double>{1.0, 1.0};  // three modelled axes
  const Attempt attempt = Evaluate(request, 12);
  EXPECT_FALSE(attempt.trajectory.has_value());
  EXPECT_FALSE(attempt.status.empty());
  EXPECT_EQ(attempt.detail, "modal_aware duration=12: " + attempt.status);
  EXPECT_TRUE(attempt.keep);
}

// ωT = 1e8 rad per coarse period at ζ = 1e-300: the exponential drifts past
// a spectral radius of 1, and the attempt carries the period and radius.
TEST(EvaluateCandidate, UnstableCascadeReportsItsPeriodAndRadius) {
  ResidualSwitchRequest request = ModalRequest();
  request.modal_config = ResidualSwitchModalConfig();  // 100 Hz: the native grid
  request.modal_params_by_axis = {Rows({{1e10, 1e-300}})};
  // 11 samples span ten periods of 0.01 s, a whole number on this grid.
  const Attempt attempt = Evaluate(request, 11);
  EXPECT_FALSE(attempt.trajectory.has_value());
  EXPECT_EQ(attempt.status, "discrete modal cascade must be stable");
  EXPECT_EQ(attempt.detail, "modal_aware duration=11: discrete modal cascade must be stable");
  EXPECT_TRUE(attempt.keep);
  // The two values are filled in for this kind of failure, so a caller can report them without
  // reading the text.
  ASSERT_TRUE(attempt.cascade_sample_period_s && attempt.cascade_spectral_radius);
  EXPECT_NEAR(*attempt.cascade_sample_period_s, kDt, 1e-12);
  EXPECT_GE(*attempt.cascade_spectral_radius, 1.0 + 1e-10);
}

TEST(EvaluateCandidate, ErrorsOutsideTheSolvePropagate) {
  ResidualSwitchRequest request = Request();
  // A zero duration would be the divisor of the extra-duration fraction, so it is refused with an
  // exception.
  request.raw_command_duration_s = 0.0;
  ExpectInvalidArgument([&] { Evaluate(request, 12); }, "raw_command_duration_s must be positive");
  request = Request();
  // The branch now begins a second later, so the query lies before its first sample. Running past
  // the end is an ordinary outcome, but a query before the start is an error in the request and
  // leaves EvaluateCandidate as an exception.
  request.shaped_trajectory = JointTrajectory(request.shaped_trajectory.positions, std::nullopt, std::nullopt,
                                              request.shaped_trajectory.time.array() + 1.0);
  ExpectInvalidArgument([&] { Evaluate(request, 12); }, "query_time_s must lie inside trajectory.time.");
}

// A solver meets its boundary rows only within its tolerance; the segment
// handed out starts on the raw command's row and ends on the target's,
// exactly, whichever way it was solved.
struct EndsCase {
  std::string name;
  // A function and not a stored request, so that nothing is built until the test runs.
  ResidualSwitchRequest (*request)();
  std::size_t duration;
  double weight;
};

std::ostream& operator<<(std::ostream& os, const EndsCase& c) { return os << c.name; }

class SegmentEnds : public ::testing::TestWithParam<EndsCase> {};

TEST_P(SegmentEnds, AreTheRawAndTargetStatesExactly) {
  const EndsCase& c = GetParam();
  const ResidualSwitchRequest request = c.request();
  const Attempt attempt = Evaluate(request, c.duration, c.weight);
  ASSERT_TRUE(attempt.feasible()) << attempt.status;
  // The reference is built again from the same request, weight and duration, which gives the
  // expected end states independently of what the attempt returned.
  const auto reference = BuildCandidateReference(CandidateContext{request, c.weight, kDt}, c.duration);
  const JointTrajectory& segment = *attempt.trajectory;
  const JointTrajectory& raw = request.raw_trajectory;
  const auto start = static_cast<Eigen::Index>(attempt.start_index);
  const Eigen::Index last = segment.sample_count() - 1;
  EXPECT_EQ(segment.positions.row(0), raw.positions.row(start));
  EXPECT_EQ(segment.velocities().row(0), raw.velocities().row(start));
  EXPECT_EQ(segment.accelerations().row(0), raw.accelerations().row(start));
  // The comparison is exact on purpose: if the solver's own boundary rows were handed out, they
  // would differ within its tolerance and leave a small step where the segment joins its
  // neighbours.
  EXPECT_EQ(segment.positions.row(last).transpose(), reference->ends.end_position);
  EXPECT_EQ(segment.velocities().row(last).transpose(), reference->ends.end_velocity);
  EXPECT_EQ(segment.accelerations().row(last).transpose(), reference->ends.end_acceleration);
}

INSTANTIATE_TEST_SUITE_P(Sources, SegmentEnds,
                         ::testing::Values(EndsCase{"CommandSpace", Request, 12, 1.0},
                                           EndsCase{"ModalAware", ModalRequest, kAttach + 1, 0.8}),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------- native checks

struct NativeCheckCase {
  std::string name;
  // Changes a result that passes each check, so a case states only the fields that matter to it.
  std::function<void(ResampledExplicitModalSwitchOptimizationResult&)> change;
  // Also the return convention of NativeCheckRejection: a null pointer means accepted, anything
  // else is the reason.
  const char* rejection;  // nullptr: accepted
};

std::ostream& operator<<(std::ostream& os, const NativeCheckCase& c) { return os << c.name; }

class NativeCheck : public ::testing::TestWithParam<NativeCheckCase> {};

TEST_P(NativeCheck, NamesTheFirstFailedCheck) {
  const JointTrajectory segment(Rows({{0.0}, {1.0}}), std::nullopt, std::nullopt, Vec({0.0, 0.1}));
  // Both aggregates are filled by position. Adding, removing or moving a field in either struct
  // shifts these values, so the lists have to be changed along with it.
  ExplicitModalSwitchOptimizationResult coarse{segment, {}, {}, {}, {}, {}, 0.0, 0.0, 0.0, {}};
  ResampledExplicitModalSwitchOptimizationResult result{
      segment, coarse, {}, {}, {}, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, std::nullopt, 0.0};
  GetParam().change(result);
  const char* rejection = NativeCheckRejection(result);
  if (GetParam().rejection == nullptr) {
    EXPECT_EQ(rejection, nullptr);
  } else {
    ASSERT_NE(rejection, nullptr);
    // Compares the text, as two equal literals need not share an address.
    EXPECT_STREQ(rejection, GetParam().rejection);
  }
}

// These texts are written out again here, so a change of wording in the code under test shows up
// as a failure.
constexpr const char* kBound = "terminal residual bound was exceeded on the native reconstruction";
constexpr const char* kBernstein = "continuous jerk Bernstein certificate was exceeded on the coarse solution";
constexpr const char* kLimits = "joint limits were exceeded on the native reconstruction";

// The velocity tolerance lies between 1e-7, accepted, and 2e-7, rejected. In the Bernstein case
// the first margin of 0.5 is fine and the second, −1e-6, decides, so each entry counts. An empty
// margin list has nothing to fail and lets the check go on to the position violation.
INSTANTIATE_TEST_SUITE_P(
    Results, NativeCheck,
    ::testing::Values(
        NativeCheckCase{"Clean", [](auto&) {}, nullptr},
        NativeCheckCase{"VelocityWithinTolerance", [](auto& r) { r.max_velocity_limit_violation_rad_per_s = 1e-7; },
                        nullptr},
        NativeCheckCase{"Velocity", [](auto& r) { r.max_velocity_limit_violation_rad_per_s = 2e-7; }, kLimits},
        NativeCheckCase{"BoundBeforeEverythingElse",
                        [](auto& r) {
                          // Three checks fail at once, and the terminal bound must be the one
                          // reported.
                          r.max_terminal_residual_bound_violation_rad = 1e-6;
                          r.continuous_jerk_limit_margin_rad_per_s3 = std::vector<double>{-1.0};
                          r.max_jerk_limit_violation_rad_per_s3 = 1.0;
                        },
                        kBound},
        NativeCheckCase{"Bernstein",
                        [](auto& r) { r.continuous_jerk_limit_margin_rad_per_s3 = std::vector<double>{0.5, -1e-6}; },
                        kBernstein},
        NativeCheckCase{"EmptyMarginsWithAPositionViolation",
                        [](auto& r) {
                          r.continuous_jerk_limit_margin_rad_per_s3 = std::vector<double>{};
                          r.max_position_limit_violation_rad = 1e-3;
                        },
                        kLimits}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------- measures

struct MeasureCase {
  std::string name;
  double jerk_upper;  // the segment's jerks are 0; the box is [−1, jerk_upper]
  // Stands for a reason that the native checks have already written before the measures run.
  std::optional<std::string> earlier_reason;
  std::optional<double> raw_duration_s;  // the composed output spans 0.4 s
  std::optional<double> max_extra;
  std::optional<std::string> expected;
};

std::ostream& operator<<(std::ostream& os, const MeasureCase& c) { return os << c.name; }

class MeasureRejection : public ::testing::TestWithParam<MeasureCase> {};

TEST_P(MeasureRejection, FollowsTheOrderOfTheChecks) {
  const MeasureCase& c = GetParam();
  ResidualSwitchRequest request = Request();
  // Only the jerk box is set, so no other limit can affect the outcome; the third joint alone
  // carries the value under test.
  request.state_limits = JointStateLimits(std::nullopt, std::nullopt, std::nullopt,
                                          JointStateBox(Vec({-1.0, -1.0, -1.0}), Vec({1.0, 1.0, c.jerk_upper})));
  request.raw_command_duration_s = c.raw_duration_s;
  request.max_extra_duration_fraction = c.max_extra;
  const CandidateContext context{request, 1.0, kDt};
  const std::size_t duration = 10;
  const auto reference = BuildCandidateReference(context, duration);
  ASSERT_TRUE(reference.has_value());
  const JointTrajectory& ref = reference->segment;
  // The jerk is given explicitly as zero, so the margin does not depend on the shape of the
  // reference.
  const JointTrajectory segment(ref.positions, ref.velocities(), ref.accelerations(), ref.time, std::nullopt,
                                RowMajorMatrixXd::Zero(duration, 3));
  ResidualSwitchCandidateDiagnostics diagnostics;
  diagnostics.smoothness_rejection_reason = c.earlier_reason;
  // Works on the diagnostics in place: it fills in the measurements and may set or replace the
  // rejection reason that is already there.
  MeasureSegment(context, segment, kAttach + 1 - duration, reference->ends, diagnostics);
  EXPECT_EQ(diagnostics.smoothness_rejection_reason, c.expected);
  // Zero jerk lies 1 above the lower bound and `jerk_upper` below the upper one, so the margin is
  // the smaller of the two, −1.1e-5 for example.
  EXPECT_EQ(diagnostics.jerk_limit_margin_rad_s3->at(2), std::min(1.0, c.jerk_upper));
  EXPECT_EQ(diagnostics.peak_jerk_rad_s3, (std::vector<double>{0.0, 0.0, 0.0}));
  // The segment starts with the raw acceleration of its first sample, so there is no step at the
  // switch.
  EXPECT_EQ(diagnostics.switch_start_acceleration_jump_rad_s2, (std::vector<double>{0.0, 0.0, 0.0}));
  EXPECT_EQ(diagnostics.native_sample_count, duration);
}

constexpr const char* kJerk = "jerk threshold was exceeded";
constexpr const char* kExtra = "extra-duration threshold was exceeded";
constexpr const char* kNative = "joint limits were exceeded on the native reconstruction";

INSTANTIATE_TEST_SUITE_P(
    Cases, MeasureRejection,
    ::testing::Values(MeasureCase{"JerkMarginAtTheTolerancePasses", -1e-5, {}, {}, {}, {}},
                      MeasureCase{"JerkMarginBelowTheTolerance", -1.1e-5, {}, {}, {}, kJerk},
                      MeasureCase{"EarlierNativeReasonStays", -1.1e-5, kNative, {}, {}, kNative},
                      MeasureCase{"ExtraDurationWithinItsAllowance", 1.0, {}, 0.4 / 1.1, 0.1, {}},
                      MeasureCase{"ExtraDurationOverrides", -1.1e-5, kNative, 0.3, 0.1, kExtra},
                      MeasureCase{"ExtraDurationOverridesTheJerk", -1.1e-5, {}, 0.3, 0.1, kExtra}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vantrel::control::shaper::detail
