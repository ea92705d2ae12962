// The plain-mode window stream of the windowing service on a runtime whose
// shaper is a pure delay: its rows in closed form, with its tail, its
// states and its failures.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "delay_window_runtime.h"
#include "plain_window_request.h"
#include "vantrel/control/shaper/windowing_service.h"
#include "vantrel/testing/expect_error.h"
#include "vantrel/testing/matrix_values.h"
#include "vantrel/testing/window_streams.h"

namespace vantrel::control::shaper {
namespace {

using fakes::DelayWindowRuntime;
using fakes::PlainRequest;
using native::RowMajorMatrixXd;
using window::ShapedTrajectoryWindow;

// Drives the windowing service against a fake runtime and checks both the rows that come out and
// how often the runtime was called to make them. Each test sets up a runtime, with any override or
// failure switch in place before the stream exists, then takes a handle from
// `CreateWindowedBuffer`. Shaping starts later, when the handle is prefilled, drained or asked for
// its tail; `PopWindow` just takes a window that is ready. Command windows come first and tail
// chunks after them, numbered on one continuous sample index, so expected counts follow from the
// row count, the window length and the delay.
constexpr double kDt = fakes::kCurveSampleTimeS;
constexpr std::size_t kJoints = fakes::kCurveJoints;

// --- Plain mode ---------------------------------------------------------------------

// Shaped row i of a plain stream at weight w: w·raw((i − k)) + (1 − w)·raw(i),
// the raw command held at its last row over the tail.
RowMajorMatrixXd PlainClosedForm(const DelayWindowRuntime& runtime, const RowMajorMatrixXd& raw, double weight,
                                 Eigen::Index rows) {
  RowMajorMatrixXd expected(rows, raw.cols());
  for (Eigen::Index i = 0; i < rows; ++i) {
    // With 23 rows, a delay of 7 and weight 0.6, row 25 is 0.6·raw(18) + 0.4·raw(22): the delayed
    // branch is still moving while the raw branch is held. Without the `std::min` the raw branch
    // would read past the matrix from row 23 on.
    expected.row(i) = weight * runtime.DelayedRow(raw, static_cast<double>(i)) +
                      (1.0 - weight) * raw.row(std::min(i, raw.rows() - 1));
  }
  return expected;
}

TEST(PlainStream, WindowsThenTailChunksAreTheDelayedCommandBlendedByTheWeight) {
  constexpr std::size_t kDelay = 7;
  DelayWindowRuntime runtime(kDt, kJoints, kDelay);
  WindowingService service(runtime, nullptr);
  ShaperWindowRequest request = PlainRequest(23, 0.03);
  request.vibration_shaping_weight = 0.6;
  const auto handle = service.CreateWindowedBuffer(request);
  EXPECT_EQ(runtime.window_calls, 0u) << "nothing is shaped at creation";
  const std::vector<ShapedTrajectoryWindow> windows = testing::DrainWindows(*handle);
  const ShapedTrajectoryWindow joined = testing::JoinWindows(windows);
  // The tail is as long as the delay. At row 29 the delayed branch reaches raw row 22, the last
  // one, so both branches agree and nothing is left to flush.
  ASSERT_EQ(joined.positions.rows(), 23 + 7);
  testing::ExpectNearScaled(joined.positions, PlainClosedForm(runtime, request.command, 0.6, 30), 1e-15, "rows");
  testing::ExpectNearScaled(joined.time_s, testing::UniformTimes(0.0, kDt, 30), 1e-15, "times");
  // 23 rows in windows of 3, the last of 2, then the 7 tail rows in chunks
  // of at most 3.
  std::vector<std::size_t> sizes;
  for (const auto& window : windows) sizes.push_back(window.stop_index - window.start_index);
  EXPECT_EQ(sizes, (std::vector<std::size_t>{3, 3, 3, 3, 3, 3, 3, 2, 3, 3, 1}));
  // Windows 0 to 7 cover the 23 command rows (seven of 3, one of 2), so the first tail chunk is
  // window 8. A window never mixes command and tail rows.
  for (std::size_t w = 0; w < windows.size(); ++w) EXPECT_EQ(windows[w].is_tail, w >= 8) << w;
  // Exact equality is meant: a constant weight has to reach the runtime unchanged, not recomputed
  // per window.
  for (const double weight : runtime.window_weights) EXPECT_EQ(weight, 0.6);
  EXPECT_EQ(handle->PopWindow(), std::nullopt);
}

TEST(PlainStream, AProfileIsHandedToEachWindowAndTheTailIsBlendedAtTheLastWeight) {
  DelayWindowRuntime runtime(kDt, kJoints, 4);
  WindowingService service(runtime, nullptr);
  ShaperWindowRequest request = PlainRequest(12, 0.05);
  request.residual_shaping_strategy = ResidualShapingStrategy::ALIGNED_TAIL;  // a profile never aligns
  // One weight per command row, rising from 0 at row 0 to 0.5 at row 11. The profile has no
  // entries for the tail, which is why the last one is held there.
  request.vibration_shaping_weight_profile = Eigen::VectorXd::LinSpaced(12, 0.0, 0.5);
  // The handle is a temporary here; it lives until the end of the full expression, long enough for
  // the drain to finish.
  const ShapedTrajectoryWindow joined = testing::JoinWindows(testing::DrainWindows(*service.CreateWindowedBuffer(request)));
  ASSERT_EQ(joined.positions.rows(), 16);
  for (Eigen::Index i = 0; i < 16; ++i) {
    // Row 13 shows the tail rule: the weight stays at entry 11, so the row is 0.5·raw(9) +
    // 0.5·raw(11) with the delay of 4.
    const double w = (*request.vibration_shaping_weight_profile)[std::min<Eigen::Index>(i, 11)];
    const Eigen::RowVectorXd expected = w * runtime.DelayedRow(request.command, static_cast<double>(i)) +
                                        (1.0 - w) * request.command.row(std::min<Eigen::Index>(i, 11));
    EXPECT_LE((joined.positions.row(i) - expected).cwiseAbs().maxCoeff(), 1e-15) << i;
  }
}

TEST(PlainStream, FixedStreamsShapeEveryWindowWithOneSnapshotAndAdaptiveOnesWithNone) {
  for (const auto strategy : {ModalInferenceStrategy::FIXED, ModalInferenceStrategy::ADAPTIVE}) {
    DelayWindowRuntime runtime(kDt, kJoints, 2);
    WindowingService service(runtime, nullptr);
    ShaperWindowRequest request = PlainRequest(10, 0.03);
    request.modal_inference_strategy = strategy;
    testing::DrainWindows(*service.CreateWindowedBuffer(request));
    const bool fixed = strategy == ModalInferenceStrategy::FIXED;
    // The snapshot is taken once per stream, not once per window, so all windows of a fixed stream
    // share the same modes.
    EXPECT_EQ(runtime.fixed_snapshot_calls, fixed ? 1u : 0u);
    // Ten rows hold three windows of 3 and one row over, yet three entries are expected: the
    // single leftover row gets no shaping call of its own.
    ASSERT_EQ(runtime.window_modes.size(), 3u);
    // A fixed stream passes one mode per joint to each window; an adaptive one passes an empty
    // list.
    for (const auto& modes : runtime.window_modes) EXPECT_EQ(modes.size(), fixed ? kJoints : 0u);
  }
}

TEST(PlainStream, AnEmptyCommandGivesAStreamWithoutWindows) {
  DelayWindowRuntime runtime(kDt, kJoints, 2);
  WindowingService service(runtime, nullptr);
  ShaperWindowRequest request = PlainRequest(0, 0.03);
  // The aligned strategy is requested on purpose: an empty command has to end quietly under it
  // too.
  request.residual_shaping_strategy = ResidualShapingStrategy::ALIGNED_TAIL;
  const auto handle = service.CreateWindowedBuffer(request);
  EXPECT_EQ(handle->PrefillWindows(std::nullopt), 0u);
  EXPECT_FALSE(handle->HasNext());
  // With no command window outstanding, the early-tail refusal does not apply, so the answer is
  // empty rather than an exception.
  EXPECT_EQ(handle->FinishTail(), std::nullopt);
  // The counters are unsigned, so a sum of zero proves that each of them is zero.
  EXPECT_EQ(runtime.window_calls + runtime.tail_chunk_calls + runtime.fixed_snapshot_calls, 0u);
}

// --- Handle states ----------------------------------------------------------------

TEST(PlainStream, ACountOfZeroShapesNothingAndPopNeverShapes) {
  DelayWindowRuntime runtime(kDt, kJoints, 2);
  WindowingService service(runtime, nullptr);
  // Nine rows give three command windows, and the delay of 2 gives one tail chunk: four windows in
  // all, which the counts below add up to.
  const auto handle = service.CreateWindowedBuffer(PlainRequest(9, 0.03));
  EXPECT_EQ(handle->PrefillWindows(std::size_t{0}), 0u);
  EXPECT_EQ(handle->PopWindow(), std::nullopt);
  EXPECT_EQ(runtime.window_calls, 0u);
  // `HasNext` tells whether the stream has more to give, not whether a window is ready: it is true
  // here although nothing has been shaped.
  EXPECT_TRUE(handle->HasNext());
  EXPECT_EQ(handle->PrefillWindows(), 1u) << "the request's prefill count";
  // The return value is the number of windows actually made, so asking for 5 when 3 remain gives 3
  // and is no error.
  EXPECT_EQ(handle->PrefillWindows(std::size_t{5}), 3u) << "two windows, then the one tail chunk";
  EXPECT_EQ(handle->PrefillWindows(std::nullopt), 0u);
  EXPECT_TRUE(handle->HasNext()) << "four windows are ready";
}

TEST(PlainStream, WithoutATailTheStreamEndsWithItsLastCommandWindow) {
  DelayWindowRuntime runtime(kDt, kJoints, 2);
  WindowingService service(runtime, nullptr);
  ShaperWindowRequest request = PlainRequest(9, 0.03);
  request.finalize_tail = false;
  const auto handle = service.CreateWindowedBuffer(request);
  EXPECT_EQ(handle->PrefillWindows(std::nullopt), 3u);
  for (int w = 0; w < 3; ++w) {
    EXPECT_TRUE(handle->HasNext());
    EXPECT_TRUE(handle->PopWindow());
  }
  EXPECT_FALSE(handle->HasNext());
  // Once the command windows are done, a stream without a tail answers empty, however often the
  // runtime could still flush rows.
  EXPECT_EQ(handle->FinishTail(), std::nullopt);
  EXPECT_EQ(runtime.tail_chunk_calls, 0u);
}

TEST(PlainStream, FinishTailShapesOneChunkAtATimeAndTheLastOneEndsTheStream) {
  DelayWindowRuntime runtime(kDt, kJoints, 5);
  WindowingService service(runtime, nullptr);
  const auto handle = service.CreateWindowedBuffer(PlainRequest(6, 0.03));
  // Asked before any command window was shaped, the tail is refused and the
  // windows still come with it.
  EXPECT_THROW(handle->FinishTail(), std::runtime_error);
  // Six rows give two command windows, and the 5 tail rows split into chunks of 3 and 2. The
  // refused call above must not cost any of these four.
  EXPECT_EQ(testing::DrainWindows(*handle).size(), 4u);
  EXPECT_EQ(runtime.tail_chunk_calls, 2u);

  DelayWindowRuntime second(kDt, kJoints, 5);
  WindowingService other(second, nullptr);
  const auto stream = other.CreateWindowedBuffer(PlainRequest(6, 0.03));
  // Exactly the two command windows are shaped, none of the tail, which is the earliest point at
  // which `FinishTail` is accepted.
  EXPECT_EQ(stream->PrefillWindows(std::size_t{2}), 2u);
  const std::optional<ShapedTrajectoryWindow> first = stream->FinishTail();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->is_tail);
  // Tail chunks continue the command's sample index: [6, 9) and then [9, 11), where 11 is 6 rows
  // plus the delay of 5.
  EXPECT_EQ(first->start_index, 6u);
  EXPECT_EQ(first->stop_index, 9u);
  EXPECT_TRUE(stream->HasNext());
  const std::optional<ShapedTrajectoryWindow> last = stream->FinishTail();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->start_index, 9u);
  EXPECT_EQ(last->stop_index, 11u);
  EXPECT_EQ(stream->FinishTail(), std::nullopt);
  // Four pops succeed after two prefilled windows and two `FinishTail` calls: a chunk returned by
  // `FinishTail` is also queued, so a consumer that uses both routes receives it twice.
  for (int w = 0; w < 4; ++w) EXPECT_TRUE(stream->PopWindow());
  EXPECT_FALSE(stream->HasNext());
}

