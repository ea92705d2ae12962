// The pieces a session's concurrency rests on: whose turn it is, the
// registry of window children, and the shared window diagnostics slot.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "child_registry.h"
#include "session_turn.h"
#include "window_diagnostics_slot.h"

namespace vantrel::control::shaper::backend::detail {
namespace {

void ExpectBusy(const std::function<void()>& call) {
  try {
    call();
    ADD_FAILURE() << "expected the busy error";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()), "shaper core session is busy");
  }
}

TEST(SessionTurn, OneHolderAtATimeAndOnlyReentrantCallsInsideItsTurn) {
  SessionTurn turn;
  {
    const SessionTurn::Lease held = turn.Take(false);
    ExpectBusy([&] { turn.Take(false); });
    ExpectBusy([&] { turn.Wait(); });
    { const SessionTurn::Lease inner = turn.Take(true); }
    // The re-entrant lease did not end the holder's turn.
    ExpectBusy([&] { turn.Take(false); });
    std::thread other([&] {
      ExpectBusy([&] { turn.Take(false); });
      ExpectBusy([&] { turn.Take(true); });
    });
    other.join();
  }
  EXPECT_NO_THROW(turn.Take(false));
}

TEST(SessionTurn, WaitingTakesTheTurnOnceTheHolderReleasesIt) {
  SessionTurn turn;
  std::optional<SessionTurn::Lease> held(turn.Take(false));
  std::atomic<bool> waited{false};
  std::thread waiter([&] {
    const SessionTurn::Lease lease = turn.Wait();
    waited = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(waited);
  held.reset();
  waiter.join();
  EXPECT_TRUE(waited);
  EXPECT_NO_THROW(turn.Take(false));
}

class RecordingChild final : public ChildCloseState {
 public:
  RecordingChild(std::vector<int>& log, int id) : log_(log), id_(id) {}
  void Close() noexcept override {
    log_.push_back(id_);
    if (on_close) on_close();
  }
  std::function<void()> on_close;

 private:
  std::vector<int>& log_;
  int id_;
};

TEST(ChildRegistry, ClosesTheLiveChildrenInOrderAndForgetsAll) {
  std::vector<int> closed;
  ChildRegistry registry;
  auto first = std::make_shared<RecordingChild>(closed, 1);
  auto second = std::make_shared<RecordingChild>(closed, 2);
  auto third = std::make_shared<RecordingChild>(closed, 3);
  registry.Register(first);
  registry.Register(second);
  registry.Register(third);
  second.reset();  // its handle is gone: nothing left to close
  registry.CloseAll();
  EXPECT_EQ(closed, (std::vector<int>{1, 3}));
  EXPECT_EQ(registry.EntryCount(), 0u);
  registry.CloseAll();
  EXPECT_EQ(closed.size(), 2u);
}

TEST(ChildRegistry, RegisteringDropsExpiredEntries) {
  std::vector<int> closed;
  ChildRegistry registry;
  auto first = std::make_shared<RecordingChild>(closed, 1);
  registry.Register(first);
  registry.Register(std::make_shared<RecordingChild>(closed, 2));  // expires at once
  EXPECT_EQ(registry.EntryCount(), 2u);
  auto third = std::make_shared<RecordingChild>(closed, 3);
  registry.Register(third);
  EXPECT_EQ(registry.EntryCount(), 2u);
}

// Children are closed after the registry's mutex is released: a child whose
// closing registers another one does not deadlock, and the newcomer stays
// registered for the next round.
TEST(ChildRegistry, ClosingAChildNeverHoldsTheRegistry) {
  std::vector<int> closed;
  ChildRegistry registry;
  auto late = std::make_shared<RecordingChild>(closed, 2);
  auto first = std::make_shared<RecordingChild>(closed, 1);
  first->on_close = [&] { registry.Register(late); };
  registry.Register(first);
  registry.CloseAll();
  EXPECT_EQ(closed, std::vector<int>{1});
  EXPECT_EQ(registry.EntryCount(), 1u);
  registry.CloseAll();
  EXPECT_EQ(closed, (std::vector<int>{1, 2}));
}

ResidualSwitchSearchDiagnostics Tagged(const std::string& tag) {
  ResidualSwitchSearchDiagnostics diagnostics;
  diagnostics.fallback_detail = tag;
  return diagnostics;
}

TEST(WindowDiagnosticsSlot, EveryPublicationAdvancesTheSequence) {
  WindowDiagnosticsSlot slot;
  EXPECT_EQ(slot.Sequence(), 0u);
  slot.Publish(Tagged("a"));
  slot.Publish(std::nullopt);
  const WindowDiagnosticsSlot::Snapshot snapshot = slot.Read();
  EXPECT_EQ(snapshot.sequence, 2u);
  EXPECT_FALSE(snapshot.diagnostics);
}

// The session's own diagnostics carry the slot's sequence at the moment
// they were written; whichever holding a value was written last wins.
TEST(WindowDiagnosticsSlot, TheNewerOfTheSessionsAndTheSlotsIsReported) {
  WindowDiagnosticsSlot slot;
  const auto detail = [](const std::optional<ResidualSwitchSearchDiagnostics>& d) {
    return d ? d->fallback_detail.value_or("?") : std::string("none");
  };
  StampedDiagnostics own{std::nullopt, slot.Sequence()};
  EXPECT_EQ(detail(NewerDiagnostics(own, slot.Read())), "none");
  slot.Publish(Tagged("window 1"));
  EXPECT_EQ(detail(NewerDiagnostics(own, slot.Read())), "window 1");
  own = StampedDiagnostics{Tagged("trajectory"), slot.Sequence()};
  EXPECT_EQ(detail(NewerDiagnostics(own, slot.Read())), "trajectory");
  slot.Publish(Tagged("window 2"));
  EXPECT_EQ(detail(NewerDiagnostics(own, slot.Read())), "window 2");
  slot.Publish(std::nullopt);
  EXPECT_EQ(detail(NewerDiagnostics(own, slot.Read())), "trajectory");
}

}  // namespace
}  // namespace vantrel::control::shaper::backend::detail
