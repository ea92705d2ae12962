// Controllers whose DC gain K is not 1: the commands are drawn towards the
// reference divided by K, so the modelled output ends on the reference, on
// both roads and both bases.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "axis_preparation.h"
#include "test_support.h"
#include "vantrel/joint_tracker/detail/full_trajectory_optimizer.h"
#include "vantrel/joint_tracker/detail/matrix_operations.h"
#include "vantrel/joint_tracker/detail/model_snapshot.h"
#include "vantrel/joint_tracker/detail/transfer_function.h"
#include "vantrel/joint_tracker/joint_tracker_stream.h"

namespace vantrel::joint_tracker {
namespace {

constexpr double kDt = 0.01;
constexpr double kStart = 0.2;
constexpr double kMove = 1.0;

struct GainCase {
  double gain;
  std::string basis_mode;
  bool streamed;
};

std::ostream& operator<<(std::ostream& out, const GainCase& c) {
  return out << "gain " << c.gain << " " << c.basis_mode << (c.streamed ? " streamed" : " whole");
}

// K·ω²/(s² + 2ζω·s + ω²) at 5 Hz, ζ = 0.7.
testing::TransferFunction ScaledMode(double gain) {
  testing::TransferFunction tf = testing::Mode(5.0, 0.7);
  tf.numerator[0] *= gain;
  return tf;
}

// One joint from kStart through a cosine move of kMove over 1 s, then 3 s at rest.
JointTrajectory Reference() {
  std::vector<JointSample> samples;
  for (const auto& row : testing::SmoothMove(400, 1, kMove, 100)) {
    samples.push_back(testing::Sample({kStart + row[0]}, kDt * static_cast<double>(samples.size())));
  }
  return JointTrajectory(std::move(samples));
}

std::vector<double> Commands(const GainCase& c, const JointTrajectory& reference) {
  JointTrackerOptimizerOptions options;
  options.basis_mode = c.basis_mode;
  const std::vector<detail::JointAxisRuntimeModel> models{testing::Model(0, ScaledMode(c.gain))};
  std::vector<double> commands;
  if (!c.streamed) {
    const detail::FullTrajectoryOptimizationResult result =
        detail::OptimizeFullTrajectory(reference, models, options, kDt);
    for (const JointSample& s : result.trajectory.samples()) commands.push_back(s.positions_rad[0]);
    return commands;
  }
  JointTrackerConfig config = testing::Config(1, kDt);
  config.optimizer_options = options;
  auto snapshot = std::make_shared<detail::JointTrackerModelSnapshot>();
  snapshot->axis_models = models;
  JointTrackerStream stream(config, true, snapshot);
  stream.AppendReference(reference);
  stream.Finish();
  while (auto window = stream.PopWindow(0)) {
    for (const JointSample& s : window->trajectory.samples()) commands.push_back(s.positions_rad[0]);
  }
  return commands;
}

class ReferenceGain : public ::testing::TestWithParam<GainCase> {};

// The largest |output − reference| over the last second of rest, the output
// being the controller's one sample after each command, from rest at the
// origin.
double SettledError(const GainCase& c) {
  const JointTrajectory reference = Reference();
  const std::vector<double> commands = Commands(c, reference);
  EXPECT_EQ(commands.size(), reference.sample_count());
  const testing::TransferFunction tf = ScaledMode(c.gain);
  const detail::StateSpaceModel model =
      detail::DiscretizeZeroOrderHold(detail::RealizeTransferFunction(tf.numerator, tf.denominator), kDt);
  std::vector<double> state(model.A.rows, 0.0);
  double settled_error = 0.0;
  for (std::size_t k = 0; k < commands.size(); ++k) {
    state = detail::StepStateSpaceModel(model, state, commands[k] - kStart);
    if (k + 100 >= commands.size()) {
      const double output = kStart + detail::MultiplyMatrixVector(model.C, state)[0];
      settled_error = std::max(settled_error, std::abs(output - reference.samples()[k].positions_rad[0]));
    }
  }
  return settled_error;
}

// Without a basis the output settles on the reference to 1e-6 of the move.
// A truncated basis cannot hold a constant command exactly (its dropped
// directions carry part of it), which leaves some 4e-5 of the move at any
// gain, 1 included: there the gain must not add to it.
TEST_P(ReferenceGain, OutputEndsOnTheReference) {
  const GainCase& c = GetParam();
  const double error = SettledError(c);
  if (c.basis_mode == "identity") {
    EXPECT_LE(error, 1e-6 * kMove);
  } else {
    EXPECT_LE(error, 1.5 * SettledError({1.0, c.basis_mode, c.streamed}) + 1e-6 * kMove);
    EXPECT_LE(error, 1e-4 * kMove);
  }
}

std::vector<GainCase> Cases() {
  std::vector<GainCase> cases;
  for (double gain : {0.5, 0.95, 1.3}) {
    for (const char* mode : {"identity", "truncated_svd"}) {
      for (bool streamed : {false, true}) cases.push_back({gain, mode, streamed});
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Gains, ReferenceGain, ::testing::ValuesIn(Cases()));

// Where K is zero (a differentiator) or not finite (an integrator), the
// commands keep the pull towards the reference itself.
TEST(ReferenceGain, CommandPerOutputFallsBackToOneWithoutAFiniteNonZeroGain) {
  EXPECT_DOUBLE_EQ(detail::CommandPerOutput({2.0}, {1.0, 4.0}), 2.0);
  EXPECT_DOUBLE_EQ(detail::CommandPerOutput({3.0, 0.0}, {1.0, 4.0}), 1.0);
  EXPECT_DOUBLE_EQ(detail::CommandPerOutput({5.0}, {1.0, 0.0}), 1.0);
  EXPECT_DOUBLE_EQ(detail::CommandPerOutput({0.0}, {0.0}), 1.0);
}

}  // namespace
}  // namespace vantrel::joint_tracker
