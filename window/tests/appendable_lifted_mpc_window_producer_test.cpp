/*
 * Drives the appendable lifted MPC producer with a test session that logs the slices it is asked
 * to solve, so a test can compare what went into the solver with the payload that came out. The
 * fixture shares the reference buffer and the log with the producer's side, which lets a test
 * append rows between windows and read the log after the producer is gone. The cases cover
 * argument checks, call order, held and padded rows, retries after a failed solve, and the end of
 * the session.
 */
#include "vantrel/control/window/appendable_lifted_mpc_window_producer.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>

#include "lifted_mpc_test_support.h"
#include "vantrel/testing/expect_error.h"
#include "vantrel/testing/matrix_values.h"

namespace vantrel::control::window {
namespace {

using native::RowMajorMatrixXd;
using vantrel::testing::ExpectStdError;
using window::testing::IdentitySession;
using window::testing::SessionLog;

// Row i of the reference is (i, 10 i).
RowMajorMatrixXd Ramp(int first, int count) {
  RowMajorMatrixXd rows(count, 2);
  for (int i = 0; i < count; ++i) rows.row(i) << first + i, 10.0 * (first + i);
  return rows;
}

// The raw session pointer refers to an object handed over to the producer, so it must not be used
// once that producer is gone. The log is shared and can still be read then.
struct Fixture {
  std::shared_ptr<SessionLog> log = std::make_shared<SessionLog>();
  std::shared_ptr<AppendableReferenceBuffer> reference = std::make_shared<AppendableReferenceBuffer>();
  IdentitySession* session = nullptr;

