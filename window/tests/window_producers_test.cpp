/*
 * Exercises two window sources through the same session calls: one replays payload lists fixed at
 * construction, the other pulls windows from a trajectory handle it owns. The replaying source is
 * tied to an order (prepare once, drain the mainline, then finalize), and parameterized cases
 * break that order and expect an exact error text. The handle-backed source runs against a
 * scripted handle that notes each request in a shared record. The test keeps its own pointer to
 * that record, so calls and destruction can still be checked once producer and handle are gone.
 */
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "vantrel/control/window/finite_window_producer.h"
#include "vantrel/control/window/shaper_window_producer.h"
#include "vantrel/control/window/window_validation.h"
#include "vantrel/testing/expect_error.h"
#include "window_test_support.h"

namespace vantrel::control::window {
namespace {

using native::RowMajorMatrixXd;
using vantrel::testing::ExpectInvalidArgument;
using vantrel::testing::ExpectStdError;
using window::testing::MakePayload;

// Window k has one row, covers [k, k + 1) and holds the value k, so `Windows(0, 2)` and
// `Windows(2, 2)` form one gapless index range 0 to 3.
std::vector<WindowPayload> Windows(std::size_t first, std::size_t count) {
  std::vector<WindowPayload> windows;
  for (std::size_t k = first; k < first + count; ++k) windows.push_back(MakePayload(1, 2, k, static_cast<double>(k)));
  return windows;
}

TEST(FiniteWindowProducer, ReplaysMainlineThenTerminalWindowsOneByOne) {
  FiniteWindowProducer producer(Windows(0, 2), Windows(2, 2));
  producer.PrepareSession();
  for (std::size_t k = 0; k < 2; ++k) {
    EXPECT_FALSE(producer.IsExhausted());
    const auto window = producer.ProduceNext();
    ASSERT_TRUE(window);
    EXPECT_EQ(window->start_index, k);
  }
  EXPECT_TRUE(producer.IsExhausted());
  // Running past the mainline gives an empty result, not an error, and must not spill into the
  // terminal windows.
  EXPECT_FALSE(producer.ProduceNext());
  for (std::size_t k = 2; k < 4; ++k) {
    const auto window = producer.Finalize();
    ASSERT_TRUE(window);
    EXPECT_EQ(window->start_index, k);
  }
  EXPECT_FALSE(producer.Finalize());
  // Asked twice because the end has to be stable: a drained terminal list neither throws nor
  // starts over.
  EXPECT_FALSE(producer.Finalize());
}

TEST(FiniteWindowProducer, WithoutMainlineIsExhaustedAtOnce) {
  FiniteWindowProducer producer({}, Windows(0, 1));
  // Read before `PrepareSession()` on purpose: the exhaustion query has no preparation
  // requirement, unlike `ProduceNext()` and `Finalize()`.
  EXPECT_TRUE(producer.IsExhausted());
  producer.PrepareSession();
  EXPECT_TRUE(producer.Finalize());
  EXPECT_FALSE(producer.Finalize());
}

TEST(FiniteWindowProducer, RefusesAnInvalidWindowAtConstruction) {
  std::vector<WindowPayload> terminal = Windows(3, 3);
  // The last terminal window is the bad one, so the check has to walk the whole list to find it.
  terminal[2].positions(0, 1) = std::numeric_limits<double>::quiet_NaN();
  ExpectStdError<std::invalid_argument>([&] { FiniteWindowProducer(Windows(0, 3), terminal); },
                                        "positions must be finite.");
  // Mainline windows are checked first.
  std::vector<WindowPayload> mainline = Windows(0, 3);
  // Window 1 starts at 1 and has one row; a stop of 9 makes its range 8 long. `terminal` still
  // holds the NaN, so both lists are invalid and the message shows which was examined first.
  mainline[1].stop_index = 9;
  ExpectStdError<std::invalid_argument>([&] { FiniteWindowProducer(mainline, terminal); },
                                        "The global half-open range must match the position row count.");
}

// One forbidden call sequence, run on a freshly built producer, with the error text it must raise.
struct OrderCase {
  std::string name;
  std::function<void(FiniteWindowProducer&)> calls;
  std::string message;
};

class FiniteProducerOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(FiniteProducerOrder, IsEnforced) {
  // The one mainline window is what makes finalizing right after preparation an error; with an
  // empty mainline the same calls succeed.
  FiniteWindowProducer producer(Windows(0, 1), Windows(1, 1));
  ExpectStdError<std::runtime_error>([&] { GetParam().calls(producer); }, GetParam().message);
}

// GoogleTest builds test names from `name`, so each must be unique and free of spaces and dashes.
INSTANTIATE_TEST_SUITE_P(
    Errors, FiniteProducerOrder,
    ::testing::Values(OrderCase{"ProduceBeforePrepare", [](FiniteWindowProducer& p) { p.ProduceNext(); },
                                "PrepareSession() must run before ProduceNext()."},
                      OrderCase{"FinalizeBeforePrepare", [](FiniteWindowProducer& p) { p.Finalize(); },
                                "PrepareSession() must run before Finalize()."},
                      OrderCase{"PrepareTwice",
                                [](FiniteWindowProducer& p) {
                                  p.PrepareSession();
                                  p.PrepareSession();
                                },
                                "FiniteWindowProducer may only be prepared once."},
                      OrderCase{"FinalizeWithMainlineLeft",
                                [](FiniteWindowProducer& p) {
                                  p.PrepareSession();
                                  p.Finalize();
                                },
                                "Finalize() requires an exhausted mainline sequence."}),
    [](const auto& info) { return info.param.name; });

// What a scripted handle was asked, readable after the handle is gone.
struct HandleCalls {
  int prefill_default = 0;
  // One entry per call in call order, with `nullopt` kept as such, so tests can check both how
  // often and with what limit the handle was asked.
  std::vector<std::optional<std::size_t>> prefill_limited;
  int close = 0;
  bool destroyed = false;
};

// A joint window stream of `producible` windows (the last one the tail),
// producing two on the argument-less prefill.
class ScriptedHandle : public TrajectoryWindowHandle {
 public:
  ScriptedHandle(std::size_t producible, std::shared_ptr<HandleCalls> calls)
      : producible_(producible), calls_(std::move(calls)) {}
  ~ScriptedHandle() override { calls_->destroyed = true; }