struct EarlyTailCase {
  const char* name;
  std::size_t shaped_before;  // command windows shaped before the tail is asked for
  bool finalize_tail;
};

// Carries no state of its own; it ties the cases to the parameterized test, which builds a fresh
// runtime and service for each.
class EarlyTail : public ::testing::TestWithParam<EarlyTailCase> {};

// The tail follows the last command window. Asked for earlier, it is
// refused and the stream goes on as if it had never been asked: same
// windows, same indices, same rows, bit for bit.
TEST_P(EarlyTail, IsRefusedAndLeavesTheStreamAsItWas) {
  const EarlyTailCase& c = GetParam();
  ShaperWindowRequest request = PlainRequest(12, 0.03);  // four windows of 3 rows
  request.finalize_tail = c.finalize_tail;

  DelayWindowRuntime runtime(kDt, kJoints, 5);
  WindowingService service(runtime, nullptr);
  const auto handle = service.CreateWindowedBuffer(request);
  std::vector<ShapedTrajectoryWindow> windows;
  // Pops what is ready before the refused call, so the comparison below covers windows from both
  // sides of it. In the first case the count is 0 and nothing is popped.
  EXPECT_EQ(handle->PrefillWindows(c.shaped_before), c.shaped_before);
  while (auto window = handle->PopWindow()) windows.push_back(std::move(*window));
  // The message counts the windows still to shape: with one of four done it says 3. The refusal
  // comes even when no tail was requested, since the remaining command windows are checked first.
  testing::ExpectStdError<std::runtime_error>(
      [&] { handle->FinishTail(); }, "finalize_tail() cannot run while command windows remain (" +
                                         std::to_string(4 - c.shaped_before) +
                                         " not shaped yet): the tail follows the last command window; produce "
                                         "them with prefill() or fill_available() first.");
  EXPECT_EQ(runtime.window_calls, c.shaped_before);
  EXPECT_EQ(runtime.tail_chunk_calls, 0u) << "the shapers were not flushed";
  for (auto& window : testing::DrainWindows(*handle)) windows.push_back(std::move(window));
  EXPECT_EQ(handle->FinishTail(), std::nullopt);

  // The reference stream gets its own runtime, so neither calls nor shaper state from the
  // interrupted stream can leak into what it is compared with.
  DelayWindowRuntime untouched_runtime(kDt, kJoints, 5);
  WindowingService untouched_service(untouched_runtime, nullptr);
  const std::vector<ShapedTrajectoryWindow> expected =
      testing::DrainWindows(*untouched_service.CreateWindowedBuffer(request));
  // Has to be fatal: the loop below indexes both vectors by the same `k`.
  ASSERT_EQ(windows.size(), expected.size());
  EXPECT_EQ(windows.size(), c.finalize_tail ? 6u : 4u) << "four command windows, then the 5 tail rows in two";
  for (std::size_t k = 0; k < windows.size(); ++k) {
    EXPECT_EQ(windows[k].start_index, expected[k].start_index) << "window " << k;
    EXPECT_EQ(windows[k].stop_index, expected[k].stop_index) << "window " << k;
    EXPECT_EQ(windows[k].is_tail, expected[k].is_tail) << "window " << k;
    // Compared with `==` and no tolerance, because a refused call that disturbed the shaper even
    // slightly would show up in later rows.
    EXPECT_TRUE(windows[k].positions == expected[k].positions) << "window " << k;
    EXPECT_TRUE(windows[k].velocities == expected[k].velocities) << "window " << k;
    EXPECT_TRUE(windows[k].accelerations == expected[k].accelerations) << "window " << k;
    EXPECT_TRUE(windows[k].time_s == expected[k].time_s) << "window " << k;
  }
  testing::JoinWindows(windows);  // contiguous from 0, each sample once
}

