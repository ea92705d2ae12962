// The window objects of `_shaper_core_testing`: fake handles of both kinds,
// buffers over producers that fail or stamp their windows, an appendable
// window buffer and a shaper window qualification result. Each is returned
// as the `control.window` class Python receives from the backend.

#include <pybind11/stl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testing_bindings.h"
#include "vantrel/control/shaper/shaper_window_qualification_result.h"
#include "vantrel/control/window/appendable_window_buffer.h"
#include "vantrel/control/window/async_window_buffer.h"
#include "vantrel/control/window/finite_window_producer.h"
#include "vantrel/control/window/task_space_window_handle.h"
#include "vantrel/control/window/trajectory_window_handle.h"
#include "vantrel/control/window/window_qualification.h"
#include "vantrel/native/error_types.h"

namespace vantrel::bindings {
namespace {

using control::window::AppendableReferenceBuffer;
using control::window::AppendableWindowBuffer;
using control::window::AsyncWindowBuffer;
using control::window::ShapedTrajectoryWindow;
using control::window::TaskSpaceShapedWindow;
using control::window::TaskSpaceWindowHandle;
using control::window::TrajectoryWindowHandle;
using control::window::WindowPayload;
using control::window::WindowProducerSession;
using Clock = std::chrono::steady_clock;

// What a test can see of a fake handle after it was handed to Python as the
// bound interface.
struct HandleProbe {
  // Separate from the stream's mutex, which stays locked during production; otherwise a waiter
  // could not see `producing` turn true while windows are being made.
  std::mutex mutex;
  std::condition_variable changed;
  bool producing = false;

  // Sets the flag under the lock, so a waiter cannot miss the change between testing it and going
  // to sleep.
  void SetProducing(bool value) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      producing = value;
    }
    changed.notify_all();
  }
  // The flag is a level, not a latch: production that began and ended before this thread looked
  // goes unreported, and the call runs into its timeout.
  bool WaitUntilProducing(double timeout_s) {
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate is tested before the first wait, so production already under way returns true
    // at once; a timeout of 0 just reads the present state.
    return changed.wait_for(lock, std::chrono::duration<double>(timeout_s), [&] { return producing; });
  }
};

// A window stream behind one mutex that every operation holds for its whole
// call, as the backend's handles hold their child session's lock: producing
// takes `produce_delay_s` per window inside it. Closed, it answers 0, empty
// or false.
template <typename Window>
class FakeStream {
 public:
  FakeStream(std::vector<Window> windows, std::optional<Window> tail, double produce_delay_s,
             std::shared_ptr<HandleProbe> probe)
      : pending_(windows.begin(), windows.end()),
        tail_(std::move(tail)),
        delay_(produce_delay_s),
        probe_(std::move(probe)) {}

  // Moves windows from pending to ready in order, up to `max_windows`, or all that remain when it
  // is empty. With five pending, a limit of 2 returns 2, then no limit returns 3, then a further
  // call returns 0.
  std::size_t Produce(std::optional<std::size_t> max_windows) {
    // Held through the sleeps below: with three windows at 0.2 s apiece, a Pop, HasNext or Close
    // from another thread can wait about 0.6 s.
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return 0;
    probe_->SetProducing(true);
    std::size_t produced = 0;
    while (!pending_.empty() && (!max_windows || produced < *max_windows)) {
      std::this_thread::sleep_for(delay_);
      ready_.push_back(std::move(pending_.front()));
      pending_.pop_front();
      ++produced;
    }
    probe_->SetProducing(false);
    return produced;
  }