  std::size_t PrefillWindows() override {
    ++calls_->prefill_default;
    return Produce(2);
  }
  std::size_t PrefillWindows(std::optional<std::size_t> max_windows) override {
    calls_->prefill_limited.push_back(max_windows);
    // No limit means all that remain: `producible_` is a large enough count because `Produce`
    // stops there anyway.
    return Produce(max_windows.value_or(producible_));
  }
  std::optional<ShapedTrajectoryWindow> PopWindow() override {
    if (ready_.empty()) return std::nullopt;
    ShapedTrajectoryWindow window = std::move(ready_.front());
    ready_.pop_front();
    return window;
  }
  // Also true when nothing is queued but windows can still be made. In that state `PopWindow()`
  // returns empty until a prefill runs.
  bool HasNext() const override { return !closed_ && (!ready_.empty() || made_ < producible_); }
  std::optional<ShapedTrajectoryWindow> FinishTail() override { return std::nullopt; }
  // Counts every call, so a second close would show up as 2. Queued windows are discarded and
  // `closed_` keeps `Produce` from making more.
  void Close() override {
    ++calls_->close;
    closed_ = true;
    ready_.clear();
  }

 private:
  // Returns how many windows were really made, which may be below `count`: with 3 producible, a
  // first request for 2 gives 2 and the next gives 1.
  std::size_t Produce(std::size_t count) {
    std::size_t produced = 0;
    for (; produced < count && made_ < producible_ && !closed_; ++produced, ++made_) {
      ShapedTrajectoryWindow window;
      // The offsets 0, 10 and 20 keep the three matrices distinct, so a mix-up between them is
      // caught: window 2 holds 2, 12 and 22.
      window.positions = RowMajorMatrixXd::Constant(2, 3, static_cast<double>(made_));
      window.velocities = RowMajorMatrixXd::Constant(2, 3, 10.0 + static_cast<double>(made_));
      window.accelerations = RowMajorMatrixXd::Constant(2, 3, 20.0 + static_cast<double>(made_));
      window.time_s = Eigen::Vector2d(0.1 * static_cast<double>(2 * made_), 0.1 * static_cast<double>(2 * made_ + 1));
      window.start_index = 2 * made_;
      window.stop_index = 2 * made_ + 2;
      // `made_` is still this window's own number here, as it is incremented after the loop body;
      // of 3 windows, number 2 is the tail.
      window.is_tail = made_ + 1 == producible_;
      window.compute_time_s = 0.25;
      ready_.push_back(window);
    }
    return produced;
  }

