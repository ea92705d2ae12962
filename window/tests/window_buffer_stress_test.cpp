// Many threads on one buffer: nothing lost, duplicated, reordered or torn.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "lifted_mpc_test_support.h"
#include "vantrel/control/window/appendable_window_buffer.h"
#include "vantrel/control/window/async_window_buffer.h"
#include "window_test_support.h"

namespace vantrel::control::window {
namespace {

using namespace std::chrono_literals;
using native::RowMajorMatrixXd;
using window::testing::Eventually;
using window::testing::IdentitySession;
using window::testing::NumberedProducer;
using window::testing::SessionLog;
using window::testing::WindowNumber;

// Pops with a short time-out until the buffer says nothing more will come.
// Each window must be whole: its one value is its number.
std::vector<std::size_t> Consume(AsyncWindowBuffer& buffer, std::chrono::nanoseconds timeout) {
  std::vector<std::size_t> numbers;
  while (!buffer.IsComplete()) {
    const auto window = buffer.Pop(timeout);
    if (!window) continue;
    const std::size_t number = WindowNumber(*window);
    if (window->positions.rows() != 1 || window->positions(0, 0) != static_cast<double>(number)) {
      ADD_FAILURE() << "torn window " << number;
    }
    numbers.push_back(number);
  }
  return numbers;
}

// Every consumer saw its windows in increasing order; together they saw
// 0 … n − 1 exactly once each, for the n returned.
std::size_t ExpectPrefixOnceInOrder(const std::vector<std::vector<std::size_t>>& per_consumer) {
  std::vector<std::size_t> all;
  for (const auto& numbers : per_consumer) {
    EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end()));
    EXPECT_EQ(std::adjacent_find(numbers.begin(), numbers.end()), numbers.end());
    all.insert(all.end(), numbers.begin(), numbers.end());
  }
  std::sort(all.begin(), all.end());
  for (std::size_t k = 0; k < all.size(); ++k) {
    if (all[k] != k) {
      ADD_FAILURE() << "window " << k << " missing or duplicated";
      break;
    }
  }
  return all.size();
}

// Four consumers, with time-outs from ones that often expire to ones that
// rarely do.
std::vector<std::vector<std::size_t>> ConsumeOnFourThreads(AsyncWindowBuffer& buffer) {
  std::vector<std::future<std::vector<std::size_t>>> consumers;
  for (std::chrono::nanoseconds timeout : {100us, 500us, 1000us, 5000us}) {
    consumers.push_back(std::async(std::launch::async, [&buffer, timeout] { return Consume(buffer, timeout); }));
  }
  std::vector<std::vector<std::size_t>> per_consumer;
  for (auto& consumer : consumers) per_consumer.push_back(consumer.get());
  return per_consumer;
}

// ThreadSanitizer slows every hand-off several times over; a fifth of the
// stream still gives it thousands of interleavings to check.
#if defined(__SANITIZE_THREAD__)
constexpr std::size_t kStreamWindows = 20000;
#else
constexpr std::size_t kStreamWindows = 100000;
#endif

TEST(WindowBufferStress, FourConsumersOfABoundedStreamGetEveryWindowOnce) {
  constexpr std::size_t kWindows = kStreamWindows;
  constexpr std::size_t kTerminal = 3;
  AsyncWindowBuffer buffer(std::make_unique<NumberedProducer>(kWindows, kTerminal), 0, std::size_t{3});
  buffer.Start();
  const auto per_consumer = ConsumeOnFourThreads(buffer);
  EXPECT_EQ(ExpectPrefixOnceInOrder(per_consumer), kWindows + kTerminal);
  EXPECT_TRUE(buffer.Join());
  EXPECT_EQ(buffer.Qualify(1.0).measured_windows, kWindows);
}

TEST(WindowBufferStress, StopCloseAndJoinRacingConsumersLoseNothing) {
  std::mt19937 random(11);
  for (int round = 0; round < 40; ++round) {
    // Most rounds stop mid-stream, some after the stream ended.
    const std::size_t windows = round % 4 == 0 ? 100 : 20000;
    AsyncWindowBuffer buffer(std::make_unique<NumberedProducer>(windows, 2), 0, std::size_t{3});
    buffer.Start();
    const auto delay = std::chrono::microseconds(random() % 3000);
    auto stopper = std::async(std::launch::async, [&] {
      std::this_thread::sleep_for(delay);
      buffer.Stop();
      return buffer.Close();
    });
    auto joiner = std::async(std::launch::async, [&] {
      const bool joined = buffer.Join();
      return joined && buffer.Close();
    });
    const auto per_consumer = ConsumeOnFourThreads(buffer);
    ExpectPrefixOnceInOrder(per_consumer);
    EXPECT_TRUE(stopper.get()) << "round " << round;
    EXPECT_TRUE(joiner.get()) << "round " << round;
    EXPECT_TRUE(buffer.Close());
  }
}

