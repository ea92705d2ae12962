#include "vantrel/control/window/async_window_buffer.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "steady_deadline.h"
#include "vantrel/control/window/appendable_lifted_mpc_window_producer.h"
#include "vantrel/control/window/window_validation.h"
#include "window_duration.h"

namespace vantrel::control::window {
namespace {

struct TimedWindow {
  std::optional<WindowPayload> payload;
  double elapsed_s = 0.0;
};

TimedWindow ProduceTimed(WindowProducerSession& producer) {
  const auto start = std::chrono::steady_clock::now();
  TimedWindow timed{producer.ProduceNext(), 0.0};
  const auto elapsed = std::chrono::steady_clock::now() - start;
  timed.elapsed_s = static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()) / 1e9;
  return timed;
}

}  // namespace

struct AsyncWindowBuffer::Impl {
  std::unique_ptr<WindowProducerSession> producer;
  std::size_t prefill_windows = 0;
  std::optional<std::size_t> max_buffered_windows;

  // Guards everything below. Each kind of waiter has its own condition
  // variable, so that a queued window wakes one popper, not every thread
  // that waits on the buffer.
  mutable std::mutex mutex;
  std::condition_variable window_ready;     // poppers: a window, completion or stop
  std::condition_variable space_available;  // the worker: space in the queue or stop
  std::condition_variable finished;         // joiners: completion, or the join done
  std::deque<WindowPayload> queue;
  std::thread worker;
  bool started = false;
  bool prefilling = false;  // a Prefill drives the producer on its caller's thread
  bool prepared = false;
  bool stop_requested = false;
  bool complete = false;
  bool joining = false;  // one Join owns the thread object and joins it
  bool joined = false;
  std::exception_ptr failure;
  std::optional<std::string> last_error;
  std::vector<double> compute_times_s;
  std::vector<double> window_durations_s;

  void Run();
  bool WaitForSpace(std::unique_lock<std::mutex>& lock);
  void Enqueue(WindowPayload payload, std::optional<double> elapsed_s);
  void PrepareProducerOnce();
  void RequestStop();
  bool Join(WindowTimeout timeout);
};

// True when there is space; false when a stop was requested first.
bool AsyncWindowBuffer::Impl::WaitForSpace(std::unique_lock<std::mutex>& lock) {
  space_available.wait(lock, [&] {
    return stop_requested || !max_buffered_windows || queue.size() < *max_buffered_windows;
  });
  return !stop_requested;
}

// Queues a validated window; a mainline window (one with a measured
// production time) is recorded first.
void AsyncWindowBuffer::Impl::Enqueue(WindowPayload payload, std::optional<double> elapsed_s) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (elapsed_s) {
      compute_times_s.push_back(std::max(*elapsed_s, payload.compute_time_s));
      window_durations_s.push_back(detail::WindowDurationS(payload));
    }
    queue.push_back(std::move(payload));
  }
  // One window for one popper: a popper that wakes to an empty queue
  // (another took the window) waits again, and every later window notifies
  // again, so no window waits while poppers sleep.
  window_ready.notify_one();
}

void AsyncWindowBuffer::Impl::PrepareProducerOnce() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (prepared) return;
  }
  producer->PrepareSession();
  std::lock_guard<std::mutex> lock(mutex);
  prepared = true;
}