// The cases refuse the tail with 4, 3 and 1 windows left, and once with no tail wanted. Their
// names become test name suffixes, so they must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(Cases, EarlyTail,
                         ::testing::Values(EarlyTailCase{"BeforeAnyWindow", 0, true},
                                           EarlyTailCase{"AfterTheFirstWindow", 1, true},
                                           EarlyTailCase{"WithOneWindowLeft", 3, true},
                                           EarlyTailCase{"WithoutATailRequested", 1, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PlainStream, ATailSupportOfZerosEndsTheStreamAtOnce) {
  DelayWindowRuntime runtime(kDt, kJoints, 5);
  // One entry per joint. The override outranks the delay of 5, which would otherwise have produced
  // two tail chunks.
  runtime.tail_support_override = std::vector<std::size_t>{0, 0};
  WindowingService service(runtime, nullptr);
  const auto handle = service.CreateWindowedBuffer(PlainRequest(6, 0.03));
  EXPECT_EQ(handle->PrefillWindows(std::nullopt), 2u);
  EXPECT_EQ(runtime.tail_chunk_calls, 0u);
  handle->PopWindow();
  handle->PopWindow();
  EXPECT_FALSE(handle->HasNext());
}

// A shaper whose taps move during the tail (the accrued-phase timing) may
// still reach before the tail once the delay it started with is used up:
// the stream asks how far, and runs on until nothing is left.
TEST(PlainStream, TheTailRunsOnWhileTheRuntimeStillHasRowsToFlush) {
  constexpr std::size_t kDelay = 7;
  DelayWindowRuntime runtime(kDt, kJoints, kDelay);
  // Each inner list answers one question about what is left, per joint, and the largest entry
  // counts: 4 more rows, then 3 more.
  runtime.remaining_tail = {{0, 4}, {3, 0}};
  WindowingService service(runtime, nullptr);
  const auto handle = service.CreateWindowedBuffer(PlainRequest(23, 0.03));
  const ShapedTrajectoryWindow joined = testing::JoinWindows(testing::DrainWindows(*handle));
  EXPECT_EQ(joined.positions.rows(), 23 + 7 + 4 + 3);
  // The third question finds nothing left and ends the stream; the first two extended it, to 37
  // rows in all.
  EXPECT_EQ(runtime.remaining_tail_calls, 3u);
  EXPECT_FALSE(handle->HasNext());
}

TEST(PlainStream, AfterCloseEveryOperationAnswersAsExhausted) {
  DelayWindowRuntime runtime(kDt, kJoints, 5);
  WindowingService service(runtime, nullptr);
  const auto handle = service.CreateWindowedBuffer(PlainRequest(12, 0.03));
  EXPECT_EQ(handle->PrefillWindows(std::size_t{2}), 2u);
  // Two shaped windows are still unpopped and two more unshaped. Closing drops both kinds, so the
  // calls below answer empty instead of throwing.
  handle->Close();
  EXPECT_FALSE(handle->HasNext());
  EXPECT_EQ(handle->PopWindow(), std::nullopt);
  EXPECT_EQ(handle->PrefillWindows(std::nullopt), 0u);
  EXPECT_EQ(handle->FinishTail(), std::nullopt);
  // Closing twice is allowed and changes nothing.
  handle->Close();
  EXPECT_EQ(runtime.window_calls, 2u);
}

// --- Failures ----------------------------------------------------------------------

TEST(PlainStream, AWindowThatFailsToShapeFailsTheStreamAndNamesWhatWasLost) {
  DelayWindowRuntime runtime(kDt, kJoints, 2);
  // The index counts from zero, so the third window, samples [6, 9), is the one that fails.
  runtime.fail_window_call = 2;
  WindowingService service(runtime, nullptr);
  const auto handle = service.CreateWindowedBuffer(PlainRequest(15, 0.03));
  testing::ExpectStdError<std::runtime_error>([&] { handle->PrefillWindows(std::nullopt); },
                                              "window shaping exploded");
  // The two windows shaped before the failure are still handed out.
  EXPECT_TRUE(handle->HasNext());
  for (std::size_t start : {0u, 3u}) {
    const auto window = handle->PopWindow();
    ASSERT_TRUE(window);
    EXPECT_EQ(window->start_index, start);
  }
  EXPECT_FALSE(handle->HasNext());
  // The first failure surfaces with the runtime's own message; later calls repeat it wrapped with
  // the lost sample range. The stream cannot skip the gap, because each window has to follow the
  // one before.
  const std::string lost =
      "window stream failed: samples [6, 9) were lost and the stream cannot continue: window shaping exploded";
  testing::ExpectStdError<std::runtime_error>([&] { handle->PrefillWindows(std::nullopt); }, lost);
  testing::ExpectStdError<std::runtime_error>([&] { handle->PrefillWindows(); }, lost);
  testing::ExpectStdError<std::runtime_error>([&] { handle->FinishTail(); }, lost);
  // The count of 3 includes the failed call; the three requests made after it never reached the
  // runtime.
  EXPECT_EQ(runtime.window_calls, 3u) << "no later window is shaped";
  handle->Close();
  // Closing also clears the failed state as far as callers can tell: prefilling gives 0 again
  // instead of the error.
  EXPECT_EQ(handle->PrefillWindows(std::nullopt), 0u);
}

TEST(PlainStream, ATailChunkThatFailsFailsTheStream) {
  DelayWindowRuntime runtime(kDt, kJoints, 8);
  runtime.fail_tail_call = 1;
  WindowingService service(runtime, nullptr);
  const auto handle = service.CreateWindowedBuffer(PlainRequest(6, 0.03));
  // The third window is already a tail chunk, [6, 9). The next one is tail call 1 counting from
  // zero, so the failure falls on [9, 12).
  EXPECT_EQ(handle->PrefillWindows(std::size_t{3}), 3u);
  testing::ExpectStdError<std::runtime_error>([&] { handle->FinishTail(); }, "tail shaping exploded");
  testing::ExpectStdError<std::runtime_error>(
      [&] { handle->FinishTail(); },
      "window stream failed: samples [9, 12) were lost and the stream cannot continue: tail shaping exploded");
}

}  // namespace
}  // namespace vantrel::control::shaper
