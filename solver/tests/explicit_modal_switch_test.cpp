/*
 * Checks SolveExplicitModalSwitchTrajectory and the assembly of its constraint rows. Small
 * requests from the shared fixture are adjusted, solved and compared with answers obtained another
 * way: a dense KKT solve for the equality-constrained problem, and a time simulation of the modes
 * for the reported responses and residuals. The tests of limits and of the residual bound first
 * solve a free problem and derive their numbers from it, so that the constraint is known to
 * matter. The remaining tests pin down the failure message, the objective's constant term, the
 * reported sizes and cache counters, and the row layout.
 */
#include "vantrel/control/shaper/explicit_modal_switch.h"

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "modal_switch_programme.h"
#include "explicit_switch_fixture.h"
#include "switch_kkt_reference.h"
#include "switch_test_support.h"
#include "vantrel/testing/matrix_values.h"

namespace vantrel::control::shaper {
namespace {

using testing::BaseRequest;
using testing::DenseOptimum;
using testing::HeldHistory;
using testing::kDt;
using testing::kWindow;
using testing::QuinticMove;
using testing::SimulateAxis;
using testing::SolveByKkt;
using testing::WithRingingHistory;
using testing::WithTail;
using testing::WithTwoModesOnAxisOne;
using util::timing::JointStateBox;
using util::timing::JointStateLimits;
using util::timing::JointTrajectory;
using vantrel::testing::ExpectNearScaled;
using vantrel::testing::Rows;
using vantrel::testing::Vec;
using Matrix = native::RowMajorMatrixXd;
using Index = Eigen::Index;

constexpr double kInf = std::numeric_limits<double>::infinity();

// ---------------------------------------------------------------- without limits or bound

struct SwitchCase {
  // Becomes part of the test's name through CaseName, so it must be unique and made of letters,
  // digits and underscores.
  std::string name;
  // Edits a fresh BaseRequest() in place; whatever it leaves alone keeps the base value.
  std::function<void(ExplicitModalSwitchRequest&)> adjust;
};

// The list is built on the first call and then shared, so an index means the same case to
// Request() and to CaseName().
const std::vector<SwitchCase>& SwitchCases() {
  static const std::vector<SwitchCase> cases = {
      {"one_mode", [](ExplicitModalSwitchRequest&) {}},
      {"condensed", [](ExplicitModalSwitchRequest& r) { r.condense_post_switch_states = true; }},
      {"fixed_tail", WithTail},
      {"fixed_tail_condensed",
       [](ExplicitModalSwitchRequest& r) {
         // WithTail starts the tail at the last row of the reference present at that moment, so a
         // case that also replaced the reference would have to do so first.
         WithTail(r);
         r.condense_post_switch_states = true;
       }},
      {"two_axes_two_modes", WithTwoModesOnAxisOne},
      {"two_axes_two_modes_condensed_tail",
       [](ExplicitModalSwitchRequest& r) {
         WithTwoModesOnAxisOne(r);
         WithTail(r);
         r.condense_post_switch_states = true;
       }},
      {"ringing_history_no_tracking",
       [](ExplicitModalSwitchRequest& r) {
         WithRingingHistory(r);
         r.tracking_weight = 0.0;
       }},
      // A modelled axis that does not move: amplitude 1 mrad, residual weight ×1e6.
      {"stationary_modelled_axis",
       [](ExplicitModalSwitchRequest& r) {
         WithRingingHistory(r);
         // Joint 0 goes from 0.0 to 0.0 and the ripple is zero too, so its reference stands still
         // and its mode is excited by the ramping history.
         r.native_reference = QuinticMove(Vec({0.0, 0.2}), Vec({0.0, -0.3}), 1.0, kDt, kWindow, 0.0);
         // With the 1e6 factor this comes to 1e-3 × 1e6 = 1000 on the squared residual; the base
         // weight of 1000 would come to 1e9 and spoil the conditioning.
         r.modal_objective_weight = 1e-3;
       }},
  };
  return cases;
}

// Runs the same cases through several tests. The parameter is an index into SwitchCases(), and no
// case sets limits or a residual bound, which leaves a problem with equality constraints alone,
// one that a single linear KKT system can answer.
class EqualityOnlySwitch : public ::testing::TestWithParam<std::size_t> {
 protected:
  ExplicitModalSwitchRequest Request() const {
    ExplicitModalSwitchRequest request = BaseRequest();
    SwitchCases()[GetParam()].adjust(request);
    return request;
  }
};

std::string CaseName(const ::testing::TestParamInfo<std::size_t>& info) { return SwitchCases()[info.param].name; }

// The solver and the dense reference get the same request and must agree on motion and objective,
// so an error in assembly or in the mapping back to a trajectory shows up as a difference.
TEST_P(EqualityOnlySwitch, SolvesTheKktSystemOfTheSameProblem) {
  const ExplicitModalSwitchRequest request = Request();
  const ExplicitModalSwitchOptimizationResult result = SolveExplicitModalSwitchTrajectory(request, nullptr);
  const DenseOptimum expected = SolveByKkt(request);

  ExpectNearScaled(result.trajectory.positions, expected.positions, 1e-6, "positions");
  ExpectNearScaled(result.trajectory.velocities(), expected.velocities, 1e-6, "velocities");
  ExpectNearScaled(result.trajectory.accelerations(), expected.accelerations, 1e-6, "accelerations");
  ASSERT_TRUE(result.report.objective_value.has_value());
  // The tolerance is relative for large objectives and absolute below 1, where a relative one
  // would demand more than the solver's accuracy.
  EXPECT_NEAR(*result.report.objective_value, expected.objective, 1e-6 * std::max(1.0, std::abs(expected.objective)));
  EXPECT_EQ(result.report.status, "Solved");
  EXPECT_LE(result.report.max_constraint_violation, 1e-7);
  EXPECT_LE(result.report.max_modal_dynamics_residual, 1e-7);
  // Exactly zero, not merely small, because no bound is configured that could be violated.
  EXPECT_EQ(result.report.max_terminal_residual_bound_violation_rad, 0.0);
}

// Feeds the solved positions through SimulateAxis and recomputes every residual figure from that
// output, so the reported values are checked against the dynamics and not against the optimiser's
// own states.
TEST_P(EqualityOnlySwitch, ReportsTheResidualOfARe_simulatedCascade) {
  const ExplicitModalSwitchRequest request = Request();
  const ExplicitModalSwitchOptimizationResult result = SolveExplicitModalSwitchTrajectory(request, nullptr);
  const Index tail = request.fixed_tail ? request.fixed_tail->sample_count() : 0;
  // The fixture's horizon of 0.0975 s at 5 ms is 19.5 samples, which rounds up to 20.
  const Index hold = 20;
  ASSERT_EQ(result.modal_states_by_axis.size(), request.modes_rad_s_by_axis.size());

  double energy = 0.0;
  double largest = 0.0;
  double sum = 0.0;
  for (const auto& [axis, modes] : request.modes_rad_s_by_axis) {
    SCOPED_TRACE("axis " + std::to_string(axis));
    const auto j = static_cast<Index>(axis);
    const Eigen::VectorXd tail_column =
        tail ? Eigen::VectorXd(request.fixed_tail->positions.col(j)) : Eigen::VectorXd(0);
    // The command held after the switch is the last tail sample or, without a tail, the last
    // reference sample. The reference can stand in for the solution here because the boundary
    // conditions pin the window's end.
    const double u_end = tail ? tail_column[tail - 1] : request.native_reference.positions(kWindow - 1, j);
    const Eigen::VectorXd output = SimulateAxis(modes, kDt, request.command_history.positions.col(j),
                                                result.trajectory.positions.col(j), tail_column, hold, u_end);
    const Matrix& states = result.modal_states_by_axis.at(axis);
    // The states cover window, tail and hold, so 40 + 8 + 20 = 68 rows with the tail and 60
    // without, also when the post-switch states are condensed out of the programme.
    EXPECT_EQ(states.rows(), kWindow + tail + hold);
    EXPECT_EQ(states.cols(), 2 * modes.rows());
    ExpectNearScaled(result.modal_response_by_axis_rad.at(axis), Matrix(output), 1e-7, "response");

    // The residual is the modelled output minus the held command, taken over the hold samples
    // alone; window and tail samples don't count.
    const Eigen::VectorXd residual = output.tail(hold).array() - u_end;
    ExpectNearScaled(result.terminal_residual_by_axis_rad.at(axis), Matrix(residual), 1e-7, "residual");
    EXPECT_NEAR(result.terminal_rms_residual_by_axis_rad.at(axis), std::sqrt(residual.squaredNorm() / hold), 1e-7);
    EXPECT_NEAR(result.terminal_peak_residual_by_axis_rad.at(axis), residual.cwiseAbs().maxCoeff(), 1e-7);
    // The move's size normalises the energy across axes. The floor of 1e-3 rad avoids a division
    // by zero for an axis that does not move.
    const double amplitude = std::max(1e-3, std::abs(u_end - request.native_reference.positions(0, j)));
    energy += residual.squaredNorm() / (amplitude * amplitude);
    largest = std::max(largest, residual.cwiseAbs().maxCoeff());
    // Sums one peak per axis, so the average compared below is a mean of axis peaks and not a mean
    // over samples.
    sum += residual.cwiseAbs().maxCoeff();
  }
  EXPECT_NEAR(result.normalized_terminal_residual_energy, energy, 1e-6 * std::max(1.0, energy));
  EXPECT_NEAR(result.max_terminal_residual_rad, largest, 1e-7);
  EXPECT_NEAR(result.average_terminal_residual_rad, sum / static_cast<double>(request.modes_rad_s_by_axis.size()),
              1e-7);
}

TEST_P(EqualityOnlySwitch, TrajectoryLivesOnTheReferenceGridWithSampleAlignedJerks) {
  const ExplicitModalSwitchRequest request = Request();
  const ExplicitModalSwitchOptimizationResult result = SolveExplicitModalSwitchTrajectory(request, nullptr);
  EXPECT_EQ(result.trajectory.time, request.native_reference.time);
  const Matrix& a = result.trajectory.accelerations();
  const Matrix& jerks = result.trajectory.jerks();
  // Each jerk is the forward difference of two accelerations, which gives 39 values for 40
  // samples.
  for (Index k = 0; k + 1 < kWindow; ++k) {
    ExpectNearScaled(Matrix(jerks.row(k)), Matrix((a.row(k + 1) - a.row(k)) / kDt), 1e-12, "jerk");
  }
  // The last sample has no successor to difference with, so it repeats the jerk before it, and
  // does so exactly.
  EXPECT_EQ(jerks.row(kWindow - 1), jerks.row(kWindow - 2));
}

// The range excludes its end, so indices 0 to 7 cover the eight entries of SwitchCases(). Adding
// or removing an entry means changing the 8 as well.
INSTANTIATE_TEST_SUITE_P(Cases, EqualityOnlySwitch, ::testing::Range<std::size_t>(0, 8), CaseName);

// Condensing eliminates the states after the window instead of optimising them. The plan and the
// reported states must stay the same while the programme shrinks.
TEST(ExplicitModalSwitch, CondensingKeepsTheOptimumWithFewerVariablesAndRows) {
  ExplicitModalSwitchRequest request = BaseRequest();
  WithTail(request);
  WithTwoModesOnAxisOne(request);
  const ExplicitModalSwitchOptimizationResult full = SolveExplicitModalSwitchTrajectory(request, nullptr);
  request.condense_post_switch_states = true;
  const ExplicitModalSwitchOptimizationResult condensed = SolveExplicitModalSwitchTrajectory(request, nullptr);

  ExpectNearScaled(condensed.trajectory.positions, full.trajectory.positions, 1e-6, "positions");
  for (const auto& [axis, states] : full.modal_states_by_axis) {
    ExpectNearScaled(condensed.modal_states_by_axis.at(axis), states, 1e-6, "states");
  }
  // L + H = 8 + 20 samples fewer of 2 + 4 states.
  const std::size_t removed = (8 + 20) * (2 + 4);
  // 28 samples × 6 states = 168. Each eliminated state takes its own dynamics equation with it, so
  // variables and rows drop by the same number.
  EXPECT_EQ(full.report.variable_count - condensed.report.variable_count, removed);
  EXPECT_EQ(full.report.constraint_count - condensed.report.constraint_count, removed);
}

// ---------------------------------------------------------------- limits and the residual bound

TEST(ExplicitModalSwitch, ActiveLimitsHoldOnThePlannedSegment) {
  ExplicitModalSwitchRequest request = BaseRequest();
  WithTwoModesOnAxisOne(request);
  const ExplicitModalSwitchOptimizationResult free = SolveExplicitModalSwitchTrajectory(request, nullptr);
  // Boxes at 95 % of what the unconstrained plan uses, so that each binds.
  const auto box_below = [](const Matrix& values) {
    // Takes the larger of the two signs per joint and makes the box symmetric: a peak of 2.0 gives
    // ±1.9.
    const Eigen::VectorXd peak = values.cwiseAbs().colwise().maxCoeff().transpose() * 0.95;
    return JointStateBox(-peak, peak);
  };
  const Matrix& p = free.trajectory.positions;
  // The position box is left 0.02 wider than the free plan on both sides, so it is not expected to
  // bind and is checked for violation alone.
  JointStateBox position_box(p.colwise().minCoeff().transpose().array() - 0.02,
                             p.colwise().maxCoeff().transpose().array() + 0.02);
  request.limits = JointStateLimits(position_box, box_below(free.trajectory.velocities()),
                                    box_below(free.trajectory.accelerations()), box_below(free.trajectory.jerks()));
  const ExplicitModalSwitchOptimizationResult limited = SolveExplicitModalSwitchTrajectory(request, nullptr);

  // Finds the worst violation and the smallest remaining gap over both joints and both sides. A
  // binding box therefore needs to be touched by one joint on one side, not by all of them.
  const auto check = [](const Matrix& values, const JointStateBox& box, const char* what, bool binds) {
    double violation = 0.0;
    double closest = kInf;
    for (Index j = 0; j < values.cols(); ++j) {
      violation = std::max({violation, values.col(j).maxCoeff() - box.upper[j], box.lower[j] - values.col(j).minCoeff()});
      closest = std::min({closest, box.upper[j] - values.col(j).maxCoeff(), values.col(j).minCoeff() - box.lower[j]});
    }
    EXPECT_LE(violation, 1e-7) << what;
    if (binds) {
      EXPECT_LE(closest, 1e-5) << what << " box never reached";
    }
  };
  check(limited.trajectory.positions, *request.limits.q, "position", false);
  check(limited.trajectory.velocities(), *request.limits.qd, "velocity", true);
  check(limited.trajectory.accelerations(), *request.limits.qdd, "acceleration", true);
  check(limited.trajectory.jerks(), *request.limits.qddd, "jerk", true);
  EXPECT_LE(limited.report.max_constraint_violation, 1e-7);

  // Limits change the plan but must not disturb the modal dynamics, so the response is simulated
  // again from the limited positions, with an empty tail and 20 hold samples.
  for (const auto& [axis, modes] : request.modes_rad_s_by_axis) {
    const auto j = static_cast<Index>(axis);
    const Eigen::VectorXd output =
        SimulateAxis(modes, kDt, request.command_history.positions.col(j), limited.trajectory.positions.col(j),
                     Eigen::VectorXd(0), 20, request.native_reference.positions(kWindow - 1, j));
    ExpectNearScaled(limited.modal_response_by_axis_rad.at(axis), Matrix(output), 1e-7, "response");
  }
}

TEST(ExplicitModalSwitch, TerminalBoundCapsTheResidual) {
  ExplicitModalSwitchRequest request = BaseRequest();
  WithTwoModesOnAxisOne(request);
  request.modal_objective_weight = 1.0;  // weak enough that the bound has to act
  const ExplicitModalSwitchOptimizationResult free = SolveExplicitModalSwitchTrajectory(request, nullptr);
  // Each bound is 30 % of the peak the free solve leaves, which makes that free solution
  // infeasible and forces the bound to act.
  const double bound0 = 0.3 * free.terminal_peak_residual_by_axis_rad.at(0);
  const double bound1 = 0.3 * free.terminal_peak_residual_by_axis_rad.at(1);
  // Stops here if the free residual is tiny, since the bound would then be lost in the 1e-7
  // tolerance and the ratios below would mean little.
  ASSERT_GT(bound0, 1e-6);
  request.max_terminal_residual_rad = std::vector<double>{bound0, bound1};
  // The bound has to hold both with explicit post-switch states and with condensed ones, where the
  // residual is expressed through other variables.
  for (bool condensed : {false, true}) {
    request.condense_post_switch_states = condensed;
    const ExplicitModalSwitchOptimizationResult bounded = SolveExplicitModalSwitchTrajectory(request, nullptr);
    EXPECT_LE(bounded.terminal_peak_residual_by_axis_rad.at(0), bound0 + 1e-7) << condensed;
    EXPECT_LE(bounded.terminal_peak_residual_by_axis_rad.at(1), bound1 + 1e-7) << condensed;
    // The larger of the two peak-to-bound ratios must be 1, so at least one axis sits on its bound
    // while the other may stay below.
    EXPECT_NEAR(std::max(bounded.terminal_peak_residual_by_axis_rad.at(0) / bound0,
                         bounded.terminal_peak_residual_by_axis_rad.at(1) / bound1),
                1.0, 1e-5)
        << "the bound should be what limits the residual";
    EXPECT_LE(bounded.report.max_terminal_residual_bound_violation_rad, 1e-7);
  }
}

// The parameter says whether a terminal residual bound is configured; the request is infeasible
// either way.
class InfeasibleSwitch : public ::testing::TestWithParam<bool> {};

// A velocity box that excludes the reference's own start velocity cannot
// hold together with the boundary condition.
TEST_P(InfeasibleSwitch, FailsWithTheStatusAndTheBoundHintOnlyWithABound) {
  ExplicitModalSwitchRequest request = BaseRequest();
  request.native_reference = QuinticMove(Vec({0.0, 0.2}), Vec({0.5, -0.3}), 1.0, kDt, kWindow, 0.0);
  Matrix velocities = request.native_reference.velocities();
  // The start velocity of joint 0 becomes 3.0, above the upper limit of 2.0 set below. Joint 1
  // starts at 0.0, well inside its ±50.
  velocities.row(0) = Rows({{3.0, 0.0}});
  request.native_reference = JointTrajectory(request.native_reference.positions, velocities,
                                             request.native_reference.accelerations(), request.native_reference.time);
  request.limits = JointStateLimits(std::nullopt, JointStateBox(Vec({-50.0, -50.0}), Vec({2.0, 50.0})));
  if (GetParam()) request.max_terminal_residual_rad = std::vector<double>{0.01};
  try {
    SolveExplicitModalSwitchTrajectory(request, nullptr);
    // Reached when the solve returns normally, which would otherwise let the test pass without
    // checking anything.
    ADD_FAILURE() << "expected std::runtime_error";
  } catch (const std::runtime_error& e) {
    const std::string text = e.what();
    const std::string prefix = "Explicit modal switch optimization failed with status ";
    // Searching backwards from position 0 can match at the very start only, which makes this a
    // starts-with test.
    EXPECT_EQ(text.rfind(prefix, 0), 0U) << text;
    const std::string hint = "; the configured terminal residual bound may be infeasible with the command constraints";
    // An ends-with test. The size comparison comes first because the unsigned subtraction would
    // wrap around for a text shorter than the hint.
    const bool has_hint = text.size() > hint.size() && text.compare(text.size() - hint.size(), hint.size(), hint) == 0;
    EXPECT_EQ(has_hint, GetParam()) << text;
    // What lies between prefix and hint is the status. The hint's length is taken off only if it
    // was found, otherwise the status itself would be cut short.
    const std::string status = text.substr(prefix.size(), text.size() - prefix.size() - (has_hint ? hint.size() : 0));
    EXPECT_NE(status, "Solved");
    EXPECT_NE(status, "AlmostSolved");
    EXPECT_FALSE(status.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Bound, InfeasibleSwitch, ::testing::Bool());

// ---------------------------------------------------------------- report

TEST(ExplicitModalSwitch, ObjectiveIncludesTheConstantTerm) {
  // At rest on a constant reference every term vanishes; the solver alone
  // would report −Σ tracking·ref².
  const Eigen::VectorXd held = Vec({0.7, -1.2});
  ExplicitModalSwitchRequest request{QuinticMove(held, held, 0.0, kDt, 20), HeldHistory(held, 0.0, kDt, 5),
                                     std::nullopt, JointStateLimits(), {{1, Rows({{30.0, 0.1}})}}};
  // Without the constant the tracking term alone would give −3 · 20 · (0.7² + 1.2²) = −115.8, far
  // outside the tolerance of 1e-7 around zero.
  request.tracking_weight = 3.0;
  // The axis does not move (amplitude 1 mrad), so keep its residual weight
  // modest: the constant then stays small enough to cancel to rounding.
  request.modal_objective_weight = 1e-6;
  const ExplicitModalSwitchOptimizationResult result = SolveExplicitModalSwitchTrajectory(request, nullptr);
  ASSERT_TRUE(result.report.objective_value.has_value());
  EXPECT_NEAR(*result.report.objective_value, 0.0, 1e-7);
  ExpectNearScaled(result.trajectory.positions, request.native_reference.positions, 1e-8, "positions");
}

TEST(ExplicitModalSwitch, SizesOfTheProgrammeAreReported) {
  const ExplicitModalSwitchRequest request = BaseRequest();
  const ExplicitModalSwitchOptimizationResult result = SolveExplicitModalSwitchTrajectory(request, nullptr);
  // For 40 samples, 2 joints and 20 hold samples the sums below are 240 + 120 = 360 variables and
  // 156 + 12 + 120 = 288 rows.
  const ExplicitModalSwitchQpReport& report = result.report;
  // 3·N·dof motion variables and (N + H)·2 states of the one modelled axis.
  EXPECT_EQ(report.variable_count, 3U * 40 * 2 + (40 + 20) * 2);
  // integration 2·(N−1)·dof, boundaries 6·dof, dynamics (N + H)·2.
  EXPECT_EQ(report.constraint_count, 2U * 39 * 2 + 6 * 2 + 60 * 2);
  // Two matrices in compressed column form: 4-byte column starts, one more than there are columns,
  // then a 4-byte row index and an 8-byte value per nonzero. The column starts alone take 4 · 2 ·
  // 361 = 2888 bytes.
  EXPECT_EQ(report.matrix_storage_bytes,
            4 * (2 * (report.variable_count + 1) + 3 * (report.quadratic_nonzeros + report.constraint_nonzeros)));
  EXPECT_GT(report.quadratic_nonzeros, 0U);
  EXPECT_GE(report.assembly_time_s, 0.0);
  EXPECT_GE(report.conic_conversion_time_s, 0.0);
  // The iterations are a part of the solve, so their time cannot exceed it.
  EXPECT_GE(report.solve_time_s, report.solver_iteration_time_s);
  EXPECT_GT(report.solver_setup_time_s, 0.0);
}

TEST(ExplicitModalSwitch, ZeroJerkWeightAddsNoObjectiveEntries) {
  ExplicitModalSwitchRequest request = BaseRequest();
  const std::size_t with_jerk = SolveExplicitModalSwitchTrajectory(request, nullptr).report.quadratic_nonzeros;
  // The jerk term couples a_k with a_{k+1} and so creates entries off the diagonal. The
  // acceleration weight of 1.0 keeps the diagonal filled, so 39 steps × 2 joints × 2 symmetric
  // entries = 156 disappear.
  request.jerk_weight = 0.0;
  const std::size_t without = SolveExplicitModalSwitchTrajectory(request, nullptr).report.quadratic_nonzeros;
  EXPECT_EQ(with_jerk - without, 2U * 39 * 2);  // the off-diagonal pairs
}

// The solver built for the call still counts as a miss, but nothing is kept afterwards, so entry
// count and bytes stay zero.
TEST(ExplicitModalSwitch, WithoutAWorkspaceEverySolveBuildsItsOwnSolver) {
  const ExplicitModalSwitchQpReport report = SolveExplicitModalSwitchTrajectory(BaseRequest(), nullptr).report;
  EXPECT_FALSE(report.solver_cache_hit);
  EXPECT_EQ(report.solver_cache_hits, 0U);
  EXPECT_EQ(report.solver_cache_misses, 1U);
  EXPECT_EQ(report.solver_cache_entry_count, 0U);
  EXPECT_EQ(report.solver_cache_estimated_bytes, 0U);
}

// The workspace must outlive both calls, as it carries the solver and the counters from the first
// to the second.
TEST(ExplicitModalSwitch, AWorkspaceReusesItsSolverForTheNextCandidate) {
  ModalSwitchWorkspace workspace;
  ExplicitModalSwitchRequest request = BaseRequest();
  const ExplicitModalSwitchQpReport first = SolveExplicitModalSwitchTrajectory(request, &workspace).report;
  EXPECT_FALSE(first.solver_cache_hit);
  EXPECT_EQ(first.solver_cache_hits, 0U);
  EXPECT_EQ(first.solver_cache_misses, 1U);
  EXPECT_EQ(first.solver_cache_entry_count, 1U);
  EXPECT_GT(first.solver_cache_estimated_bytes, 0U);
  // A newly built solver is charged to setup; update time belongs to reuse.
  EXPECT_EQ(first.solver_update_time_s, 0.0);

  // Another candidate of the same shape: new numbers, same structure.
  request.native_reference = QuinticMove(Vec({0.0, 0.2}), Vec({0.6, -0.2}), 1.0, kDt, kWindow, 0.02);
  const ExplicitModalSwitchOptimizationResult second = SolveExplicitModalSwitchTrajectory(request, &workspace);
  EXPECT_TRUE(second.report.solver_cache_hit);
  EXPECT_EQ(second.report.solver_cache_hits, 1U);
  EXPECT_EQ(second.report.solver_cache_misses, 1U);
  EXPECT_EQ(second.report.solver_setup_time_s, 0.0);
  // Compares with a KKT solve of the changed request, which would expose a reused solver still
  // holding the first candidate's numbers.
  ExpectNearScaled(second.trajectory.positions, SolveByKkt(request).positions, 1e-6, "positions after the update");
}

// ---------------------------------------------------------------- assembly details

TEST(ModalSwitchProgramme, CoarseGridFollowsEveryJerkRowWithSixContinuousJerkRows) {
  ExplicitModalSwitchRequest request = BaseRequest();
  // Limits jerk alone, so the added rows can be attributed to it. The two joints get different
  // values to tell their rows apart.
  request.limits = JointStateLimits(std::nullopt, std::nullopt, std::nullopt,
                                    JointStateBox(Vec({-500.0, -400.0}), Vec({500.0, 400.0})));
  const detail::ModalSwitchProgramme native = detail::AssembleModalSwitchProgramme(request, false);
  const detail::ModalSwitchProgramme coarse = detail::AssembleModalSwitchProgramme(request, true);
  // 39 steps × 2 joints × 6 followers = 468 extra rows.
  EXPECT_EQ(coarse.row_count - native.row_count, 6 * (kWindow - 1) * 2);

  // The discrete jerk row of (k = 1, j = 0) and its six followers:
  // factors 6, −9, 6, each as an upper then a lower row.
  const Index first_jerk_row = 2 * (kWindow - 1) * 2 + 6 * 2;
  // Positions and velocities fill 2 · 80 = 160 columns ahead of the accelerations. Joints are
  // adjacent within a sample, so the same joint one sample later is 2 columns on, at 162.
  const Index a0 = 2 * kWindow * 2;      // a_0[0]
  const Index a1 = 2 * kWindow * 2 + 2;  // a_1[0]
  const double factors[] = {1.0, 6.0, 6.0, -9.0, -9.0, 6.0, 6.0};
  // Every row is a multiple of the discrete jerk (a_1 − a_0) / dt. With dt = 0.005 the factors 1,
  // 6 and −9 give 200, 1200 and −1800 on a_1, and the negatives on a_0.
  for (Index r = 0; r < 7; ++r) {
    const Index row = first_jerk_row + r;
    // dt comes from the reference's times: 1.005 − 1.0 differs from 0.005 in the last bits.
    EXPECT_NEAR(coarse.rows.a.coeff(row, a1), factors[r] / kDt, 1e-9 * std::abs(factors[r] / kDt)) << r;
    EXPECT_NEAR(coarse.rows.a.coeff(row, a0), -factors[r] / kDt, 1e-9 * std::abs(factors[r] / kDt)) << r;
  }
  const Eigen::VectorXd lower = coarse.rows.lower.segment(first_jerk_row, 7);
  const Eigen::VectorXd upper = coarse.rows.upper.segment(first_jerk_row, 7);
  // The discrete row is two-sided, while the followers alternate between an upper and a lower
  // limit, with the open side infinite. The value is joint 0's 500 throughout; a 400 would mean a
  // row of joint 1.
  EXPECT_EQ(lower, Vec({-500.0, -kInf, -500.0, -kInf, -500.0, -kInf, -500.0}));
  EXPECT_EQ(upper, Vec({500.0, 500.0, kInf, 500.0, kInf, 500.0, kInf}));
}

TEST(ModalSwitchProgramme, TerminalSampleCountRoundsTheHorizonUp) {
  ExplicitModalSwitchRequest request = BaseRequest();
  request.native_reference = QuinticMove(Vec({0.0, 0.2}), Vec({0.5, -0.3}), 1.0, 0.01, 10);
  // The history is rebuilt at the new 0.01 s step to match the reference's grid.
  request.command_history = HeldHistory(Vec({0.0, 0.2}), 1.0, 0.01, 3);
  request.terminal_horizon_s = 0.0101;
  // 0.0101 / 0.01 = 1.01 samples, which takes 2 to cover.
  EXPECT_EQ(detail::AssembleModalSwitchProgramme(request, false).terminal_count, 2);
  request.terminal_horizon_s = 1e-6;
  // Even a horizon of 1e-4 samples leaves one terminal sample, so the residual is never taken over
  // an empty set here.
  EXPECT_EQ(detail::AssembleModalSwitchProgramme(request, false).terminal_count, 1);
}

}  // namespace
}  // namespace vantrel::control::shaper