  // Takes from `ready_` alone and does not produce, so an empty result can also mean that windows
  // are still pending.
  std::optional<Window> Pop() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_ || ready_.empty()) return std::nullopt;
    Window window = std::move(ready_.front());
    ready_.pop_front();
    return window;
  }

  // Tells whether anything is left, not whether Pop would succeed: with one window pending and
  // none ready it is true while Pop gives nothing. A tail not yet queued counts as well.
  bool HasNext() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return !closed_ && (!ready_.empty() || !pending_.empty() || (tail_ && !tail_done_));
  }

  // The tail once every window was produced: queued and a copy returned;
  // refused while windows are pending, as the interface promises.
  std::optional<Window> FinishTail() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return std::nullopt;
    // Thrown before any change, so the caller can produce the rest and call again.
    if (!pending_.empty()) throw std::runtime_error("windows are still pending");
    if (!tail_ || tail_done_) return std::nullopt;
    // Makes a second call return empty, so the tail is queued at most once; `tail_` stays filled,
    // since the queue and the caller both get copies.
    tail_done_ = true;
    ready_.push_back(*tail_);
    return *tail_;
  }

  // Waits for a running Produce to end before it takes effect. The tail is not cleared: `closed_`
  // alone hides it from HasNext and FinishTail.
  void Close() noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    pending_.clear();
    ready_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::deque<Window> pending_;
  std::deque<Window> ready_;
  std::optional<Window> tail_;
  bool tail_done_ = false;
  bool closed_ = false;
  std::chrono::duration<double> delay_;
  std::shared_ptr<HandleProbe> probe_;
};

class FakeTrajectoryWindowHandle final : public TrajectoryWindowHandle {
 public:
  FakeTrajectoryWindowHandle(std::vector<ShapedTrajectoryWindow> windows, std::size_t prefill_windows,
                             std::optional<ShapedTrajectoryWindow> tail, double produce_delay_s,
                             std::shared_ptr<HandleProbe> probe)
      : stream_(std::move(windows), std::move(tail), produce_delay_s, std::move(probe)),
        prefill_windows_(prefill_windows) {}
  // Produces up to the count given at construction on each call, rather than filling up to that
  // level: with five windows and a count of 2, three calls return 2, 2 and 1.
  std::size_t PrefillWindows() override { return stream_.Produce(prefill_windows_); }
  std::size_t PrefillWindows(std::optional<std::size_t> max_windows) override { return stream_.Produce(max_windows); }
  std::optional<ShapedTrajectoryWindow> PopWindow() override { return stream_.Pop(); }
  bool HasNext() const override { return stream_.HasNext(); }
  std::optional<ShapedTrajectoryWindow> FinishTail() override { return stream_.FinishTail(); }
  void Close() noexcept override { stream_.Close(); }

 private:
  FakeStream<ShapedTrajectoryWindow> stream_;
  std::size_t prefill_windows_;
};

// Has no tail, so HasNext turns false once the last window is popped.
class FakeTaskSpaceWindowHandle final : public TaskSpaceWindowHandle {
 public:
  FakeTaskSpaceWindowHandle(std::vector<TaskSpaceShapedWindow> windows, double produce_delay_s,
                            std::shared_ptr<HandleProbe> probe)
      : stream_(std::move(windows), std::nullopt, produce_delay_s, std::move(probe)) {}
  std::size_t PrefillWindows(std::size_t count) override { return stream_.Produce(count); }
  std::size_t PrefillWindows(std::optional<std::size_t> max_windows) override { return stream_.Produce(max_windows); }
  std::optional<TaskSpaceShapedWindow> PopWindow() override { return stream_.Pop(); }
  bool HasNext() const override { return stream_.HasNext(); }
  void Close() noexcept override { stream_.Close(); }

 private:
  FakeStream<TaskSpaceShapedWindow> stream_;
};

