/*
 * Exercises the checks that run before a trajectory QP is solved. Most cases start from the valid
 * RestToRest request, apply one change and expect an exact message from PlanTrajectoryQp; the same
 * workspace must then serve a valid request as if unused. Further tests call ValidatePositionCost
 * and ResolveGrid directly with values close to their tolerances, to show what is still accepted.
 * The helpers build requests and costs that are valid apart from the fault under test, since an
 * earlier fault would hide the intended message.
 */
#include "vantrel/util/trajopt/trajectory_qp_checks.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <stdexcept>
#include <string>

#include "trajectory_qp_test_support.h"

namespace vantrel::util::trajopt {
namespace {

using testing::Matrix;
using testing::RestToRest;
using vantrel::testing::Rows;
using vantrel::testing::Vec;

// NaN makes every ordered comparison false, so a check written as "dt <= 0 is an error" would let
// it through. That is why NaN cases stand beside the negative, zero and infinite ones.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The positions are all zero, so such a reference is judged by its times and joint count. Passing
// joints = 0 gives a trajectory with samples but no joint.
timing::JointTrajectory ReferenceAt(const Eigen::VectorXd& time, Eigen::Index joints = 2) {
  return timing::JointTrajectory(Matrix::Zero(time.size(), joints), std::nullopt, std::nullopt, time);
}

// A diagonal cost of the right size for RestToRest (N·n = 24).
TrajectoryQpPositionCost Cost(const std::string& name = "cost") {
  // The identity is symmetric with every eigenvalue 1, so a case that alters it fails for its own
  // change and nothing else. Off-diagonal entries are not stored yet; coeffRef inserts them when a
  // case writes one.
  native::solver::SparseMatrix Q(24, 24);
  Q.setIdentity();
  return {Q, Eigen::VectorXd::Zero(24), 0.0, name};
}

// Writes [a b; c d] over rows and columns 4 and 5. The block is not coupled to the other unknowns,
// so the eigenvalues of the whole matrix are those of the block plus 1 for the rest, and a case
// can choose them through the block alone.
TrajectoryQpPositionCost CostWithBlock(double a, double b, double c, double d) {
  TrajectoryQpPositionCost cost = Cost();
  cost.quadratic_matrix.coeffRef(4, 4) = a;
  cost.quadratic_matrix.coeffRef(4, 5) = b;
  cost.quadratic_matrix.coeffRef(5, 4) = c;
  cost.quadratic_matrix.coeffRef(5, 5) = d;
  return cost;
}

// change edits a fresh RestToRest request for each case, and message is the whole expected text,
// not a fragment.
struct RefusedCase {
  std::string name;
  std::function<void(TrajectoryQpRequest&)> change;
  std::string message;
};

class RefusedRequest : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedRequest, NamesTheFieldAndLeavesTheWorkspaceUntouched) {
  TrajectoryQpRequest request = RestToRest();
  GetParam().change(request);
  TrajectoryQpWorkspace workspace;
  try {
    PlanTrajectoryQp(request, &workspace);
    // FAIL returns from the test body, so the workspace check below runs only after the expected
    // exception was caught.
    FAIL() << "expected std::invalid_argument \"" << GetParam().message << "\"";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(e.what(), GetParam().message);
  }
  // One miss and no hit is the count for a first solve. A solver left behind by the refused
  // request could show up here as a hit, or as a further miss.
  const TrajOptReport report = PlanTrajectoryQp(RestToRest(), &workspace).second;
  EXPECT_EQ(report.solver_cache_hits, 0u);
  EXPECT_EQ(report.solver_cache_misses, 1u);
}

// Drops all six boundary vectors, so that the joint count has to come from whatever a case sets
// afterwards. N, dt and the limits stay as they were.
void Clear(TrajectoryQpRequest& r) {
  r.q0.reset();
  r.qd0.reset();
  r.qdd0.reset();
  r.q1.reset();
  r.qd1.reset();
  r.qdd1.reset();
}

RefusedCase Boundary(const std::string& name, std::optional<Eigen::VectorXd> TrajectoryQpRequest::*field,
                     Eigen::VectorXd value, const std::string& message) {
  // field and value are captured by copy because the lambda runs later, when the test executes; a
  // reference to this function's parameters would dangle by then.
  return {name, [field, value](TrajectoryQpRequest& r) { r.*field = value; }, message};
}

RefusedCase Box(const std::string& name, std::optional<timing::JointStateBox> timing::JointStateLimits::*field,
                const std::string& message) {
  return {name,
          [field](TrajectoryQpRequest& r) {
            // Three finite, ordered entries per side against the two joints of RestToRest: the
            // length is the one thing wrong, whichever limit the box is assigned to.
            r.limits.*field = timing::JointStateBox(Vec({-1.0, -1.0, -1.0}), Vec({1.0, 1.0, 1.0}));
          },
          message};
}

RefusedCase WithCost(const std::string& name, std::function<void(TrajectoryQpPositionCost&)> change,
                     const std::string& message) {
  return {name,
          [change](TrajectoryQpRequest& r) {
            TrajectoryQpPositionCost cost = Cost();
            change(cost);
            // The altered cost comes second, behind a valid one, so a check that stopped after the
            // first cost would fail these cases.
            r.additional_position_costs = {Cost("first"), cost};
          },
          message};
}

// Which text appears depends on the reference: a NaN dt without one gives kDtText, but with one it
// gives kDtMatchText, since dt is then compared with the reference's period.
const char* const kDtText = "dt must be finite and greater than zero or inferred from qtraj_ref.";
const char* const kDtMatchText = "dt must match the sample period of qtraj_ref when both are supplied.";

// In ReferenceStepsOverflow both times are finite and increasing, but their difference of 3e308
// exceeds the largest double, about 1.8e308, and becomes infinite. ReferenceNotUniform has steps
// 0.01 and 0.0101, a gap of 1e-4.
INSTANTIATE_TEST_SUITE_P(
    Grid, RefusedRequest,
    ::testing::Values(
        RefusedCase{"ReferenceOfOneSample", [](auto& r) { r.qtraj_ref = ReferenceAt(Vec({0.0})); },
                    "qtraj_ref must contain at least 2 samples."},
        RefusedCase{"ReferenceStepsOverflow", [](auto& r) { r.qtraj_ref = ReferenceAt(Vec({-1.5e308, 1.5e308})); },
                    "qtraj_ref timestamps must be finite and strictly increasing."},
        RefusedCase{"ReferenceNotUniform", [](auto& r) { r.qtraj_ref = ReferenceAt(Vec({0.0, 0.01, 0.0201})); },
                    "qtraj_ref must be uniformly sampled to define a fixed-grid QP."},
        RefusedCase{"SampleCountDisagrees",
                    [](auto& r) {
                      // The reference has 12 samples, so N = 11 is one short; neither value
                      // silently wins over the other.
                      r.qtraj_ref = testing::SineReference(12, 0.05);
                      r.N = 11;
                    },
                    "N must match qtraj_ref.N when both are supplied."},
        RefusedCase{"PeriodDisagrees",
                    [](auto& r) {
                      r.qtraj_ref = testing::SineReference(12, 0.05);
                      r.dt = 0.0501;
                    },
                    kDtMatchText},
        RefusedCase{"PeriodNaNWithReference",
                    [](auto& r) {
                      r.qtraj_ref = testing::SineReference(12, 0.05);
                      r.dt = kNaN;
                    },
                    kDtMatchText},
        RefusedCase{"OneSample", [](auto& r) { r.N = 1; }, "N must be at least 2 or inferred from qtraj_ref."},
        RefusedCase{"NoSampleCount", [](auto& r) { r.N.reset(); }, "N must be at least 2 or inferred from qtraj_ref."},
        RefusedCase{"NoPeriod", [](auto& r) { r.dt.reset(); }, kDtText},
        RefusedCase{"ZeroPeriod", [](auto& r) { r.dt = 0.0; }, kDtText},
        RefusedCase{"NaNPeriod", [](auto& r) { r.dt = kNaN; }, kDtText},
        RefusedCase{"InfinitePeriod", [](auto& r) { r.dt = kInf; }, kDtText}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return info.param.name; });

// The sign check has no tolerance: even −1e-9 is refused.
INSTANTIATE_TEST_SUITE_P(
    WeightsAndModes, RefusedRequest,
    ::testing::Values(
        RefusedCase{"AccelerationWeightNaN", [](auto& r) { r.w_acc = kNaN; }, "w_acc must be finite and nonnegative."},
        RefusedCase{"JerkWeightNegative", [](auto& r) { r.w_jerk = -1e-9; }, "w_jerk must be finite and nonnegative."},
        RefusedCase{"TrackingWeightInfinite",
                    [](auto& r) {
                      // The reference has to be present here; without it the message about w_track
                      // requiring qtraj_ref would be an equally fitting answer.
                      r.qtraj_ref = testing::SineReference(12, 0.05);
                      r.w_track = kInf;
                    },
                    "w_track must be finite and nonnegative."},
        RefusedCase{"TrackingWithoutReference", [](auto& r) { r.w_track = 1.0; }, "w_track requires qtraj_ref."},
        RefusedCase{"FeasibleOnlyWithCosts",
                    [](auto& r) {
                      r.feasible_only = true;
                      r.additional_position_costs = {Cost()};
                    },
                    "additional_position_costs cannot be supplied when feasible_only is True."},
        RefusedCase{"FeasibleOnlyWithCostsAndReference",
                    [](auto& r) {
                      // Repeats the previous case with a reference present, because supplying one
                      // must not make the extra costs acceptable.
                      r.qtraj_ref = testing::SineReference(12, 0.05);
                      r.feasible_only = true;
                      r.additional_position_costs = {Cost()};
                    },
                    "additional_position_costs cannot be supplied when feasible_only is True."},
        RefusedCase{"NothingGivesTheJointCount", Clear, "Provide qtraj_ref or at least one constraint."}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return info.param.name; });

// With no joint, or more unknowns than 32-bit sparse indices can address,
// there is no problem to hand the solver: refused before anything of that
// size is allocated (N = 2^40 would need terabytes).
INSTANTIATE_TEST_SUITE_P(
    Sizes, RefusedRequest,
    ::testing::Values(
        RefusedCase{"EmptyStartPosition",
                    [](auto& r) {
                      // Without Clear the other boundary vectors would still have two entries and
                      // could supply the joint count; now the empty q0 is the only vector left to
                      // take it from.
                      Clear(r);
                      r.q0 = Eigen::VectorXd(0);
                    },
                    "q0 must have at least one joint."},
        RefusedCase{"ReferenceWithoutJoints",
                    [](auto& r) {
                      // The reference below has two samples, so an N left over from RestToRest
                      // would be refused first, as a mismatch.
                      r.N.reset();
                      r.qtraj_ref = ReferenceAt(Vec({0.0, 0.05}), 0);
                    },
                    "qtraj_ref must have at least one joint."},
        RefusedCase{"EmptyVelocityBox",
                    [](auto& r) {
                      // With the boundary vectors gone, the empty box is what remains to give a
                      // joint count, and the message must name that field.
                      Clear(r);
                      r.limits.qd = timing::JointStateBox(Eigen::VectorXd(0), Eigen::VectorXd(0));
                    },
                    "limits.qd must have at least one joint."},
        RefusedCase{"HugeSampleCount", [](auto& r) { r.N = std::uint64_t{1} << 40; },
                    "N is too large for the 32-bit sparse indices of the QP (N = 1099511627776 samples, n = 2 "
                    "joints)."},
        RefusedCase{"VariablesPastTheIndexRange", [](auto& r) { r.N = 357913942; },
                    "N is too large for the 32-bit sparse indices of the QP (N = 357913942 samples, n = 2 joints)."},
        // 3·N·n fits, but the integration rows alone hold 8·(N−1)·n entries.
        RefusedCase{"ConstraintEntriesPastTheIndexRange", [](auto& r) { r.N = 178956970; },
                    "N is too large for the 32-bit sparse indices of the QP (N = 178956970 samples, n = 2 joints)."}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return info.param.name; });

using Request = TrajectoryQpRequest;

INSTANTIATE_TEST_SUITE_P(
    BoundaryVectorsAndBoxes, RefusedRequest,
    ::testing::Values(RefusedCase{"StartPositionLengthAgainstReference",
                                  [](auto& r) {
                                    r.N.reset();
                                    r.qtraj_ref = testing::SineReference(12, 0.05);
                                    // The reference fixes the count at two joints, so a q0 with
                                    // one entry is a wrong length and must not be read as a
                                    // one-joint problem.
                                    r.q0 = Vec({0.0});
                                  },
                                  "q0 must have shape (2,)."},
                      Boundary("StartVelocityLength", &Request::qd0, Vec({0, 0, 0}), "qd0 must have shape (2,)."),
                      Boundary("StartAccelerationNaN", &Request::qdd0, Vec({0.0, kNaN}),
                               "qdd0 must contain only finite values."),
                      Boundary("EndPositionInfinite", &Request::q1, Vec({kInf, 0.0}),
                               "q1 must contain only finite values."),
                      Boundary("EndVelocityLength", &Request::qd1, Eigen::VectorXd(0), "qd1 must have shape (2,)."),
                      Boundary("EndAccelerationNaN", &Request::qdd1, Vec({kNaN, kNaN}),
                               "qdd1 must contain only finite values."),
                      Box("PositionBox", &timing::JointStateLimits::q, "limits.q must have shape (2,)."),
                      Box("VelocityBox", &timing::JointStateLimits::qd, "limits.qd must have shape (2,)."),
                      Box("AccelerationBox", &timing::JointStateLimits::qdd, "limits.qdd must have shape (2,)."),
                      Box("JerkBox", &timing::JointStateLimits::qddd, "limits.qddd must have shape (2,)."),
                      // Boundary vectors are checked before boxes, in field order.
                      RefusedCase{"FirstFaultWins",
                                  [](auto& r) {
                                    // Sets three faults at once: a one-joint box, a one-entry qdd1
                                    // and a NaN in qd0. The message must name qd0 although it is
                                    // assigned last.
                                    r.limits.q = timing::JointStateBox(Vec({0.0}), Vec({1.0}));
                                    r.qdd1 = Vec({0.0});
                                    r.qd0 = Vec({kNaN, 0.0});
                                  },
                                  "qd0 must contain only finite values."}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return info.param.name; });

// Some cases break two rules and so fix the order of the checks. In MatrixNaN the entry (3, 7) has
// no equal at (7, 3), yet the finiteness message is expected, not the symmetry one. A name made of
// blanks and a tab counts as empty.
INSTANTIATE_TEST_SUITE_P(
    PositionCosts, RefusedRequest,
    ::testing::Values(
        WithCost("BlankName", [](auto& c) { c.name = "  \t"; }, "position cost name must be nonempty."),
        WithCost("EmptyName", [](auto& c) { c.name.clear(); }, "position cost name must be nonempty."),
        WithCost("MatrixShape", [](auto& c) { c.quadratic_matrix.resize(24, 23); },
                 "position cost quadratic_matrix has the wrong shape."),
        WithCost("LinearShape", [](auto& c) { c.linear_vector = Eigen::VectorXd::Zero(23); },
                 "position cost linear_vector has the wrong shape."),
        WithCost("MatrixNaN", [](auto& c) { c.quadratic_matrix.coeffRef(3, 7) = kNaN; },
                 "position cost values and constant_term must be finite."),
        WithCost("LinearInfinite", [](auto& c) { c.linear_vector[0] = -kInf; },
                 "position cost values and constant_term must be finite."),
        WithCost("ConstantNaN", [](auto& c) { c.constant_term = kNaN; },
                 "position cost values and constant_term must be finite."),
        WithCost("Asymmetric", [](auto& c) { c.quadratic_matrix.coeffRef(2, 9) = 2e-9; },
                 "position cost quadratic_matrix must be symmetric."),
        WithCost("Indefinite", [](auto& c) { c = CostWithBlock(1.0, 0.0, 0.0, -1e-6); },
                 "position cost quadratic_matrix must be positive semidefinite.")),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return info.param.name; });

