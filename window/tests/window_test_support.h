#pragma once

// Producers and payloads the window tests share: numbered windows made on
// demand, with counters a test can read after the buffer that owns the
// producer is gone.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "vantrel/control/window/window_payload.h"
#include "vantrel/control/window/window_producer_session.h"

namespace vantrel::control::window::testing {

/// Polls `condition` every millisecond until it holds; false after five
/// seconds.
inline bool Eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

/// Runs `call` on a thread of its own and waits for it at most `limit`, a
/// generous bound that proves the call returns at all. A call still running
/// then cannot be abandoned safely, so the test binary ends at once with
/// `what` on stderr, which fails the test instead of hanging the suite.
template <typename Call>
void ReturnsWithin(std::chrono::seconds limit, const char* what, Call&& call) {
  std::packaged_task<void()> task(std::forward<Call>(call));
  std::future<void> done = task.get_future();
  std::thread runner(std::move(task));
  if (done.wait_for(limit) != std::future_status::ready) {
    std::fprintf(stderr, "%s did not return within %lld s\n", what, static_cast<long long>(limit.count()));
    std::fflush(stderr);
    std::_Exit(EXIT_FAILURE);
  }
  runner.join();
  done.get();
}

/// Threads of this process, as the kernel lists them.
inline std::size_t ThreadCount() {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    static_cast<void>(entry);
    ++count;
  }
  return count;
}

/// `ThreadCount` before a test starts threads of its own. A thread is
/// started and joined first: ThreadSanitizer starts its background thread
/// with the process's first one, which must not count as left behind. The
/// joined thread may linger in the kernel's list for a moment, so compare
/// later counts as "at most this many".
inline std::size_t ThreadCountBeforeThreads() {
  std::thread([] {}).join();
  return ThreadCount();
}

/// `rows` × `cols` values, all `value`, covering [start, start + rows).
inline WindowPayload MakePayload(Eigen::Index rows, Eigen::Index cols, std::size_t start, double value = 0.0) {
  WindowPayload payload;
  payload.positions = native::RowMajorMatrixXd::Constant(rows, cols, value);
  payload.start_index = start;
  payload.stop_index = start + static_cast<std::size_t>(rows);
  return payload;
}

/// The number a `NumberedProducer` wrote into a window.
inline std::size_t WindowNumber(const WindowPayload& payload) { return payload.start_index; }

/// What a `NumberedProducer` was asked, readable from any thread.
struct ProducerCalls {
  std::atomic<int> prepare{0};
  std::atomic<int> produced{0};
  std::atomic<int> finalize{0};
};

/// Mainline windows 0 … count − 1, then terminal windows count … count +
/// terminal − 1; window k is one row [k] at index range [k, k + 1).
/// Optionally throws when asked for window `fail_at` (a std::runtime_error
/// "window <k> failed", or an int when `throw_non_standard`).
class NumberedProducer : public WindowProducerSession {
 public:
  NumberedProducer(std::size_t count, std::size_t terminal, std::shared_ptr<ProducerCalls> calls = nullptr)
      : count_(count), terminal_(terminal), calls_(calls ? std::move(calls) : std::make_shared<ProducerCalls>()) {}

  NumberedProducer& FailAt(std::size_t window, bool throw_non_standard = false) {
    fail_at_ = window;
    throw_non_standard_ = throw_non_standard;
    return *this;
  }

  void PrepareSession() override { ++calls_->prepare; }

  std::optional<WindowPayload> ProduceNext() override {
    if (next_ >= count_) return std::nullopt;
    MaybeFail(next_);
    ++calls_->produced;
    const std::size_t number = next_++;
    return MakePayload(1, 1, number, static_cast<double>(number));
  }

  bool IsExhausted() const override { return next_ >= count_; }

  std::optional<WindowPayload> Finalize() override {
    ++calls_->finalize;
    if (next_terminal_ >= terminal_) return std::nullopt;
    const std::size_t number = count_ + next_terminal_++;
    MaybeFail(number);
    return MakePayload(1, 1, number, static_cast<double>(number));
  }

 private:
  void MaybeFail(std::size_t window) const {
    if (fail_at_ != window) return;
    if (throw_non_standard_) throw 42;
    throw std::runtime_error("window " + std::to_string(window) + " failed");
  }

  std::size_t count_;
  std::size_t terminal_;
  std::shared_ptr<ProducerCalls> calls_;
  std::size_t next_ = 0;
  std::size_t next_terminal_ = 0;
  std::optional<std::size_t> fail_at_;
  bool throw_non_standard_ = false;
};

/// A gate a producer blocks on until the test opens it.
class Gate {
 public:
  void Open() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      open_ = true;
    }
    opened_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++waiting_;
    waiting_changed_.notify_all();
    opened_.wait(lock, [&] { return open_; });
  }
  /// Blocks until someone waits at the gate.
  void AwaitWaiter() {
    std::unique_lock<std::mutex> lock(mutex_);
    waiting_changed_.wait(lock, [&] { return waiting_ > 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  std::condition_variable waiting_changed_;
  int waiting_ = 0;
  bool open_ = false;
};

/// One window whose production waits at a gate.
class GatedProducer : public WindowProducerSession {
 public:
  explicit GatedProducer(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
  void PrepareSession() override {}
  std::optional<WindowPayload> ProduceNext() override {
    gate_->Wait();
    done_ = true;
    return MakePayload(1, 1, 0);
  }
  bool IsExhausted() const override { return done_; }
  std::optional<WindowPayload> Finalize() override { return std::nullopt; }

 private:
  std::shared_ptr<Gate> gate_;
  bool done_ = false;
};

}  // namespace vantrel::control::window::testing
