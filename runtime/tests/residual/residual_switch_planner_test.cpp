// The residual switch planner on real programmes: its refusals, the seed
// and the search window, the attach-point diagnostics, the latest
// diagnostics, and the residual-optimal scan on one, two and four workers.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "residual_switch_test_support.h"
#include "vantrel/control/shaper/residual_switch_planner.h"

namespace vantrel::control::shaper {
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
using vantrel::testing::ExpectStdError;

// Builds small one- and two-joint switch requests, runs them through the planner, and checks both
// the returned plan and what the planner remembers. A test usually takes Request() or a variant,
// changes a few fields, calls Plan, and then reads the result or the exception together with
// latest_diagnostics(). That stored record is the state that links calls on one planner: a search
// fills it whether or not it finds a switch, a refused request leaves it alone, and Reset empties
// it. The thread tests at the end take a one-worker plan as the reference that plans on more
// workers must match.
constexpr double kDt = 0.01;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Two joints: a 0.4 s move from sample 5 to 45, rest to sample 65; the
// branch ends 0.05 rad further and runs 6 samples late. Starts 5 … 35,
// attach 40: durations 6 … 36.
ResidualSwitchRequest Request() {
  // 5 + 40 + 20 steps make 66 samples with indexes 0 to 65. The index refusals below sit right at
  // that length, so changing these counts moves their limits too.
  JointTrajectory raw = RestToRest(Vec({0.0, 0.5}), Vec({0.6, 0.1}), kDt, 5, 40, 20);
  JointTrajectory shaped = Delayed(RestToRest(Vec({0.0, 0.5}), Vec({0.65, 0.05}), kDt, 5, 40, 20), 6);
  // The advance of 0.06 s equals the branch's delay of 6 samples at 0.01 s, so raw sample 40 meets
  // branch sample 46, both 35 samples into their move. Delay and advance have to change together,
  // or the two moves no longer line up. A start s gives 40 − s + 1 samples: start 35 gives 6 and
  // start 5 gives 36.
  ResidualSwitchRequest request = SwitchRequest(std::move(raw), std::move(shaped), 40, 35, 5, 0.06);
  request.state_limits = SymmetricLimits(2, 3.0, 40.0, 2000.0);
  return request;
}

// The same with a modal configuration on a 50 Hz grid. Between coarse
// samples the jerk is kept by a certificate nine times stricter than the
// box, hence the wider jerk box.
ResidualSwitchRequest ModalRequest() {
  ResidualSwitchRequest request = Request();
  // One matrix per joint, one mode per row: angular frequency in rad/s, then damping ratio. 25
  // rad/s is about 4 Hz and 32 rad/s about 5.1 Hz.
  request.modal_params_by_axis = {Rows({{25.0, 0.05}}), Rows({{32.0, 0.08}})};
  request.modal_config = ResidualSwitchModalConfig(1e4, 0.3, 50.0);
  // Replaces the box that Request() has set. Velocity and acceleration keep their values; only
  // jerk goes up, from 2000 to 1e4.
  request.state_limits = SymmetricLimits(2, 3.0, 40.0, 1e4);
  return request;
}

TEST(ResidualSwitchPlanner, RefusesBadSettings) {
  // NaN and infinity need their own entries: NaN fails any ordered comparison and infinity is
  // positive, so a plain sign check would not cover both.
  for (const double period : {0.0, -0.01, kNaN, std::numeric_limits<double>::infinity()}) {
    ExpectInvalidArgument([&] { ResidualSwitchPlanner(period, 1); }, "sample_time_s must be finite and positive",
                          "sample_time_s");
  }
  // The two counts that lie just outside the accepted range of 1 to 4.
  for (const std::size_t workers : {0u, 5u}) {
    ExpectInvalidArgument([&] { ResidualSwitchPlanner(kDt, workers); }, "candidate_worker_count must be in [1, 4]",
                          "candidate_worker_count");
  }
  const ResidualSwitchPlanner planner(kDt, 3);
  EXPECT_EQ(planner.candidate_worker_count(), 3u);
  EXPECT_EQ(planner.sample_time_s(), kDt);
  EXPECT_FALSE(planner.latest_diagnostics().has_value());
}

// One way to spoil a valid request: change edits a fresh Request() in place and message is the
// refusal it must cause. The name becomes part of the test's name, so it has to be unique and may
// hold only letters, digits and underscores.
struct RefusalCase {
  std::string name;
  std::function<void(ResidualSwitchRequest&)> change;
  std::string message;
};

// GoogleTest prints a parameter through this operator when a case fails; without it the struct
// would show up as raw bytes.
std::ostream& operator<<(std::ostream& os, const RefusalCase& c) { return os << c.name; }

class PlanRefusal : public ::testing::TestWithParam<RefusalCase> {};

// Refused before anything is evaluated; the diagnostics of the last
// finished search stay as they were.
TEST_P(PlanRefusal, LeavesTheLatestDiagnostics) {
  ResidualSwitchPlanner planner(kDt, 2);
  // The first plan has to succeed, since an exception here would end the test. Its attempt count
  // is the mark by which the surviving record is recognised after the refusal.
  const std::size_t attempts = planner.Plan(Request()).diagnostics.attempts;
  ResidualSwitchRequest request = Request();
  GetParam().change(request);
  ExpectInvalidArgument([&] { planner.Plan(request); }, GetParam().message);
  ASSERT_TRUE(planner.latest_diagnostics().has_value());
  EXPECT_EQ(planner.latest_diagnostics()->attempts, attempts);
}

// One text covers all index rules. With attach 40 and 66 samples they are: attach at most 65,
// latest start below the attach, earliest start not above the latest, and output stop from 41 to
// 66.
constexpr const char* kIndexes = "residual switch search indexes are invalid";

// Each case breaks one rule and leaves the rest of the request valid, so the message can only come
// from that rule. The index cases use the first value past a limit, for example a stop of 67 for
// 66 samples or an earliest start of 36 against a latest of 35. The policy case casts 3, the first
// integer after the enumeration's last value, 2.
INSTANTIATE_TEST_SUITE_P(
    Requests, PlanRefusal,
    ::testing::Values(
        RefusalCase{"JointCounts",
                    [](auto& r) {
                      // Keeps only the branch's first joint, so a one-joint branch faces a
                      // two-joint raw command. The time column stays, which leaves the sample
                      // counts equal.
                      r.shaped_trajectory = JointTrajectory(r.shaped_trajectory.positions.leftCols(1), std::nullopt,
                                                            std::nullopt, r.shaped_trajectory.time);
                    },
                    "raw and shaped trajectories must have the same joint count"},
        RefusalCase{"AttachPastTheEnd", [](auto& r) { r.attach_index = 66; }, kIndexes},
        RefusalCase{"LatestStartAtTheAttach", [](auto& r) { r.latest_start_index = 40; }, kIndexes},
        RefusalCase{"EarliestAfterLatest", [](auto& r) { r.earliest_start_index = 36; }, kIndexes},
        RefusalCase{"OutputStopsAtTheAttach", [](auto& r) { r.output_stop_index = 40; }, kIndexes},
        RefusalCase{"OutputStopsPastTheEnd", [](auto& r) { r.output_stop_index = 67; }, kIndexes},
        RefusalCase{"AdvanceNaN", [](auto& r) { r.advance_s = kNaN; }, "advance_s must be finite and nonnegative"},
        RefusalCase{"AdvanceNegative", [](auto& r) { r.advance_s = -0.01; },
                    "advance_s must be finite and nonnegative"},
        RefusalCase{"Weight", [](auto& r) { r.shaping_weight = 1.5; },
                    "vibration_shaping_weight must be in [0.0, 1.0]"},
        RefusalCase{"Resolution", [](auto& r) { r.search_resolution_samples = 0; },
                    "search resolution and attempt budget must be positive"},
        RefusalCase{"Budget", [](auto& r) { r.max_qp_attempts = 0; },
                    "search resolution and attempt budget must be positive"},
        RefusalCase{"LimitsOfAnotherRobot", [](auto& r) { r.state_limits = SymmetricLimits(3, 1.0, 1.0, 1.0); },
                    "state_limits must have one entry per joint"},
        RefusalCase{"Policy", [](auto& r) { r.search_policy = static_cast<ResidualSwitchSearchPolicy>(3); },
                    "search_policy must be a residual switch search policy"}),
    [](const auto& info) { return info.param.name; });

TEST(ResidualSwitchPlanner, OutputStopOneAfterTheAttachIsAccepted) {
  ResidualSwitchPlanner planner(kDt, 1);
  ResidualSwitchRequest request = Request();
  // The stop is an exclusive end: 41 still keeps the attach sample 40, and 66 is the full sample
  // count. These are the two ends of the accepted range, next to the refused 40 and 67.
  request.output_stop_index = 41;
  EXPECT_NO_THROW(planner.Plan(request));
  request.output_stop_index = 66;
  EXPECT_NO_THROW(planner.Plan(request));
}

TEST(ResidualSwitchPlanner, EmptyRangeAndUnreadyBranchAreRuntimeErrors) {
  ResidualSwitchPlanner planner(kDt, 1);
  ResidualSwitchRequest request = Request();
  // Start 39 is still below attach 40 and the earliest start is not above the latest, so the index
  // checks pass. The range is found empty only when durations are worked out: 40 − 39 + 1 = 2.
  request.latest_start_index = 39;
  request.earliest_start_index = 39;  // durations 2 … 2, below the shortest of 4
  ExpectStdError<std::runtime_error>([&] { planner.Plan(request); }, "the constrained switch search range is empty");
  // Starts from a fresh request, because the narrowed start range would otherwise raise the first
  // error again and hide the second.
  request = Request();
  request.advance_s = 0.32;  // the attach time lands 0.2 s past the branch
  ExpectStdError<std::runtime_error>([&] { planner.Plan(request); }, "the aligned shaped branch was not ready");
  EXPECT_FALSE(planner.latest_diagnostics().has_value());
}

TEST(ResidualSwitchPlanner, ResetForgetsTheDiagnostics) {
  ResidualSwitchPlanner planner(kDt, 1);
  planner.Plan(Request());
  ASSERT_TRUE(planner.latest_diagnostics().has_value());
  planner.Reset();
  EXPECT_FALSE(planner.latest_diagnostics().has_value());
  // A refused request after Reset must not bring the old record back. Together with PlanRefusal
  // this shows that a refusal neither clears nor restores diagnostics.
  ResidualSwitchRequest request = Request();
  request.advance_s = -1.0;
  EXPECT_THROW(planner.Plan(request), native::InvalidArgumentError);
  EXPECT_FALSE(planner.latest_diagnostics().has_value());
}

// Fixes the sample time to this file's kDt, so that a case only has to give the spacing of the two
// moves in periods.
ResidualSwitchRequest TwoMoveRequest(double cycles) { return testing::TwoMoveRequest(cycles, kDt); }

// What a plan gives, its refusal's text or its segment, with its record.
struct PlanOutcome {
  // Stays empty when the plan succeeds. On a refusal it holds the text, while start_index and
  // positions keep their empty defaults, so two outcomes can be compared field by field without
  // asking first which kind they are.
  std::string error;
  std::optional<std::size_t> start_index;
  RowMajorMatrixXd positions;
  std::optional<ResidualSwitchSearchDiagnostics> diagnostics;
};

// Turns a plan into a value that can be compared, whether it returns or throws. The planner passed
// in must be the one that plan runs on, since the record is read from it afterwards.
PlanOutcome Outcome(const std::function<ResidualSwitchPlanResult()>& plan,
                    const ResidualSwitchPlanner& planner) {
  PlanOutcome outcome;
  try {
    const ResidualSwitchPlanResult result = plan();
    outcome.start_index = result.solution.start_index;
    outcome.positions = result.solution.trajectory.positions;
  } catch (const std::exception& error) {
    outcome.error = error.what();
  }
  // Read after the try block, so that a search that ended in an exception still contributes its
  // record.
  outcome.diagnostics = planner.latest_diagnostics();
  return outcome;
}

// declines says whether JudgeLeadIn has to return a refusal for the request. The case also uses it
// to decide if the exception text is checked.
struct VerdictCase {
  std::string name;
  std::function<ResidualSwitchRequest()> request;
  bool declines;
};

std::ostream& operator<<(std::ostream& os, const VerdictCase& c) { return os << c.name; }

class LeadInVerdict : public ::testing::TestWithParam<VerdictCase> {};

// A plan handed the lead-in's verdict is the plan that reaches it itself:
// same segment or same refusal, same record.
TEST_P(LeadInVerdict, HandedToThePlanChangesNothing) {
  const VerdictCase& c = GetParam();
  const ResidualSwitchRequest request = c.request();
  // Judging and planning share this planner, while the comparison plan runs on a second one.
  // Neither record can therefore be left over from the other's search.
  ResidualSwitchPlanner judging(kDt, 1);
  const ResidualSwitchLeadIn lead_in = judging.JudgeLeadIn(request);
  EXPECT_EQ(lead_in.refusal().has_value(), c.declines) << lead_in.refusal().value_or("");
  const PlanOutcome given = Outcome([&] { return judging.Plan(request, lead_in); }, judging);
  ResidualSwitchPlanner plain(kDt, 1);
  const PlanOutcome own = Outcome([&] { return plain.Plan(request); }, plain);

  EXPECT_EQ(given.error, own.error);
  EXPECT_EQ(given.start_index, own.start_index);
  EXPECT_EQ(given.positions, own.positions);
  ASSERT_EQ(given.diagnostics.has_value(), own.diagnostics.has_value());
  // The ASSERT above has made sure that both records exist or both are missing, so testing one is
  // enough before reading the two.
  if (given.diagnostics) {
    EXPECT_EQ(given.diagnostics->attempts, own.diagnostics->attempts);
    EXPECT_EQ(given.diagnostics->seed_duration_samples, own.diagnostics->seed_duration_samples);
    EXPECT_EQ(given.diagnostics->fallback_reasons, own.diagnostics->fallback_reasons);
    EXPECT_EQ(given.diagnostics->plain_shaping_peak_residual_by_axis_rad,
              own.diagnostics->plain_shaping_peak_residual_by_axis_rad);
  }
  if (c.declines) {
    // rfind with position 0 looks only at the start of the string, which makes this a starts-with
    // test. The text must open with the lead-in's own refusal and report attempts=0: a declined
    // lead-in ends the plan before any attempt is spent.
    EXPECT_EQ(given.error.rfind("planner_search_exhausted: " + *lead_in.refusal() + "; attempts=0", 0), 0u)
        << given.error;
  }
}

// declines is false for two different reasons. The moves a full period apart get a verdict that
// passes, while ModalRequest may start its switch at sample 5, where the move itself begins, and
// so gets no verdict. Handing over the lead-in has to be harmless in both cases.
INSTANTIATE_TEST_SUITE_P(Requests, LeadInVerdict,
                         ::testing::Values(VerdictCase{"HalfAPeriodApartTheLeadInDeclines",
                                                       [] { return TwoMoveRequest(0.5); }, true},
                                           VerdictCase{"APeriodApartTheLeadInPasses",
                                                       [] { return TwoMoveRequest(1.0); }, false},
                                           VerdictCase{"NoRestBeforeTheMoveNoVerdict", ModalRequest, false}),
                         [](const auto& info) { return info.param.name; });

// A raw command standing at 0 and a branch standing at 0.25 rad: the seed
// is the time the boxes need for 0.25 rad, in samples of 1/64 s, plus one.
struct SeedCase {
  std::string name;
  std::optional<double> max_velocity;
  std::optional<double> max_acceleration;
  std::optional<std::size_t> initial;
  std::size_t seed;
};

std::ostream& operator<<(std::ostream& os, const SeedCase& c) { return os << c.name; }

class SeedDuration : public ::testing::TestWithParam<SeedCase> {};

TEST_P(SeedDuration, FollowsTheLimitsWithinTheSearchWindow) {
  // 1/64 is exact in binary, so times such as 0.25 s and 0.5 s are exactly 16 and 32 samples. With
  // 0.01 s, rounding could shift the expected seed by one.
  constexpr double dt = 1.0 / 64.0;
  const JointTrajectory raw(RowMajorMatrixXd::Zero(80, 1), std::nullopt, std::nullopt,
                            testing::UniformTimes(0.0, dt, 80));
  const JointTrajectory shaped(RowMajorMatrixXd::Constant(80, 1, 0.25), std::nullopt, std::nullopt,
                               testing::UniformTimes(0.0, dt, 80));
  // Attach 70 with starts 0 to 60 gives 70 − 60 + 1 = 11 up to 70 − 0 + 1 = 71 samples, the window
  // the seeds are clamped to.
  ResidualSwitchRequest request = SwitchRequest(raw, shaped, 70, 60, 0, 0.0);  // durations 11 … 71
  request.state_limits = SymmetricLimits(1, GetParam().max_velocity, GetParam().max_acceleration, std::nullopt);
  request.initial_duration_samples = GetParam().initial;
  // With a budget of one, the list of attempted durations can hold nothing but the seed, which the
  // last check relies on.
  request.max_qp_attempts = 1;
  ResidualSwitchPlanner planner(dt, 1);
  try {
    planner.Plan(request);
  } catch (const std::runtime_error&) {
    // Exhaustion is fine: only the seed is of interest.
  }
  ASSERT_TRUE(planner.latest_diagnostics().has_value());
  EXPECT_EQ(planner.latest_diagnostics()->seed_duration_samples, GetParam().seed);
  EXPECT_EQ(planner.latest_diagnostics()->attempted_duration_samples, std::vector<std::size_t>{GetParam().seed});
}

// The seed follows the slower of the two boxes. At 1 rad/s the 0.25 rad take 16 samples, so 17; an
// acceleration of 2 needs 32 samples, which outweighs the velocity's 16 and gives 33. For the
// bound 1e-310 the quotient 0.25 / 1e-310 overflows to infinity and ends at 71. A given initial
// duration replaces the computed seed but is clamped as well: 500 becomes 71 and 2 becomes 11.
INSTANTIATE_TEST_SUITE_P(
    Cases, SeedDuration,
    ::testing::Values(SeedCase{"Velocity", 1.0, {}, {}, 17},         // 0.25 s
                      SeedCase{"Acceleration", 1.0, 2.0, {}, 33},     // √(2·0.25/2) = 0.5 s
                      SeedCase{"NoBoxesShortest", {}, {}, {}, 11},    // max(0 + 1, 4), raised to the window
                      SeedCase{"SubnormalBound", 1e-310, {}, {}, 71},  // an infinite time, clamped
                      SeedCase{"InitialAboveTheWindow", 1.0, {}, 500, 71},
                      SeedCase{"InitialBelowTheWindow", 1.0, {}, 2, 11}),
    [](const auto& info) { return info.param.name; });

TEST(ResidualSwitchPlanner, AttemptsReportTheGridCandidatesAreSolvedOn) {
  for (const bool modal : {false, true}) {
    ResidualSwitchPlanner planner(kDt, 1);
    ResidualSwitchRequest request = modal ? ModalRequest() : Request();
    // The check for exactly three details needs a search that spends its whole budget of 3, with a
    // switch found or not.
    request.search_policy = ResidualSwitchSearchPolicy::SHORTEST_FEASIBLE;
    request.max_qp_attempts = 3;
    try {
      planner.Plan(request);
    } catch (const std::runtime_error&) {
      // Three attempts may not find a switch; they are reported either way.
    }
    const ResidualSwitchSearchDiagnostics& d = *planner.latest_diagnostics();
    ASSERT_EQ(d.attempt_details.size(), 3u);
    // On the modal grid of 50 Hz a coarse step is 1/50 = 0.02 s, two command samples. Without a
    // modal configuration candidates are solved on the command grid itself.
    for (const auto& attempt : d.attempt_details) EXPECT_DOUBLE_EQ(attempt.coarse_period_s, modal ? 0.02 : kDt);
  }
}

TEST(ResidualSwitchPlanner, AttachPointModesAreFlagged) {
  ResidualSwitchPlanner planner(kDt, 1);
  ResidualSwitchRequest request = Request();
  // Modes are only reported here, since the request has no modal configuration; that is why the
  // NaN and negative rows do not stop the plan. The output lists the rows joint by joint, two for
  // joint 0 and then three for joint 1.
  request.modal_params_by_axis = {Rows({{10.0, 0.1}, {50.0, 0.01}}), Rows({{50.0, 0.5}, {kNaN, 0.1}, {-1.0, 0.2}})};
  const std::vector<ResidualFallbackModalDiagnostics> modes = planner.Plan(request).diagnostics.attach_point_modes;
  ASSERT_EQ(modes.size(), 5u);
  // Compared as whole vectors, so the order of flags within a row counts. The NaN row has a single
  // flag because a NaN frequency is not below any minimum, whereas −1 is both invalid and too low.
  const std::vector<std::vector<std::string>> flags{
      {"frequency_below_operational_minimum"},
      {"damping_below_operational_range"},
      {"damping_above_operational_range"},
      {"physically_invalid_modal_value"},
      {"physically_invalid_modal_value", "frequency_below_operational_minimum"}};
  const std::vector<std::size_t> axes{0, 0, 1, 1, 1};
  for (std::size_t i = 0; i < modes.size(); ++i) {
    EXPECT_EQ(modes[i].flags, flags[i]) << "row " << i;
    EXPECT_EQ(modes[i].axis, axes[i]) << "row " << i;
  }
  // The row's 50 rad/s is about 7.96 Hz, or 2π / (50 · 0.01) ≈ 12.57 samples per cycle.
  EXPECT_DOUBLE_EQ(modes[1].frequency_hz, 50.0 / (2.0 * M_PI));
  EXPECT_DOUBLE_EQ(modes[1].samples_per_cycle, 2.0 * M_PI / (50.0 * kDt));
  EXPECT_EQ(modes[1].damping_ratio, 0.01);
  EXPECT_TRUE(std::isnan(modes[3].samples_per_cycle));
  EXPECT_TRUE(std::isnan(modes[4].samples_per_cycle));
}

// The bisection's answer is the shortest feasible duration: one sample
// shorter, seeded directly, is infeasible.
TEST(ResidualSwitchPlanner, ShortestFeasibleIsShortest) {
  ResidualSwitchRequest request = Request();
  // Tighter than Request(): acceleration falls from 40 to 25 and jerk from 2000 to 600, so that
  // the 6-sample window becomes infeasible and the bisection has something to find.
  request.state_limits = SymmetricLimits(2, 3.0, 25.0, 600.0);
  request.search_policy = ResidualSwitchSearchPolicy::SHORTEST_FEASIBLE;
  request.max_qp_attempts = 20;
  ResidualSwitchPlanner planner(kDt, 1);
  const ResidualSwitchPlanResult result = planner.Plan(request);
  const std::size_t shortest = result.diagnostics.selected_candidate->duration_samples;
  // At 6 the next step would prove nothing: a seed of 5 lies below the window and would be clamped
  // back to 6, the duration just found feasible.
  ASSERT_GT(shortest, 6u) << "the limits should rule out the shortest window";
  request.search_policy = ResidualSwitchSearchPolicy::FIRST_FEASIBLE;
  request.initial_duration_samples = shortest - 1;
  // A single attempt tries the seed alone, so the exception speaks for exactly shortest − 1
  // samples and the search cannot move on to a longer, feasible duration.
  request.max_qp_attempts = 1;
  EXPECT_THROW(planner.Plan(request), std::runtime_error);
  EXPECT_NE(planner.latest_diagnostics()->attempt_outcomes[0], "feasible");
}

// ---------------------------------------------------------------- worker threads

void ExpectSamePlan(const ResidualSwitchPlanResult& a, const ResidualSwitchPlanResult& b) {
  // Discrete results, such as starts, attempts, outcomes and reasons, must agree exactly;
  // positions and energies may differ by solver rounding. A failed ASSERT leaves only this
  // function, so a caller that loops has to ask HasFailure() itself.
  const ResidualSwitchSearchDiagnostics& x = a.diagnostics;
  const ResidualSwitchSearchDiagnostics& y = b.diagnostics;
  EXPECT_EQ(a.solution.start_index, b.solution.start_index);
  // Has to stop here on a mismatch, since the subtraction below needs matrices of equal size.
  ASSERT_EQ(a.solution.trajectory.sample_count(), b.solution.trajectory.sample_count());
  EXPECT_LE((a.solution.trajectory.positions - b.solution.trajectory.positions).cwiseAbs().maxCoeff(), 1e-9);
  EXPECT_EQ(x.attempts, y.attempts);
  EXPECT_EQ(x.attempted_duration_samples, y.attempted_duration_samples);
  EXPECT_EQ(x.attempt_outcomes, y.attempt_outcomes);
  EXPECT_EQ(x.fallback_reasons, y.fallback_reasons);
  EXPECT_EQ(x.selected_candidate_ordinal, y.selected_candidate_ordinal);
  ASSERT_EQ(x.candidates.size(), y.candidates.size());
  for (std::size_t i = 0; i < x.candidates.size(); ++i) {
    EXPECT_EQ(x.candidates[i].duration_samples, y.candidates[i].duration_samples);
    EXPECT_EQ(x.candidates[i].smoothness_rejection_reason, y.candidates[i].smoothness_rejection_reason);
    // The tolerance is absolute up to an energy of 1 and relative above it: 1e-9 at 0.3, but 2e-7
    // at 200.
    if (x.candidates[i].normalized_terminal_residual_energy) {
      EXPECT_NEAR(*x.candidates[i].normalized_terminal_residual_energy,
                  *y.candidates[i].normalized_terminal_residual_energy,
                  1e-9 * std::max(1.0, *y.candidates[i].normalized_terminal_residual_energy));
    }
  }
}

ResidualSwitchRequest ScanRequest(bool modal) {
  ResidualSwitchRequest request = modal ? ModalRequest() : Request();
  // The scan spreads its candidates over the workers, which makes this the policy where the worker
  // count could show in the result. A step of 2 samples and a budget of 16 give it enough
  // candidates.
  request.search_policy = ResidualSwitchSearchPolicy::RESIDUAL_OPTIMAL;
  request.search_resolution_samples = 2;
  request.max_qp_attempts = 16;
  return request;
}

// The parameter chooses the modal request. The plain TEST of the same suite name further down does
// not use this fixture, so GetParam() is not available there.
class WorkerCount : public ::testing::TestWithParam<bool> {};

TEST_P(WorkerCount, OneTwoAndFourWorkersAgree) {
  const ResidualSwitchRequest request = ScanRequest(GetParam());
  ResidualSwitchPlanner one(kDt, 1);
  const ResidualSwitchPlanResult reference = one.Plan(request);
  ASSERT_GE(reference.diagnostics.attempts, 12u);  // a scan of at least 8 candidates after the adaptive search
  for (const std::size_t workers : {2u, 4u}) {
    ResidualSwitchPlanner planner(kDt, workers);
    ExpectSamePlan(planner.Plan(request), reference);
    ExpectSamePlan(planner.Plan(request), reference);  // again, on warm worker caches
  }
}

INSTANTIATE_TEST_SUITE_P(Sources, WorkerCount, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ModalAware" : "CommandSpace"; });

// Plans in a row on four workers, one planner: every plan selects the same
// switch with the same attempts, whatever the threads' interleaving and the
// state of the cached solvers.
TEST(WorkerCount, RepeatedFourWorkerPlansAgree) {
  // Cuts the request down to its first joint to make a single plan cheap, then repeats it many
  // times, because an ordering fault between threads may show only in some runs.
  ResidualSwitchRequest request = ScanRequest(false);
  // leftCols yields a view expression, so the derivatives are copied into matrices of their own
  // before they are passed on. They are cut to one column like the positions, to keep the joint
  // counts equal.
  request.raw_trajectory = JointTrajectory(request.raw_trajectory.positions.leftCols(1),
                                           RowMajorMatrixXd(request.raw_trajectory.velocities().leftCols(1)),
                                           RowMajorMatrixXd(request.raw_trajectory.accelerations().leftCols(1)),
                                           request.raw_trajectory.time);
  request.shaped_trajectory = JointTrajectory(request.shaped_trajectory.positions.leftCols(1),
                                              RowMajorMatrixXd(request.shaped_trajectory.velocities().leftCols(1)),
                                              RowMajorMatrixXd(request.shaped_trajectory.accelerations().leftCols(1)),
                                              request.shaped_trajectory.time);
  // Must follow the cut to one joint: a box for two joints would be refused as not having one
  // entry per joint.
  request.state_limits = SymmetricLimits(1, 3.0, 40.0, 2000.0);
  // Attach 40 gives 40 − 27 + 1 = 14 as the longest duration, and start 35 still gives 6. At a
  // resolution of 1 these are 9 durations, the same number as the attempt budget.
  request.earliest_start_index = 27;  // durations 6 … 14: small programmes, many plans
  request.search_resolution_samples = 1;
  request.max_qp_attempts = 9;
  ResidualSwitchPlanner planner(kDt, 4);
  // Comes from a separate planner with one worker, so neither threads nor this test's cached
  // solvers can influence the reference.
  const ResidualSwitchPlanResult reference = ResidualSwitchPlanner(kDt, 1).Plan(request);
  ASSERT_GE(reference.diagnostics.attempts, 6u);  // a scan that keeps all four workers busy
  for (int run = 0; run < 200; ++run) {
    ExpectSamePlan(planner.Plan(request), reference);
    // Stops at the first differing plan; otherwise one fault could repeat its messages up to 200
    // times.
    if (HasFailure()) break;
  }
}

}  // namespace
}  // namespace vantrel::control::shaper
