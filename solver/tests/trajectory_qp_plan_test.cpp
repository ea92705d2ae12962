/*
 * Runs small trajectory QPs through PlanTrajectoryQp and checks the plan and the report against
 * answers obtained another way. With boundary rows only, or boxes too wide to matter, the optimum
 * solves one linear KKT system, which the dense helpers build from the request itself. Once a box
 * is active that system no longer describes the optimum, so stored results from a JSON file take
 * its place. Single tests then cover the feasibility-only mode, a pinned joint, sizes taken from a
 * box and the jerk output. The last group reads the message thrown for infeasible requests.
 */
#include "vantrel/util/trajopt/plan_trajectory_qp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "trajectory_qp_test_support.h"
#include "vantrel/testing/json_reference.h"

namespace vantrel::util::trajopt {
namespace {

using testing::BuildDenseProblem;
using testing::Matrix;
using testing::Measure;
using testing::RestToRest;
using testing::Stack;
using vantrel::testing::ExpectNearScaled;
using vantrel::testing::SparseFromDense;
using vantrel::testing::Vec;

// ------------------------------------------------ boundary rows only: KKT

struct KktCase {
  std::string name;
  // Called in the test body, so registering the cases builds no request.
  std::function<TrajectoryQpRequest()> make;
};

class PlanWithBoundaryRowsOnly : public ::testing::TestWithParam<KktCase> {};

TEST_P(PlanWithBoundaryRowsOnly, EqualsTheKktSolutionOfTheSameCosts) {
  const TrajectoryQpRequest request = GetParam().make();
  const auto [plan, report] = PlanTrajectoryQp(request, nullptr);
  ASSERT_TRUE(report.is_optimal) << report.status;

  // Sizes and period come from the report because a request may leave N and dt unset; the tracking
  // case gets 15 samples of 0.04 s from its reference.
  const auto N = static_cast<Eigen::Index>(report.sample_count);
  const auto n = static_cast<Eigen::Index>(report.dof);
  const testing::DenseProblem dense = BuildDenseProblem(request, N, n, report.sample_period_s);
  const Eigen::VectorXd expected = testing::SolveKkt(dense);
  // Length of one block of the stacked solution [p; v; a]. Two joints on 12 samples give c = 24,
  // so velocities start at entry 24 and accelerations at 48. Mapping a block straight to N × n
  // relies on Matrix storing one sample after another.
  const Eigen::Index c = N * n;
  ExpectNearScaled(plan.positions, Matrix(Eigen::Map<const Matrix>(expected.data(), N, n)), 1e-6, "positions");
  ExpectNearScaled(plan.velocities(), Matrix(Eigen::Map<const Matrix>(expected.data() + c, N, n)), 1e-6,
                   "velocities");
  ExpectNearScaled(plan.accelerations(), Matrix(Eigen::Map<const Matrix>(expected.data() + 2 * c, N, n)), 1e-5,
                   "accelerations");

  // The reported objective is the full cost, constants included.
  ASSERT_TRUE(report.objective_value.has_value());
  const double optimum = dense.Objective(expected);
  // The tolerance is relative above 1 and absolute below it: an optimum of 200 allows 2e-4, one of
  // 0.01 still allows 1e-6.
  EXPECT_NEAR(*report.objective_value, optimum, 1e-6 * std::max(1.0, std::abs(optimum)));
  // Costs the returned trajectory itself, so a correct reported number cannot hide a plan that
  // does not achieve it.
  EXPECT_NEAR(dense.Objective(Stack(plan)), optimum, 1e-6 * std::max(1.0, std::abs(optimum)));

  EXPECT_TRUE(report.all_constraints_satisfied);
  EXPECT_LT(report.max_boundary_residual, 1e-7);
  testing::ExpectReportMatchesMeasure(report, Measure(request, plan, report.sample_period_s));
  ASSERT_EQ(report.additional_position_cost_names.size(), request.additional_position_costs.size());
  for (std::size_t i = 0; i < request.additional_position_costs.size(); ++i) {
    EXPECT_EQ(report.additional_position_cost_names[i], request.additional_position_costs[i].name);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Costs, PlanWithBoundaryRowsOnly,
    ::testing::Values(
        KktCase{"RestToRestAccelerationAndJerk", [] { return RestToRest(); }},
        KktCase{"JerkOnly",
                [] {
                  TrajectoryQpRequest r = RestToRest();
                  r.w_acc = 0.0;
                  r.w_jerk = 0.5;
                  return r;
                }},
        KktCase{"TrackingFromTheReferenceGrid",
                [] {
                  // N and dt stay unset, which leaves the reference to supply the grid. The
                  // reference starts at (0, −0.1) while q0 is (0.1, 0), so the plan starts 0.1 off
                  // in both joints and has to trade tracking against acceleration.
                  TrajectoryQpRequest r;
                  r.qtraj_ref = testing::SineReference(15, 0.04);
                  r.w_track = 7.0;
                  r.w_acc = 0.05;
                  r.q0 = Vec({0.1, 0.0});
                  r.qd1 = Vec({0.0, 0.0});
                  return r;
                }},
        KktCase{"AdditionalPositionCosts",
                [] {
                  // Pull sample 5 of both joints towards (1, −1) with a
                  // coupled quadratic, and penalise the last position.
                  TrajectoryQpRequest r = RestToRest();
                  // Frees the last position; with q1 fixed, the cost on it would be a constant and
                  // could not influence the plan.
                  r.q1.reset();
                  const Eigen::Index c = 12 * 2;
                  Eigen::MatrixXd Q = Eigen::MatrixXd::Zero(c, c);
                  // Positions are stacked sample by sample, so sample 5 of two joints starts at
                  // index 5 · 2 = 10. The off-diagonal 8 couples the joints.
                  Q.block(10, 10, 2, 2) << 40.0, 8.0, 8.0, 20.0;
                  Eigen::VectorXd linear = Eigen::VectorXd::Zero(c);
                  // A cost ½xᵀQx + gᵀx has its minimum at the target t when g = −Qt. Here Qt =
                  // (32, −12), so g = (−32, 12). At the target the quadratic and linear parts sum
                  // to −22, and the constant 30 leaves 8, so a dropped constant would show up in
                  // the objective.
                  linear.segment(10, 2) = -Q.block(10, 10, 2, 2) * Vec({1.0, -1.0});
                  TrajectoryQpPositionCost pull{SparseFromDense(Q), linear, 30.0, "pull"};
                  Eigen::MatrixXd end = Eigen::MatrixXd::Zero(c, c);
                  // The last two entries are both joints at the final sample, so this adds half
                  // the squared norm of that position.
                  end.bottomRightCorner(2, 2).setIdentity();
                  TrajectoryQpPositionCost settle{SparseFromDense(end), Eigen::VectorXd::Zero(c), 0.0, "settle"};
                  r.additional_position_costs = {pull, settle};
                  return r;
                }},
        KktCase{"WideBoxesStayInactive",
                [] {
                  TrajectoryQpRequest r = RestToRest();
                  // The dense problem has no limit rows, so the comparison holds only while every
                  // bound here stays inactive. Narrowing a box until the plan touches it would
                  // make the KKT solution the wrong reference.
                  r.limits = timing::JointStateLimits(
                      timing::JointStateBox(Vec({-10.0, -10.0}), Vec({10.0, 10.0})),
                      timing::JointStateBox(Vec({-50.0, -50.0}), Vec({50.0, 50.0})),
                      timing::JointStateBox(Vec({-1e3, -1e3}), Vec({1e3, 1e3})),
                      timing::JointStateBox(Vec({-1e5, -1e5}), Vec({1e5, 1e5})));
                  return r;
                }}),
    [](const ::testing::TestParamInfo<KktCase>& info) { return info.param.name; });

// ------------------------------------------------ active limits: SciPy

const nlohmann::json& ScipyReference() {
  // Read on the first call and kept until the program ends, so references into it, such as those
  // ScipyCase returns, stay valid.
  static const nlohmann::json reference = vantrel::testing::ReadReferenceJson(VANTREL_TRAJECTORY_QP_REFERENCE_JSON);
  return reference;
}

// A missing key and an explicit null both mean that the boundary value is not constrained. The
// contains check has to come first, because operator[] on a const json object must not be given an
// absent key.
std::optional<Eigen::VectorXd> OptionalVector(const nlohmann::json& c, const char* key) {
  if (!c.contains(key) || c[key].is_null()) return std::nullopt;
  return vantrel::testing::VectorFromJson(c[key]);
}

// The entry is a pair of vectors, lower bounds at index 0 and upper bounds at index 1. No entry
// means no box for that quantity.
std::optional<timing::JointStateBox> OptionalBox(const nlohmann::json& limits, const char* key) {
  if (!limits.contains(key)) return std::nullopt;
  return timing::JointStateBox(vantrel::testing::VectorFromJson(limits[key][0]),
                               vantrel::testing::VectorFromJson(limits[key][1]));
}

TrajectoryQpRequest RequestFromJson(const nlohmann::json& c) {
  TrajectoryQpRequest r;
  const double dt = c["dt"];
  // The grid has one source per request: N and dt when there is no reference, otherwise the
  // reference's own samples and period. The key itself must be present, with null standing for no
  // reference.
  if (c["reference"].is_null()) {
    r.N = c["N"].get<std::uint64_t>();
    r.dt = dt;
  } else {
    r.qtraj_ref = timing::JointTrajectory(vantrel::testing::MatrixFromJson(c["reference"]), std::nullopt,
                                          std::nullopt, std::nullopt, dt);
  }
  r.q0 = OptionalVector(c, "q0");
  r.qd0 = OptionalVector(c, "qd0");
  r.qdd0 = OptionalVector(c, "qdd0");
  r.q1 = OptionalVector(c, "q1");
  r.qd1 = OptionalVector(c, "qd1");
  r.qdd1 = OptionalVector(c, "qdd1");
  const nlohmann::json& limits = c["limits"];
  r.limits = timing::JointStateLimits(OptionalBox(limits, "q"), OptionalBox(limits, "qd"), OptionalBox(limits, "qdd"),
                                      OptionalBox(limits, "qddd"));
  r.w_acc = c["w_acc"];
  r.w_jerk = c["w_jerk"];
  r.w_track = c["w_track"];
  // Extra costs act on all stacked positions, N · n of them. The case must therefore state N even
  // when a reference defines the grid.
  const Eigen::Index size = c["N"].get<Eigen::Index>() * c["n"].get<Eigen::Index>();
  for (const nlohmann::json& cost : c["costs"]) {
    // Each matrix is stored as parallel lists of row, column and value. setFromTriplets sums
    // entries that repeat a position, and their order does not matter.
    std::vector<Eigen::Triplet<double, int>> entries;
    for (std::size_t i = 0; i < cost["rows"].size(); ++i) {
      entries.emplace_back(cost["rows"][i].get<int>(), cost["cols"][i].get<int>(), cost["values"][i].get<double>());
    }
    native::solver::SparseMatrix Q(size, size);
    Q.setFromTriplets(entries.begin(), entries.end());
    r.additional_position_costs.push_back(
        {Q, vantrel::testing::VectorFromJson(cost["linear"]), cost["constant"].get<double>(), cost["name"]});
  }
  return r;
}

// Looked up by name when the test runs: ctest lists the tests before the
// fixture that writes the reference data has run.
const nlohmann::json& ScipyCase(const std::string& name) {
  for (const nlohmann::json& c : ScipyReference()["cases"]) {
    if (c["name"] == name) return c;
  }
  // An unknown name ends the test with an exception that names the case, instead of letting it
  // pass with nothing compared.
  throw std::runtime_error("reference data has no case " + name);
}

class PlanWithActiveLimits : public ::testing::TestWithParam<const char*> {};

TEST_P(PlanWithActiveLimits, MatchesTrustConstrAndHoldsEveryLimit) {
  // The reference stays bound to the static document, so the request and the expected values below
  // come from the same entry.
  const nlohmann::json& c = ScipyCase(GetParam());
  const TrajectoryQpRequest request = RequestFromJson(c);
  const auto [plan, report] = PlanTrajectoryQp(request, nullptr);
  ASSERT_TRUE(report.is_optimal) << report.status;

  const nlohmann::json& expected = c["expected"];
  ExpectNearScaled(plan.positions, vantrel::testing::MatrixFromJson(expected["positions"]), 2e-5, "positions");
  ExpectNearScaled(plan.velocities(), vantrel::testing::MatrixFromJson(expected["velocities"]), 2e-5, "velocities");
  ExpectNearScaled(plan.accelerations(), vantrel::testing::MatrixFromJson(expected["accelerations"]), 2e-4,
                   "accelerations");
  const double optimum = expected["objective"];
  ASSERT_TRUE(report.objective_value.has_value());
  EXPECT_NEAR(*report.objective_value, optimum, 1e-6 * std::max(1.0, std::abs(optimum)));

  // Every limit and boundary value holds on the returned trajectory, and the
  // report says what a recomputation from that trajectory says.
  const testing::Measured measured = Measure(request, plan, report.sample_period_s);
  // This is the same 1e-6 threshold that ExpectReportMatchesMeasure applies to
  // all_constraints_satisfied.
  EXPECT_LT(measured.max_constraint_violation, 1e-6);
  EXPECT_TRUE(report.all_constraints_satisfied);
  testing::ExpectReportMatchesMeasure(report, measured);

  // The limits are active: without them the optimum is cheaper.
  TrajectoryQpRequest unlimited = request;
  // Removing limits only enlarges the feasible set, so the optimum can fall but not rise. The
  // margin asks for a real drop: with an optimum of 50, the free one must be below 49.995. Without
  // this check a case whose boxes never bind would pass and test nothing about limits.
  unlimited.limits = timing::JointStateLimits();
  const TrajOptReport free_report = PlanTrajectoryQp(unlimited, nullptr).second;
  EXPECT_LT(*free_report.objective_value, optimum - 1e-4 * std::max(1.0, std::abs(optimum)));
}

// Each string is both the lookup key in the reference data and the test's name, so it must match a
// case there and contain only characters allowed in a test name.
INSTANTIATE_TEST_SUITE_P(TrustConstr, PlanWithActiveLimits,
                         ::testing::Values("RestToRestVelocityBox", "TrackingClippedByPositionBox",
                                           "RestToRestJerkBox", "ExtraCostUnderVelocityBox"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// ------------------------------------------------ modes and special rows

TEST(PlanTrajectoryQp, FeasibleOnlyMeetsTheBoundaryWithAnEmptyObjective) {
  TrajectoryQpRequest request;
  request.N = 9;
  request.dt = 0.1;
  request.q0 = Vec({0.0, 1.0, -1.0});
  request.q1 = Vec({0.5, 1.0, 2.0});
  request.w_acc = 3.0;
  request.w_jerk = 0.2;
  // The weights above are nonzero on purpose: the objective must still come out as zero, while the
  // report repeats the weights as given. Many trajectories meet these constraints, so the checks
  // look at the end positions and residuals and not at one expected plan.
  request.feasible_only = true;
  const auto [plan, report] = PlanTrajectoryQp(request, nullptr);
  ASSERT_TRUE(report.is_optimal) << report.status;
  ASSERT_TRUE(report.objective_value.has_value());
  EXPECT_NEAR(*report.objective_value, 0.0, 1e-9);
  EXPECT_EQ(report.acceleration_weight, 3.0);
  EXPECT_EQ(report.jerk_weight, 0.2);
  EXPECT_TRUE(report.feasible_only);
  EXPECT_LT((plan.positions.row(0).transpose() - *request.q0).cwiseAbs().maxCoeff(), 1e-7);
  EXPECT_LT((plan.positions.row(8).transpose() - *request.q1).cwiseAbs().maxCoeff(), 1e-7);
  testing::ExpectReportMatchesMeasure(report, Measure(request, plan, 0.1));
}

TEST(PlanTrajectoryQp, EqualBoxBoundsPinAJoint) {
  TrajectoryQpRequest request = RestToRest();
  // The second joint must start and end at 0.3, the only value its box allows; any other boundary
  // value would make the problem infeasible.
  request.q0 = Vec({0.0, 0.3});
  request.q1 = Vec({0.6, 0.3});
  request.limits = timing::JointStateLimits(timing::JointStateBox(Vec({-1.0, 0.3}), Vec({1.0, 0.3})));
  const auto [plan, report] = PlanTrajectoryQp(request, nullptr);
  ASSERT_TRUE(report.is_optimal) << report.status;
  EXPECT_LT((plan.positions.col(1).array() - 0.3).abs().maxCoeff(), 1e-8);
  // With equal positions, each trapezoidal step needs v(k) + v(k+1) = 0. As qd0 is zero, every
  // later velocity of this joint is zero too.
  EXPECT_LT(plan.velocities().col(1).cwiseAbs().maxCoeff(), 1e-6);
  // The first joint still travels from 0 to 0.6, so pinning one joint must not freeze the other.
  EXPECT_GT(plan.positions(6, 0), 0.1);
}

TEST(PlanTrajectoryQp, AJerkBoxAloneGivesTheJointCountAndTheGrid) {
  TrajectoryQpRequest request;
  request.N = 5;
  request.dt = 0.02;
  // No boundary value or reference is given, so the three-element bounds are the only source of
  // the joint count.
  request.limits.qddd = timing::JointStateBox(Vec({-1.0, -2.0, -3.0}), Vec({1.0, 2.0, 3.0}));
  const auto [plan, report] = PlanTrajectoryQp(request, nullptr);
  ASSERT_TRUE(report.is_optimal) << report.status;
  EXPECT_EQ(report.dof, 3u);
  EXPECT_EQ(report.sample_count, 5u);
  EXPECT_EQ(plan.joint_count(), 3);
  ExpectNearScaled(plan.time, Vec({0.0, 0.02, 0.04, 0.06, 0.08}), 1e-15, "time");
}

TEST(PlanTrajectoryQp, TheReturnedJerksAreForwardDifferencesOfTheAccelerations) {
  const auto [plan, report] = PlanTrajectoryQp(RestToRest(), nullptr);
  const Matrix& a = plan.accelerations();
  const Eigen::Index N = a.rows();
  // Row k is (a(k+1) − a(k)) / 0.05, with the sample period of RestToRest. N accelerations give
  // only N − 1 such rows.
  ExpectNearScaled(plan.jerks().topRows(N - 1), Matrix((a.bottomRows(N - 1) - a.topRows(N - 1)) / 0.05), 1e-12,
                   "jerks");
  // The final row has no following sample and repeats the one before it; the zero tolerance asks
  // for an exact copy.
  ExpectNearScaled(plan.jerks().row(N - 1), plan.jerks().row(N - 2), 0.0, "last jerk row");
}

// ------------------------------------------------ solver failures

struct InfeasibleCase {
  std::string name;
  std::function<TrajectoryQpRequest()> make;
  // The text that closes the hint. It differs when the request has a jerk box.
  std::string hint_end;
};

class InfeasiblePlan : public ::testing::TestWithParam<InfeasibleCase> {};

TEST_P(InfeasiblePlan, FailsWithTheStatusAndTheMatchingHint) {
  TrajectoryQpWorkspace workspace;
  try {
    // Only a runtime_error is caught below. An invalid_argument, as thrown for a moved-from
    // workspace, is a logic_error and would fail the test.
    PlanTrajectoryQp(GetParam().make(), &workspace);
    FAIL() << "expected the plan to fail";
  } catch (const std::runtime_error& e) {
    const std::string text = e.what();
    const std::string prefix = "Trajectory optimization failed with status: ";
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    ASSERT_EQ(text.rfind(prefix, 0), 0u) << text;
    // The status is what lies between the prefix and the first newline; the hint, newline
    // included, is compared separately below.
    const std::string status = text.substr(prefix.size(), text.find('\n') - prefix.size());
    EXPECT_TRUE(status == "PrimalInfeasible" || status == "AlmostPrimalInfeasible") << status;
    EXPECT_EQ(text.substr(text.find('\n')),
              "\n Try increasing N, increasing dt, or relaxing constraints" + GetParam().hint_end);
  }
  // The solve was reached, so the workspace counted it and keeps its solver.
  const TrajOptReport report = PlanTrajectoryQp(RestToRest(), &workspace).second;
  // The failed plan is the first miss. RestToRest has no box, so its structure differs from the
  // failed request's and it misses again.
  EXPECT_EQ(report.solver_cache_misses, 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, InfeasiblePlan,
    ::testing::Values(
        InfeasibleCase{"VelocityBoxTooTightForTheMove",
                       [] {
                         TrajectoryQpRequest r = RestToRest();
                         // Eleven steps of 0.05 s last 0.55 s, so at 0.1 rad/s the first joint
                         // covers at most 0.055 of the 0.6 rad it needs.
                         r.limits.qd = timing::JointStateBox(Vec({-0.1, -1.0}), Vec({0.1, 1.0}));
                         return r;
                       },
                       "."},
        InfeasibleCase{"JerkBoxTooTightForTheMove",
                       [] {
                         TrajectoryQpRequest r = RestToRest();
                         // From rest, a jerk of 1 over 0.55 s keeps acceleration within 0.55 and
                         // velocity within about 0.3, so the joint moves less than 0.17 rad of the
                         // required 0.6.
                         r.limits.qddd = timing::JointStateBox(Vec({-1.0, -1.0}), Vec({1.0, 1.0}));
                         return r;
                       },
                       ", including jerk limits."}),
    [](const ::testing::TestParamInfo<InfeasibleCase>& info) { return info.param.name; });

}  // namespace
}  // namespace vantrel::util::trajopt
