// The tracker and its streams: loading, pass-through, hold samples, windows
// and the refusal of samples that could never join a window.

#include "vantrel/joint_tracker/joint_tracker.h"

#include <gtest/gtest.h>

#include <limits>

#include "test_support.h"
#include "vantrel/joint_tracker/detail/model_snapshot.h"
#include "vantrel/testing/expect_error.h"
#include "vantrel/testing/temporary_directory.h"

namespace vantrel::joint_tracker {
namespace {

using testing::Lag;
using testing::Mode;
using testing::Sample;
using testing::Config;
using testing::PositionRows;
using testing::SmoothMove;
using vantrel::testing::ExpectStdError;
using vantrel::testing::TemporaryDirectory;

// Checks JointTracker and JointTrackerStream by the trajectories, counters and exact error texts
// they give back. Tests that need models write a three-axis bundle to a temporary directory, load
// it into a tracker, then optimise a whole trajectory or take a stream from the tracker. Stream
// tests append samples, finish the stream where its end matters, and pop windows until an empty
// optional comes back. Pass-through tests construct the stream directly with a false flag and a
// null snapshot, so they read no bundle.
constexpr double kDt = 0.01;

class TrackerWithModels : public ::testing::Test {
 protected:
  // Entries go to axes 0, 1 and 2 in this order, which is why the fixture's tests configure three
  // joints.
  void SetUp() override { testing::WriteBundle(bundle_.path(), {Lag(0.05), Mode(6.0, 0.7), Lag(0.08)}); }

  // A load failure throws here, before the calling test reaches its own checks. The default config
  // has three joints to match the bundle.
  JointTracker LoadedTracker(JointTrackerConfig config = Config(3)) const {
    JointTracker tracker(std::move(config));
    tracker.LoadModels(bundle_.path().string());
    return tracker;
  }

  // Every command window of a stream fed with the whole reference.
  static std::vector<JointTrackerWindow> Drain(JointTrackerStream& stream, std::uint64_t max_samples = 0) {
    // The loop ends at the first empty optional, and max_samples is handed unchanged to each pop.
    std::vector<JointTrackerWindow> windows;
    while (auto window = stream.PopWindow(max_samples)) windows.push_back(std::move(*window));
    return windows;
  }

