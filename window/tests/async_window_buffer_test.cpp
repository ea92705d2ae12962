/*
 * Checks the contract between one worker thread that drives a producer and the callers that pop,
 * stop, join, close or move the buffer. Windows pass from the producer through validation into a
 * queue, mainline ones before terminal ones, and a failure surfaces after the windows queued ahead
 * of it. Numbered windows reveal order and loss, the shared call counts reveal what the producer
 * was asked for, and a gate holds the producer inside a call until the test opens it. Prefill
 * drives the producer on the caller's thread, so it must be over before Start.
 */
#include "vantrel/control/window/async_window_buffer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vantrel/testing/expect_error.h"
#include "window_test_support.h"

namespace vantrel::control::window {
namespace {

using namespace std::chrono_literals;
using vantrel::testing::ExpectStdError;
using window::testing::Eventually;
using window::testing::Gate;
using window::testing::GatedProducer;
using window::testing::NumberedProducer;
using window::testing::ProducerCalls;
using window::testing::WindowNumber;

// Returns the concrete type so that a test can call FailAt before handing the producer over. The
// counts are shared because the buffer owns the producer afterwards, and one test reads them after
// that buffer was replaced.
std::unique_ptr<NumberedProducer> Numbered(std::size_t count, std::size_t terminal,
                                           const std::shared_ptr<ProducerCalls>& calls) {
  return std::make_unique<NumberedProducer>(count, terminal, calls);
}

struct ConstructorCase {
  std::string name;
  bool with_producer;
  std::size_t prefill;
  std::optional<std::size_t> bound;
  std::string message;
};

class AsyncWindowBufferConstructor : public ::testing::TestWithParam<ConstructorCase> {};

// The first two cases break later rules too, which pins the order of the checks: the null producer
// comes with a bound of 0, and the zero bound is also below its prefill of 5. The last case breaks
// one rule, with a prefill of 3 against a bound of 2.
TEST_P(AsyncWindowBufferConstructor, RefusesBadArgumentsInOrder) {
  const ConstructorCase& c = GetParam();
  ExpectStdError<std::invalid_argument>(
      [&] {
        AsyncWindowBuffer buffer(c.with_producer ? std::make_unique<NumberedProducer>(1, 0) : nullptr, c.prefill,
                                 c.bound);
      },
      c.message);
}

INSTANTIATE_TEST_SUITE_P(
    Errors, AsyncWindowBufferConstructor,
    ::testing::Values(ConstructorCase{"NullProducer", false, 5, std::size_t{0}, "producer must not be null."},
                      ConstructorCase{"ZeroBound", true, 5, std::size_t{0},
                                      "max_buffered_windows must be positive when provided."},
                      ConstructorCase{"BoundBelowPrefill", true, 3, std::size_t{2},
                                      "prefill_windows must not exceed queue capacity."}),
    [](const auto& info) { return info.param.name; });

TEST(AsyncWindowBuffer, HandsOutMainlineThenTerminalWindowsInOrder) {
  auto calls = std::make_shared<ProducerCalls>();
  AsyncWindowBuffer buffer(Numbered(6, 3, calls), 2, std::nullopt);
  buffer.Start();
  // Six mainline and three terminal windows are numbered through from 0 to 8, so one counter
  // checks both phases and the passage between them.
  for (std::size_t k = 0; k < 9; ++k) {
    const auto window = buffer.Pop();
    ASSERT_TRUE(window);
    EXPECT_EQ(WindowNumber(*window), k);
  }
  EXPECT_FALSE(buffer.Pop());
  EXPECT_TRUE(buffer.IsComplete());
  EXPECT_FALSE(buffer.LastError());
  EXPECT_TRUE(buffer.Join());
  EXPECT_EQ(calls->prepare, 1);
  EXPECT_EQ(calls->finalize, 4);  // three windows, then the empty answer
  // Only mainline windows are recorded.
  EXPECT_EQ(buffer.Qualify(1.0).measured_windows, 6u);
}

TEST(AsyncWindowBuffer, ABoundedWorkerQueuesOneMoreWindowPerPop) {
  auto calls = std::make_shared<ProducerCalls>();
  AsyncWindowBuffer buffer(Numbered(5, 0, calls), 0, std::size_t{2});
  buffer.Start();
  ASSERT_TRUE(Eventually([&] { return calls->produced == 2; }));
  // Reaching 2 does not show that the worker stops there, so the pause gives it time to make a
  // third window. The count staying at 2 also shows that it waits for space before it calls the
  // producer, not with a finished window in hand.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(calls->produced, 2);
  // Each pop frees one place, so the count goes to 3, 4 and 5. The producer has five windows,
  // hence three pops and no more.
  for (int popped = 1; popped <= 3; ++popped) {
    ASSERT_TRUE(buffer.Pop());
    ASSERT_TRUE(Eventually([&] { return calls->produced == 2 + popped; }));
  }
  EXPECT_TRUE(buffer.Close());
}

TEST(AsyncWindowBuffer, PopNowaitReturnsAtOnceWhileNothingIsQueued) {
  auto gate = std::make_shared<Gate>();
  AsyncWindowBuffer buffer(std::make_unique<GatedProducer>(gate), 0, std::nullopt);
  buffer.Start();
  // With the worker held at the gate nothing can be queued, so the checks up to Open do not depend
  // on timing.
  gate->AwaitWaiter();
  EXPECT_FALSE(buffer.PopNowait());
  EXPECT_FALSE(buffer.Pop(1ms));
  EXPECT_FALSE(buffer.HasBufferedData());
  EXPECT_FALSE(buffer.IsComplete());
  gate->Open();
  EXPECT_TRUE(buffer.Pop());
  EXPECT_TRUE(buffer.Close());
}

// A time-out too long for the steady clock's deadline must wait like none.
class LongWaits : public ::testing::TestWithParam<WindowTimeout> {};

TEST_P(LongWaits, PopOnANeverStartedBufferWaitsUntilStop) {
  AsyncWindowBuffer buffer(std::make_unique<NumberedProducer>(1, 0), 0, std::nullopt);
  // Set once Pop has returned, so the test can tell a wait that goes on from one cut short. It is
  // atomic because two threads use it.
  std::atomic<bool> returned{false};
  auto pop = std::async(std::launch::async, [&] {
    auto window = buffer.Pop(GetParam());
    returned = true;
    return window;
  });
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(returned);
  // No worker exists to queue a window or end the stream, so Stop is what lets this Pop return,
  // and it returns empty.
  buffer.Stop();
  EXPECT_FALSE(pop.get());
  // Nothing was started, so there is nothing to join.
  EXPECT_TRUE(buffer.Join(0ns));
}

TEST_P(LongWaits, JoinWaitsForTheWorker) {
  auto gate = std::make_shared<Gate>();
  AsyncWindowBuffer buffer(std::make_unique<GatedProducer>(gate), 0, std::nullopt);
  buffer.Start();
  gate->AwaitWaiter();
  std::atomic<bool> returned{false};
  auto join = std::async(std::launch::async, [&] {
    const bool joined = buffer.Join(GetParam());
    returned = true;
    return joined;
  });
  // A deadline that overflowed into the past would make Join give up at once with false, failing
  // both this check and the result after the gate opens.
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(returned);
  gate->Open();
  EXPECT_TRUE(join.get());
}

// The index is the value's position in the Values list below, so names and values must keep the
// same order and number; a fifth value without a name would read past the array.
std::string LongWaitName(const ::testing::TestParamInfo<WindowTimeout>& info) {
  static const char* const kNames[] = {"None", "Longest", "LongestLessOne", "TwoCenturies"};
  return kNames[info.index];
}

// Adding the longest time-out to a positive clock reading overflows, and one nanosecond less does
// so from a reading of 2 ns. Two hundred years is about 6.3e18 ns, which still fits a signed
// 64-bit count with its limit near 9.2e18.
INSTANTIATE_TEST_SUITE_P(Timeouts, LongWaits,
                         ::testing::Values(std::nullopt, std::chrono::nanoseconds::max(),
                                           std::chrono::nanoseconds::max() - 1ns,
                                           std::chrono::duration_cast<std::chrono::nanoseconds>(
                                               std::chrono::hours(24 * 365 * 200))),
                         LongWaitName);

TEST(AsyncWindowBuffer, AFailureFollowsTheWindowsQueuedBeforeItAndStays) {
  auto calls = std::make_shared<ProducerCalls>();
  auto producer = Numbered(5, 0, calls);
  // Numbering starts at 0, so windows 0 and 1 are queued and the third call throws.
  producer->FailAt(2);
  AsyncWindowBuffer buffer(std::move(producer), 0, std::nullopt);
  buffer.Start();
  // Join reports that the worker ended, not that it succeeded, so it is true after a failure too.
  // Without a bound the worker gets that far before anything is popped.
  ASSERT_TRUE(buffer.Join());
  EXPECT_EQ(buffer.LastError(), std::optional<std::string>("window 2 failed"));
  EXPECT_FALSE(buffer.IsComplete());  // two windows still queued
  for (std::size_t k = 0; k < 2; ++k) {
    const auto window = buffer.Pop();
    ASSERT_TRUE(window);
    EXPECT_EQ(WindowNumber(*window), k);
  }
  EXPECT_TRUE(buffer.IsComplete());
  // Two rounds show that throwing does not use the error up, and that both ways of popping report
  // it.
  for (int attempt = 0; attempt < 2; ++attempt) {
    ExpectStdError<std::runtime_error>([&] { buffer.Pop(); }, "window 2 failed");
    ExpectStdError<std::runtime_error>([&] { buffer.PopNowait(); }, "window 2 failed");
  }
  // A failed run does not go on to the terminal windows.
  EXPECT_EQ(calls->finalize, 0);
}

// Passing true to FailAt makes the producer throw an int, which has no message to copy. LastError
// falls back on a fixed text, while Pop rethrows the int itself, so the type survives the passage
// between threads.
TEST(AsyncWindowBuffer, AFailureNotDerivedFromStdExceptionGetsAGenericText) {
  auto producer = std::make_unique<NumberedProducer>(3, 0);
  producer->FailAt(0, true);
  AsyncWindowBuffer buffer(std::move(producer), 0, std::nullopt);
  buffer.Start();
  ASSERT_TRUE(buffer.Join());
  EXPECT_EQ(buffer.LastError(), std::optional<std::string>("Unknown native window producer failure."));
  EXPECT_THROW(buffer.Pop(), int);
}

TEST(AsyncWindowBuffer, AnInvalidWindowEndsTheRunLikeAFailure) {
  // Validation runs on the worker before anything is queued.
  class BadProducer : public NumberedProducer {
   public:
    BadProducer() : NumberedProducer(3, 0) {}
    std::optional<WindowPayload> ProduceNext() override {
      auto window = NumberedProducer::ProduceNext();
      // Spoils the second window, so window 0 is queued and popped before the error shows.
      if (window && window->start_index == 1) window->compute_time_s = -1.0;
      return window;
    }
  };
  AsyncWindowBuffer buffer(std::make_unique<BadProducer>(), 0, std::nullopt);
  buffer.Start();
  ASSERT_TRUE(buffer.Join());
  ASSERT_TRUE(buffer.Pop());
  ExpectStdError<std::invalid_argument>([&] { buffer.Pop(); }, "compute_time_s must be finite and non-negative.");
  // Window 1 was refused before it was recorded, so the count is 1 and not 2.
  EXPECT_EQ(buffer.Qualify(1.0).measured_windows, 1u);
}

TEST(AsyncWindowBuffer, StopWhileWaitingForSpaceSkipsTheTerminalWindows) {
  auto calls = std::make_shared<ProducerCalls>();
  AsyncWindowBuffer buffer(Numbered(5, 2, calls), 0, std::size_t{1});
  buffer.Start();
  // With a bound of 1, window 0 fills the queue and the worker has to wait before asking for
  // window 1. Stop ends that wait, and neither the other four mainline windows nor the two
  // terminal ones are requested.
  ASSERT_TRUE(Eventually([&] { return calls->produced == 1; }));
  buffer.Stop();
  EXPECT_TRUE(buffer.Join());
  EXPECT_EQ(calls->finalize, 0);
  EXPECT_EQ(calls->produced, 1);
  const auto window = buffer.Pop();  // a stopped buffer still hands out its queue
  ASSERT_TRUE(window);
  EXPECT_EQ(WindowNumber(*window), 0u);
  EXPECT_FALSE(buffer.Pop());
  EXPECT_TRUE(buffer.IsComplete());
}

TEST(AsyncWindowBuffer, StopDoesNotInterruptAProducerCallInProgress) {
  auto gate = std::make_shared<Gate>();
  AsyncWindowBuffer buffer(std::make_unique<GatedProducer>(gate), 0, std::nullopt);
  buffer.Start();
  gate->AwaitWaiter();
  buffer.Stop();
  // The first Join looks without waiting and the second waits briefly. Both give false while the
  // producer call is held, and a Join that timed out can be repeated.
  EXPECT_FALSE(buffer.Join(0ns));
  EXPECT_FALSE(buffer.Join(5ms));
  gate->Open();
  EXPECT_TRUE(buffer.Join());
  EXPECT_TRUE(buffer.Pop());  // the window that call made was queued
  EXPECT_FALSE(buffer.Pop());
}

TEST(AsyncWindowBuffer, PrefillMayExceedTheBound) {
  auto calls = std::make_shared<ProducerCalls>();
  AsyncWindowBuffer buffer(Numbered(6, 0, calls), 0, std::size_t{2});
  // The bound limits the worker, not Prefill, so three windows go into a queue bounded at 2.
  EXPECT_EQ(buffer.Prefill(3), 3u);
  EXPECT_TRUE(buffer.HasBufferedData());
  buffer.Start();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(calls->produced, 3);
  ASSERT_TRUE(buffer.Pop());  // two left: still no space below the bound of 2
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(calls->produced, 3);
  // The queue went from three to two with the first pop and goes to one with this pop. One is
  // below the bound, so the worker makes the fourth window.
  ASSERT_TRUE(buffer.Pop());
  ASSERT_TRUE(Eventually([&] { return calls->produced == 4; }));
  for (std::size_t k = 2; k < 6; ++k) {
    const auto window = buffer.Pop();
    ASSERT_TRUE(window);
    EXPECT_EQ(WindowNumber(*window), k);
  }
  EXPECT_TRUE(buffer.Close());
  // Prefill already prepared the producer, and the worker must not do so again.
  EXPECT_EQ(calls->prepare, 1);
}

TEST(AsyncWindowBuffer, PrefillOfNothingStillPreparesTheProducerOnce) {
  auto calls = std::make_shared<ProducerCalls>();
  AsyncWindowBuffer buffer(Numbered(2, 0, calls), 0, std::nullopt);
  // Even a request for no windows runs the preparation, as the count before Start shows.
  EXPECT_EQ(buffer.Prefill(0), 0u);
  EXPECT_EQ(calls->prepare, 1);
  buffer.Start();
  EXPECT_TRUE(buffer.Join());
  EXPECT_EQ(calls->prepare, 1);
}

TEST(AsyncWindowBuffer, PrefillStopsAtExhaustionAndPassesFailuresOnWithoutStoringThem) {
  AsyncWindowBuffer short_buffer(std::make_unique<NumberedProducer>(2, 0), 0, std::nullopt);
  // Asking for more than the producer has is no error: 5 requested, 2 returned.
  EXPECT_EQ(short_buffer.Prefill(5), 2u);

  auto producer = std::make_unique<NumberedProducer>(5, 0);
  producer->FailAt(1);
  AsyncWindowBuffer buffer(std::move(producer), 0, std::nullopt);
  // The exception goes straight to the caller of Prefill. It is not kept for later pops as a
  // worker's failure is, so window 0 can still be taken.
  ExpectStdError<std::runtime_error>([&] { buffer.Prefill(3); }, "window 1 failed");
  EXPECT_FALSE(buffer.LastError());
  EXPECT_TRUE(buffer.PopNowait());  // the window before the failure stays queued
}

TEST(AsyncWindowBuffer, RefusesCallsOutOfOrder) {
  AsyncWindowBuffer buffer(std::make_unique<NumberedProducer>(2, 0), 0, std::nullopt);
  buffer.Start();
  ExpectStdError<std::runtime_error>([&] { buffer.Start(); }, "AsyncWindowBuffer::Start() can only be called once.");
  ExpectStdError<std::runtime_error>([&] { buffer.Prefill(1); }, "Prefill must be called before Start().");
  // Close may be repeated, and a Join after it still answers true.
  EXPECT_TRUE(buffer.Close());
  EXPECT_TRUE(buffer.Close());
  EXPECT_TRUE(buffer.Join());
}

TEST(AsyncWindowBuffer, StartAndASecondPrefillWaitForARunningPrefill) {
  auto gate = std::make_shared<Gate>();
  AsyncWindowBuffer buffer(std::make_unique<GatedProducer>(gate), 0, std::nullopt);
  auto prefill = std::async(std::launch::async, [&] { return buffer.Prefill(1); });
  gate->AwaitWaiter();
  // The producer is being driven on the prefilling thread: a worker must not
  // drive it too.
  ExpectStdError<std::runtime_error>([&] { buffer.Start(); },
                                     "AsyncWindowBuffer::Start() cannot run while Prefill() is running.");
  ExpectStdError<std::runtime_error>([&] { buffer.Prefill(1); }, "Prefill() is already running on another thread.");
  gate->Open();
  EXPECT_EQ(prefill.get(), 1u);
  // The refused Start did not use up the one call allowed, so the same buffer can start once the
  // prefill is over.
  buffer.Start();
  EXPECT_TRUE(buffer.Pop());
  EXPECT_TRUE(buffer.Close());
}

TEST(AsyncWindowBuffer, JoinTimesOutWhileTheWorkerWaitsForSpaceAndCloseEndsIt) {
  auto calls = std::make_shared<ProducerCalls>();
  AsyncWindowBuffer buffer(Numbered(10, 0, calls), 0, std::size_t{1});
  buffer.Start();
  ASSERT_TRUE(Eventually([&] { return calls->produced == 1; }));
  // The queue is full with one window, so the worker is waiting with nine still to make. Join does
  // not ask it to stop, whereas Close does and can therefore wait without a time-out.
  EXPECT_FALSE(buffer.Join(0ns));
  EXPECT_TRUE(buffer.Close());
}

TEST(AsyncWindowBuffer, EveryConcurrentCloseReturnsTrueOnceJoined) {
  auto gate = std::make_shared<Gate>();
  AsyncWindowBuffer buffer(std::make_unique<GatedProducer>(gate), 0, std::nullopt);
  buffer.Start();
  gate->AwaitWaiter();
  std::vector<std::future<bool>> closes;
  // Each caller must get true, not just the one that does the joining. The gate keeps the worker
  // busy so that the five calls can overlap, and the pause gives them time to begin waiting.
  for (int t = 0; t < 4; ++t) closes.push_back(std::async(std::launch::async, [&] { return buffer.Close(); }));
  closes.push_back(std::async(std::launch::async, [&] { return buffer.Join(); }));
  std::this_thread::sleep_for(10ms);
  gate->Open();
  for (auto& close : closes) EXPECT_TRUE(close.get());
}

TEST(AsyncWindowBuffer, MoveAssignmentStopsAndJoinsTheReplacedWorker) {
  auto replaced = std::make_shared<ProducerCalls>();
  // A million windows against a bound of 1 keep the old worker from ending by itself, so the
  // assignment has to stop it before joining.
  AsyncWindowBuffer buffer(Numbered(1000000, 1, replaced), 0, std::size_t{1});
  buffer.Start();
  ASSERT_TRUE(Eventually([&] { return replaced->produced == 1; }));
  buffer = AsyncWindowBuffer(std::make_unique<NumberedProducer>(2, 0), 0, std::nullopt);
  EXPECT_EQ(replaced->produced, 1);
  EXPECT_EQ(replaced->finalize, 0);

  // The buffer is moved before Start, so the new object takes the producer along and its own Start
  // drives it to the end.
  AsyncWindowBuffer moved(std::move(buffer));
  moved.Start();
  EXPECT_TRUE(moved.Pop());
  EXPECT_TRUE(moved.Pop());
  EXPECT_FALSE(moved.Pop());
  // NOLINTNEXTLINE(bugprone-use-after-move): the moved-from state is the point
  ExpectStdError<std::logic_error>([&] { buffer.PopNowait(); }, "AsyncWindowBuffer was moved from.");
}

}  // namespace
}  // namespace vantrel::control::window