// Stop and Close race a lifted producer that waits for its first sample in
// a plain buffer, which cannot finish the shared reference; an appender may
// give the producer rows at any moment, or never. Every round ends on every
// thread, and what the consumers got is the reference from row 0 on, each
// solved window once and whole.
TEST(WindowBufferStress, StopAndCloseRacingAWaitingLiftedProducerEndEveryRound) {
  std::mt19937 random(27);
  for (int round = 0; round < 200; ++round) {
    auto log = std::make_shared<SessionLog>();
    auto reference = std::make_shared<AppendableReferenceBuffer>(std::size_t{2});
    AsyncWindowBuffer buffer(std::make_unique<AppendableLiftedMpcWindowProducer>(
                                 std::make_unique<IdentitySession>(log), reference, 3, 5, 0.001, 0),
                             0, std::size_t{2});
    if (round % 5 == 0) buffer.Stop();  // stopped before its worker runs
    buffer.Start();
    const auto stop_delay = std::chrono::microseconds(random() % 400);
    const auto append_delay = std::chrono::microseconds(random() % 800);
    const bool appends = round % 2 == 1;
    auto appender = std::async(std::launch::async, [&] {
      if (!appends) return;
      std::this_thread::sleep_for(append_delay);
      for (int k = 0; k < 7; ++k) {
        RowMajorMatrixXd row(1, 2);
        row << k, -k;
        reference->AppendReference(row);
      }
    });
    auto stopper = std::async(std::launch::async, [&] {
      std::this_thread::sleep_for(stop_delay);
      buffer.Stop();
      return buffer.Close();
    });
    auto closer = std::async(std::launch::async, [&] {
      std::this_thread::sleep_for(stop_delay / 2);
      return buffer.Close();
    });
    std::vector<WindowPayload> windows;
    while (!buffer.IsComplete()) {
      auto window = buffer.Pop(1ms);
      if (window) windows.push_back(std::move(*window));
    }
    appender.get();
    EXPECT_TRUE(stopper.get()) << "round " << round;
    EXPECT_TRUE(closer.get()) << "round " << round;
    EXPECT_TRUE(buffer.Close());
    EXPECT_FALSE(buffer.LastError()) << "round " << round;
    EXPECT_FALSE(reference->is_finished());

    const RowMajorMatrixXd rows = reference->PositionsCopy();
    std::size_t next = 0;
    for (const WindowPayload& window : windows) {
      ASSERT_EQ(window.start_index, next) << "round " << round;
      ASSERT_LE(window.stop_index, static_cast<std::size_t>(rows.rows())) << "round " << round;
      const auto count = static_cast<Eigen::Index>(window.stop_index - window.start_index);
      ASSERT_TRUE(window.positions == rows.middleRows(static_cast<Eigen::Index>(window.start_index), count))
          << "round " << round;
      next = window.stop_index;
    }
    EXPECT_EQ(log->Slices().size(), windows.size()) << "every solved window reached a consumer, round " << round;
  }
}

// An appender feeds a lifted producer row by row, with pauses, some of them
// until the producer has held: every appended row is applied once, in order,
// and every fabricated row is reported as held.
TEST(WindowBufferStress, AnAppendedStreamIsAppliedOnceInOrderWithHeldRowsCounted) {
  constexpr int kRows = 3000;
  auto log = std::make_shared<SessionLog>();
  auto reference = std::make_shared<AppendableReferenceBuffer>(std::size_t{2});
  AppendableWindowBuffer buffer(
      std::make_unique<AppendableLiftedMpcWindowProducer>(std::make_unique<IdentitySession>(log), reference, 4, 9,
                                                          0.001, 1000),
      reference, 1, std::size_t{2});
  buffer.Start();
  auto appender = std::async(std::launch::async, [&] {
    for (int k = 0; k < kRows; ++k) {
      RowMajorMatrixXd row(1, 2);
      row << k, -k;
      buffer.AppendReference(row);
      if (k % 300 == 299) {
        // Let the producer run dry: it must hold rather than wait.
        const std::size_t rows = reference->available_samples();
        ASSERT_TRUE(Eventually([&] { return reference->available_samples() > rows; }));
      } else if (k % 16 == 0) {
        std::this_thread::sleep_for(100us);
      }
    }
    buffer.Finish();
  });

  std::vector<WindowPayload> windows;
  while (!buffer.IsComplete()) {
    auto window = buffer.Pop(1ms);
    if (window) windows.push_back(std::move(*window));
  }
  appender.get();
  ASSERT_TRUE(buffer.Join());
  ASSERT_FALSE(buffer.LastError());

  std::size_t next_index = 1000;
  int next_real = 0;
  double previous = -1.0;
  std::size_t held_total = 0;
  for (const WindowPayload& window : windows) {
    ASSERT_EQ(window.start_index, next_index);
    next_index = window.stop_index;
    std::size_t repeated = 0;
    for (Eigen::Index r = 0; r < window.positions.rows(); ++r) {
      const double value = window.positions(r, 0);
      ASSERT_EQ(window.positions(r, 1), -value);
      if (value == previous) {
        ++repeated;  // a held copy of the row before
      } else {
        ASSERT_EQ(value, next_real) << "row skipped or out of order";
        ++next_real;
      }
      previous = value;
    }
    ASSERT_EQ(window.metadata.at("held_samples"), std::to_string(repeated));
    held_total += repeated;
  }
  EXPECT_EQ(next_real, kRows);
  EXPECT_EQ(reference->available_samples(), kRows + held_total);
  EXPECT_GE(held_total, 10u);
}

}  // namespace
}  // namespace vantrel::control::window