void AsyncWindowBuffer::Impl::Run() {
  try {
    PrepareProducerOnce();
    for (;;) {
      if (producer->IsExhausted()) break;
      {
        std::unique_lock<std::mutex> lock(mutex);
        if (!WaitForSpace(lock)) break;
      }
      TimedWindow timed = ProduceTimed(*producer);
      if (!timed.payload) {
        std::this_thread::yield();
        continue;
      }
      ValidateWindowPayload(*timed.payload);
      Enqueue(std::move(*timed.payload), timed.elapsed_s);
    }
    // Terminal windows only for a producer that ran to exhaustion: a
    // stopped one is never asked for them.
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mutex);
        if (!WaitForSpace(lock)) break;
      }
      std::optional<WindowPayload> payload = producer->Finalize();
      if (!payload) break;
      ValidateWindowPayload(*payload);
      Enqueue(std::move(*payload), std::nullopt);
    }
  } catch (const std::exception& error) {
    std::lock_guard<std::mutex> lock(mutex);
    failure = std::current_exception();
    last_error = error.what();
  } catch (...) {
    std::lock_guard<std::mutex> lock(mutex);
    failure = std::current_exception();
    last_error = "Unknown native window producer failure.";
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    complete = true;
  }
  window_ready.notify_all();
  finished.notify_all();
}

void AsyncWindowBuffer::Impl::RequestStop() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    stop_requested = true;
  }
  window_ready.notify_all();
  space_available.notify_all();
  // A producer waiting for input that nobody may ever give would keep the
  // worker, and every join, waiting for good. The flag is set first, so the
  // empty window the producer then returns leads straight to the worker's
  // stop check.
  producer->CancelWaits();
}

bool AsyncWindowBuffer::Impl::Join(WindowTimeout timeout) {
  const auto deadline = detail::DeadlineAfter(timeout);
  std::unique_lock<std::mutex> lock(mutex);
  if (!started || joined) return true;
  if (!detail::WaitUntil(finished, lock, deadline, [&] { return complete; })) return false;
  // Another joiner may have finished while this one waited.
  if (joined) return true;
  if (joining) {
    // Another thread holds the thread object; the worker has completed, so
    // its join is about to return.
    return detail::WaitUntil(finished, lock, deadline, [&] { return joined; });
  }
  joining = true;
  std::thread ended = std::move(worker);
  lock.unlock();
  ended.join();
  lock.lock();
  joined = true;
  joining = false;
  lock.unlock();
  finished.notify_all();
  return true;
}

AsyncWindowBuffer::AsyncWindowBuffer(std::unique_ptr<WindowProducerSession> producer, std::size_t prefill_windows,
                                     std::optional<std::size_t> max_buffered_windows) {
  if (!producer) throw std::invalid_argument("producer must not be null.");
  if (max_buffered_windows && *max_buffered_windows == 0) {
    throw std::invalid_argument("max_buffered_windows must be positive when provided.");
  }
  if (max_buffered_windows && *max_buffered_windows < prefill_windows) {
    throw std::invalid_argument("prefill_windows must not exceed queue capacity.");
  }
  if (!max_buffered_windows && dynamic_cast<const AppendableLiftedMpcWindowProducer*>(producer.get()) != nullptr) {
    throw std::invalid_argument(
        "max_buffered_windows is required with a lifted MPC producer, which never waits for its reference.");
  }
  impl_ = std::make_unique<Impl>();
  impl_->producer = std::move(producer);
  impl_->prefill_windows = prefill_windows;
  impl_->max_buffered_windows = max_buffered_windows;
}

AsyncWindowBuffer::~AsyncWindowBuffer() {
  if (!impl_) return;
  impl_->RequestStop();
  impl_->Join(std::nullopt);
}

AsyncWindowBuffer::AsyncWindowBuffer(AsyncWindowBuffer&&) noexcept = default;

AsyncWindowBuffer& AsyncWindowBuffer::operator=(AsyncWindowBuffer&& other) noexcept {
  if (this == &other) return *this;
  if (impl_) {
    Stop();
    impl_->Join(std::nullopt);
  }
  impl_ = std::move(other.impl_);
  return *this;
}

AsyncWindowBuffer::Impl& AsyncWindowBuffer::State() const {
  if (!impl_) throw std::logic_error("AsyncWindowBuffer was moved from.");
  return *impl_;
}

