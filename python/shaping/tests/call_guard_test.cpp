#include "vantrel/bindings/call_guard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace vantrel::bindings {
namespace {

// Two fields that every holder of the guard changes together: a reader that
// sees them differ saw a torn update.
struct Pair {
  std::int64_t first = 0;
  std::int64_t second = 0;
};

TEST(CallGuard, RefusesASecondCallWhileTheFirstRunsAndAllowsItAfterwards) {
  Guarded<Pair> guarded;
  {
    auto access = guarded.Acquire("Pair");
    access->first = 1;
    try {
      auto second = guarded.Acquire("Pair");
      FAIL() << "a re-entrant call was let in";
    } catch (const ObjectBusyError& error) {
      EXPECT_EQ(std::string(error.what()), "Pair is busy: another call on this object is still running");
    }
    EXPECT_EQ(access->first, 1) << "the refused call changed the object";
  }
  EXPECT_EQ(guarded.Acquire("Pair")->first, 1);
}

TEST(CallGuard, IsARuntimeErrorForTheBindingLayer) {
  Guarded<Pair> guarded;
  auto access = guarded.Acquire("WeightingService");
  EXPECT_THROW(guarded.Acquire("WeightingService"), std::runtime_error);
}

TEST(CallGuard, ACallOnAnotherThreadIsRefusedWhileOneHoldsTheObject) {
  Guarded<Pair> guarded;
  std::atomic<bool> holding{false};
  std::atomic<bool> release{false};
  std::thread holder([&] {
    auto access = guarded.Acquire("Pair");
    access->first = access->second = 7;
    holding.store(true);
    while (!release.load()) std::this_thread::yield();
  });
  while (!holding.load()) std::this_thread::yield();
  EXPECT_THROW(guarded.Acquire("Pair"), ObjectBusyError);
  release.store(true);
  holder.join();
  auto access = guarded.Acquire("Pair");
  EXPECT_EQ(access->first, 7);
  EXPECT_EQ(access->second, 7);
}

// Eight threads hammer one object: every admitted call increments both
// fields and checks they were equal on entry. Nothing is lost (the final
// count equals the admitted calls), nothing is torn, and calls really
// overlapped (some were refused). Under ThreadSanitizer this also shows that
// the guard orders the plain, non-atomic writes of successive holders.
TEST(CallGuard, EightThreadsOnOneObjectLoseAndTearNothing) {
  constexpr int kThreads = 8;
  constexpr int kCallsPerThread = 20000;
  Guarded<Pair> guarded;
  std::atomic<std::int64_t> admitted{0};
  std::atomic<std::int64_t> refused{0};
  std::atomic<std::int64_t> torn{0};
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      for (int call = 0; call < kCallsPerThread; ++call) {
        try {
          auto access = guarded.Acquire("Pair");
          if (access->first != access->second) torn.fetch_add(1);
          ++access->first;
          std::this_thread::yield();  // widen the window for an overlapping call
          ++access->second;
          admitted.fetch_add(1);
        } catch (const ObjectBusyError&) {
          refused.fetch_add(1);
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();

  auto access = guarded.Acquire("Pair");
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(access->first, admitted.load());
  EXPECT_EQ(access->second, admitted.load());
  EXPECT_EQ(admitted.load() + refused.load(), std::int64_t{kThreads} * kCallsPerThread);
  EXPECT_GT(refused.load(), 0) << "no call overlapped another";
  EXPECT_GT(admitted.load(), 0);
}

}  // namespace
}  // namespace vantrel::bindings
