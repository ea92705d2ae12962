#pragma once

// A solve session for the lifted MPC producer tests: it applies the reference
// itself (the first n rows of each slice) and keeps what it was asked.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vantrel/control/window/appendable_lifted_mpc_window_producer.h"

namespace vantrel::control::window::testing {

/// What the session saw, readable from any thread.
struct SessionLog {
  std::atomic<int> begin{0};
  std::atomic<int> end{0};
  std::mutex mutex;
  std::vector<WindowSlice> slices;

  std::vector<WindowSlice> Slices() {
    std::lock_guard<std::mutex> lock(mutex);
    return slices;
  }
};

class IdentitySession : public LiftedMpcSolveSession {
 public:
  explicit IdentitySession(std::shared_ptr<SessionLog> log) : log_(std::move(log)) {}

  /// Returns one row fewer than asked on the next solve.
  void ShortenNextSolve() { shorten_next_ = true; }
  /// Throws from EndSession.
  void FailOnEnd() { fail_on_end_ = true; }

  void BeginSession() override { ++log_->begin; }

  WindowPayload SolveWindow(const WindowSlice& slice) override {
    {
      std::lock_guard<std::mutex> lock(log_->mutex);
      log_->slices.push_back(slice);
    }
    Eigen::Index rows = std::stol(slice.metadata.at("apply_samples"));
    if (shorten_next_) {
      shorten_next_ = false;
      --rows;
    }
    WindowPayload payload;
    payload.positions = slice.positions.topRows(rows);
    payload.stop_index = static_cast<std::size_t>(rows);
    payload.metadata = {{"solver", "identity"}, {"sample_time_s", "replaced"}, {"held_samples", "replaced"}};
    return payload;
  }

  void EndSession() override {
    ++log_->end;
    if (fail_on_end_) throw std::runtime_error("end failed");
  }

 private:
  std::shared_ptr<SessionLog> log_;
  bool shorten_next_ = false;
  bool fail_on_end_ = false;
};

}  // namespace vantrel::control::window::testing
