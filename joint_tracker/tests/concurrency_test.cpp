// Streams of one tracker on several threads while the tracker reloads: each
// stream shares only the immutable snapshot, so each gives exactly its
// single-threaded result. Run under ThreadSanitizer by scripts/run_tests.sh --tsan.

#include <gtest/gtest.h>

#include <thread>

#include "test_support.h"
#include "vantrel/joint_tracker/joint_tracker.h"
#include "vantrel/testing/temporary_directory.h"

namespace vantrel::joint_tracker {
namespace {

using testing::Lag;
using testing::Mode;
using testing::SmoothMove;

// Records what four streams give when run one after another on the main thread, then runs four
// equal streams on their own threads while the main thread keeps calling LoadModels on the
// tracker. RunStream drives a stream from its first reference sample to its last command for both
// passes, and ExpectSameSamples compares the two runs bit for bit. The threaded streams are
// created before the first reload, so both passes work from the first bundle.
constexpr double kDt = 0.01;

// Every command sample of a stream fed one reference sample at a time.
std::vector<JointSample> RunStream(JointTrackerStream stream, const std::vector<std::vector<double>>& rows,
                                   std::uint64_t max_samples) {
  std::vector<JointSample> commands;
  for (const auto& row : rows) {
    JointSample sample;
    sample.positions_rad = row;
    stream.AppendReferenceSample(sample);
    // Asks for a window only once eight samples are pending; PopWindow may still return nothing,
    // and the samples then wait for a later pass.
    if (stream.pending_sample_count() >= 8) {
      if (auto window = stream.PopWindow(max_samples)) {
        for (const auto& s : window->trajectory.samples()) commands.push_back(s);
      }
    }
  }
  // Finish has to come before the drain: the loop stops at the first empty result, which now means
  // that nothing is left.
  stream.Finish();
  while (auto window = stream.PopWindow(max_samples)) {
    for (const auto& s : window->trajectory.samples()) commands.push_back(s);
  }
  return commands;
}

// Compares with EXPECT_EQ, without a tolerance. The size check returns from this helper on a
// mismatch, so b[k] stays in range.
void ExpectSameSamples(const std::vector<JointSample>& a, const std::vector<JointSample>& b, int stream) {
  ASSERT_EQ(a.size(), b.size()) << stream;
  for (std::size_t k = 0; k < a.size(); ++k) {
    EXPECT_EQ(a[k].positions_rad, b[k].positions_rad) << stream << " sample " << k;
    EXPECT_EQ(a[k].velocities_rad_s, b[k].velocities_rad_s) << stream << " sample " << k;
    EXPECT_EQ(a[k].time_s, b[k].time_s) << stream << " sample " << k;
  }
}

TEST(JointTrackerConcurrency, StreamsOnFourThreadsWhileTheTrackerReloads) {
  vantrel::testing::TemporaryDirectory first;
  vantrel::testing::TemporaryDirectory second;
  testing::WriteBundle(first.path(), {Lag(0.02), Mode(8.0, 0.7)});
  testing::WriteBundle(second.path(), {Lag(0.03), Lag(0.01)});
  JointTrackerConfig config;
  config.num_joints = 2;
  config.sample_time_s = kDt;
  JointTracker tracker(config);
  tracker.LoadModels(first.path().string());

  const std::uint64_t max_samples[] = {0, 2, 5, 0};
  std::vector<std::vector<std::vector<double>>> references;
  std::vector<std::vector<JointSample>> expected;
  for (int s = 0; s < 4; ++s) {
    references.push_back(SmoothMove(60, 2, 0.1 * (s + 1), 20));
    expected.push_back(RunStream(tracker.CreateStream(), references.back(), max_samples[s]));
  }

  // All streams exist before any thread starts, so CreateStream does not overlap with LoadModels.
  std::vector<JointTrackerStream> streams;
  for (int s = 0; s < 4; ++s) streams.push_back(tracker.CreateStream());
  // Sized up front: each thread writes only its own element, so no lock is needed.
  std::vector<std::vector<JointSample>> results(4);
  std::vector<std::thread> threads;
  for (int s = 0; s < 4; ++s) {
    // s is captured by value because the loop goes on changing it.
    threads.emplace_back([&, s] {
      results[static_cast<std::size_t>(s)] =
          RunStream(std::move(streams[static_cast<std::size_t>(s)]), references[static_cast<std::size_t>(s)],
                    max_samples[s]);
    });
  }
  // The streams hold their own share of the first snapshot.
  for (int reload = 0; reload < 6; ++reload) {
    tracker.LoadModels((reload % 2 == 0 ? second : first).path().string());
  }
  // The results may be read only after the joins.
  for (auto& thread : threads) thread.join();
  for (int s = 0; s < 4; ++s) ExpectSameSamples(results[static_cast<std::size_t>(s)], expected[static_cast<std::size_t>(s)], s);
}

}  // namespace
}  // namespace vantrel::joint_tracker