  // Constructed before SetUp() runs, so the path is there to write to, and it lives until the test
  // ends.
  TemporaryDirectory bundle_;
};

TEST(JointTracker, WithoutModelsReturnsTheReferenceAfterItsChecks) {
  // A period of 0.0 switches the spacing check off: the same 0.3 s reference is accepted here and
  // refused below by a tracker with a period of 0.01.
  const JointTracker tracker(Config(2, 0.0));
  EXPECT_FALSE(tracker.has_loaded_models());
  const JointTrajectory reference = JointTrajectory::FromPositions({{0.0, 1.0}, {0.5, 1.5}}, 0.3);
  // Exact comparison works because without models the positions come back unaltered.
  EXPECT_EQ(PositionRows(tracker.OptimizeTrajectory(reference)), PositionRows(reference));
  ExpectStdError<std::invalid_argument>(
      [&] { tracker.OptimizeTrajectory(JointTrajectory::FromPositions({{0.0}}, 0.1)); },
      "JointTrajectory joint count must match JointTrackerConfig. Expected joint count 2; got 1.");
  const JointTracker spaced(Config(2, 0.01));
  ExpectStdError<std::invalid_argument>(
      [&] { spaced.OptimizeTrajectory(reference); },
      "JointTrajectory sample timestamps must be uniformly spaced by JointTrackerConfig.sample_time_s.");
}

TEST_F(TrackerWithModels, LoadModelsChecksFirstAndKeepsTheOldSnapshotOnFailure) {
  JointTracker unset(Config(0));
  // The directory is checked before the joint count: this tracker lacks both, yet the error is
  // about the directory.
  ExpectStdError<std::invalid_argument>([&] { unset.LoadModels(""); }, "model_directory must not be empty.");
  ExpectStdError<std::invalid_argument>(
      [&] { unset.LoadModels(bundle_.path().string()); },
      "JointTrackerConfig.num_joints is required before loading joint-controller models.");

  JointTrackerConfig two = Config(3);
  // Out of order and without axis 1, so two of the bundle's three models are loaded while the
  // trajectory still has three joints.
  two.modeled_axis_indices = {2, 0};
  JointTracker tracker = LoadedTracker(two);
  EXPECT_TRUE(tracker.has_loaded_models());
  EXPECT_EQ(tracker.loaded_model_count(), 2u);
  EXPECT_EQ(tracker.config().model_directory, bundle_.path().string());
  const JointTrajectory reference = JointTrajectory::FromPositions(SmoothMove(30, 3, 0.2, 10), kDt);
  // Baseline for after the failed load. Comparing the optimised output would reveal a
  // half-replaced snapshot that the model count and directory could not.
  const JointTrajectory before = tracker.OptimizeTrajectory(reference);
  EXPECT_THROW(tracker.LoadModels((bundle_.path() / "absent").string()), std::runtime_error);
  EXPECT_EQ(tracker.loaded_model_count(), 2u);
  EXPECT_EQ(tracker.config().model_directory, bundle_.path().string());
  EXPECT_EQ(PositionRows(tracker.OptimizeTrajectory(reference)), PositionRows(before));
  // Joint 1 has no model here: its reference passes through.
  for (std::size_t k = 0; k < 30; ++k) {
    EXPECT_EQ(before.samples()[k].positions_rad[1], reference.samples()[k].positions_rad[1]);
  }
}

TEST_F(TrackerWithModels, OptimizingNeedsAPeriod) {
  // Loading succeeds without a period; it is the optimising call that demands one.
  JointTracker tracker = LoadedTracker(Config(3, 0.0));
  ExpectStdError<std::invalid_argument>(
      [&] { tracker.OptimizeTrajectory(JointTrajectory::FromPositions({{0.0, 0.0, 0.0}, {1.0, 1.0, 1.0}}, 0.5)); },
      "JointTrackerConfig.sample_time_s must be finite and positive before optimizing with loaded models.");
  JointTrackerOptimizerOptions options;
  // Options passed with the call are validated there, even for a reference of a single sample.
  options.basis_mode = "qr";
  JointTracker timed = LoadedTracker();
  ExpectStdError<std::invalid_argument>(
      [&] { timed.OptimizeTrajectory(JointTrajectory::FromPositions({{0.0, 0.0, 0.0}}, kDt), options); },
      "basis_mode must be identity or truncated_svd.");
}

TEST(JointTrackerStream, RestampsTimesWhenThePeriodIsSet) {
  JointTrackerStream stream(Config(1), false, nullptr);
  // The given times are replaced by index times period: the third sample comes out at 2 * 0.01 =
  // 0.02 s, not 9.0.
  for (double t : {5.0, 7.0, 9.0}) stream.AppendReferenceSample(Sample({0.0}, t));
  const auto window = stream.PopWindow(0);
  ASSERT_TRUE(window);
  ASSERT_EQ(window->trajectory.sample_count(), 3u);
  EXPECT_EQ(window->trajectory.samples()[2].time_s, 2.0 * kDt);
}

TEST(JointTrackerStream, HandsThroughInSlices) {
  // With a joint count of 0 the first sample sets the count, here two.
  JointTrackerStream stream(Config(0, 0.0), false, nullptr);
  for (int k = 0; k < 5; ++k) stream.AppendReferenceSample(Sample({0.1 * k, -0.1 * k}, 1.0 + k));
  // Five samples with a limit of 2 give two full slices and a last one holding sample 4 alone,
  // although the stream was not finished.
  const std::uint64_t expected[][2] = {{0, 2}, {2, 4}, {4, 5}};
  for (std::uint64_t w = 0; w < 3; ++w) {
    const auto window = stream.PopWindow(2);
    ASSERT_TRUE(window);
    EXPECT_EQ(window->start_index, expected[w][0]);
    EXPECT_EQ(window->stop_index, expected[w][1]);
    EXPECT_EQ(window->solve_start_index, expected[w][0]);
    EXPECT_EQ(window->n_apply_samples, expected[w][1] - expected[w][0]);
    EXPECT_EQ(window->solve_index, w);
    // The same product as in the append loop, so exact equality holds; the third window starts at
    // sample 4 with 0.1 * 4.
    EXPECT_EQ(window->trajectory.samples()[0].positions_rad[0], 0.1 * static_cast<double>(expected[w][0]));
  }
  EXPECT_FALSE(stream.PopWindow(2));
  // Popping empties the pending count, while the reference count remains the total appended.
  EXPECT_EQ(stream.pending_sample_count(), 0u);
  EXPECT_EQ(stream.reference_sample_count(), 5u);
}

// Samples whose velocity or acceleration presence differs from the previous
// one, or (without a period) whose time does not increase, could never share a
// window with it: they are refused at the door and the stream goes on.
TEST(JointTrackerStream, RefusesSamplesThatCouldNeverJoinAWindow) {
  JointTrackerStream stream(Config(0, 0.0), false, nullptr);
  // Fixes what later samples must match: two joints, velocities present, accelerations absent,
  // time after 1.0.
  JointSample first = Sample({0.0, 0.0}, 1.0);
  first.velocities_rad_s = {0.1, 0.2};
  stream.AppendReferenceSample(first);
  // The count must stay at 1, so a refused sample leaves nothing behind in the stream.
  const auto refuse = [&](JointSample sample, const char* message) {
    ExpectStdError<std::invalid_argument>([&] { stream.AppendReferenceSample(sample); }, message);
    EXPECT_EQ(stream.reference_sample_count(), 1u);
  };
  refuse(Sample({0.1, 0.1}, 2.0), "JointTrajectory velocity availability must be uniform across samples.");
  JointSample with_accelerations = first;
  // Moved past 1.0 so that the time check cannot be what refuses this sample.
  with_accelerations.time_s = 2.0;
  with_accelerations.accelerations_rad_s2 = {0.0, 0.0};
  refuse(with_accelerations, "JointTrajectory acceleration availability must be uniform across samples.");
  JointSample same_time = first;
  refuse(same_time, "JointTrajectory sample timestamps must be strictly increasing.");
  JointSample wrong_length = first;
  wrong_length.time_s = 2.0;
  wrong_length.positions_rad = {1.0};
  refuse(wrong_length, "JointTrackerStream sample must match the joint count. Expected joint count 2; got 1.");
  JointSample infinite = first;
  infinite.time_s = std::numeric_limits<double>::infinity();
  refuse(infinite, "JointTrackerStream sample must contain only finite values.");

  JointSample next = first;
  // Earlier than the refused samples at 2.0 but later than the accepted one at 1.0, so it passes
  // only if refusals left the last accepted time alone.
  next.time_s = 1.5;
  stream.AppendReferenceSample(next);
  const auto window = stream.PopWindow(0);
  ASSERT_TRUE(window);
  EXPECT_EQ(window->trajectory.sample_count(), 2u);

  stream.Finish();
  ExpectStdError<std::logic_error>([&] { stream.AppendReferenceSample(next); },
                                   "JointTrackerStream cannot append after Finish().");
  // An empty trajectory has no sample to append, so the finished stream accepts it.
  EXPECT_NO_THROW(stream.AppendReference(JointTrajectory()));
  JointTrackerStream unset(Config(0, 0.0), false, nullptr);
  ExpectStdError<std::invalid_argument>([&] { unset.AppendReferenceSample(Sample({})); },
                                        "JointTrackerStream sample must contain at least one joint.");
}

TEST_F(TrackerWithModels, OpenStreamHoldsItsLatestSampleRatherThanStarve) {
  // The tracker is a temporary destroyed at the end of this statement, so the stream must work
  // without it.
  JointTrackerStream stream = LoadedTracker().CreateStream();
  stream.AppendReferenceSample(Sample({0.0, 0.1, 0.2}));
  const auto window = stream.PopWindow(0);
  ASSERT_TRUE(window);
  // The apply length depends on the loaded models, so the test reads it from the window. Were it
  // 8, one real sample and 7 holds would fill the window, ending at 0.07 s.
  const std::uint64_t apply = window->n_apply_samples;
  EXPECT_EQ(window->trajectory.sample_count(), apply);
  EXPECT_EQ(window->hold_samples_added, apply - 1);
  // Holds count as reference samples, which is why the next window starts at index apply.
  EXPECT_EQ(stream.reference_sample_count(), apply);
  EXPECT_EQ(stream.hold_samples_added(), apply - 1);
  // Terminal padding is counted apart from the holds and does not appear in the returned
  // trajectory.
  EXPECT_GT(window->terminal_padding_samples, 0u);
  EXPECT_EQ(window->trajectory.samples()[apply - 1].time_s, static_cast<double>(apply - 1) * kDt);
  // The next appended sample continues the time line after the holds.
  stream.AppendReferenceSample(Sample({0.0, 0.1, 0.2}, 99.0));
  const auto next = stream.PopWindow(1);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->start_index, apply);
  EXPECT_EQ(next->trajectory.samples()[0].time_s, static_cast<double>(apply) * kDt);
  EXPECT_EQ(next->n_apply_samples, apply);  // also when max_samples shortened the window
  EXPECT_EQ(next->trajectory.sample_count(), 1u);
  EXPECT_EQ(next->solve_index, 1u);
  // Once finished with nothing pending, the stream adds no more holds and yields no window.
  stream.Finish();
  EXPECT_FALSE(stream.PopWindow(0));
}

TEST_F(TrackerWithModels, StreamWithoutSnapshotFailsOnItsFirstWindow) {
  // Construction accepts the missing snapshot; the error waits until a window has to be solved.
  JointTrackerStream stream(Config(3), true, nullptr);
  stream.AppendReferenceSample(Sample({0.0, 0.0, 0.0}));
  ExpectStdError<std::logic_error>([&] { stream.PopWindow(0); }, "JointTrackerStream has no loaded model snapshot.");
  JointTrackerStream empty(Config(3), true, nullptr);
  EXPECT_FALSE(empty.PopWindow(0));  // nothing appended yet: no window, no error
}

TEST_F(TrackerWithModels, SelfLoadingStreamChecksItsConfiguration) {
  // This config lacks both period and directory, so the message also shows that the period is
  // checked first.
  ExpectStdError<std::invalid_argument>(
      [] { JointTrackerStream(Config(3, 0.0), true); },
      "JointTrackerConfig.sample_time_s must be finite and positive before optimizing stream windows.");
  ExpectStdError<std::invalid_argument>(
      [] { JointTrackerStream(Config(3), true); },
      "JointTrackerConfig.model_directory is required before optimizing stream windows.");
  JointTrackerConfig config = Config(3);
  config.model_directory = bundle_.path().string();
  JointTrackerStream stream(config, true);
  stream.AppendReferenceSample(Sample({0.0, 0.0, 0.0}));
  EXPECT_TRUE(stream.PopWindow(0));
}

// With overlap off and bounds out of reach, a stream solves exactly the windows
// of the whole-trajectory optimiser.
TEST_F(TrackerWithModels, StreamGivesTheFullTrajectoryPositions) {
  JointTrackerConfig config = Config(3);
  config.optimizer_options.input_bound_scale = 100.0;
  const JointTracker tracker = LoadedTracker(config);
  const JointTrajectory reference = JointTrajectory::FromPositions(SmoothMove(150, 3, 0.3, 50), kDt);
  const JointTrajectory whole = tracker.OptimizeTrajectory(reference);
  JointTrackerStream stream = tracker.CreateStream();
  stream.AppendReference(reference);
  // Finishing before draining lets the tail come out without hold samples, which the loop below
  // checks.
  stream.Finish();
  std::vector<std::vector<double>> streamed;
  std::uint64_t next_index = 0;
  for (const JointTrackerWindow& window : Drain(stream)) {
    // Each window must start where the previous one stopped, so the joined rows have neither gaps
    // nor repeats.
    EXPECT_EQ(window.start_index, next_index);
    next_index = window.stop_index;
    EXPECT_EQ(window.hold_samples_added, 0u);
    for (const auto& row : PositionRows(window.trajectory)) streamed.push_back(row);
  }
  // Must stop the test on a mismatch, because the loop below indexes the whole trajectory by the
  // streamed length.
  ASSERT_EQ(streamed.size(), 150u);
  for (std::size_t k = 0; k < streamed.size(); ++k) {
    for (std::size_t j = 0; j < 3; ++j) {
      EXPECT_NEAR(streamed[k][j], whole.samples()[k].positions_rad[j], 1e-9) << k << ", " << j;
    }
  }
  EXPECT_EQ(stream.pending_sample_count(), 0u);
}

TEST_F(TrackerWithModels, StreamsKeepTheSnapshotTheyWereGiven) {
  JointTracker tracker = LoadedTracker();
  JointTrackerStream before = tracker.CreateStream();
  TemporaryDirectory other;
  testing::WriteBundle(other.path(), {Lag(0.1), Lag(0.1), Lag(0.1)});
  // Replaces the tracker's models between the two CreateStream() calls; the first stream must not
  // notice.
  tracker.LoadModels(other.path().string());
  JointTrackerStream after = tracker.CreateStream();
  for (auto* stream : {&before, &after}) {
    stream->AppendReference(JointTrajectory::FromPositions(SmoothMove(20, 3, 0.3, 10), kDt));
    stream->Finish();
  }
  // Both streams got the same reference, so differing apply lengths can come only from their
  // different models.
  EXPECT_NE(before.PopWindow(0)->n_apply_samples, after.PopWindow(0)->n_apply_samples);
}

}  // namespace
}  // namespace vantrel::joint_tracker
