/*
 * Tests a modal switch solver that optimises on a coarse time grid and rebuilds its answer at the
 * native sample rate with quintic pieces. The cases climb from the parts to the whole: first the
 * quintic reconstruction and the jerk margins taken from it, then the native-rate checks, then
 * full solves and the final verdict. The full solves start from one shared request, change what
 * the case is about, and compare the native result with values worked out here or with the coarse
 * result it carries. History, move and tail have to sit on one time grid, one sample apart where
 * they meet, so a case that shifts the move in time rebuilds its neighbours as well.
 */
#include "vantrel/control/shaper/resampled_explicit_modal_switch.h"

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "motion_block.h"
#include "native_rate_checks.h"
#include "quintic_reconstruction.h"
#include "switch_test_support.h"
#include "vantrel/testing/expect_error.h"
#include "vantrel/testing/matrix_values.h"

namespace vantrel::control::shaper {
namespace {

using testing::HeldHistory;
using testing::LinearTail;
using testing::QuinticMove;
using testing::SimulateAxis;
using testing::UniformTimes;
using util::timing::JointStateBox;
using util::timing::JointStateLimits;
using util::timing::JointTrajectory;
using vantrel::testing::ExpectNearScaled;
using vantrel::testing::Rows;
using vantrel::testing::Vec;
using Matrix = native::RowMajorMatrixXd;
using Index = Eigen::Index;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Also the starting value for a running minimum, which the first finite candidate replaces.
constexpr double kInf = std::numeric_limits<double>::infinity();

template <typename Call>
void ExpectInvalid(Call&& call, const std::string& message) {
  // The type alone cannot tell one refusal from another, since the checks tested here throw the
  // same std::invalid_argument. The message is what shows that the intended check fired.
  vantrel::testing::ExpectStdError<std::invalid_argument>(std::forward<Call>(call), message);
}

// ---------------------------------------------------------------- quintic reconstruction

// p(t) = Σ c_k·(t − 0.3)^k with its derivatives, per joint.
struct Quintic {
  // Row k holds the coefficient of the k-th power, column j belongs to joint j.
  Eigen::Matrix<double, 6, 2> c;
  // Differentiates term by term: the order-th derivative of c·x^k is
  // k·(k−1)·…·(k−order+1)·c·x^(k−order). For order 3 and k = 5 the factor is 5·4·3 = 60.
  double Value(int order, double t, Index j) const {
    const double x = t - 0.3;
    double sum = 0.0;
    // Powers below the order have vanished by differentiation. Starting at k = order also keeps
    // the exponent nonnegative, and at t = 0.3 the first term survives because std::pow(0, 0) is
    // 1.
    for (int k = order; k < 6; ++k) {
      double factor = 1.0;
      for (int d = 0; d < order; ++d) factor *= k - d;
      sum += factor * c(k, j) * std::pow(x, k - order);
    }
    return sum;
  }
  Matrix At(int order, const Eigen::VectorXd& t) const {
    Matrix m(t.size(), 2);
    for (Index i = 0; i < t.size(); ++i) {
      for (Index j = 0; j < 2; ++j) m(i, j) = Value(order, t[i], j);
    }
    return m;
  }
};

// A quintic has six coefficients, and position, velocity and acceleration at both ends of an
// interval give six conditions. The piece between two samples is therefore the sampled quintic
// itself, and the comparison is against exact values, not an approximation.
TEST(QuinticReconstruction, ReproducesAnyQuinticExactly) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> coefficient(-50.0, 50.0);
  const Eigen::VectorXd coarse = Vec({0.3, 0.34, 0.41, 0.5, 0.52});  // uneven on purpose
  Eigen::VectorXd queries(41);
  // The 41 times run from 0.3 to 0.52 in steps of 0.0055, from the first coarse sample to the
  // last, so both ends of the range and the inside of all four intervals are read.
  for (Index i = 0; i < queries.size(); ++i) queries[i] = 0.3 + 0.22 * static_cast<double>(i) / 40.0;
  for (int trial = 0; trial < 5; ++trial) {
    Quintic quintic;
    // Fills the 12 coefficients through the raw storage, six for each of the two joints. The fixed
    // seed makes the draws repeat from run to run.
    for (Index i = 0; i < quintic.c.size(); ++i) quintic.c.data()[i] = coefficient(rng);
    const detail::QuinticSamples samples = detail::ReconstructQuintic(
        coarse, quintic.At(0, coarse), quintic.At(1, coarse), quintic.At(2, coarse), queries);
    // The tolerance loosens tenfold with each derivative. Differentiating a piece divides by its
    // length, here as short as 0.02 s, which magnifies the rounding in the samples.
    ExpectNearScaled(samples.positions, quintic.At(0, queries), 1e-11, "positions");
    ExpectNearScaled(samples.velocities, quintic.At(1, queries), 1e-10, "velocities");
    ExpectNearScaled(samples.accelerations, quintic.At(2, queries), 1e-9, "accelerations");
    ExpectNearScaled(samples.jerks, quintic.At(3, queries), 1e-8, "jerks");
  }
}

// Samples of a function no quintic matches, so each interval has its own.
Matrix SineAt(int order, const Eigen::VectorXd& t) {
  Matrix m(t.size(), 1);
  const double w = 9.0;
  for (Index i = 0; i < t.size(); ++i) {
    // Each derivative of sin(w·t) multiplies by w and advances the phase by a quarter turn. Order
    // 2 gives 81·sin(9t + π), which is −81·sin(9t).
    const double phase = w * t[i] + order * M_PI / 2.0;
    m(i, 0) = std::pow(w, order) * std::sin(phase);
  }
  return m;
}

TEST(QuinticReconstruction, ANodeBelongsToTheIntervalThatStartsThere) {
  const Eigen::VectorXd coarse = Vec({0.0, 0.1, 0.2, 0.3});
  // Reconstructs afresh for a single query time, so the interval chosen depends on that time alone
  // and not on neighbouring queries.
  const auto jerk_at = [&](double t) {
    return detail::ReconstructQuintic(coarse, SineAt(0, coarse), SineAt(1, coarse), SineAt(2, coarse), Vec({t}))
        .jerks(0, 0);
  };
  // Large against the 1e-12 within which a time counts as the node, so 0.1 − eps truly reads the
  // left interval. It is small enough that the jerk hardly moves over it inside one interval.
  const double eps = 1e-9;
  // The jerk is discontinuous at inner nodes; the node takes the right side.
  EXPECT_GT(std::abs(jerk_at(0.1 - eps) - jerk_at(0.1 + eps)), 1e-3);
  // Together with the jump shown above, this settles the side: a node that took the left interval
  // would differ from the right-hand value by more than 1e-3.
  EXPECT_NEAR(jerk_at(0.1), jerk_at(0.1 + eps), 1e-4);
  EXPECT_NEAR(jerk_at(0.1 - 1e-13), jerk_at(0.1), 1e-9);  // within 1e-12 of the node
  EXPECT_NEAR(jerk_at(0.3), jerk_at(0.3 - eps), 1e-4);    // the last node closes the last interval
  // Positions, velocities and accelerations are continuous and hit the samples.
  const detail::QuinticSamples at_nodes =
      detail::ReconstructQuintic(coarse, SineAt(0, coarse), SineAt(1, coarse), SineAt(2, coarse), coarse);
  // The pieces meet the given samples at both of their ends, so these three hold whichever
  // interval a node is assigned to. The jerk has no such guarantee and is left out.
  ExpectNearScaled(at_nodes.positions, SineAt(0, coarse), 1e-14, "positions at nodes");
  ExpectNearScaled(at_nodes.velocities, SineAt(1, coarse), 1e-14, "velocities at nodes");
  ExpectNearScaled(at_nodes.accelerations, SineAt(2, coarse), 1e-13, "accelerations at nodes");
}

// Works out the margin independently: recover the quadratic jerk of an interval from three
// readings, turn it into Bernstein coefficients, and take the smallest distance from a coefficient
// to the box. The trajectory has one joint, hence one margin.
TEST(ContinuousJerkMargins, AreTheBernsteinBoundsOfTheReconstructedJerk) {
  const double h = 0.05;
  const Eigen::VectorXd coarse = UniformTimes(0.2, h, 6);
  const JointTrajectory trajectory(SineAt(0, coarse), SineAt(1, coarse), SineAt(2, coarse), coarse);
  // The two sides differ in size, so swapping the lower and upper bound would change the expected
  // margin.
  const JointStateBox box(Vec({-400.0}), Vec({700.0}));
  const std::vector<double> margins = detail::ContinuousJerkMargins(trajectory, box);
  ASSERT_EQ(margins.size(), 1U);

  double expected = kInf;
  for (Index k = 0; k + 1 < coarse.size(); ++k) {
    // The jerk is quadratic on the interval: read it at three inner points,
    // rebuild its Bernstein coefficients, and sample it densely.
    const double t0 = coarse[k];
    // Readings stay away from the nodes, where the query would switch to the next interval and
    // return that one's jerk.
    const Eigen::VectorXd inner = Vec({t0 + 0.25 * h, t0 + 0.5 * h, t0 + 0.75 * h});
    const Matrix jerk =
        detail::ReconstructQuintic(coarse, SineAt(0, coarse), SineAt(1, coarse), SineAt(2, coarse), inner).jerks;
    // j(s) on s ∈ [0, 1] through (1/4, 1/2, 3/4) by Lagrange interpolation.
    const auto j_at = [&](double s) {
      // Each basis polynomial is one at its own reading and zero at the other two. Three points
      // fix a quadratic, so j_at is exact up to rounding even at s = 0 and s = 1, outside the
      // readings, and gives the jerk at the interval's ends as seen from inside.
      const double l0 = (s - 0.5) * (s - 0.75) / ((0.25 - 0.5) * (0.25 - 0.75));
      const double l1 = (s - 0.25) * (s - 0.75) / ((0.5 - 0.25) * (0.5 - 0.75));
      const double l2 = (s - 0.25) * (s - 0.5) / ((0.75 - 0.25) * (0.75 - 0.5));
      return l0 * jerk(0, 0) + l1 * jerk(1, 0) + l2 * jerk(2, 0);
    };
    // The end coefficients are the end values. The middle one follows from j(1/2) = (b0 + 2·b1 +
    // b2)/4. For j(s) = s² that gives b0 = 0, b2 = 1 and b1 = 2·0.25 − 0.5 = 0.
    const double b0 = j_at(0.0), b2 = j_at(1.0), b1 = 2.0 * j_at(0.5) - 0.5 * (b0 + b2);
    // The margin is signed: it turns negative once a coefficient lies outside the box. The minimum
    // runs over both sides, the three coefficients and all intervals.
    for (double b : {b0, b1, b2}) expected = std::min({expected, b - box.lower[0], box.upper[0] - b});
    // The certificate: the jerk never leaves the hull of its coefficients.
    for (int i = 0; i <= 50; ++i) {
      const double j = j_at(i / 50.0);
      EXPECT_LE(j, std::max({b0, b1, b2}) + 1e-9);
      EXPECT_GE(j, std::min({b0, b1, b2}) - 1e-9);
    }
  }
  EXPECT_NEAR(margins[0], expected, 1e-7 * std::abs(expected));
}

TEST(ContinuousJerkMargins, RefuseUnevenCoarseSamples) {
  ExpectInvalid(
      [] {
        // The steps are 0.1 and then 0.2, so there is no single period. Positions and box are
        // valid on their own, which leaves the spacing as the reason to refuse.
        detail::ContinuousJerkMargins(JointTrajectory(Rows({{0.0}, {1.0}, {2.0}}), std::nullopt, std::nullopt,
                                                      Vec({0.0, 0.1, 0.3})),
                                      JointStateBox(Vec({-1.0}), Vec({1.0})));
      },
      "trajectory must be uniformly sampled with at least two samples");
}

// ---------------------------------------------------------------- native-rate measures

TEST(LargestBoxViolation, IsTheLargestExcessOnEitherSide) {
  const JointStateBox box(Vec({-1.0, 0.0}), Vec({1.0, 2.0}));
  // Without rows there is nothing to exceed, and the result is zero.
  EXPECT_EQ(detail::LargestBoxViolation(Matrix(0, 2), box), 0.0);
  // The second row lies exactly on the lower bound of joint 0 and the upper bound of joint 1.
  // Touching a bound is no violation, and values well inside give zero, not a negative excess.
  EXPECT_EQ(detail::LargestBoxViolation(Rows({{0.5, 1.0}, {-1.0, 2.0}}), box), 0.0);
  // Joint 0 exceeds its upper bound by 1.25 − 1 = 0.25, joint 1 falls below its lower bound by 0 −
  // (−0.5) = 0.5. The larger one is reported.
  EXPECT_DOUBLE_EQ(detail::LargestBoxViolation(Rows({{1.25, 1.0}, {-1.0, -0.5}}), box), 0.5);
}

struct EvaluationCase {
  // Becomes part of the test's name, so it has to be unique in the suite and made of letters,
  // digits and underscores.
  std::string name;
  // Works on the three parts by reference, so a case can replace any of them or drop the tail
  // altogether.
  std::function<void(JointTrajectory& segment, JointTrajectory& history, std::optional<JointTrajectory>& tail)> spoil;
  std::string message;
};

class TerminalEvaluation : public ::testing::TestWithParam<EvaluationCase> {};

TEST_P(TerminalEvaluation, RefusesSegmentsThatDoNotJoin) {
  const double dt = 0.01;
  // The parts join as built: the move has 11 samples from 1.0 to 1.1, the history is laid out for
  // a window starting at 1.0 and the tail for one ending at 1.1. A case then spoils what its
  // message names.
  JointTrajectory segment = QuinticMove(Vec({0.0, 0.0}), Vec({1.0, 1.0}), 1.0, dt, 11);
  JointTrajectory history = HeldHistory(Vec({0.0, 0.0}), 1.0, dt, 3);
  std::optional<JointTrajectory> tail = LinearTail(Vec({1.0, 1.0}), Vec({1.0, 1.0}), 1.1, dt, 2);
  GetParam().spoil(segment, history, tail);
  ExpectInvalid(
      [&] {
        detail::EvaluateTerminalResiduals(segment, history, tail, {{0, Rows({{30.0, 0.1}})}}, 0.05);
      },
      GetParam().message);
}

const char* const kHistoryJoin = "command_history must match switch dof and end one sample before it";
const char* const kTailJoin = "fixed_tail must match switch dof and begin one sample after it";

INSTANTIATE_TEST_SUITE_P(
    Cases, TerminalEvaluation,
    ::testing::Values(
        EvaluationCase{"uneven_switch",
                       [](auto& s, auto&, auto&) {
                         Eigen::VectorXd t = s.time;
                         // Moves the last sample from 1.1 to 1.103, so the final step is 0.013
                         // instead of 0.01 while the others keep their length.
                         t[10] += 0.003;
                         s = JointTrajectory(s.positions, std::nullopt, std::nullopt, t);
                       },
                       "switch must be uniformly sampled with at least two samples"},
        EvaluationCase{"history_dof", [](auto&, auto& h, auto&) { h = HeldHistory(Vec({0.0}), 1.0, 0.01, 3); },
                       kHistoryJoin},
        EvaluationCase{"history_gap", [](auto&, auto& h, auto&) { h = HeldHistory(Vec({0.0, 0.0}), 0.99, 0.01, 3); },
                       kHistoryJoin},
        EvaluationCase{"history_gap_far_from_zero",
                       [](auto& s, auto& h, auto& tail) {
                         // At this time value a tolerance of 1e-5 relative to the time would be
                         // 0.1 s and would swallow the 0.05 s gap. The join has to be judged
                         // against the sample period instead.
                         s = QuinticMove(Vec({0.0, 0.0}), Vec({1.0, 1.0}), 1e4, 0.01, 11);
                         h = HeldHistory(Vec({0.0, 0.0}), 1e4 - 0.05, 0.01, 3);  // five samples early
                         // The tail still belongs to the old window near 1 s. Leaving it would add
                         // a second broken join to the case.
                         tail.reset();
                       },
                       kHistoryJoin},
        EvaluationCase{"tail_dof",
                       [](auto&, auto&, auto& t) { t = LinearTail(Vec({1.0}), Vec({1.0}), 1.1, 0.01, 2); },
                       kTailJoin},
        EvaluationCase{"tail_gap",
                       [](auto&, auto&, auto& t) { t = LinearTail(Vec({1.0, 1.0}), Vec({1.0, 1.0}), 1.2, 0.01, 2); },
                       kTailJoin},
        EvaluationCase{"tail_gap_far_from_zero",
                       [](auto& s, auto& h, auto& t) {
                         s = QuinticMove(Vec({0.0, 0.0}), Vec({1.0, 1.0}), 1e4, 0.01, 11);
                         // Moved along with the switch so that the history still joins and the
                         // tail is the part that fails. The switch ends at 1e4 + 0.1, while the
                         // tail is laid out for an end at 1e4 + 0.15.
                         h = HeldHistory(Vec({0.0, 0.0}), 1e4, 0.01, 3);
                         t = LinearTail(Vec({1.0, 1.0}), Vec({1.0, 1.0}), 1e4 + 0.15, 0.01, 2);  // five samples late
                       },
                       kTailJoin}),
    [](const ::testing::TestParamInfo<EvaluationCase>& info) { return info.param.name; });

// ---------------------------------------------------------------- the resampled solve

constexpr double kDt = 0.001;

// A 0.3 s move at 1 kHz, two axes modelled.
ExplicitModalSwitchRequest NativeRequest(Index samples = 301) {
  // The history is held at the position the move starts from. Its 60 samples reach 60 ms back,
  // which covers the coarse periods of up to 40 ms that the solves on this 1 ms grid use.
  const Eigen::VectorXd from = Vec({0.1, -0.4});
  const Eigen::VectorXd to = Vec({0.6, 0.2});
  ExplicitModalSwitchRequest request{QuinticMove(from, to, 2.0, kDt, samples, 0.005),
                                     HeldHistory(from, 2.0, kDt, 60),
                                     std::nullopt,
                                     JointStateLimits(),
                                     {{0, Rows({{45.0, 0.05}})}, {1, Rows({{30.0, 0.08}, {80.0, 0.1}})}}};
  request.terminal_horizon_s = 0.1995;  // H = 200, clear of rounding at a whole sample count
  request.modal_objective_weight = 100.0;
  request.tracking_weight = 1.0;
  return request;
}

TEST(ResampledModalSwitch, NativeResidualsMatchARe_simulatedCascade) {
  ExplicitModalSwitchRequest request = NativeRequest();
  const Eigen::VectorXd end = request.native_reference.positions.row(300).transpose();
  // The tail starts from the reference's last position and moves on from there, so the command
  // settles at a value other than the window's end. The residual has to be measured against that
  // later value.
  request.fixed_tail = LinearTail(end, end + Vec({0.01, -0.02}), request.native_reference.time[300], kDt, 25);
  const ResampledExplicitModalSwitchOptimizationResult result =
      SolveResampledExplicitModalSwitchTrajectory(request, 100.0, nullptr);
  // Compared exactly: the native result has to keep the reference's own time stamps, not
  // recomputed ones.
  EXPECT_EQ(result.trajectory.time, request.native_reference.time);
  // The 0.3 s window holds 30 periods of 10 ms, which makes 31 samples with both ends counted.
  EXPECT_EQ(result.coarse_result.trajectory.sample_count(), 31);
  // The frequency in use follows from the grid that was built and may carry rounding. The
  // requested one is handed back unchanged, so it is compared exactly.
  EXPECT_NEAR(result.optimization_frequency_hz, 100.0, 1e-6);
  EXPECT_EQ(result.requested_optimization_frequency_hz, 100.0);

  double energy = 0.0;
  for (const auto& [axis, modes] : request.modes_rad_s_by_axis) {
    SCOPED_TRACE("axis " + std::to_string(axis));
    const auto j = static_cast<Index>(axis);
    // The last of the 25 tail commands. It is held for the whole terminal horizon and is the value
    // the output should settle to.
    const double u_end = request.fixed_tail->positions(24, j);
    const Eigen::VectorXd output =
        SimulateAxis(modes, kDt, request.command_history.positions.col(j), result.trajectory.positions.col(j),
                     request.fixed_tail->positions.col(j), 200, u_end);
    // The last 200 outputs are the hold after the tail. What remains there after subtracting the
    // held command is vibration.
    const Eigen::VectorXd residual = output.tail(200).array() - u_end;
    ExpectNearScaled(result.terminal_residual_by_axis_rad.at(axis), Matrix(residual), 1e-9, "native residual");
    EXPECT_NEAR(result.terminal_peak_residual_by_axis_rad.at(axis), residual.cwiseAbs().maxCoeff(), 1e-9);
    EXPECT_NEAR(result.terminal_rms_residual_by_axis_rad.at(axis), std::sqrt(residual.squaredNorm() / 200), 1e-9);
    // Scales by the distance from the window's first command to the final one, so axes with moves
    // of different size add up on equal terms. With an amplitude of 0.5 rad the squared residuals
    // are divided by 0.25.
    const double amplitude = u_end - result.trajectory.positions(0, j);
    energy += residual.squaredNorm() / (amplitude * amplitude);
  }
  EXPECT_NEAR(result.normalized_terminal_residual_energy, energy, 1e-9 * std::max(1.0, energy));
  EXPECT_DOUBLE_EQ(result.max_terminal_residual_rad, std::max(result.terminal_peak_residual_by_axis_rad.at(0),
                                                              result.terminal_peak_residual_by_axis_rad.at(1)));
  // The native segment passes through the coarse samples.
  for (Index i = 0; i < 31; ++i) {
    // Ten native steps of 1 ms make one coarse step of 10 ms, so coarse sample i falls on native
    // sample 10·i.
    ExpectNearScaled(Matrix(result.trajectory.positions.row(10 * i)),
                     Matrix(result.coarse_result.trajectory.positions.row(i)), 1e-12, "node");
  }
}

TEST(ResampledModalSwitch, NativeTrajectoryKeepsEveryLimit) {
  ExplicitModalSwitchRequest request = NativeRequest();
  // This solve without limits sets the scale for the boxes below. Deriving them from its result
  // makes sure that the jerk limit matters and the others leave room.
  const ResampledExplicitModalSwitchOptimizationResult free =
      SolveResampledExplicitModalSwitchTrajectory(request, 100.0, nullptr);
  const Matrix& jerks = free.trajectory.jerks();
  // Allows 80 % of the jerk the free solution reaches, so that solution is no longer allowed and
  // the second solve has to change the motion.
  const Eigen::VectorXd jerk_peak = jerks.cwiseAbs().colwise().maxCoeff().transpose() * 0.8;
  // Puts a box around the values a trajectory takes, with some room on both sides. A solution
  // reshaped by the jerk limit needs that room in position, velocity and acceleration.
  const auto widened = [](const Matrix& values, double margin) {
    return JointStateBox(values.colwise().minCoeff().transpose().array() - margin,
                         values.colwise().maxCoeff().transpose().array() + margin);
  };
  request.limits = JointStateLimits(widened(free.trajectory.positions, 0.05), widened(free.trajectory.velocities(), 0.5),
                                    widened(free.trajectory.accelerations(), 5.0), JointStateBox(-jerk_peak, jerk_peak));
  const ResampledExplicitModalSwitchOptimizationResult limited =
      SolveResampledExplicitModalSwitchTrajectory(request, 100.0, nullptr);

  // Measured here, at every native sample, against the boxes.
  const JointTrajectory& native = limited.trajectory;
  // Computed here and not with LargestBoxViolation, so the reported figures are checked against a
  // separate calculation. Starting from zero makes a trajectory within its box report 0.
  const auto excess = [](const Matrix& values, const JointStateBox& box) {
    double worst = 0.0;
    for (Index j = 0; j < values.cols(); ++j) {
      worst = std::max({worst, values.col(j).maxCoeff() - box.upper[j], box.lower[j] - values.col(j).minCoeff()});
    }
    return worst;
  };
  const double position = excess(native.positions, *request.limits.q);
  const double velocity = excess(native.velocities(), *request.limits.qd);
  const double acceleration = excess(native.accelerations(), *request.limits.qdd);
  const double jerk = excess(native.jerks(), *request.limits.qddd);
  // The same 1e-7 that NativeConstraintsSatisfied allows. The four measured values then have to
  // match the reported ones far more closely.
  EXPECT_LE(std::max({position, velocity, acceleration, jerk}), 1e-7);
  EXPECT_NEAR(limited.max_position_limit_violation_rad, position, 1e-12);
  EXPECT_NEAR(limited.max_velocity_limit_violation_rad_per_s, velocity, 1e-12);
  EXPECT_NEAR(limited.max_acceleration_limit_violation_rad_per_s2, acceleration, 1e-12);
  EXPECT_NEAR(limited.max_jerk_limit_violation_rad_per_s3, jerk, 1e-12);
  // The jerk box binds: through its Bernstein certificate, which is what
  // keeps the jerk inside the box between the coarse samples.
  ASSERT_TRUE(limited.continuous_jerk_limit_margin_rad_per_s3.has_value());
  const std::vector<double>& margins = *limited.continuous_jerk_limit_margin_rad_per_s3;
  ASSERT_EQ(margins.size(), 2U);
  // A smallest margin this near zero shows that the limit is active. The next line bounds it from
  // the other side, so the certificate may be violated by no more than 1e-7.
  EXPECT_LE(*std::min_element(margins.begin(), margins.end()), 1e-6 * jerk_peak.maxCoeff());
  EXPECT_GE(*std::min_element(margins.begin(), margins.end()), -1e-7);
  EXPECT_TRUE(limited.NativeConstraintsSatisfied());
}

TEST(ResampledModalSwitch, AFrequencyAboveTheNativeRateSolvesOnTheNativeGrid) {
  ExplicitModalSwitchRequest request = NativeRequest(81);
  // A jerk box is present but very wide. The missing margins below therefore come from solving on
  // the native grid, not from the lack of a jerk limit.
  request.limits = JointStateLimits(std::nullopt, std::nullopt, std::nullopt,
                                    JointStateBox(Vec({-1e5, -1e5}), Vec({1e5, 1e5})));
  const ResampledExplicitModalSwitchOptimizationResult resampled =
      SolveResampledExplicitModalSwitchTrajectory(request, 5000.0, nullptr);
  // The same request solved without resampling is the yardstick: once the frequency is capped at
  // the native rate, both paths should pose the same problem.
  const ExplicitModalSwitchOptimizationResult direct = SolveExplicitModalSwitchTrajectory(request, nullptr);
  EXPECT_FALSE(resampled.continuous_jerk_limit_margin_rad_per_s3.has_value());
  // The 5000 Hz asked for is cut to the 1000 Hz of the 1 ms samples.
  EXPECT_NEAR(resampled.optimization_frequency_hz, 1000.0, 1e-6);
  EXPECT_EQ(resampled.coarse_result.report.constraint_count, direct.report.constraint_count);  // no extra jerk rows
  ExpectNearScaled(resampled.trajectory.positions, direct.trajectory.positions, 1e-8, "positions");
  // Exact equality: with both grids the same, the coarse positions are handed on without passing
  // through a reconstruction.
  EXPECT_EQ(resampled.trajectory.positions, resampled.coarse_result.trajectory.positions);
  for (const auto& [axis, peak] : direct.terminal_peak_residual_by_axis_rad) {
    EXPECT_NEAR(resampled.terminal_peak_residual_by_axis_rad.at(axis), peak, 1e-8);
  }
}

// 100 samples of 1 ms from t = 0: (1·0.1)/3·3 lands above 0.1, and the
// coarse grid must still end on the window.
TEST(ResampledModalSwitch, CoarseGridSpansTheWindowInTheNearestWholeNumberOfSteps) {
  ExplicitModalSwitchRequest request = NativeRequest(101);
  request.native_reference = QuinticMove(Vec({0.1, -0.4}), Vec({0.6, 0.2}), 0.0, kDt, 101);
  request.command_history = HeldHistory(Vec({0.1, -0.4}), 0.0, kDt, 60);
  const Eigen::VectorXd end = request.native_reference.positions.row(100).transpose();
  // 50 ms of tail with h = 1/30 s: two coarse tail samples, the second clamped.
  request.fixed_tail = LinearTail(end, end, request.native_reference.time[100], kDt, 50);
  const ResampledExplicitModalSwitchOptimizationResult result =
      SolveResampledExplicitModalSwitchTrajectory(request, 25.0, nullptr);  // T_c = 0.04 s: 2.5 → 3 steps
  const JointTrajectory& coarse = result.coarse_result.trajectory;
  ASSERT_EQ(coarse.sample_count(), 4);
  // Exact on purpose. A last grid time even one bit past the window would lie outside the samples
  // the grid is taken from.
  EXPECT_EQ(coarse.time[3], 0.1);
  // Three steps over 0.1 s give 30 Hz, so the frequency in use can be higher than the 25 Hz
  // requested.
  EXPECT_NEAR(result.optimization_frequency_hz, 30.0, 1e-9);
  // coarse window 4 + tail 2 + hold ceil(0.1995·30) = 6 cascade samples
  EXPECT_EQ(result.coarse_result.modal_states_by_axis.at(0).rows(), 4 + 2 + 6);
}

// A tail of 20 samples after a 0.1 s window on a 100 Hz grid ends on the
// second coarse tail point: (0.12 − 0.1) / 0.01 computes as
// 2.0000000000000004, and no third point repeats the tail's end.
TEST(ResampledModalSwitch, ATailEndingOnAGridPointEndsThere) {
  ExplicitModalSwitchRequest request = NativeRequest(101);
  request.native_reference = QuinticMove(Vec({0.1, -0.4}), Vec({0.6, 0.2}), 0.0, kDt, 101);
  request.command_history = HeldHistory(Vec({0.1, -0.4}), 0.0, kDt, 60);
  const Eigen::VectorXd end = request.native_reference.positions.row(100).transpose();
  request.fixed_tail = LinearTail(end, end + Vec({0.01, 0.01}), request.native_reference.time[100], kDt, 20);
  // Rounding 2.0000000000000004 up would give three tail points and 34 cascade rows instead of 33.
  const ResampledExplicitModalSwitchOptimizationResult result =
      SolveResampledExplicitModalSwitchTrajectory(request, 100.0, nullptr);
  // coarse window 11 + tail 2 + hold ceil(0.1995 / 0.01) = 20 cascade samples
  EXPECT_EQ(result.coarse_result.modal_states_by_axis.at(0).rows(), 11 + 2 + 20);
  EXPECT_TRUE(result.NativeConstraintsSatisfied());
}

// Windows whose nearest period count is below three, or rounds below its
// half by a last-bit error, still get the three free intervals both pinned
// end states need, and solve.
struct CoarseCountCase {
  // The start matters because the window's length is computed as end minus start, and its last
  // bits depend on where the window lies.
  double start_s;
  double dt;
  Index samples;
  double frequency_hz;
  // Counts both ends, so it is one more than the number of intervals.
  Index coarse_samples;
};

class CoarseIntervalCount : public ::testing::TestWithParam<CoarseCountCase> {};

TEST_P(CoarseIntervalCount, WindowGetsEnoughFreeIntervals) {
  const CoarseCountCase& c = GetParam();
  ExplicitModalSwitchRequest request = NativeRequest(c.samples);
  // Replaces the shared request's move and history together, since both the start and the sample
  // period vary between cases.
  request.native_reference = QuinticMove(Vec({0.1, -0.4}), Vec({0.3, 0.2}), c.start_s, c.dt, c.samples);
  request.command_history = HeldHistory(Vec({0.1, -0.4}), c.start_s, c.dt, 60);
  const ResampledExplicitModalSwitchOptimizationResult result =
      SolveResampledExplicitModalSwitchTrajectory(request, c.frequency_hz, nullptr);
  EXPECT_EQ(result.coarse_result.trajectory.sample_count(), c.coarse_samples);
  EXPECT_TRUE(result.NativeConstraintsSatisfied());
}

// The window's length in periods goes to the nearest whole number but not below three. At 25 Hz,
// 0.16 s is four periods and gives five samples, while 0.05 s is 1.25 periods, is raised to three
// intervals and gives four.
INSTANTIATE_TEST_SUITE_P(
    Windows, CoarseIntervalCount,
    ::testing::Values(CoarseCountCase{0.5, kDt, 101, 25.0, 4},   // 0.6 − 0.5 = 0.09999999999999998: 2.5, not 2
                      CoarseCountCase{0.0, kDt, 51, 25.0, 4},    // 1.25 periods: three intervals, not one
                      CoarseCountCase{0.0, 0.02, 4, 25.0, 4},    // 1.5 periods on three native intervals
                      CoarseCountCase{0.0, kDt, 161, 25.0, 5},    // 4 periods exactly
                      // 0.06 + 90·(0.96 − 0.06)/90 rounds below 0.96: the grid still ends on it
                      CoarseCountCase{0.06, kDt, 901, 100.0, 91}));

// The window starts at 2.0 s and a coarse step is 10 ms, so the command at 1.990 s is needed. Nine
// samples reach back to 1.991 s and are refused. Ten reach 1.990 s, and the boundary itself is
// accepted.
TEST(ResampledModalSwitch, HistoryMustReachOneCoarsePeriodBack) {
  ExplicitModalSwitchRequest request = NativeRequest();
  request.command_history = HeldHistory(Vec({0.1, -0.4}), 2.0, kDt, 9);  // 9 ms of history, h = 10 ms
  ExpectInvalid([&] { SolveResampledExplicitModalSwitchTrajectory(request, 100.0, nullptr); },
                "command_history must extend at least one optimization period before the switch");
  request.command_history = HeldHistory(Vec({0.1, -0.4}), 2.0, kDt, 10);  // exactly one period
  EXPECT_NO_THROW(SolveResampledExplicitModalSwitchTrajectory(request, 100.0, nullptr));
}

// On the native grid, a one-sample history that ends a few nanoseconds
// late, within the tolerated offset, still reaches one coarse period back.
TEST(ResampledModalSwitch, OneSampleHistoryServesTheNativeGrid) {
  ExplicitModalSwitchRequest request = NativeRequest(81);
  // The lone sample lies 0.999995 ms before the window, 5 ns short of the 1 ms period. A strict
  // comparison would refuse it.
  request.command_history = JointTrajectory(Rows({{0.1, -0.4}}), std::nullopt, std::nullopt,
                                            Vec({request.native_reference.time[0] - kDt + 5e-9}));
  EXPECT_NO_THROW(SolveResampledExplicitModalSwitchTrajectory(request, 1000.0, nullptr));
}

// At t = 1e4 s a tolerance scaled with the time value (0.1 s) would take a
// history that runs 25 samples into the window for one that joins it: the
// coarse solve, which resamples the history, succeeds, and only the native
// check can tell that the cascades would start from the wrong state.
TEST(ResampledModalSwitch, HistoryOverlappingTheWindowIsRefusedFarFromZero) {
  ExplicitModalSwitchRequest request = NativeRequest();
  request.native_reference = QuinticMove(Vec({0.1, -0.4}), Vec({0.6, 0.2}), 1e4, kDt, 301, 0.005);
  // Laid out for a window that starts 25 ms later, so its last sample falls at 1e4 + 0.024 instead
  // of 1e4 − 0.001.
  request.command_history = HeldHistory(Vec({0.1, -0.4}), 1e4 + 0.025, kDt, 60);
  ExpectInvalid([&] { SolveResampledExplicitModalSwitchTrajectory(request, 100.0, nullptr); },
                "command_history must match switch dof and end one sample before it");
}

TEST(ResampledModalSwitch, CoarseSolvesReuseTheWorkspaceSolver) {
  ModalSwitchWorkspace workspace;
  ExplicitModalSwitchRequest request = NativeRequest();
  const ResampledExplicitModalSwitchOptimizationResult first =
      SolveResampledExplicitModalSwitchTrajectory(request, 100.0, &workspace);
  // Changes the target of the move but keeps the grid, modes, limits and weights. The solver kept
  // in the workspace can then serve the second solve.
  request.native_reference = QuinticMove(Vec({0.1, -0.4}), Vec({0.7, 0.1}), 2.0, kDt, 301, 0.005);
  const ResampledExplicitModalSwitchOptimizationResult second =
      SolveResampledExplicitModalSwitchTrajectory(request, 100.0, &workspace);
  EXPECT_FALSE(first.coarse_result.report.solver_cache_hit);
  EXPECT_TRUE(second.coarse_result.report.solver_cache_hit);
  // The counters belong to the workspace and add up over its solves: the first one missed, the
  // second one hit.
  EXPECT_EQ(second.coarse_result.report.solver_cache_hits, 1U);
  EXPECT_EQ(second.coarse_result.report.solver_cache_misses, 1U);
}

TEST(ResampledModalSwitch, BoundViolationIsZeroWhenEveryNativePeakIsBelowItsBound) {
  ExplicitModalSwitchRequest request = NativeRequest();
  // One bound per modelled axis. Both lie far above what this request leaves, so the violation has
  // to come out as exactly zero and not as a negative distance to the bound.
  request.max_terminal_residual_rad = std::vector<double>{1.0, 2.0};
  const ResampledExplicitModalSwitchOptimizationResult result =
      SolveResampledExplicitModalSwitchTrajectory(request, 100.0, nullptr);
  EXPECT_EQ(result.max_terminal_residual_bound_violation_rad, 0.0);
  // Shows that there is a residual to compare with the bounds, so the zero above is not the result
  // of an empty measurement.
  EXPECT_GT(result.max_terminal_residual_rad, 0.0);
}

class RefusedFrequency : public ::testing::TestWithParam<double> {};

TEST_P(RefusedFrequency, IsRefusedBeforeAnyWork) {
  ExplicitModalSwitchRequest request = NativeRequest();
  request.modes_rad_s_by_axis.clear();  // would be refused too, later
  // The request has two faults, and the message tells which check runs first.
  ExpectInvalid([&] { SolveResampledExplicitModalSwitchTrajectory(request, GetParam(), nullptr); },
                "optimization_frequency_hz must be finite and positive");
}

// NaN needs its own case because comparisons with it are false: a plain test for values at or
// below zero would let it through. Infinity is positive and has to be caught as not finite.
INSTANTIATE_TEST_SUITE_P(Values, RefusedFrequency, ::testing::Values(0.0, -100.0, kInf, kNaN));

TEST(ResampledModalSwitch, CoarseErrorsPassThrough) {
  ExplicitModalSwitchRequest request = NativeRequest();
  // The weight is checked in the coarse solve. Its message has to reach the caller unchanged.
  request.tracking_weight = -1.0;
  ExpectInvalid([&] { SolveResampledExplicitModalSwitchTrajectory(request, 100.0, nullptr); },
                "tracking_weight must be finite and nonnegative");
}

// ---------------------------------------------------------------- the one yes/no answer

struct VerdictCase {
  std::string name;
  // Changes the fields under test on a copy of a solved result, so a verdict can be checked
  // without finding a request that violates exactly that limit.
  std::function<void(ResampledExplicitModalSwitchOptimizationResult&)> set;
  bool satisfied;
};

class NativeVerdict : public ::testing::TestWithParam<VerdictCase> {};

TEST_P(NativeVerdict, AllowsOneTenthOfAMicroOfViolation) {
  // Solved once and shared by the cases that run in the same process. The copy below keeps a
  // case's change from leaking into the next one.
  static const ResampledExplicitModalSwitchOptimizationResult base =
      SolveResampledExplicitModalSwitchTrajectory(NativeRequest(101), 100.0, nullptr);
  ResampledExplicitModalSwitchOptimizationResult result = base;
  // The starting point has to be satisfied, otherwise a case expecting false would pass without
  // its change having any effect.
  ASSERT_TRUE(result.NativeConstraintsSatisfied());
  GetParam().set(result);
  EXPECT_EQ(result.NativeConstraintsSatisfied(), GetParam().satisfied);
}

// Violations and margins have opposite signs. A violation passes up to and including 1e-7 and
// fails at 2e-7, while a margin passes at −5e-8 and fails at −1e-6. One bad margin is enough to
// fail, and an empty list of margins passes.
INSTANTIATE_TEST_SUITE_P(
    Cases, NativeVerdict,
    ::testing::Values(
        VerdictCase{"velocity_at_tolerance", [](auto& r) { r.max_velocity_limit_violation_rad_per_s = 1e-7; }, true},
        VerdictCase{"velocity_above", [](auto& r) { r.max_velocity_limit_violation_rad_per_s = 2e-7; }, false},
        VerdictCase{"position_above", [](auto& r) { r.max_position_limit_violation_rad = 1e-6; }, false},
        VerdictCase{"acceleration_above", [](auto& r) { r.max_acceleration_limit_violation_rad_per_s2 = 1e-6; },
                    false},
        VerdictCase{"jerk_above", [](auto& r) { r.max_jerk_limit_violation_rad_per_s3 = 1e-6; }, false},
        VerdictCase{"bound_above", [](auto& r) { r.max_terminal_residual_bound_violation_rad = 2e-7; }, false},
        VerdictCase{"empty_margins", [](auto& r) { r.continuous_jerk_limit_margin_rad_per_s3 = std::vector<double>{}; },
                    true},
        VerdictCase{"positive_margins",
                    [](auto& r) { r.continuous_jerk_limit_margin_rad_per_s3 = std::vector<double>{0.5, 3.0}; }, true},
        VerdictCase{"slightly_negative_margin",
                    [](auto& r) { r.continuous_jerk_limit_margin_rad_per_s3 = std::vector<double>{0.5, -5e-8}; },
                    true},
        VerdictCase{"negative_margin",
                    [](auto& r) { r.continuous_jerk_limit_margin_rad_per_s3 = std::vector<double>{0.5, -1e-6}; },
                    false}),
    [](const ::testing::TestParamInfo<VerdictCase>& info) { return info.param.name; });

}  // namespace
}  // namespace vantrel::control::shaper