// ------------------------------------------------ accepted near the edges

struct CostCheckCase {
  std::string name;
  TrajectoryQpPositionCost cost;
  bool accepted;
};

class PositionCostTolerance : public ::testing::TestWithParam<CostCheckCase> {};

// Calls the check directly with 24 unknowns, the size Cost builds, so no solve can influence the
// result.
TEST_P(PositionCostTolerance, AcceptsOnlyWithinTheTolerances) {
  if (GetParam().accepted) {
    EXPECT_NO_THROW(ValidatePositionCost(GetParam().cost, 24));
  } else {
    EXPECT_THROW(ValidatePositionCost(GetParam().cost, 24), std::invalid_argument);
  }
}

// Symmetric 2 × 2 blocks [a b; b d] with one eigenvalue λ < 0 placed by
// rotating diag(big, λ) by 30°.
TrajectoryQpPositionCost RotatedBlock(double big, double lambda) {
  const double c = std::cos(M_PI / 6.0);
  const double s = std::sin(M_PI / 6.0);
  Eigen::Matrix2d R;
  R << c, -s, s, c;
  const Eigen::Matrix2d block = R * Eigen::Vector2d(big, lambda).asDiagonal() * R.transpose();
  // Both off-diagonal entries get the same average, which makes the block exactly symmetric. With
  // big = 1e9 they are about 4.3e8, where neighbouring doubles lie 6e-8 apart, so a rounding
  // difference between them could trip the symmetry check instead of the eigenvalue check.
  return CostWithBlock(block(0, 0), 0.5 * (block(0, 1) + block(1, 0)), 0.5 * (block(0, 1) + block(1, 0)),
                       block(1, 1));
}

