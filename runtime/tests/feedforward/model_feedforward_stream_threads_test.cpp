// Independent streams on several threads at once over one shared
// ModelFeedforward: every stream's rows are its own whole trajectory's, bit
// for bit (nothing lost, duplicated or torn between threads). Run under
// ThreadSanitizer by scripts/run_tests.sh --tsan.

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "feedforward_stream_scene.h"

namespace vantrel::testing {
namespace {

using control::runtime::ModelFeedforward;
using control::runtime::ModelFeedforwardOptions;
using control::runtime::ModelFeedforwardStream;
using native::RowMajorMatrixXd;

TEST(ModelFeedforwardStreamThreads, IndependentStreamsOverOneModelMatchTheirWholeTrajectories) {
  const ModelFeedforward feedforward(Ur5Model(), 0.8);
  ModelFeedforwardOptions options = StreamedOptions();
  options.check_against_raw = false;
  // A different move per thread, so that rows crossing between streams
  // would show.
  constexpr int kThreads = 6;
  constexpr int kStreamsPerThread = 4;
  std::vector<RowMajorMatrixXd> references, wholes;
  for (int i = 0; i < kThreads; ++i) {
    const Eigen::VectorXd goal = Ur5Goal() + Eigen::VectorXd::Constant(6, 0.05 * i);
    references.push_back(QuinticMove(Ur5Start(), goal, 200 + 17 * i, 10));
    wholes.push_back(feedforward.ProcessTrajectory(references.back(), kSampleTimeS, options).command_rad);
  }
  std::atomic<int> mismatches{0}, streams_done{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      std::mt19937 random(static_cast<unsigned>(100 + i));
      std::uniform_int_distribution<Eigen::Index> size(1, 40);
      for (int s = 0; s < kStreamsPerThread; ++s) {
        std::vector<Eigen::Index> pattern(16);
        for (auto& p : pattern) p = size(random);
        ModelFeedforwardStream stream(feedforward, kSampleTimeS, options);
        if (!BitwiseEqual(Streamed(stream, references[static_cast<std::size_t>(i)], pattern),
                          wholes[static_cast<std::size_t>(i)])) {
          ++mismatches;
        }
        ++streams_done;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(streams_done.load(), kThreads * kStreamsPerThread);
}

}  // namespace
}  // namespace vantrel::testing