  std::size_t producible_;
  std::shared_ptr<HandleCalls> calls_;
  std::deque<ShapedTrajectoryWindow> ready_;
  // Windows made so far, including those already popped, so it doubles as the next window's
  // number.
  std::size_t made_ = 0;
  bool closed_ = false;
};

TEST(ShaperWindowProducer, RefusesAnEmptyHandle) {
  ExpectInvalidArgument([] { ShaperWindowProducer(nullptr); }, "ShaperWindowProducer requires a trajectory handle.");
}

TEST(ShaperWindowProducer, AsksTheHandleForOneMoreWindowWhenNoneIsReady) {
  auto calls = std::make_shared<HandleCalls>();
  ShaperWindowProducer producer(std::make_unique<ScriptedHandle>(3, calls));
  // No preparation needed: nothing is ready, so it asks for exactly one.
  const auto first = producer.ProduceNext();
  ASSERT_TRUE(first);
  ASSERT_EQ(calls->prefill_limited.size(), 1u);
  EXPECT_EQ(calls->prefill_limited[0], std::optional<std::size_t>(1));
  EXPECT_EQ(first->positions, RowMajorMatrixXd::Constant(2, 3, 0.0));
  EXPECT_EQ(first->metadata, (WindowMetadata{{"is_tail", "false"}}));
  EXPECT_EQ(first->start_index, 0u);
  EXPECT_EQ(first->stop_index, 2u);
  EXPECT_EQ(first->compute_time_s, 0.25);
  EXPECT_NO_THROW(ValidateWindowPayload(*first));
}

TEST(ShaperWindowProducer, TheTailWindowCarriesItsOwnDerivativesAndTimes) {
  auto calls = std::make_shared<HandleCalls>();
  ShaperWindowProducer producer(std::make_unique<ScriptedHandle>(3, calls));
  producer.PrepareSession();
  // Repeating the preparation is harmless here and must not prefill again, whereas
  // `FiniteWindowProducer` rejects a second call.
  producer.PrepareSession();
  EXPECT_EQ(calls->prefill_default, 1);
  std::vector<WindowPayload> payloads;
  while (!producer.IsExhausted()) {
    auto payload = producer.ProduceNext();
    ASSERT_TRUE(payload);
    payloads.push_back(std::move(*payload));
  }
  ASSERT_EQ(payloads.size(), 3u);
  // Two windows came from the preparation, the third on demand.
  EXPECT_EQ(calls->prefill_limited.size(), 1u);
  const WindowPayload& tail = payloads[2];
  EXPECT_EQ(tail.metadata.at("is_tail"), "true");
  EXPECT_EQ(*tail.velocities, RowMajorMatrixXd::Constant(2, 3, 12.0));
  EXPECT_EQ(*tail.accelerations, RowMajorMatrixXd::Constant(2, 3, 22.0));
  // Window 2 holds samples 4 and 5 at 0.1 s spacing.
  EXPECT_EQ(*tail.time_s, Eigen::Vector2d(0.4, 0.5));
  EXPECT_EQ(tail.start_index, 4u);
  EXPECT_FALSE(producer.ProduceNext());
}

TEST(ShaperWindowProducer, ClosesTheHandleOnceWhetherFinalizedOrDestroyed) {
  auto finalized = std::make_shared<HandleCalls>();
  {
    ShaperWindowProducer producer(std::make_unique<ScriptedHandle>(1, finalized));
    // Finalized with its single window never made: the result is empty, and the repeat must not
    // close the handle again. Leaving the scope afterwards must not either.
    EXPECT_FALSE(producer.Finalize());
    EXPECT_FALSE(producer.Finalize());
    EXPECT_TRUE(producer.IsExhausted());
  }
  EXPECT_EQ(finalized->close, 1);
  EXPECT_TRUE(finalized->destroyed);

  auto abandoned = std::make_shared<HandleCalls>();
  { ShaperWindowProducer producer(std::make_unique<ScriptedHandle>(1, abandoned)); }
  EXPECT_EQ(abandoned->close, 1);
  EXPECT_TRUE(abandoned->destroyed);
}

TEST(ShaperWindowProducer, MoveAssignmentDropsThePreviousHandleWithoutClosingIt) {
  auto replaced = std::make_shared<HandleCalls>();
  auto kept = std::make_shared<HandleCalls>();
  ShaperWindowProducer producer(std::make_unique<ScriptedHandle>(1, replaced));
  // The temporary dies at the end of this statement, so the checks below also show that a
  // moved-from producer leaves the transferred handle alive.
  producer = ShaperWindowProducer(std::make_unique<ScriptedHandle>(1, kept));
  EXPECT_TRUE(replaced->destroyed);
  EXPECT_EQ(replaced->close, 0);
  EXPECT_FALSE(kept->destroyed);
}

}  // namespace
}  // namespace vantrel::control::window