// The pair 0.3 beside unit diagonal entries gives eigenvalues near 0.7 and 1.3, so the matrix
// stays positive definite and symmetry alone decides.
TrajectoryQpPositionCost Asymmetry(double difference) {
  TrajectoryQpPositionCost cost = Cost();
  cost.quadratic_matrix.coeffRef(2, 9) = 0.3 + difference;
  cost.quadratic_matrix.coeffRef(9, 2) = 0.3;
  return cost;
}

// An eigenvalue of −1e-6 is refused beside 1.0 but accepted beside 1e9, so the limit has to follow
// the size of the matrix. For −1e-12 beside 1.0 the scaled term is just 24·2.2e-16 ≈ 5e-15, so
// that term alone cannot explain why the case is accepted.
INSTANTIATE_TEST_SUITE_P(
    Edges, PositionCostTolerance,
    ::testing::Values(CostCheckCase{"AsymmetryBelowTolerance", Asymmetry(5e-10), true},
                      CostCheckCase{"AsymmetryAboveTolerance", Asymmetry(2e-9), false},
                      CostCheckCase{"TinyNegativeEigenvalue", RotatedBlock(1.0, -1e-12), true},
                      CostCheckCase{"NegativeEigenvalue", RotatedBlock(1.0, -1e-6), false},
                      // The tolerance grows with N·n·ε·max|Q|: 24·2.2e-16·7.5e8 ≈ 4e-6.
                      CostCheckCase{"NegativeEigenvalueWithinScaledTolerance", RotatedBlock(1e9, -1e-6), true},
                      CostCheckCase{"NegativeEigenvalueBeyondScaledTolerance", RotatedBlock(1e9, -1e-5), false}),
    [](const ::testing::TestParamInfo<CostCheckCase>& info) { return info.param.name; });

TEST(ResolveGrid, AcceptsReferenceStepsAndPeriodsWithinTheTolerance) {
  TrajectoryQpRequest request;
  // The second step is off by 1e-9 and the given dt by 1e-10. Both are accepted as rounding,
  // unlike the gaps of 1e-4 in the refused grid cases.
  request.qtraj_ref = ReferenceAt(Vec({0.0, 0.01, 0.020000001}));
  request.dt = 0.0100000001;
  request.N = 3;
  const TrajectoryQpGrid grid = ResolveGrid(request);
  EXPECT_EQ(grid.sample_count, 3u);
  EXPECT_EQ(grid.sample_period_s, 0.01);  // the reference's first step, not the given dt

  // Planning must use the same resolved period. The request has no boundary vector, so the two
  // joints come from the reference, and a null workspace is allowed.
  const TrajOptReport report = PlanTrajectoryQp(request, nullptr).second;
  EXPECT_EQ(report.sample_period_s, 0.01);
  EXPECT_EQ(report.dof, 2u);
}

}  // namespace
}  // namespace vantrel::util::trajopt
