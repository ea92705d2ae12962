// The asynchronous window buffer and the appendable reference against what a
// user would write instead: a mutex, a condition variable and a deque for
// the hand-off, and a reference store that copies itself on every append.
//
//  - Pop wake-up latency: a consumer blocked in Pop, a worker that queues a
//    window every 50 µs stamped just before it is returned; p50 and p99 of
//    stamp → Pop return, with and without a queue bound of 4.
//  - Throughput: 20 000 small windows through one consumer as fast as the
//    worker makes them, with and without a bound of 4.
//  - One-row AppendReference at a store of N rows (10³ … 10⁶, six joints):
//    the buffer's amortised cost per row over N further rows (one geometric
//    reallocation included) against one full copy per appended row.
//  - Heap over a bounded stream of N windows (10⁴ … 10⁶): peak above the
//    start and what stays after the stream, per window; the buffer keeps 16
//    bytes per window of qualification records (compute time, duration).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "heap_tracker.h"
#include "vantrel/control/window/appendable_reference_buffer.h"
#include "vantrel/control/window/async_window_buffer.h"

namespace vantrel::bench {
namespace {

using control::window::AppendableReferenceBuffer;
using control::window::AsyncWindowBuffer;
using control::window::WindowPayload;
using control::window::WindowProducerSession;
using native::RowMajorMatrixXd;
using Clock = std::chrono::steady_clock;

constexpr int kJoints = 6;
constexpr auto kLatencyGap = std::chrono::microseconds(50);
constexpr std::size_t kLatencyWindows = 20000;
constexpr std::size_t kThroughputWindows = 20000;

double NowNs() { return static_cast<double>(Clock::now().time_since_epoch().count()); }

// One 10 ms window of six joints at 1 kHz, as a shaper window producer
// hands it out; `stamp_ns` rides in its first element.
WindowPayload MakeWindow(std::size_t number, double stamp_ns) {
  WindowPayload payload;
  payload.positions = RowMajorMatrixXd::Constant(10, kJoints, 0.1);
  payload.positions(0, 0) = stamp_ns;
  payload.time_s = Eigen::VectorXd::LinSpaced(10, 0.0, 0.009);
  payload.start_index = 10 * number;
  payload.stop_index = payload.start_index + 10;
  return payload;
}

// Waits on the steady clock without sleeping, so the gap does not depend on
// the scheduler's timer slack.
void SpinFor(std::chrono::nanoseconds gap) {
  const auto until = Clock::now() + gap;
  while (Clock::now() < until) {
  }
}

// `count` windows, each made `gap` after the previous one was asked for.
class StampedProducer : public WindowProducerSession {
 public:
  StampedProducer(std::size_t count, std::chrono::nanoseconds gap) : count_(count), gap_(gap) {}
  void PrepareSession() override {}
  std::optional<WindowPayload> ProduceNext() override {
    if (gap_.count() > 0) SpinFor(gap_);
    return MakeWindow(next_++, NowNs());
  }
  bool IsExhausted() const override { return next_ >= count_; }
  std::optional<WindowPayload> Finalize() override { return std::nullopt; }

 private:
  std::size_t count_;
  std::chrono::nanoseconds gap_;
  std::size_t next_ = 0;
};

// The hand-off a user would write: one mutex, one condition variable, a
// deque, an optional bound; no validation and no records.
class NaiveWindowQueue {
 public:
  explicit NaiveWindowQueue(std::optional<std::size_t> bound) : bound_(bound) {}

  void Run(std::size_t count, std::chrono::nanoseconds gap) {
    worker_ = std::thread([this, count, gap] {
      for (std::size_t k = 0; k < count; ++k) {
        {
          std::unique_lock<std::mutex> lock(mutex_);
          changed_.wait(lock, [&] { return !bound_ || queue_.size() < *bound_; });
        }
        if (gap.count() > 0) SpinFor(gap);
        WindowPayload window = MakeWindow(k, NowNs());
        {
          std::lock_guard<std::mutex> lock(mutex_);
          queue_.push_back(std::move(window));
        }
        changed_.notify_all();
      }
    });
  }

  WindowPayload Pop() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return !queue_.empty(); });
    WindowPayload window = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    changed_.notify_all();
    return window;
  }

  void Join() { worker_.join(); }

 private:
  std::optional<std::size_t> bound_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<WindowPayload> queue_;
  std::thread worker_;
};

std::optional<std::size_t> Bound(const benchmark::State& state) {
  return state.range(0) > 0 ? std::optional<std::size_t>(static_cast<std::size_t>(state.range(0))) : std::nullopt;
}

void ReportLatency(benchmark::State& state, std::vector<double>& latencies_ns) {
  std::sort(latencies_ns.begin(), latencies_ns.end());
  const auto at = [&](double q) { return latencies_ns[static_cast<std::size_t>(q * (latencies_ns.size() - 1))]; };
  state.counters["p50_us"] = at(0.50) / 1e3;
  state.counters["p99_us"] = at(0.99) / 1e3;
}

void BM_PopWakeLatency_Buffer(benchmark::State& state) {
  std::vector<double> latencies_ns;
  for (auto _ : state) {
    AsyncWindowBuffer buffer(std::make_unique<StampedProducer>(kLatencyWindows, kLatencyGap), 0, Bound(state));
    buffer.Start();
    while (auto window = buffer.Pop()) latencies_ns.push_back(NowNs() - window->positions(0, 0));
    buffer.Join();
  }
  ReportLatency(state, latencies_ns);
}