// Hands out `windows`, then fails as `failure` says: "runtime" throws
// std::runtime_error, "native" native::InvalidArgumentError, "invalid"
// returns a window the buffer's validation refuses, "unknown" throws an
// object that is no standard exception.
class FailingProducer final : public WindowProducerSession {
 public:
  FailingProducer(std::vector<WindowPayload> windows, std::string failure, std::string message)
      : windows_(std::move(windows)), failure_(std::move(failure)), message_(std::move(message)) {}
  void PrepareSession() override {}
  std::optional<WindowPayload> ProduceNext() override {
    // `next_` stops at the end of the list, so once the windows are used up each further call
    // fails the same way; with no windows the first call fails.
    if (next_ < windows_.size()) return windows_[next_++];
    if (failure_ == "native") throw native::InvalidArgumentError(message_, "producer");
    // An int slips past handlers for std::exception.
    if (failure_ == "unknown") throw 42;
    if (failure_ == "invalid") {
      WindowPayload window;
      // The stop index set below goes with this single row, which leaves the NaN as the thing to
      // refuse.
      window.positions = native::RowMajorMatrixXd::Constant(1, 1, std::numeric_limits<double>::quiet_NaN());
      window.stop_index = 1;
      return window;
    }
    // Also reached by any `failure` text other than the three tested above.
    throw std::runtime_error(message_);
  }
  // Stays false, so a consumer that goes by it keeps asking and reaches the failure.
  bool IsExhausted() const override { return false; }
  std::optional<WindowPayload> Finalize() override { return std::nullopt; }

 private:
  std::vector<WindowPayload> windows_;
  std::string failure_;
  std::string message_;
  std::size_t next_ = 0;
};

// `count` windows of `rows` × 6, each made `gap` after the previous one was
// asked for, with the steady clock's nanoseconds at its making in its first
// element; as the window buffer benchmark's stamped producer.
class StampedProducer final : public WindowProducerSession {
 public:
  StampedProducer(std::size_t count, std::chrono::nanoseconds gap, Eigen::Index rows)
      : count_(count), gap_(gap), rows_(rows) {}
  void PrepareSession() override {}
  // Does not look at `count_`: the caller has to stop when IsExhausted turns true.
  std::optional<WindowPayload> ProduceNext() override {
    const auto until = Clock::now() + gap_;
    // Spins instead of sleeping, since a sleep may overrun a short gap; the price is a busy core.
    while (Clock::now() < until) {
    }
    WindowPayload payload;
    payload.positions = native::RowMajorMatrixXd::Constant(rows_, 6, 0.1);
    // Times restart at 0 in each window, 1 ms apart: 10 rows run from 0 to 0.009 s.
    payload.time_s = Eigen::VectorXd::LinSpaced(rows_, 0.0, 0.001 * static_cast<double>(rows_ - 1));
    // Indices, unlike times, run on across windows: with 10 rows the first window covers 0 to 10
    // and the second 10 to 20, stop excluded. The increment also drives IsExhausted.
    payload.start_index = static_cast<std::size_t>(rows_) * next_++;
    payload.stop_index = payload.start_index + static_cast<std::size_t>(rows_);
    // Stamped after the payload is filled, so filling does not count towards a latency measured
    // from it. A double holds whole nanoseconds exactly up to 2^53, about 104 days. Needs at least
    // one row.
    payload.positions(0, 0) = static_cast<double>(Clock::now().time_since_epoch().count());
    return payload;
  }
  bool IsExhausted() const override { return next_ >= count_; }
  std::optional<WindowPayload> Finalize() override { return std::nullopt; }

 private:
  std::size_t count_;
  std::chrono::nanoseconds gap_;
  Eigen::Index rows_;
  std::size_t next_ = 0;
};

