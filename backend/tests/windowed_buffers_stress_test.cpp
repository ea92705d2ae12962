// Window streams drained on their own threads while the parent session is
// reset and given new payloads at random moments: every stream hands out a
// gapless prefix of its windows, each once, then only empty answers; the
// diagnostics the streams publish are never read half-written.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "backend_test_support.h"
#include "vantrel/control/shaper/backend/shaper_core.h"

namespace vantrel::control::shaper::backend {
namespace {

using native::RowMajorMatrixXd;
using testing::Vec;

constexpr double kDt = 0.004;
#if defined(__SANITIZE_THREAD__)
constexpr int kRounds = 6;
#else
constexpr int kRounds = 16;
#endif

RowMajorMatrixXd Move() {
  const Eigen::VectorXd from = Vec({0.0, -1.6, 1.5, -1.5, -1.6, 0.0});
  return fixtures::QuinticMove(from, from + Vec({0.5, 0.3, -0.4, 0.4, 0.5, 0.6}), 0.8, kDt, 0.1, 0.3);
}

// Plain streams of one-row windows; aligned ones whose planner refuses its
// search range at once, so that they publish a fallback record and give
// plain shaping.
ShaperWindowRequest Request(bool aligned) {
  ShaperWindowRequest request;
  request.command = Move();
  request.window_s = 0.004;  // one sample per window
  if (aligned) {
    ResidualSwitchLimits limits;
    limits.max_search_s = kDt;
    request.residual_switch_limits = limits;
  } else {
    request.residual_shaping_strategy.reset();
  }
  return request;
}

struct Drained {
  std::vector<std::size_t> starts;
  std::vector<std::size_t> stops;
  bool answers_empty_after_the_end = true;
  bool handed_out_raw_rows = false;
};

// Drains one window at a time until the stream says it has no more, then
// asks again: a closed or finished stream only answers empty.
Drained Drain(window::TrajectoryWindowHandle& handle) {
  Drained drained;
  while (handle.HasNext()) {
    handle.PrefillWindows(std::size_t{1});
    while (auto window = handle.PopWindow()) {
      drained.starts.push_back(window->start_index);
      drained.stops.push_back(window->stop_index);
    }
  }
  for (int k = 0; k < 3; ++k) {
    drained.answers_empty_after_the_end = drained.answers_empty_after_the_end && !handle.HasNext() &&
                                          handle.PrefillWindows(std::nullopt) == 0 && !handle.PopWindow() &&
                                          !handle.FinishTail();
  }
  drained.handed_out_raw_rows = handle.HandedOutRawRows();
  return drained;
}

// A fallback record of the window residual step, whole: one reason, the
// same as the detail, with its action: plain shaping for a refused plan,
// the raw command where no alignment was found.
bool Whole(const ResidualSwitchSearchDiagnostics& diagnostics) {
  if (!diagnostics.fallback_reason || !diagnostics.fallback_action) return false;
  const std::string& reason = *diagnostics.fallback_reason;
  const std::string& action = *diagnostics.fallback_action;
  const bool acted = (reason == "window_candidate_unavailable" && action == "full_shaper") ||
                     (reason == "alignment_unavailable" && action == "raw_passthrough");
  return acted && diagnostics.fallback_reasons.size() == 1 && diagnostics.fallback_detail &&
         *diagnostics.fallback_detail == diagnostics.fallback_reasons.front();
}

TEST(WindowedBufferStress, StreamsOnTheirOwnThreadsLoseNothingWhileTheParentResets) {
  // Modes that ignore pose and payload keep every stream the same length
  // from round to round.
  const fixtures::ConstantModeBundle bundle(6);
  ShaperCore parent(fixtures::Ur5Configuration(kDt, bundle.path()));
  std::mt19937 random(20240617);
  // Rounds 0 and 1 drain every stream before the reset, round 1 (with warm
  // caches) measuring how long that takes; later rounds reset at a random
  // moment within 0.8 of that time, so that some streams are cut short and
  // others finish.
  std::chrono::steady_clock::duration drain_time{};
  std::size_t cut_short = 0;
  std::size_t finished = 0;
  std::vector<std::size_t> whole_counts;  // windows of each stream, drained whole in round 0
  std::size_t diagnostics_read = 0;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::unique_ptr<window::TrajectoryWindowHandle>> handles;
    for (int h = 0; h < 4; ++h) handles.push_back(parent.CreateWindowedBuffer(Request(h % 2 == 1)));
    std::vector<Drained> drained(handles.size());
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (std::size_t h = 0; h < handles.size(); ++h) {
      threads.emplace_back([&, h] {
        ++ready;
        while (ready.load() < static_cast<int>(handles.size())) std::this_thread::yield();
        drained[h] = Drain(*handles[h]);
      });
    }
    while (ready.load() < static_cast<int>(handles.size())) std::this_thread::yield();
    const auto started = std::chrono::steady_clock::now();
    if (round < 2) {
      for (auto& thread : threads) thread.join();
      drain_time = std::chrono::steady_clock::now() - started;
    }
    std::uniform_real_distribution<double> share(0.0, 0.8);
    const auto until = started + std::chrono::duration_cast<std::chrono::steady_clock::duration>(share(random) * drain_time);
    while (std::chrono::steady_clock::now() < until) {
      if (const auto diagnostics = parent.LastResidualSwitchDiagnostics()) {
        ++diagnostics_read;
        EXPECT_TRUE(Whole(*diagnostics)) << diagnostics->fallback_detail.value_or("(no detail)");
      }
    }
    if (round % 2 == 0) {
      parent.Reset();
    } else {
      parent.SetTcpPayloadMassKg(0.25 * round);
    }
    for (auto& thread : threads) {
      if (thread.joinable()) thread.join();
    }

    if (round == 0) {
      for (const Drained& d : drained) whole_counts.push_back(d.starts.size());
    }
    for (std::size_t h = 0; h < drained.size(); ++h) {
      const Drained& d = drained[h];
      EXPECT_TRUE(d.answers_empty_after_the_end) << "round " << round << " stream " << h;
      std::size_t next = 0;
      for (std::size_t w = 0; w < d.starts.size(); ++w) {
        ASSERT_EQ(d.starts[w], next) << "round " << round << " stream " << h << " window " << w;
        ASSERT_GT(d.stops[w], d.starts[w]);
        next = d.stops[w];
      }
      EXPECT_LE(d.starts.size(), whole_counts[h]);
      if (d.starts.size() == whole_counts[h]) {
        ++finished;
      } else {
        ++cut_short;
      }
      EXPECT_FALSE(handles[h]->HasNext());
      // A refused planner leaves the aligned streams plain shaping, as the
      // whole trajectory gives: no window they hand out is raw.
      EXPECT_FALSE(d.handed_out_raw_rows) << "round " << round << " stream " << h;
      EXPECT_FALSE(handles[h]->HandedOutRawRows()) << "round " << round << " stream " << h;
    }
  }
  RecordProperty("streams cut short", static_cast<int>(cut_short));
  RecordProperty("streams finished", static_cast<int>(finished));
  RecordProperty("diagnostics read", static_cast<int>(diagnostics_read));
}

}  // namespace
}  // namespace vantrel::control::shaper::backend
