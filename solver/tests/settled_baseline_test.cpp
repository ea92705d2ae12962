// A switch planned against a settled baseline: a command that leaves a
// ZVD-shaped branch and rejoins it, where the branch was shaped for the
// joint's true mode and the plan's model holds another. The model sees the
// branch ring; the joint does not.

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <optional>
#include <utility>

#include "switch_test_support.h"
#include "vantrel/control/shaper/resampled_explicit_modal_switch.h"
#include "vantrel/testing/expect_error.h"
#include "vantrel/testing/matrix_values.h"

namespace vantrel::control::shaper {
namespace {

using testing::SimulateAxis;
using util::timing::JointTrajectory;
using vantrel::testing::Rows;
using vantrel::testing::UniformTimes;
using Matrix = native::RowMajorMatrixXd;
using Index = Eigen::Index;

constexpr double kDt = 0.001;
constexpr Index kSamples = 900;
constexpr Index kSwitchStart = 180;
constexpr Index kAttach = 329;
constexpr double kTrueRadS = 2.0 * M_PI * 4.0;
constexpr double kModelRadS = 1.12 * kTrueRadS;
constexpr double kDamping = 0.04;

// A quintic of 1 rad from 0.1 s to 0.45 s, at rest around it.
Eigen::VectorXd RawMove() {
  Eigen::VectorXd raw(kSamples);
  for (Index k = 0; k < kSamples; ++k) {
    const double s = std::clamp((static_cast<double>(k) * kDt - 0.1) / 0.35, 0.0, 1.0);
    raw[k] = s * s * s * (10.0 - 15.0 * s + 6.0 * s * s);
  }
  return raw;
}

// The ZVD of the true mode, its impulses split between samples, convolved
// with `raw` (its first sample held before it).
Eigen::VectorXd Shaped(const Eigen::VectorXd& raw) {
  const double root = std::sqrt(1.0 - kDamping * kDamping);
  const double k = std::exp(-kDamping * M_PI / root);
  const double norm = (1.0 + k) * (1.0 + k);
  const double amplitudes[3] = {1.0 / norm, 2.0 * k / norm, k * k / norm};
  Eigen::VectorXd shaped = Eigen::VectorXd::Zero(raw.size());
  for (int j = 0; j < 3; ++j) {
    const double delay = j * M_PI / (kTrueRadS * root) / kDt;
    const auto whole = static_cast<Index>(std::floor(delay));
    const double fraction = delay - static_cast<double>(whole);
    for (Index i = 0; i < raw.size(); ++i) {
      shaped[i] += amplitudes[j] * ((1.0 - fraction) * raw[std::max<Index>(i - whole, 0)] +
                                    fraction * raw[std::max<Index>(i - whole - 1, 0)]);
    }
  }
  return shaped;
}

JointTrajectory Rows1(const Eigen::VectorXd& values, Index first, Index count) {
  const Eigen::VectorXd part = values.segment(first, count);
  return JointTrajectory(Matrix(part), std::nullopt, std::nullopt, UniformTimes(first * kDt, kDt, count));
}

// The switch window: the raw command eased onto the branch, pinned to the
// raw state at its start and the branch's at its end.
JointTrajectory Window(const Eigen::VectorXd& raw, const Eigen::VectorXd& branch) {
  const Index count = kAttach - kSwitchStart + 1;
  Matrix p(count, 1);
  for (Index i = 0; i < count; ++i) {
    const double s = static_cast<double>(i) / static_cast<double>(count - 1);
    const double sigma = s * s * s * (10.0 - 15.0 * s + 6.0 * s * s);
    p(i, 0) = sigma * branch[kSwitchStart + i] + (1.0 - sigma) * raw[kSwitchStart + i];
  }
  const auto derivative = [](const Eigen::VectorXd& x, Index i) { return (x[i + 1] - x[i - 1]) / (2.0 * kDt); };
  const auto second = [](const Eigen::VectorXd& x, Index i) {
    return (x[i + 1] - 2.0 * x[i] + x[i - 1]) / (kDt * kDt);
  };
  Matrix v = Matrix::Zero(count, 1);
  Matrix a = Matrix::Zero(count, 1);
  for (Index i = 1; i + 1 < count; ++i) {
    v(i, 0) = (p(i + 1, 0) - p(i - 1, 0)) / (2.0 * kDt);
    a(i, 0) = (p(i + 1, 0) - 2.0 * p(i, 0) + p(i - 1, 0)) / (kDt * kDt);
  }
  v(0, 0) = derivative(raw, kSwitchStart);
  a(0, 0) = second(raw, kSwitchStart);
  v(count - 1, 0) = derivative(branch, kAttach);
  a(count - 1, 0) = second(branch, kAttach);
  return JointTrajectory(std::move(p), std::move(v), std::move(a), UniformTimes(kSwitchStart * kDt, kDt, count));
}

struct Switch {
  ExplicitModalSwitchRequest request;
  Eigen::VectorXd raw;
  Eigen::VectorXd branch;
};

Switch MakeSwitch() {
  const Eigen::VectorXd raw = RawMove();
  const Eigen::VectorXd branch = Shaped(raw);
  ExplicitModalSwitchRequest request{Window(raw, branch), Rows1(raw, 0, kSwitchStart),
                                     Rows1(branch, kAttach + 1, kSamples - kAttach - 1)};
  request.modes_rad_s_by_axis = {{0, Rows({{kModelRadS, kDamping}})}};
  request.terminal_horizon_s = 0.5;
  return Switch{std::move(request), raw, branch};
}

// The largest swing of a mode once `output` (held at its end) rests.
double Residual(const Eigen::VectorXd& output, double mode_rad_s) {
  const Eigen::VectorXd response = SimulateAxis(Rows({{mode_rad_s, kDamping}}), kDt, output.head(1),
                                                output.tail(output.size() - 1), Eigen::VectorXd(), 1000, 1.0);
  return (response.tail(1000).array() - 1.0).abs().maxCoeff();
}

// The output of a plan: the raw command before it, the branch after it.
Eigen::VectorXd Output(const Switch& s, const JointTrajectory& plan) {
  Eigen::VectorXd output = s.branch;
  output.head(kSwitchStart) = s.raw.head(kSwitchStart);
  output.segment(kSwitchStart, plan.sample_count()) = plan.positions.col(0);
  return output;
}

TEST(SettledBaseline, SettlesTheDepartureWhereTheModelSeesTheBranchRingThatDoesNot) {
  Switch plain = MakeSwitch();
  Switch settled = MakeSwitch();
  settled.request.settled_baseline = Rows1(settled.branch, 0, kSamples);
  const ResampledExplicitModalSwitchOptimizationResult against_rest =
      SolveResampledExplicitModalSwitchTrajectory(plain.request, 100.0, nullptr);
  const ResampledExplicitModalSwitchOptimizationResult against_branch =
      SolveResampledExplicitModalSwitchTrajectory(settled.request, 100.0, nullptr);

  const double raw_alone = Residual(plain.raw, kTrueRadS);
  const double branch_alone = Residual(plain.branch, kTrueRadS);
  const double rest = Residual(Output(plain, against_rest.trajectory), kTrueRadS);
  const double branch = Residual(Output(settled, against_branch.trajectory), kTrueRadS);
  ASSERT_LT(100.0 * branch_alone, raw_alone);  // the branch settles the true mode
  EXPECT_LT(5.0 * branch, rest) << "raw " << raw_alone << ", against rest " << rest << ", against the branch "
                                << branch;
}

// The residual a plan reports is its own less the baseline's, both through
// the model from rest under their first sample.
TEST(SettledBaseline, TheReportedResidualIsTheDepartureFromTheBaselines) {
  Switch settled = MakeSwitch();
  const Eigen::VectorXd baseline = settled.branch;
  settled.request.settled_baseline = Rows1(baseline, 0, kSamples);
  const ResampledExplicitModalSwitchOptimizationResult result =
      SolveResampledExplicitModalSwitchTrajectory(settled.request, 100.0, nullptr);
  const Matrix& modes = settled.request.modes_rad_s_by_axis.at(0);
  const Index hold = 500;
  const Index tail = kSamples - kAttach - 1;
  const Eigen::VectorXd planned = SimulateAxis(modes, kDt, settled.raw.head(kSwitchStart),
                                               result.trajectory.positions.col(0),
                                               settled.request.fixed_tail->positions.col(0), hold, 1.0);
  const Eigen::VectorXd own = SimulateAxis(modes, kDt, baseline.head(kSwitchStart),
                                           baseline.segment(kSwitchStart, kAttach - kSwitchStart + 1),
                                           baseline.tail(tail), hold, 1.0);
  const Eigen::VectorXd departure = planned.tail(hold) - own.tail(hold);
  vantrel::testing::ExpectNearScaled(result.terminal_residual_by_axis_rad.at(0), Matrix(departure), 1e-9,
                                     "departure");
}

TEST(SettledBaseline, MustCoverTheHistoryTheWindowAndTheTail) {
  Switch settled = MakeSwitch();
  settled.request.settled_baseline = Rows1(settled.branch, 0, kSamples - 1);
  vantrel::testing::ExpectStdError<std::invalid_argument>(
      [&] { SolveResampledExplicitModalSwitchTrajectory(settled.request, 1000.0, nullptr); },
      "settled_baseline must cover command_history, the window and fixed_tail");
}

}  // namespace
}  // namespace vantrel::control::shaper
