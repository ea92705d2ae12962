// Modes that change from sample to sample: the scheduled cascade against the
// cascade it must equal when the modes stay put, and the switch solve that
// follows a schedule: what its optimisation predicts for the vibration is
// what the native reconstruction leaves.

#include <gtest/gtest.h>

#include <Eigen/Core>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "native_modal_model.h"
#include "quintic_reconstruction.h"
#include "switch_test_support.h"
#include "vantrel/control/shaper/explicit_modal_switch.h"
#include "vantrel/control/shaper/modal_rest_residual.h"
#include "vantrel/control/shaper/resampled_explicit_modal_switch.h"
#include "vantrel/testing/expect_error.h"
#include "vantrel/testing/json_reference.h"
#include "vantrel/testing/matrix_values.h"

namespace vantrel::control::shaper {
namespace {

using testing::HeldHistory;
using testing::LinearTail;
using testing::QuinticMove;
using testing::SimulateAxis;
using util::timing::JointStateLimits;
using util::timing::JointTrajectory;
using vantrel::testing::Rows;
using vantrel::testing::Vec;
using Matrix = native::RowMajorMatrixXd;
using Index = Eigen::Index;

constexpr double kDt = 0.001;

// A schedule of `rows` rows whose frequencies drift linearly by `drift`
// (relative) from the first row to the last.
Matrix DriftingSchedule(const Matrix& modes, Index rows, double drift) {
  Matrix schedule(rows, 2 * modes.rows());
  for (Index r = 0; r < rows; ++r) {
    const double scale = 1.0 + drift * static_cast<double>(r) / static_cast<double>(std::max<Index>(rows - 1, 1));
    for (Index m = 0; m < modes.rows(); ++m) {
      schedule(r, 2 * m) = modes(m, 0) * scale;
      schedule(r, 2 * m + 1) = modes(m, 1);
    }
  }
  return schedule;
}

TEST(ModalRestStart, IsTheFirstOfTheTrailingSamplesAtTheLastCommand) {
  EXPECT_EQ(ModalRestStart(Vec({0.0, 1.0, 1.0, 1.0})), 1);
  EXPECT_EQ(ModalRestStart(Vec({0.0, 1.0, 2.0})), 2);  // moving up to its end
  EXPECT_EQ(ModalRestStart(Vec({1.0, 1.0, 1.0})), 0);
  EXPECT_EQ(ModalRestStart(Vec({0.0, 1.0 - 5e-10, 1.0})), 1);  // rounding is rest
  EXPECT_EQ(ModalRestStart(Vec({0.0, 1.0 - 2e-9, 1.0})), 2);
}

// A quintic move that ends on its last sample, then rests for 50 samples:
// the residual is watched from the move's last sample through the hold.
TEST(ModalRestResidual, WithModesThatStayPutIsTheCascadesOutputFromTheRest) {
  for (const Matrix& modes : {Rows({{31.0, 0.04}}), Rows({{22.0, 0.05}, {57.0, 0.03}})}) {
    const JointTrajectory move = QuinticMove(Vec({0.2}), Vec({0.9}), 0.0, kDt, 401);
    Eigen::VectorXd command(451);
    command << move.positions.col(0), Eigen::VectorXd::Constant(50, move.positions(400, 0));
    const Eigen::VectorXd outputs =
        SimulateAxis(modes, kDt, command.head(1), command.tail(450), Eigen::VectorXd(), 300, command[450]);
    const Eigen::VectorXd expected = outputs.tail(351).array() - command[450];
    Matrix one_row(1, 2 * modes.rows());
    for (Index m = 0; m < modes.rows(); ++m) one_row.block(0, 2 * m, 1, 2) = modes.row(m);
    const Eigen::VectorXd residual = PredictModalRestResidual(one_row, command, kDt, 300);
    ASSERT_EQ(residual.size(), 351);
    EXPECT_LT((residual - expected).cwiseAbs().maxCoeff(), 1e-12 + 1e-9 * expected.cwiseAbs().maxCoeff());
    EXPECT_GT(expected.cwiseAbs().maxCoeff(), 1e-4);  // the move rings
  }
}

// Against SciPy: each sample stepped with the zero-order hold of its own
// modes (scipy.signal.cont2discrete), one mode drifting up by 20 %, two in
// series drifting down by 15 %.
TEST(ModalRestResidual, FollowsModesThatChangeEverySampleAsScipySteps) {
  const nlohmann::json reference = vantrel::testing::ReadReferenceJson(VANTREL_MODAL_REFERENCE_JSON);
  ASSERT_EQ(reference.at("scheduled").size(), 2u);
  for (const auto& c : reference.at("scheduled")) {
    const Matrix schedule = vantrel::testing::MatrixFromJson(c.at("schedule"));
    SCOPED_TRACE("modes per sample: " + std::to_string(schedule.cols() / 2));
    const Eigen::VectorXd expected = vantrel::testing::VectorFromJson(c.at("residual"));
    const Eigen::VectorXd residual =
        PredictModalRestResidual(schedule, vantrel::testing::VectorFromJson(c.at("command")),
                                 c.at("period_s").get<double>(), c.at("hold").get<Index>());
    ASSERT_EQ(residual.size(), expected.size());
    EXPECT_LT((residual - expected).cwiseAbs().maxCoeff(), 1e-9 * expected.cwiseAbs().maxCoeff());
    EXPECT_GT(expected.cwiseAbs().maxCoeff(), 1e-3);  // it rings
  }
}

TEST(ModalRestResidual, RefusesWhatNoCascadeTakes) {
  const Eigen::VectorXd command = Eigen::VectorXd::LinSpaced(5, 0.0, 1.0);
  const auto refuse = [&](const Matrix& schedule, const Eigen::VectorXd& commands, Index hold, const char* message) {
    vantrel::testing::ExpectStdError<std::invalid_argument>(
        [&] { PredictModalRestResidual(schedule, commands, kDt, hold); }, message);
  };
  refuse(Rows({{30.0, 0.05}}), Eigen::VectorXd(), 3, "command_rad must be a nonempty finite vector");
  refuse(Rows({{30.0, 0.05}}), command, 0, "hold_samples must be positive");
  refuse(Matrix::Constant(3, 2, 0.05), command, 3, "modes schedule must have one row or one row per command sample");
  refuse(Rows({{30.0, 0.05, 40.0}}), command, 3, "modes schedule must hold one to four [wn, zeta] pairs per row; its rows have 3 columns");
  refuse(Rows({{30.0, 1.0}}), command, 3, "modal damping ratios must be between zero and one");
  refuse(Rows({{-30.0, 0.1}}), command, 3, "modal natural frequencies must be positive");
}

// The quintic weights of every native time reproduce the reconstruction.
// Several axes at once give each axis's own prediction to the bit, whether
// they step side by side (every axis of one mode, or every axis of two) or
// one after another (mixed counts, three modes): commands of other lengths
// and rests, schedules of one row and of one row per sample.
TEST(ModalRestResiduals, AreEachAxissOwnPredictionToTheBit) {
  const JointTrajectory move = QuinticMove(Vec({0.2, -0.4, 1.0}), Vec({0.9, 0.3, 0.6}), 0.0, kDt, 301);
  std::vector<Eigen::VectorXd> commands;
  for (Index axis = 0; axis < 3; ++axis) {
    Eigen::VectorXd& command = commands.emplace_back(301 + 40 * axis);
    command << move.positions.col(axis), Eigen::VectorXd::Constant(40 * axis, move.positions(300, axis));
  }
  const Matrix one = Rows({{31.0, 0.04}});
  const Matrix two = Rows({{22.0, 0.05, 57.0, 0.03}});
  const Matrix three = Rows({{22.0, 0.05, 57.0, 0.03, 90.0, 0.02}});
  const auto drifting = [&](const Matrix& modes, Index rows) {
    Matrix schedule(rows, modes.cols());
    for (Index k = 0; k < rows; ++k) schedule.row(k) = modes * (1.0 + 0.2 * static_cast<double>(k) / rows);
    return schedule;
  };
  const std::map<std::string, std::vector<Matrix>> cases = {
      {"one mode each", {one, drifting(one, 341), one}},
      {"two modes each", {drifting(two, 301), two, drifting(two, 381)}},
      {"mixed", {one, two, three}},
  };
  for (const auto& [name, schedules] : cases) {
    SCOPED_TRACE(name);
    const std::vector<Eigen::VectorXd> together = PredictModalRestResiduals(schedules, commands, kDt, 250);
    ASSERT_EQ(together.size(), 3u);
    for (std::size_t axis = 0; axis < 3; ++axis) {
      const Eigen::VectorXd alone = PredictModalRestResidual(schedules[axis], commands[axis], kDt, 250);
      EXPECT_TRUE(together[axis].size() == alone.size() && (together[axis].array() == alone.array()).all())
          << "axis " << axis;
    }
  }
  vantrel::testing::ExpectStdError<std::invalid_argument>(
      [&] { PredictModalRestResiduals({one, two}, commands, kDt, 250); }, "modes schedules and commands must pair up");
  // An axis's refusal is the one-axis prediction's.
  vantrel::testing::ExpectStdError<std::invalid_argument>(
      [&] { PredictModalRestResiduals({one, one, Matrix::Constant(3, 2, 0.05)}, commands, kDt, 250); },
      "modes schedule must have one row or one row per command sample");
}

TEST(NativeKnotWeights, ReproduceTheQuinticReconstruction) {
  const Eigen::VectorXd knots = Vec({0.0, 0.013, 0.021, 0.034, 0.04});
  const Eigen::VectorXd native = Eigen::VectorXd::LinSpaced(41, 0.0, 0.04);
  const Matrix p = Rows({{0.1}, {0.4}, {-0.2}, {0.3}, {0.05}});
  const Matrix v = Rows({{1.0}, {-3.0}, {2.0}, {0.5}, {-1.5}});
  const Matrix a = Rows({{20.0}, {-40.0}, {10.0}, {35.0}, {-5.0}});
  const detail::QuinticSamples reconstructed = detail::ReconstructQuintic(knots, p, v, a, native);
  const std::vector<detail::KnotWeights> weights = detail::NativeKnotWeights(knots, native);
  for (Index k = 0; k < native.size(); ++k) {
    const detail::KnotWeights& w = weights[static_cast<std::size_t>(k)];
    const Index i = w.interval;
    const double value = w.weights[0] * p(i, 0) + w.weights[1] * v(i, 0) + w.weights[2] * a(i, 0) +
                         w.weights[3] * p(i + 1, 0) + w.weights[4] * v(i + 1, 0) + w.weights[5] * a(i + 1, 0);
    EXPECT_NEAR(value, reconstructed.positions(k, 0), 1e-12) << "native sample " << k;
  }
}

// How the fixed tail after the window ends: still moving, at rest after a
// while, or at rest from its first sample on the window's pinned last one.
enum class TailEnd { kMoving, kResting, kAtRest };

// A 0.3 s move at 1 kHz after a history that leaves both axes ringing, a
// fixed tail, modes drifting by 15 % along the whole command.
ExplicitModalSwitchRequest ScheduledRequest(TailEnd tail_end) {
  const Eigen::VectorXd from = Vec({0.1, -0.4});
  const Eigen::VectorXd to = Vec({0.6, 0.2});
  ExplicitModalSwitchRequest request{QuinticMove(from, to, 2.0, kDt, 301, 0.005),
                                     HeldHistory(from, 2.0, kDt, 120, 2e-3),
                                     std::nullopt,
                                     JointStateLimits(),
                                     {{0, Rows({{45.0, 0.05}})}, {1, Rows({{30.0, 0.08}, {80.0, 0.1}})}}};
  const Eigen::VectorXd end = request.native_reference.positions.row(300).transpose();
  const double t_end = request.native_reference.time[300];
  if (tail_end == TailEnd::kAtRest) {
    request.fixed_tail = LinearTail(end, end, t_end, kDt, 25);
  } else {
    JointTrajectory tail = LinearTail(end, end + Vec({0.01, -0.02}), t_end, kDt, 25);
    if (tail_end == TailEnd::kResting) tail.positions.bottomRows(10).rowwise() = tail.positions.row(14);
    request.fixed_tail = JointTrajectory(tail.positions, std::nullopt, std::nullopt, tail.time);
  }
  request.terminal_horizon_s = 0.1995;
  request.modal_objective_weight = 100.0;
  request.tracking_weight = 1.0;
  const Index samples = 120 + 301 + 25;
  for (const auto& [axis, modes] : request.modes_rad_s_by_axis) {
    request.modes_schedule_by_axis[axis] = DriftingSchedule(modes, samples, 0.15);
  }
  return request;
}

struct ScheduledCase {
  double optimization_frequency_hz;
  TailEnd tail_end;
  Index watched;  // samples of the residual: from the rest through the hold of 200
};

class ScheduledSwitch : public ::testing::TestWithParam<ScheduledCase> {};

// The programme's own prediction of the terminal residual (the coarse
// result's, from its native model) is what the native reconstruction,
// re-simulated sample by sample with the schedule, leaves, watched from
// where the command comes to rest.
TEST_P(ScheduledSwitch, PredictsWhatTheNativeReconstructionLeaves) {
  const ScheduledCase& c = GetParam();
  const ExplicitModalSwitchRequest request = ScheduledRequest(c.tail_end);
  const ResampledExplicitModalSwitchOptimizationResult result =
      SolveResampledExplicitModalSwitchTrajectory(request, c.optimization_frequency_hz, nullptr);
  for (const auto& [axis, modes] : request.modes_rad_s_by_axis) {
    SCOPED_TRACE("axis " + std::to_string(axis));
    const auto j = static_cast<Index>(axis);
    Eigen::VectorXd command(120 + 301 + 25);
    command << request.command_history.positions.col(j), result.trajectory.positions.col(j),
        request.fixed_tail->positions.col(j);
    const Eigen::VectorXd residual =
        PredictModalRestResidual(request.modes_schedule_by_axis.at(axis), command, kDt, 200);
    ASSERT_EQ(residual.size(), c.watched);
    const Matrix& native = result.terminal_residual_by_axis_rad.at(axis);
    const Matrix& planned = result.coarse_result.terminal_residual_by_axis_rad.at(axis);
    ASSERT_EQ(native.rows(), c.watched);
    ASSERT_EQ(planned.rows(), c.watched);
    const double scale = residual.cwiseAbs().maxCoeff();
    EXPECT_LT((Eigen::VectorXd(native.col(0)) - residual).cwiseAbs().maxCoeff(), 1e-12 + 1e-9 * scale);
    EXPECT_LT((Eigen::VectorXd(planned.col(0)) - residual).cwiseAbs().maxCoeff(), 1e-9 + 1e-6 * scale);
  }
}

// A bound held at a few samples of the ringing after rest holds at every
// native sample: a bound at a fifth of what the free solve leaves is met
// everywhere, without the native check's complaint.
TEST(ScheduledBound, HeldAtSamplesOfTheRingingHoldsAtEverySample) {
  ExplicitModalSwitchRequest request = ScheduledRequest(TailEnd::kResting);
  const ResampledExplicitModalSwitchOptimizationResult free =
      SolveResampledExplicitModalSwitchTrajectory(request, 100.0, nullptr);
  std::vector<double> bounds;
  for (const auto& [axis, peak] : free.terminal_peak_residual_by_axis_rad) bounds.push_back(0.2 * peak);
  request.max_terminal_residual_rad = bounds;
  const ResampledExplicitModalSwitchOptimizationResult bounded =
      SolveResampledExplicitModalSwitchTrajectory(request, 100.0, nullptr);
  EXPECT_TRUE(bounded.NativeConstraintsSatisfied());
  EXPECT_LE(bounded.max_terminal_residual_bound_violation_rad, 0.0);
  std::size_t position = 0;
  for (const auto& [axis, peak] : bounded.terminal_peak_residual_by_axis_rad) {
    EXPECT_LE(peak, bounds[position++]) << "axis " << axis;
  }
  // Far fewer rows than watched samples carry the bound.
  EXPECT_LT(bounded.coarse_result.report.constraint_count, free.coarse_result.report.constraint_count + 200);
}

INSTANTIATE_TEST_SUITE_P(Cases, ScheduledSwitch,
                         ::testing::Values(ScheduledCase{1000.0, TailEnd::kMoving, 201},
                                           ScheduledCase{100.0, TailEnd::kMoving, 201},
                                           ScheduledCase{40.0, TailEnd::kMoving, 201},
                                           ScheduledCase{100.0, TailEnd::kResting, 211},
                                           ScheduledCase{100.0, TailEnd::kAtRest, 226}));

}  // namespace
}  // namespace vantrel::control::shaper