void AsyncWindowBuffer::Start() {
  Impl& impl = State();
  std::lock_guard<std::mutex> lock(impl.mutex);
  if (impl.started) throw std::runtime_error("AsyncWindowBuffer::Start() can only be called once.");
  if (impl.prefilling) throw std::runtime_error("AsyncWindowBuffer::Start() cannot run while Prefill() is running.");
  // The worker's first step takes this mutex, so it starts only once the
  // thread object and the flag are in place.
  impl.worker = std::thread([&impl] { impl.Run(); });
  impl.started = true;
}

void AsyncWindowBuffer::Stop() {
  if (impl_) impl_->RequestStop();
}

bool AsyncWindowBuffer::Join(WindowTimeout timeout) { return State().Join(timeout); }

bool AsyncWindowBuffer::Close() {
  State();
  Stop();
  return Join(std::nullopt);
}

std::optional<WindowPayload> AsyncWindowBuffer::Pop(WindowTimeout timeout) {
  Impl& impl = State();
  const auto deadline = detail::DeadlineAfter(timeout);
  std::unique_lock<std::mutex> lock(impl.mutex);
  const bool settled = detail::WaitUntil(impl.window_ready, lock, deadline, [&] {
    return !impl.queue.empty() || impl.complete || impl.stop_requested;
  });
  if (!impl.queue.empty()) {
    WindowPayload payload = std::move(impl.queue.front());
    impl.queue.pop_front();
    lock.unlock();
    impl.space_available.notify_one();
    return payload;
  }
  if (!settled) return std::nullopt;
  if (impl.failure) std::rethrow_exception(impl.failure);
  return std::nullopt;
}

std::optional<WindowPayload> AsyncWindowBuffer::PopNowait() { return Pop(std::chrono::nanoseconds::zero()); }

std::size_t AsyncWindowBuffer::Prefill(std::size_t count) {
  Impl& impl = State();
  {
    std::lock_guard<std::mutex> lock(impl.mutex);
    if (impl.started) throw std::runtime_error("Prefill must be called before Start().");
    if (impl.prefilling) throw std::runtime_error("Prefill() is already running on another thread.");
    impl.prefilling = true;
  }
  // Start refuses while the flag is set, so the producer has one driver.
  struct PrefillingFlag {
    Impl& impl;
    ~PrefillingFlag() {
      std::lock_guard<std::mutex> lock(impl.mutex);
      impl.prefilling = false;
    }
  } flag{impl};

  impl.PrepareProducerOnce();
  std::size_t produced = 0;
  while (produced < count && !impl.producer->IsExhausted()) {
    TimedWindow timed = ProduceTimed(*impl.producer);
    if (!timed.payload) break;
    ValidateWindowPayload(*timed.payload);
    impl.Enqueue(std::move(*timed.payload), timed.elapsed_s);
    ++produced;
  }
  return produced;
}

bool AsyncWindowBuffer::HasBufferedData() const {
  const Impl& impl = State();
  std::lock_guard<std::mutex> lock(impl.mutex);
  return !impl.queue.empty();
}

bool AsyncWindowBuffer::IsComplete() const {
  const Impl& impl = State();
  std::lock_guard<std::mutex> lock(impl.mutex);
  return impl.complete && impl.queue.empty();
}

std::optional<std::string> AsyncWindowBuffer::LastError() const {
  const Impl& impl = State();
  std::lock_guard<std::mutex> lock(impl.mutex);
  return impl.last_error;
}

WindowQualificationResult AsyncWindowBuffer::Qualify(double compute_fraction_limit) const {
  const Impl& impl = State();
  std::vector<double> compute_times_s;
  std::vector<double> window_durations_s;
  {
    std::lock_guard<std::mutex> lock(impl.mutex);
    compute_times_s = impl.compute_times_s;
    window_durations_s = impl.window_durations_s;
  }
  return QualifyWindowRecords(compute_times_s, window_durations_s, impl.prefill_windows, compute_fraction_limit);
}

}  // namespace vantrel::control::window