void BindHandleFakes(py::module_& module) {
  py::class_<HandleProbe, std::shared_ptr<HandleProbe>>(module, "HandleProbe")
      .def("wait_until_producing", [](HandleProbe& probe, double timeout_s) {
        // Without the release, the Python thread that is to start production could not run during
        // the wait.
        py::gil_scoped_release release;
        return probe.WaitUntilProducing(timeout_s);
      });
  module.def(
      "fake_trajectory_window_handle",
      [](std::vector<ShapedTrajectoryWindow> windows, std::size_t prefill_windows,
         std::optional<ShapedTrajectoryWindow> tail, double produce_delay_s) {
        auto probe = std::make_shared<HandleProbe>();
        // Held as the interface type, because pybind11 can convert only registered classes and the
        // fake is not registered here.
        std::unique_ptr<TrajectoryWindowHandle> handle = std::make_unique<FakeTrajectoryWindowHandle>(
            std::move(windows), prefill_windows, std::move(tail), produce_delay_s, probe);
        // Moving the handle makes Python its owner; the probe is copied, so the fake and the tuple
        // share it and either may go first.
        return py::make_tuple(std::move(handle), probe);
      },
      py::arg("windows"), py::arg("prefill_windows"), py::arg("tail") = py::none(), py::arg("produce_delay_s") = 0.0);
  module.def(
      "fake_task_space_window_handle",
      [](std::vector<TaskSpaceShapedWindow> windows, double produce_delay_s) {
        auto probe = std::make_shared<HandleProbe>();
        std::unique_ptr<TaskSpaceWindowHandle> handle =
            std::make_unique<FakeTaskSpaceWindowHandle>(std::move(windows), produce_delay_s, probe);
        return py::make_tuple(std::move(handle), probe);
      },
      py::arg("windows"), py::arg("produce_delay_s") = 0.0);
}

void BindBufferSources(py::module_& module) {
  module.def(
      "failing_window_buffer",
      [](std::vector<WindowPayload> windows, std::string failure, std::string message) {
        // The buffer owns the producer; the limit that `stamped_window_buffer` lets a test choose
        // is left empty here.
        return std::make_unique<AsyncWindowBuffer>(
            std::make_unique<FailingProducer>(std::move(windows), std::move(failure), std::move(message)), 0,
            std::nullopt);
      },
      py::arg("windows"), py::arg("failure"), py::arg("message") = std::string("producer failed"));
  module.def(
      "stamped_window_buffer",
      [](std::size_t count, double gap_s, Eigen::Index rows, std::optional<std::size_t> max_buffered_windows) {
        // Truncates towards zero: 0.5 s becomes 500000000 ns, and anything under 1 ns becomes 0.
        const auto gap = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(gap_s));
        return std::make_unique<AsyncWindowBuffer>(std::make_unique<StampedProducer>(count, gap, rows), 0,
                                                   max_buffered_windows);
      },
      py::arg("count"), py::arg("gap_s"), py::arg("rows") = 10, py::arg("max_buffered_windows") = py::none());
  // The reference arrives as a shared pointer, so the test keeps hold of the same object the
  // buffer was given.
  module.def(
      "appendable_window_buffer",
      [](std::vector<WindowPayload> windows, std::shared_ptr<AppendableReferenceBuffer> reference,
         std::size_t prefill_windows, std::optional<std::size_t> max_buffered_windows) {
        auto producer = std::make_unique<control::window::FiniteWindowProducer>(std::move(windows),
                                                                                std::vector<WindowPayload>{});
        return std::make_unique<AppendableWindowBuffer>(std::move(producer), std::move(reference), prefill_windows,
                                                        max_buffered_windows);
      },
      py::arg("windows"), py::arg("reference"), py::arg("prefill_windows") = 0,
      py::arg("max_buffered_windows") = py::none());
  module.def(
      "shaper_window_qualification",
      [](double window_s, const std::vector<double>& compute_times_s, const std::vector<double>& durations_s,
         std::size_t prefill_windows, double compute_fraction_limit) {
        return std::make_unique<control::shaper::ShaperWindowQualificationResult>(
            control::shaper::MakeShaperWindowQualificationResult(
                window_s, control::window::QualifyWindowRecords(compute_times_s, durations_s, prefill_windows,
                                                                compute_fraction_limit)));
      },
      py::arg("window_s"), py::arg("compute_times_s"), py::arg("durations_s"), py::arg("prefill_windows"),
      py::arg("compute_fraction_limit"));
}

}  // namespace

// The classes that the factories return must be registered with pybind11 by the time a factory is
// called; defining the functions here does not need them yet, as the defaults are plain values or
// None.
void BindWindowTesting(py::module_& module) {
  BindHandleFakes(module);
  BindBufferSources(module);
}

}  // namespace vantrel::bindings
