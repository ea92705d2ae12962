/*
 * Checks how two window buffers behave around a lifted producer whose worker may be waiting for a
 * first reference row. The producer reads a shared reference and its session writes a shared log,
 * so a test can see that the worker has begun and that the session has ended, even after the
 * buffer is gone. Stopping, closing, destroying or replacing an AppendableWindowBuffer also
 * finishes its reference, while a plain AsyncWindowBuffer ends just the producer's own wait and
 * leaves the reference open for its other holders.
 */
#include "vantrel/control/window/appendable_window_buffer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "lifted_mpc_test_support.h"
#include "vantrel/testing/expect_error.h"
#include "vantrel/testing/matrix_values.h"
#include "window_test_support.h"

namespace vantrel::control::window {
namespace {

using namespace std::chrono_literals;
using native::RowMajorMatrixXd;
using vantrel::testing::ExpectStdError;
using vantrel::testing::Rows;
using window::testing::Eventually;
using window::testing::IdentitySession;
using window::testing::NumberedProducer;
using window::testing::SessionLog;

// The buffer takes over the producer and the producer its session, so each construction needs a
// new call and the tests look in through the shared log and reference. The final 0 is where window
// indices start: the stress test passes 1000 there and expects a first start_index of 1000.
std::unique_ptr<AppendableLiftedMpcWindowProducer> Lifted(const std::shared_ptr<SessionLog>& log,
                                                          const std::shared_ptr<AppendableReferenceBuffer>& reference) {
  return std::make_unique<AppendableLiftedMpcWindowProducer>(std::make_unique<IdentitySession>(log), reference, 2, 4,
                                                             0.01, 0);
}

// Both pointers are null in the first case and the producer's message is expected, which pins the
// order of the checks. The second case has a valid producer and so reaches the check of the
// reference.
TEST(AppendableWindowBuffer, ChecksTheBaseArgumentsBeforeTheReference) {
  ExpectStdError<std::invalid_argument>([] { AppendableWindowBuffer buffer(nullptr, nullptr, 0, std::nullopt); },
                                        "producer must not be null.");
  ExpectStdError<std::invalid_argument>(
      [] { AppendableWindowBuffer buffer(std::make_unique<NumberedProducer>(1, 0), nullptr, 0, std::nullopt); },
      "reference_buffer must not be null.");
}

// Once it has rows, this producer repeats the last one rather than wait for more, so without a
// bound the queue could grow for as long as nobody pops.
TEST(AppendableWindowBuffer, BothBuffersRefuseALiftedProducerWithoutABound) {
  const std::string message =
      "max_buffered_windows is required with a lifted MPC producer, which never waits for its reference.";
  auto log = std::make_shared<SessionLog>();
  auto reference = std::make_shared<AppendableReferenceBuffer>();
  ExpectStdError<std::invalid_argument>(
      [&] { AppendableWindowBuffer buffer(Lifted(log, reference), reference, 0, std::nullopt); }, message);
  ExpectStdError<std::invalid_argument>([&] { AsyncWindowBuffer buffer(Lifted(log, reference), 0, std::nullopt); },
                                        message);
  EXPECT_EQ(log->begin, 0);  // refused before any thread started
  // The same arguments with a bound of one are accepted, so the missing bound was the reason for
  // the refusal.
  AsyncWindowBuffer bounded(Lifted(log, reference), 0, std::size_t{1});
}

TEST(AppendableWindowBuffer, ForwardsReferenceCallsAndFinishes) {
  auto log = std::make_shared<SessionLog>();
  auto reference = std::make_shared<AppendableReferenceBuffer>();
  AppendableWindowBuffer buffer(Lifted(log, reference), reference, 0, std::size_t{2});
  EXPECT_EQ(buffer.AppendReference(Rows({{1, 2}, {3, 4}})), std::make_pair(std::size_t{0}, std::size_t{2}));
  EXPECT_EQ(buffer.AvailableReferenceSamples(), 2u);
  EXPECT_EQ(buffer.ReferencePositions(), Rows({{1, 2}, {3, 4}}));
  // Finishing before Start gives the worker a reference with a known end: its two rows make one
  // window and the next Pop returns empty. Left open, the producer would go on with held rows.
  buffer.Finish();
  EXPECT_TRUE(reference->is_finished());
  buffer.Start();
  const auto window = buffer.Pop();
  ASSERT_TRUE(window);
  EXPECT_EQ(window->positions, Rows({{1, 2}, {3, 4}}));
  EXPECT_FALSE(buffer.Pop());
  EXPECT_TRUE(buffer.Close());
  // The buffer still exists here, so the finished run itself ended the session, not the producer's
  // destruction.
  EXPECT_EQ(log->end, 1);
}

TEST(AppendableWindowBuffer, StoppingFinishesTheReferenceAndReleasesAWaitingWorker) {
  for (bool through_close : {false, true}) {
    auto log = std::make_shared<SessionLog>();
    auto reference = std::make_shared<AppendableReferenceBuffer>();
    AppendableWindowBuffer buffer(Lifted(log, reference), reference, 0, std::size_t{2});
    buffer.Start();
    // A begin count of 1 proves that the worker runs, not that it waits yet. The sleep makes the
    // wait likely, and the expectations hold either way.
    ASSERT_TRUE(Eventually([&] { return log->begin == 1; }));
    std::this_thread::sleep_for(5ms);  // into the wait for the first sample
    if (through_close) {
      EXPECT_TRUE(buffer.Close());
    } else {
      buffer.Stop();
      EXPECT_TRUE(buffer.Join());
    }
    EXPECT_TRUE(reference->is_finished());
    EXPECT_TRUE(buffer.IsComplete());
    // Being stopped during the wait counts as a normal end, not as a producer failure.
    EXPECT_FALSE(buffer.LastError());
  }
}

TEST(AppendableWindowBuffer, DestroyingItWhileItsWorkerWaitsReturns) {
  // ctest's time-out on this suite fails the test should the join hang.
  auto log = std::make_shared<SessionLog>();
  auto reference = std::make_shared<AppendableReferenceBuffer>();
  {
    // Leaving the inner scope destroys the buffer with no Stop or Close before it, while the log
    // and the reference live on to be inspected.
    AppendableWindowBuffer buffer(Lifted(log, reference), reference, 0, std::size_t{2});
    buffer.Start();
    ASSERT_TRUE(Eventually([&] { return log->begin == 1; }));
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(reference->is_finished());
  // The worker skipped its terminal phase: stopped before exhaustion, the
  // session is ended when the producer is destroyed.
  EXPECT_EQ(log->end, 1);
}

enum class Ending { kClose, kStopThenJoin, kDestruction };

// The name is both the suffix of the test's name and the label given to ReturnsWithin.
struct EndingCase {
  const char* name;
  Ending ending;
};

class PlainBufferWithAWaitingLiftedProducer : public ::testing::TestWithParam<EndingCase> {};

// A plain buffer cannot finish a reference it does not own, and nobody may
// ever append to it: stopping the buffer must still end the producer's wait
// for its first sample, join the worker and leave the reference open for
// its other holders.
TEST_P(PlainBufferWithAWaitingLiftedProducer, StoppingEndsTheWaitAndLeavesNoThreadBehind) {
  // The baseline has to be taken before the buffer starts its worker; taken later it would include
  // that worker and hide a thread left behind.
  const std::size_t threads_before = testing::ThreadCountBeforeThreads();
  auto log = std::make_shared<SessionLog>();
  auto reference = std::make_shared<AppendableReferenceBuffer>();
  auto buffer = std::make_unique<AsyncWindowBuffer>(Lifted(log, reference), 0, std::size_t{2});
  buffer->Start();
  ASSERT_TRUE(Eventually([&] { return log->begin == 1; }));
  std::this_thread::sleep_for(5ms);  // into the wait for the first sample
  testing::ReturnsWithin(10s, GetParam().name, [&] {
    switch (GetParam().ending) {
      case Ending::kClose:
        EXPECT_TRUE(buffer->Close());
        break;
      case Ending::kStopThenJoin:
        buffer->Stop();
        EXPECT_TRUE(buffer->Join());
        break;
      case Ending::kDestruction:
        buffer.reset();
        break;
    }
  });
  // The destruction case has already emptied the pointer, so these checks run for the other two
  // endings. The reset destroys the producer in those as well, which the end count below relies
  // on.
  if (buffer) {
    EXPECT_TRUE(buffer->IsComplete());
    EXPECT_FALSE(buffer->LastError());
    EXPECT_FALSE(buffer->Pop());
    buffer.reset();
  }
  // Polled, since a thread may take a moment to drop out of the count after it ends.
  EXPECT_TRUE(Eventually([&] { return testing::ThreadCount() <= threads_before; })) << "a thread was left behind";
  EXPECT_TRUE(log->Slices().empty());
  EXPECT_EQ(log->end, 1);  // ended with the producer, never asked for terminal windows
  EXPECT_FALSE(reference->is_finished());
  // Index 0 shows that the reference was still empty, and the append goes through because nobody
  // finished it.
  EXPECT_EQ(reference->AppendReference(Rows({{1.0}})), std::make_pair(std::size_t{0}, std::size_t{1}));
}

INSTANTIATE_TEST_SUITE_P(Endings, PlainBufferWithAWaitingLiftedProducer,
                         ::testing::Values(EndingCase{"Close", Ending::kClose},
                                           EndingCase{"StopThenJoin", Ending::kStopThenJoin},
                                           EndingCase{"Destruction", Ending::kDestruction}),
                         [](const auto& info) { return std::string(info.param.name); });

// The cancelled wait is the producer's own: a reader waiting on the same
// reference keeps waiting until rows arrive.
TEST(AppendableWindowBuffer, StoppingAPlainBufferLeavesOtherWaitersOfItsReferenceWaiting) {
  auto log = std::make_shared<SessionLog>();
  auto reference = std::make_shared<AppendableReferenceBuffer>();
  AsyncWindowBuffer buffer(Lifted(log, reference), 0, std::size_t{2});
  buffer.Start();
  // The reader asks for three samples of an empty reference, so it has no reason to return before
  // the append below. Had Close finished the reference, the 20 ms wait would not time out.
  auto reader = std::async(std::launch::async, [&] { return reference->WaitUntilSamples(3); });
  ASSERT_TRUE(Eventually([&] { return log->begin == 1; }));
  EXPECT_TRUE(buffer.Close());
  EXPECT_EQ(reader.wait_for(20ms), std::future_status::timeout);
  reference->AppendReference(Rows({{1.0}, {2.0}, {3.0}}));
  EXPECT_TRUE(reader.get());
}

TEST(AppendableWindowBuffer, MoveAssignmentFinishesTheReplacedReference) {
  auto log = std::make_shared<SessionLog>();
  auto replaced = std::make_shared<AppendableReferenceBuffer>();
  AppendableWindowBuffer buffer(Lifted(log, replaced), replaced, 0, std::size_t{2});
  buffer.Start();
  ASSERT_TRUE(Eventually([&] { return log->begin == 1; }));
  auto kept = std::make_shared<AppendableReferenceBuffer>();
  // The right side is a temporary that is destroyed at the end of this statement. Its destructor
  // must leave kept open, since kept now belongs to buffer, while the assignment itself ends the
  // old worker's wait and finishes replaced.
  buffer = AppendableWindowBuffer(Lifted(log, kept), kept, 0, std::size_t{2});
  EXPECT_TRUE(replaced->is_finished());
  EXPECT_FALSE(kept->is_finished());
  buffer.AppendReference(Rows({{5.0}}));
  EXPECT_EQ(kept->available_samples(), 1u);
}

}  // namespace
}  // namespace vantrel::control::window