  // The default start of 100 keeps global and local indices apart: the first slice starts at 0
  // while its payload starts at 100, so mixing them up shows.
  AppendableLiftedMpcWindowProducer Producer(std::size_t apply, std::size_t lookahead,
                                             std::size_t global_start = 100) {
    auto owned = std::make_unique<IdentitySession>(log);
    // The pointer must be taken before the move below empties owned.
    session = owned.get();
    return AppendableLiftedMpcWindowProducer(std::move(owned), reference, apply, lookahead, 0.01, global_start);
  }
};

struct ConstructorCase {
  // Becomes the suffix of the test name, so it must be unique and made of letters, digits or
  // underscores.
  std::string name;
  // The two flags choose between a real object and a null pointer for the matching argument.
  bool session;
  bool reference;
  std::size_t apply;
  std::size_t lookahead;
  double sample_time_s;
  std::string message;
};

class LiftedProducerConstructor : public ::testing::TestWithParam<ConstructorCase> {};

TEST_P(LiftedProducerConstructor, RefusesBadArgumentsInOrder) {
  const ConstructorCase& c = GetParam();
  auto log = std::make_shared<SessionLog>();
  ExpectStdError<std::invalid_argument>(
      [&] {
        AppendableLiftedMpcWindowProducer producer(
            c.session ? std::make_unique<IdentitySession>(log) : nullptr,
            c.reference ? std::make_shared<AppendableReferenceBuffer>() : nullptr, c.apply, c.lookahead,
            c.sample_time_s, 0);
      },
      c.message);
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
const char* const kNullMessage = "solve_session and reference_buffer must not be null.";
const char* const kApplyMessage = "lookahead_samples must be at least one apply window.";
const char* const kPeriodMessage = "sample_time_s must be finite and positive.";

// Each case but the last two also breaks a later check, so its message proves the order. NoSession
// has apply 0 and a NaN period yet must report the null pointer; ApplyBeyondLookahead asks for 4
// of 3 samples and still has a NaN period.
INSTANTIATE_TEST_SUITE_P(
    Errors, LiftedProducerConstructor,
    ::testing::Values(ConstructorCase{"NoSession", false, true, 0, 0, kNaN, kNullMessage},
                      ConstructorCase{"NoReference", true, false, 0, 0, kNaN, kNullMessage},
                      ConstructorCase{"ApplyNothing", true, true, 0, 3, kNaN, kApplyMessage},
                      ConstructorCase{"ApplyBeyondLookahead", true, true, 4, 3, kNaN, kApplyMessage},
                      ConstructorCase{"PeriodNaN", true, true, 3, 3, kNaN, kPeriodMessage},
                      ConstructorCase{"PeriodZero", true, true, 3, 3, 0.0, kPeriodMessage}),
    [](const auto& info) { return info.param.name; });

TEST(LiftedProducer, EnforcesPreparationOnce) {
  Fixture fixture;
  AppendableLiftedMpcWindowProducer producer = fixture.Producer(3, 3);  // apply = lookahead is allowed
  ExpectStdError<std::runtime_error>([&] { producer.ProduceNext(); },
                                     "PrepareSession() must run before ProduceNext().");
  producer.PrepareSession();
  // The session has begun by the time PrepareSession() returns.
  EXPECT_EQ(fixture.log->begin, 1);
  ExpectStdError<std::runtime_error>([&] { producer.PrepareSession(); },
                                     "AppendableLiftedMpcWindowProducer may only be prepared once.");
}

// Two rows are there but five must be applied, and the reference is not finished, so the last row
// is held three times.
TEST(LiftedProducer, HoldsTheLastSampleOfALaggingReference) {
  Fixture fixture;
  fixture.reference->AppendReference(Ramp(0, 2));
  AppendableLiftedMpcWindowProducer producer = fixture.Producer(5, 5);
  producer.PrepareSession();
  const auto payload = producer.ProduceNext();
  ASSERT_TRUE(payload);

  RowMajorMatrixXd held(5, 2);
  // Rows 0 and 1, then three copies of row 1, which is (1, 10).
  held << Ramp(0, 2), Ramp(1, 1).replicate(3, 1);
  // The held rows are written into the shared buffer itself, not just into the slice sent to the
  // solver.
  EXPECT_EQ(fixture.reference->PositionsCopy(), held);
  const auto slices = fixture.log->Slices();
  ASSERT_EQ(slices.size(), 1u);
  EXPECT_EQ(slices[0].positions, held);
  EXPECT_EQ(slices[0].start_index, 0u);
  EXPECT_EQ(slices[0].stop_index, 5u);
  EXPECT_EQ(slices[0].metadata,
            (WindowMetadata{{"apply_samples", "5"}, {"held_samples", "3"}, {"terminal_padding_samples", "0"}}));

  EXPECT_EQ(payload->positions, held);
  EXPECT_EQ(payload->start_index, 100u);
  EXPECT_EQ(payload->stop_index, 105u);
  // The whole map is compared, so an extra key would fail: apply_samples goes to the solver but
  // not into the payload. The 0.01 period appears with six decimals.
  EXPECT_EQ(payload->metadata, (WindowMetadata{{"held_samples", "3"},
                                               {"sample_time_s", "0.010000"},
                                               {"solver", "identity"},
                                               {"terminal_padding_samples", "0"}}));
  // All five rows are used up, but an unfinished reference may still grow.
  EXPECT_FALSE(producer.IsExhausted());

  // Samples that arrive late land after the held rows and are applied next.
  fixture.reference->AppendReference(Ramp(2, 5));
  fixture.reference->Finish();
  const auto late = producer.ProduceNext();
  ASSERT_TRUE(late);
  EXPECT_EQ(late->positions, Ramp(2, 5));
  EXPECT_EQ(late->metadata.at("held_samples"), "0");
  // 100 plus the five samples already applied, held ones included.
  EXPECT_EQ(late->start_index, 105u);
  EXPECT_TRUE(producer.IsExhausted());
  EXPECT_FALSE(producer.ProduceNext());
}

// Seven rows with apply 4 and lookahead 8: the first window applies rows 0 to 3, the second has
// rows 4 to 6 left and fills its lookahead with five copies of row 6.
TEST(LiftedProducer, PadsTheLookaheadOfAFinishedReferenceAndAppliesWhatIsLeft) {
  Fixture fixture;
  fixture.reference->AppendReference(Ramp(0, 7));
  fixture.reference->Finish();
  // Start 0 makes the payload indices equal to the reference rows.
  AppendableLiftedMpcWindowProducer producer = fixture.Producer(4, 8, 0);
  producer.PrepareSession();
  ASSERT_TRUE(producer.ProduceNext());
  const auto last = producer.ProduceNext();
  ASSERT_TRUE(last);

  const auto slices = fixture.log->Slices();
  ASSERT_EQ(slices.size(), 2u);
  RowMajorMatrixXd padded(8, 2);
  padded << Ramp(4, 3), Ramp(6, 1).replicate(5, 1);
  EXPECT_EQ(slices[1].positions, padded);
  // The apply count drops from 4 to 3, so padding helps the solver look ahead but is not itself
  // applied.
  EXPECT_EQ(slices[1].metadata.at("apply_samples"), "3");
  EXPECT_EQ(slices[1].metadata.at("terminal_padding_samples"), "5");
  EXPECT_EQ(slices[1].metadata.at("held_samples"), "0");
  EXPECT_EQ(last->positions, Ramp(4, 3));
  EXPECT_EQ(last->start_index, 4u);
  EXPECT_EQ(last->stop_index, 7u);
  EXPECT_EQ(last->metadata.at("terminal_padding_samples"), "5");
  EXPECT_TRUE(producer.IsExhausted());
  // A finished reference is never extended.
  EXPECT_EQ(fixture.reference->available_samples(), 7u);
}

TEST(LiftedProducer, AShortSolveFailsAndLeavesTheCursor) {
  Fixture fixture;
  fixture.reference->AppendReference(Ramp(0, 10));
  AppendableLiftedMpcWindowProducer producer = fixture.Producer(5, 5);
  producer.PrepareSession();
  // Affects one solve only, so the retry below gets a full result.
  fixture.session->ShortenNextSolve();
  ExpectStdError<std::runtime_error>([&] { producer.ProduceNext(); },
                                     "Lifted MPC solve output must match the requested apply count.");
  const auto retried = producer.ProduceNext();
  ASSERT_TRUE(retried);
  // Still 100: had the failed call moved the cursor, the retry would start at 105 with rows 5 to
  // 9.
  EXPECT_EQ(retried->start_index, 100u);
  EXPECT_EQ(retried->positions, Ramp(0, 5));
}

// With one row and an apply count of 3, the first attempt adds two held rows and then fails. The
// retry finds three rows and needs to add none, yet must report 2, so the count cannot come from
// the rows added by that call alone.
TEST(LiftedProducer, HeldRowsOfAFailedWindowStillCountWhenRetried) {
  Fixture fixture;
  fixture.reference->AppendReference(Ramp(0, 1));
  AppendableLiftedMpcWindowProducer producer = fixture.Producer(3, 3);
  producer.PrepareSession();
  fixture.session->ShortenNextSolve();
  EXPECT_THROW(producer.ProduceNext(), std::runtime_error);
  const auto retried = producer.ProduceNext();
  ASSERT_TRUE(retried);
  EXPECT_EQ(retried->metadata.at("held_samples"), "2");
}

// There is no last row to hold or pad with, so the producer must return empty without calling the
// solver.
TEST(LiftedProducer, AReferenceFinishedEmptyIsExhausted) {
  Fixture fixture;
  fixture.reference->Finish();
  AppendableLiftedMpcWindowProducer producer = fixture.Producer(2, 4);
  producer.PrepareSession();
  EXPECT_FALSE(producer.ProduceNext());
  EXPECT_TRUE(producer.IsExhausted());
  EXPECT_TRUE(fixture.log->Slices().empty());
}

TEST(LiftedProducer, EndsItsSessionOnceOnlyWhenPrepared) {
  Fixture finalized;
  {
    AppendableLiftedMpcWindowProducer producer = finalized.Producer(1, 1);
    producer.PrepareSession();
    // Two calls and then the destructor must together end the session once.
    EXPECT_FALSE(producer.Finalize());
    EXPECT_FALSE(producer.Finalize());
  }
  EXPECT_EQ(finalized.log->end, 1);

  Fixture abandoned;
  {
    AppendableLiftedMpcWindowProducer producer = abandoned.Producer(1, 1);
    producer.PrepareSession();
    abandoned.session->FailOnEnd();  // swallowed by the destructor
  }
  // The end is counted although it failed, which shows that the destructor did try.
  EXPECT_EQ(abandoned.log->end, 1);

  Fixture unprepared;
  { AppendableLiftedMpcWindowProducer producer = unprepared.Producer(1, 1); }
  // A session that was never begun must not be ended.
  EXPECT_EQ(unprepared.log->end, 0);

  Fixture replaced;
  {
    AppendableLiftedMpcWindowProducer producer = replaced.Producer(1, 1);
    producer.PrepareSession();
    Fixture other;
    producer = other.Producer(1, 1);  // the replaced state ends without EndSession
  }
  EXPECT_EQ(replaced.log->end, 0);
}

}  // namespace
}  // namespace vantrel::control::window