void BM_PopWakeLatency_NaiveQueue(benchmark::State& state) {
  std::vector<double> latencies_ns;
  for (auto _ : state) {
    NaiveWindowQueue queue(Bound(state));
    queue.Run(kLatencyWindows, kLatencyGap);
    for (std::size_t k = 0; k < kLatencyWindows; ++k) {
      const WindowPayload window = queue.Pop();
      latencies_ns.push_back(NowNs() - window.positions(0, 0));
    }
    queue.Join();
  }
  ReportLatency(state, latencies_ns);
}

void BM_Throughput_Buffer(benchmark::State& state) {
  for (auto _ : state) {
    AsyncWindowBuffer buffer(std::make_unique<StampedProducer>(kThroughputWindows, std::chrono::nanoseconds(0)), 0,
                             Bound(state));
    buffer.Start();
    while (auto window = buffer.Pop()) benchmark::DoNotOptimize(window->positions.data());
    buffer.Join();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kThroughputWindows));
}

void BM_Throughput_NaiveQueue(benchmark::State& state) {
  for (auto _ : state) {
    NaiveWindowQueue queue(Bound(state));
    queue.Run(kThroughputWindows, std::chrono::nanoseconds(0));
    for (std::size_t k = 0; k < kThroughputWindows; ++k) {
      const WindowPayload window = queue.Pop();
      benchmark::DoNotOptimize(window.positions.data());
    }
    queue.Join();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kThroughputWindows));
}

// Bound 0 stands for none.
BENCHMARK(BM_PopWakeLatency_Buffer)->Arg(0)->Arg(4)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PopWakeLatency_NaiveQueue)->Arg(0)->Arg(4)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Throughput_Buffer)->Arg(0)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Throughput_NaiveQueue)->Arg(0)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

RowMajorMatrixXd ReferenceRows(Eigen::Index rows) { return RowMajorMatrixXd::Constant(rows, kJoints, 0.25); }

// N further one-row appends to a store of N rows, timed alone; reported per
// appended row. The store is built by one block append, so it starts full
// and the first row reallocates: the figure includes that copy.
void BM_AppendOneRow_Buffer(benchmark::State& state) {
  const auto rows = static_cast<Eigen::Index>(state.range(0));
  const RowMajorMatrixXd block = ReferenceRows(rows);
  const RowMajorMatrixXd row = ReferenceRows(1);
  double per_row_ns = 0.0;
  for (auto _ : state) {
    AppendableReferenceBuffer buffer(std::size_t{kJoints});
    buffer.AppendReference(block);
    const auto start = Clock::now();
    for (Eigen::Index k = 0; k < rows; ++k) buffer.AppendReference(row);
    const double elapsed_s = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(elapsed_s);
    per_row_ns += 1e9 * elapsed_s / static_cast<double>(rows);
  }
  state.counters["ns_per_row"] = benchmark::Counter(per_row_ns, benchmark::Counter::kAvgIterations);
}

// The store a user would write: a matrix under a mutex that grows by a fresh
// copy per append. Timed per appended row at N rows.
class FullCopyStore {
 public:
  explicit FullCopyStore(RowMajorMatrixXd rows) : rows_(std::move(rows)) {}
  void Append(const RowMajorMatrixXd& command) {
    std::lock_guard<std::mutex> lock(mutex_);
    RowMajorMatrixXd grown(rows_.rows() + command.rows(), rows_.cols());
    grown.topRows(rows_.rows()) = rows_;
    grown.bottomRows(command.rows()) = command;
    rows_.swap(grown);
  }

 private:
  std::mutex mutex_;
  RowMajorMatrixXd rows_;
};

void BM_AppendOneRow_FullCopy(benchmark::State& state) {
  constexpr int kAppends = 16;
  const auto rows = static_cast<Eigen::Index>(state.range(0));
  const RowMajorMatrixXd row = ReferenceRows(1);
  double per_row_ns = 0.0;
  for (auto _ : state) {
    FullCopyStore store(ReferenceRows(rows));
    const auto start = Clock::now();
    for (int k = 0; k < kAppends; ++k) store.Append(row);
    const double elapsed_s = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(elapsed_s);
    per_row_ns += 1e9 * elapsed_s / kAppends;
  }
  state.counters["ns_per_row"] = benchmark::Counter(per_row_ns, benchmark::Counter::kAvgIterations);
}

BENCHMARK(BM_AppendOneRow_Buffer)->RangeMultiplier(10)->Range(1000, 1000000)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AppendOneRow_FullCopy)
    ->RangeMultiplier(10)
    ->Range(1000, 1000000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// A bounded stream of N windows drained by one consumer; the heap above the
// start at its peak and after the stream (the buffer still alive).
void BM_BoundedStreamHeap(benchmark::State& state) {
  const auto windows = static_cast<std::size_t>(state.range(0));
  std::int64_t peak_bytes = 0;
  std::int64_t retained_bytes = 0;
  for (auto _ : state) {
    const std::int64_t before = HeapLiveBytes();
    ResetHeapPeak();
    AsyncWindowBuffer buffer(std::make_unique<StampedProducer>(windows, std::chrono::nanoseconds(0)), 0,
                             std::size_t{4});
    buffer.Start();
    while (auto window = buffer.Pop()) benchmark::DoNotOptimize(window->positions.data());
    buffer.Join();
    retained_bytes = HeapLiveBytes() - before;
    peak_bytes = HeapPeakBytes() - before;
  }
  if (HeapTrackingAvailable()) {
    state.counters["peak_B_per_window"] = static_cast<double>(peak_bytes) / static_cast<double>(windows);
    state.counters["retained_B_per_window"] = static_cast<double>(retained_bytes) / static_cast<double>(windows);
    state.counters["peak_KiB"] = static_cast<double>(peak_bytes) / 1024.0;
  }
}

BENCHMARK(BM_BoundedStreamHeap)
    ->RangeMultiplier(10)
    ->Range(10000, 1000000)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vantrel::bench

BENCHMARK_MAIN();
