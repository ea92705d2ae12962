// Sample in, sample out: readiness, draining and the counters.

#include "vantrel/joint_tracker/sample_adapter.h"

#include <gtest/gtest.h>

#include "test_support.h"
#include "vantrel/testing/expect_error.h"
#include "vantrel/testing/temporary_directory.h"

namespace vantrel::joint_tracker {
namespace {

using testing::Lag;
using testing::Mode;
using testing::Sample;
using testing::Config;
using testing::SmoothMove;
using vantrel::testing::ExpectStdError;
using vantrel::testing::TemporaryDirectory;

// Feeds hand-made samples to an adapter built over a tracker and checks which commands come back,
// when, and with which counters. The adapter's second argument is its readiness: without models,
// readiness 3 makes the third push return the first command and later pushes one more each.
// Commands still pending after the last push come out through PopCommandSample() once Finish() has
// been called, and from then on pushing throws. The last test loads models from a temporary bundle
// first, so the commands are optimised rather than copied.
constexpr double kDt = 0.01;

TEST(JointTrackerSampleAdapter, ReadinessZeroCountsAsOne) {
  const JointTracker tracker(Config(1));
  JointTrackerSampleAdapter adapter(tracker, 0);
  const auto command = adapter.PushDesiredSample(Sample({0.4}, 3.0));
  ASSERT_TRUE(command);
  EXPECT_EQ(command->positions_rad[0], 0.4);
  EXPECT_EQ(command->time_s, 0.0);  // restamped by the period
}

TEST(JointTrackerSampleAdapter, WithoutModelsCommandsAreTheReferenceDelayed) {
  const JointTracker tracker(Config(1));
  JointTrackerSampleAdapter adapter(tracker, 3);
  EXPECT_FALSE(adapter.PushDesiredSample(Sample({0.0})));
  EXPECT_FALSE(adapter.PushDesiredSample(Sample({1.0})));
  const auto third = adapter.PushDesiredSample(Sample({2.0}));
  ASSERT_TRUE(third);
  EXPECT_EQ(third->positions_rad[0], 0.0);
  const JointTrackerSampleAdapterStatus status = adapter.status();
  EXPECT_EQ(status.desired_samples_appended, 3u);
  EXPECT_EQ(status.command_samples_emitted, 1u);
  // Three samples went in and one command came out, so 3 − 1 = 2 references still wait for theirs.
  EXPECT_EQ(status.pending_reference_samples, 2u);
  EXPECT_EQ(status.buffered_command_samples, 0u);
  EXPECT_EQ(status.committed_reference_samples, 3u);
  EXPECT_FALSE(status.finished);
  EXPECT_EQ(adapter.PushDesiredSample(Sample({3.0}))->positions_rad[0], 1.0);

  adapter.Finish();
  EXPECT_TRUE(adapter.finished());
  EXPECT_EQ(adapter.PopCommandSample()->positions_rad[0], 2.0);
  EXPECT_EQ(adapter.PopCommandSample()->positions_rad[0], 3.0);
  EXPECT_FALSE(adapter.PopCommandSample());
  EXPECT_TRUE(adapter.status().finished);
  // Two commands came from pushes and two from pops, matching the four samples appended; the empty
  // pop in between is not counted.
  EXPECT_EQ(adapter.status().command_samples_emitted, 4u);

  ExpectStdError<std::logic_error>([&] { adapter.PushDesiredSample(Sample({4.0})); },
                                   "JointTrackerStream cannot append after Finish().");
  // The rejected push leaves the count at 4, not 5.
  EXPECT_EQ(adapter.status().desired_samples_appended, 4u);
}

// Through the adapter each window emits one command: its velocity and
// acceleration still describe the motion, continuing from the commands before.
TEST(JointTrackerSampleAdapter, OptimisedCommandsCarryTheirDerivatives) {
  TemporaryDirectory bundle;
  testing::WriteBundle(bundle.path(), {Lag(0.02), Mode(8.0, 0.7)});
  JointTracker tracker(Config(2));
  tracker.LoadModels(bundle.path().string());
  JointTrackerSampleAdapter adapter(tracker, 5);
  std::vector<JointSample> commands;
  for (const auto& row : SmoothMove(40, 2, 0.3, 20)) {
    if (auto command = adapter.PushDesiredSample(Sample(row))) commands.push_back(*command);
  }
  adapter.Finish();
  while (auto command = adapter.PopCommandSample()) commands.push_back(*command);
  ASSERT_EQ(commands.size(), 40u);
  EXPECT_EQ(adapter.status().hold_samples_added, 0u);
  double largest_velocity = 0.0;
  for (std::size_t k = 1; k < commands.size(); ++k) {
    // The rows go in with the default time 0.0 of Sample(), so the stamps come from the command
    // index: k = 2 must read 0.02.
    EXPECT_EQ(commands[k].time_s, static_cast<double>(k) * kDt);
    for (std::size_t j = 0; j < 2; ++j) {
      const double v = (commands[k].positions_rad[j] - commands[k - 1].positions_rad[j]) / kDt;
      EXPECT_NEAR(commands[k].velocities_rad_s[j], v, 1e-9) << k;
      largest_velocity = std::max(largest_velocity, std::abs(commands[k].velocities_rad_s[j]));
    }
  }
  // Commands that stood still would pass the difference check with zeros, so some real motion is
  // required too.
  EXPECT_GT(largest_velocity, 0.1);
}

}  // namespace
}  // namespace vantrel::joint_tracker
