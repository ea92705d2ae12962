/*
 * Tests a reference buffer that grows by rows while other code waits on it or reads from it.
 * Ramp() gives each row values that name its own index, so a lost, doubled or misplaced row shows
 * in a plain matrix comparison. Refusals are checked by type and message, and several tests then
 * read the contents again, since a refused call must change nothing. The wait tests run the
 * waiting call on a second thread and feed the buffer from the first.
 */
#include "vantrel/control/window/appendable_reference_buffer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <limits>
#include <ostream>
#include <string>
#include <thread>

#include "vantrel/testing/expect_error.h"
#include "vantrel/testing/matrix_values.h"

namespace vantrel::control::window {
namespace {

using namespace std::chrono_literals;
using native::RowMajorMatrixXd;
using vantrel::testing::ExpectStdError;
using vantrel::testing::Rows;

// Rows k … k + count − 1 of a two-joint reference whose row i is (i, −i).
RowMajorMatrixXd Ramp(int first, int count) {
  RowMajorMatrixXd rows(count, 2);
  for (int i = 0; i < count; ++i) rows.row(i) << first + i, -(first + i);
  return rows;
}

// Only an explicit zero is refused; leaving the count out is allowed and lets the first append
// choose the width.
TEST(AppendableReferenceBuffer, RefusesAZeroJointCount) {
  ExpectStdError<std::invalid_argument>([] { AppendableReferenceBuffer buffer(std::size_t{0}); },
                                        "joint_count must be positive when provided.");
}

TEST(AppendableReferenceBuffer, TheFirstAppendFixesTheWidthAndARefusedAppendChangesNothing) {
  AppendableReferenceBuffer buffer;
  // An append returns the half-open row range it filled: two rows into an empty buffer give {0,
  // 2}.
  EXPECT_EQ(buffer.AppendReference(Rows({{1, 2, 3}, {4, 5, 6}})), std::make_pair(std::size_t{0}, std::size_t{2}));
  ExpectStdError<std::invalid_argument>([&] { buffer.AppendReference(Rows({{7, 8}})); },
                                        "command joint count does not match the appendable buffer.");
  EXPECT_EQ(buffer.PositionsCopy(), Rows({{1, 2, 3}, {4, 5, 6}}));
  // Starting at 2 shows that the refused row took no index.
  EXPECT_EQ(buffer.AppendReference(Rows({{7, 8, 9}})), std::make_pair(std::size_t{2}, std::size_t{3}));

  AppendableReferenceBuffer four(std::size_t{4});
  // A width given at construction holds before any row arrives, so the empty copy is already 0 by
  // 4.
  EXPECT_EQ(four.PositionsCopy().cols(), 4);
  ExpectStdError<std::invalid_argument>([&] { four.AppendReference(Rows({{1, 2, 3}})); },
                                        "command joint count does not match the appendable buffer.");
  EXPECT_EQ(four.available_samples(), 0u);
}

TEST(AppendableReferenceBuffer, ChecksElementsBeforeTheFinishedState) {
  AppendableReferenceBuffer buffer;
  buffer.AppendReference(Ramp(0, 3));
  buffer.Finish();
  // A second Finish() is allowed and changes nothing.
  buffer.Finish();
  EXPECT_TRUE(buffer.is_finished());
  EXPECT_EQ(buffer.AppendReference(RowMajorMatrixXd(0, 2)), std::make_pair(std::size_t{3}, std::size_t{3}));
  // An append without rows has nothing to store, so neither the finished state nor the wrong width
  // of seven matters. The range it returns is empty and sits at the current end.
  EXPECT_EQ(buffer.AppendReference(RowMajorMatrixXd(0, 7)), std::make_pair(std::size_t{3}, std::size_t{3}));
  ExpectStdError<std::invalid_argument>(
      [&] { buffer.AppendReference(Rows({{1.0, std::numeric_limits<double>::infinity()}})); },
      "command must be finite.");
  // Two rows without columns are not an empty append and are refused for their shape, even though
  // the buffer is finished.
  ExpectStdError<std::invalid_argument>([&] { buffer.AppendReference(RowMajorMatrixXd(2, 0)); },
                                        "command must have at least one joint column.");
  // A well-formed row gets past the element checks, so only here does the finished state decide.
  ExpectStdError<std::runtime_error>([&] { buffer.AppendReference(Ramp(3, 1)); },
                                     "Cannot append reference samples after Finish().");
  EXPECT_EQ(buffer.PositionsCopy(), Ramp(0, 3));
}

TEST(AppendableReferenceBuffer, WaitUntilSamplesReturnsWhenTheRowArrivesOrTheBufferFinishes) {
  for (bool finish_early : {false, true}) {
    // The buffer and the flag are declared before the future, whose destructor waits for the
    // thread, so both outlive the waiting call.
    AppendableReferenceBuffer buffer;
    buffer.AppendReference(Ramp(0, 3));
    std::atomic<bool> returned{false};
    auto wait = std::async(std::launch::async, [&] {
      const bool enough = buffer.WaitUntilSamples(5);
      returned = true;
      return enough;
    });
    // Brings the count to 4 of 5, so the wait must go on even if this append wakes it.
    buffer.AppendReference(Ramp(3, 1));
    // Gives a wrong early return time to show. A thread that starts slowly cannot make the check
    // below fail.
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(returned);
    if (finish_early) {
      buffer.Finish();
      // Finishing ends the wait, but the answer is false because only four rows exist.
      EXPECT_FALSE(wait.get());
    } else {
      buffer.AppendReference(Ramp(4, 1));
      EXPECT_TRUE(wait.get());
    }
  }
}

TEST(AppendableReferenceBuffer, WaitUntilSamplesTimesOutOrAnswersAtOnce) {
  AppendableReferenceBuffer buffer;
  buffer.AppendReference(Ramp(0, 3));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(buffer.WaitUntilSamples(5, 10ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 10ms);
  // Zero rows are present in any buffer, so this answers at once without a time-out.
  EXPECT_TRUE(buffer.WaitUntilSamples(0));
  // A zero time-out only asks for the current state; three rows are enough for a true answer.
  EXPECT_TRUE(buffer.WaitUntilSamples(3, 0ns));
  buffer.Finish();
  // No limit is given, yet the call must not block: a finished buffer cannot reach five rows.
  EXPECT_FALSE(buffer.WaitUntilSamples(5));
}

// Adding the largest duration to the current time would overflow the clock, and a wrapped deadline
// could end the wait at once. The call must instead block until the row arrives.
TEST(AppendableReferenceBuffer, ALongestTimeOutWaitsLikeNone) {
  AppendableReferenceBuffer buffer;
  std::atomic<bool> returned{false};
  auto wait = std::async(std::launch::async, [&] {
    const bool enough = buffer.WaitUntilSamples(1, std::chrono::nanoseconds::max());
    returned = true;
    return enough;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(returned);
  buffer.AppendReference(Ramp(0, 1));
  EXPECT_TRUE(wait.get());
}

TEST(AppendableReferenceBuffer, WindowsPadPastTheAvailableRowsWithTheLastOne) {
  AppendableReferenceBuffer buffer;
  buffer.AppendReference(Ramp(0, 7));
  // Asks for rows 4 to 11 of seven: rows 4, 5 and 6 are real and the other five repeat row 6.
  const auto [window, padded] = buffer.WindowWithTerminalPadding(4, 12);
  RowMajorMatrixXd expected(8, 2);
  expected << Ramp(4, 3), Ramp(6, 1).replicate(5, 1);
  EXPECT_EQ(window, expected);
  EXPECT_EQ(padded, 5u);
  const auto [inside, none] = buffer.WindowWithTerminalPadding(2, 5);
  EXPECT_EQ(inside, Ramp(2, 3));
  EXPECT_EQ(none, 0u);
  // Row 7 is one past the end, so the window would have no real row to start from.
  ExpectStdError<std::invalid_argument>([&] { buffer.WindowWithTerminalPadding(7, 9); },
                                        "Requested window starts beyond available samples.");
  // Equal indices describe an empty window, which is refused rather than returned without rows.
  ExpectStdError<std::invalid_argument>([&] { buffer.WindowWithTerminalPadding(3, 3); },
                                        "Invalid reference window indices.");
}

// Counts no matrix or store can hold: each is refused by name, before the
// row count turns negative in a cast or the element count wraps around, and
// the buffer keeps its rows.
struct OversizedRequest {
  const char* name;
  std::function<void(AppendableReferenceBuffer&)> request;
  const char* message;
};

// GoogleTest prints parameters through this operator, so a failure shows the case name instead of
// the raw bytes of the struct.
std::ostream& operator<<(std::ostream& out, const OversizedRequest& request) { return out << request.name; }

class OversizedRequests : public ::testing::TestWithParam<OversizedRequest> {};

TEST_P(OversizedRequests, AreRefusedAndChangeNothing) {
  AppendableReferenceBuffer buffer;
  buffer.AppendReference(Ramp(0, 5));
  ExpectStdError<std::invalid_argument>([&] { GetParam().request(buffer); }, GetParam().message);
  EXPECT_EQ(buffer.PositionsCopy(), Ramp(0, 5));
}

constexpr std::size_t kLargestSize = std::numeric_limits<std::size_t>::max();
// This is 2^63, one past the largest signed 64-bit value, so a cast to a signed index would make
// it negative.
constexpr std::size_t kFirstNegativeIndex = std::size_t{1} << 63;

// The first window spans 2^64 − 2 rows and the second 2^63 + 1, both beyond a signed row count.
// The start of 1 is a valid row, so only the length can cause the refusal.
INSTANTIATE_TEST_SUITE_P(
    AllCounts, OversizedRequests,
    ::testing::Values(
        OversizedRequest{"WindowToTheLargestIndex",
                         [](auto& b) { b.WindowWithTerminalPadding(1, kLargestSize); },
                         "stop_index is too far past start_index for one window."},
        OversizedRequest{"WindowJustPastTheSignedRange",
                         [](auto& b) { b.WindowWithTerminalPadding(1, kFirstNegativeIndex + 2); },
                         "stop_index is too far past start_index for one window."},
        // 2^63 rows of two joints are 2^64 elements: zero once wrapped.
        OversizedRequest{"HoldWhoseElementCountWraps",
                         [](auto& b) { b.ExtendHoldTo(kFirstNegativeIndex); },
                         "min_samples is too large for the reference buffer."},
        OversizedRequest{"HoldToTheLargestCount", [](auto& b) { b.ExtendHoldTo(kLargestSize); },
                         "min_samples is too large for the reference buffer."}),
    [](const ::testing::TestParamInfo<OversizedRequest>& info) { return std::string(info.param.name); });

TEST(AppendableReferenceBuffer, HoldExtensionsAppendCopiesOfTheLastRowAndAreRemembered) {
  AppendableReferenceBuffer empty;
  // Without a first row there is nothing to copy.
  ExpectStdError<std::invalid_argument>([&] { empty.ExtendHoldTo(3); },
                                        "Cannot extend hold before the first reference sample.");

  AppendableReferenceBuffer buffer;
  buffer.AppendReference(Ramp(0, 7));
  // Returns the number of rows added, 10 − 7 = 3, so the same request made again adds 0.
  EXPECT_EQ(buffer.ExtendHoldTo(10), 3u);
  EXPECT_EQ(buffer.ExtendHoldTo(10), 0u);
  RowMajorMatrixXd expected(10, 2);
  expected << Ramp(0, 7), Ramp(6, 1).replicate(3, 1);
  EXPECT_EQ(buffer.PositionsCopy(), expected);
  // Late real rows land after the held ones; holding again, also after
  // Finish, adds a second held range.
  buffer.AppendReference(Ramp(7, 2));
  buffer.Finish();
  // Twelve rows are stored by now: 0 to 6 real, 7 to 9 held, 10 and 11 real. Extending to 13 adds
  // row 12, a copy of the late row (8, −8).
  EXPECT_EQ(buffer.ExtendHoldTo(13), 1u);
  EXPECT_EQ(buffer.PositionsCopy().row(12), Ramp(8, 1));
  EXPECT_EQ(buffer.HeldSamplesIn(0, 7), 0u);
  // Both held ranges count: three rows from 7 to 9 plus row 12.
  EXPECT_EQ(buffer.HeldSamplesIn(0, 13), 4u);
  EXPECT_EQ(buffer.HeldSamplesIn(5, 8), 1u);
  // Each range is cut at the edge of the query: row 9 from the first and row 12 from the second.
  EXPECT_EQ(buffer.HeldSamplesIn(9, 13), 2u);
  EXPECT_EQ(buffer.HeldSamplesIn(10, 12), 0u);
  EXPECT_EQ(buffer.HeldSamplesIn(8, 8), 0u);
  // A stop beyond the stored rows is accepted and only row 12 counts.
  EXPECT_EQ(buffer.HeldSamplesIn(12, 100), 1u);
}

TEST(AppendableReferenceBuffer, ReadersKeepTheirCopiesWhileTheStoreGrows) {
  AppendableReferenceBuffer buffer(std::size_t{2});
  buffer.AppendReference(Ramp(0, 1));
  const RowMajorMatrixXd early = buffer.PositionsCopy();
  // One row per append makes the store grow many times; a copy that still shared its memory could
  // change or dangle.
  for (int k = 1; k < 1000; ++k) buffer.AppendReference(Ramp(k, 1));
  EXPECT_EQ(early, Ramp(0, 1));
  EXPECT_EQ(buffer.PositionsCopy(), Ramp(0, 1000));
}

TEST(AppendableReferenceBuffer, AMovedFromBufferRefusesUse) {
  AppendableReferenceBuffer buffer;
  AppendableReferenceBuffer moved(std::move(buffer));
  // The new buffer must work on its own before the old one is shown to refuse use.
  moved.AppendReference(Ramp(0, 1));
  // NOLINTNEXTLINE(bugprone-use-after-move): the moved-from state is the point
  ExpectStdError<std::logic_error>([&] { buffer.available_samples(); }, "AppendableReferenceBuffer was moved from.");
}

}  // namespace
}  // namespace vantrel::control::window
