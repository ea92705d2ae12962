#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "vantrel/control/window/window_payload.h"
#include "vantrel/control/window/window_producer_session.h"
#include "vantrel/control/window/window_qualification.h"
#include "vantrel/control/window/window_timeout.h"

namespace vantrel::control::window {

/// Runs one producer session on a worker thread of its own and queues its
/// windows, in production order, for consumers to pop.
///
/// `Start` launches the worker, which prepares the producer (unless `Prefill`
/// did), produces mainline windows until the producer is exhausted, then
/// asks it for its terminal windows, validating every window
/// (`ValidateWindowPayload`) before it is queued. With
/// `max_buffered_windows` the queue is bounded and the worker waits for
/// space before it asks the producer for a window; without it the worker
/// runs ahead without limit.
///
/// For every mainline window the buffer records its compute time (the larger
/// of the measured wall time of the producer call and the payload's own
/// `compute_time_s`) and its duration (the span of its time stamps when it
/// has two or more increasing ones; else its rows × the "sample_time_s"
/// metadata when that holds a finite positive number; else unknown, recorded
/// as 0), 16 bytes per window for the buffer's lifetime. `Qualify` judges
/// these records (`QualifyWindowRecords`). Terminal windows are neither timed
/// nor recorded.
///
/// A failure on the worker (an exception of the producer or of validation)
/// ends the run: the windows queued before it are still handed out, and
/// every `Pop` that finds the queue drained afterwards rethrows it.
/// `LastError` holds its text.
///
/// A stop request (`Stop`, `Close`, destruction) ends the run at the
/// worker's next check. It also ends any wait of the producer for input
/// (`WindowProducerSession::CancelWaits`), so `Close` returns even when the
/// input never comes; a producer call that computes is not interrupted, and
/// a worker stopped before the producer is exhausted never asks it for
/// terminal windows.
///
/// Thread-safety: every operation may be called from any thread at any time,
/// including concurrently (`Prefill` refuses once the worker was started and
/// while another `Prefill` runs; `Start` refuses while a `Prefill` runs). The
/// worker never holds the buffer's mutex while it calls the producer, so no
/// operation is blocked by a long window. Movable, not copyable; moving does
/// not disturb a running worker. A moved-from buffer may only be destroyed
/// or assigned to (other calls throw std::logic_error).
class AsyncWindowBuffer {
 public:
  /// No thread runs yet.
  /// @param prefill_windows windows the worker produces before anything
  ///   else; recorded windows up to this count are credited as produced
  ///   before playback starts (`Qualify`).
  /// @throws std::invalid_argument, checked in order: "producer must not be
  ///   null."; "max_buffered_windows must be positive when provided.";
  ///   "prefill_windows must not exceed queue capacity." (bound below
  ///   `prefill_windows`); "max_buffered_windows is required with a lifted
  ///   MPC producer, which never waits for its reference." (an
  ///   `AppendableLiftedMpcWindowProducer` makes held windows for as long as
  ///   it runs, so only a bound paces it).
  AsyncWindowBuffer(std::unique_ptr<WindowProducerSession> producer, std::size_t prefill_windows,
                    std::optional<std::size_t> max_buffered_windows);
  /// Stops (with this class's own `Stop`) and joins the worker, then
  /// destroys the queue, the records and the producer.
  virtual ~AsyncWindowBuffer();
  AsyncWindowBuffer(AsyncWindowBuffer&&) noexcept;
  /// Stops (through the virtual `Stop`) and joins the worker of this buffer
  /// first, then takes over `other`'s state. Self-assignment does nothing.
  AsyncWindowBuffer& operator=(AsyncWindowBuffer&& other) noexcept;
  AsyncWindowBuffer(const AsyncWindowBuffer&) = delete;
  AsyncWindowBuffer& operator=(const AsyncWindowBuffer&) = delete;

  /// Launches the worker and returns at once.
  /// @throws std::runtime_error "AsyncWindowBuffer::Start() can only be
  ///   called once." on a second call; "AsyncWindowBuffer::Start() cannot run
  ///   while Prefill() is running." while another thread prefills.
  void Start();

  /// Requests the worker to stop, wakes every waiter and cancels the
  /// producer's waits for input (`CancelWaits`). Any number of times, from
  /// any thread, before or after `Start`; does not wait.
  virtual void Stop();

  /// Waits for the worker to end and joins it.
  /// @return true when the worker has ended and was joined (also when
  ///   another thread's concurrent `Join` joined it) or there is no worker
  ///   (never started, or already joined); false when `timeout` expired
  ///   first, leaving the worker running.
  bool Join(WindowTimeout timeout = std::nullopt);

  /// `Stop` (through the virtual table, so an override runs), then `Join`
  /// without time-out. True once the worker is joined, on every thread that
  /// calls it.
  bool Close();

  /// Removes and returns the oldest queued window, waiting up to `timeout`
  /// (without limit when empty) for one to arrive.
  /// @return empty when the time-out expired, or when the queue is drained
  ///   and nothing more will come (the worker completed or a stop was
  ///   requested). A stopped buffer still hands out every queued window.
  /// @throws the exception that ended the worker, whenever the queue is
  ///   found drained after it (it is never cleared).
  std::optional<WindowPayload> Pop(WindowTimeout timeout = std::nullopt);

  /// `Pop` with a time-out of zero.
  std::optional<WindowPayload> PopNowait();

  /// Produces up to `count` windows synchronously on the calling thread,
  /// before `Start`, preparing the producer first when nobody did (also for
  /// a count of 0; the worker does not prepare it again). Stops early when
  /// the producer is exhausted or has no window ready. Neither waits for
  /// space nor looks at the stop flag: it may fill the queue beyond the
  /// bound. The windows are recorded like the worker's.
  /// @return the number of windows queued.
  /// @throws std::runtime_error "Prefill must be called before Start()." once
  ///   `Start` was called; "Prefill() is already running on another
  ///   thread."; exceptions of the producer and of validation propagate (not
  ///   stored; the windows queued before stay queued).
  std::size_t Prefill(std::size_t count);

  /// The queue holds at least one window.
  bool HasBufferedData() const;

  /// The worker has ended (normally, by stop or by failure) and the queue is
  /// empty.
  bool IsComplete() const;

  /// The text of the exception that ended the worker ("Unknown native window
  /// producer failure." for one not derived from std::exception); empty
  /// while none was stored.
  std::optional<std::string> LastError() const;

  /// Qualifies the windows recorded so far (`QualifyWindowRecords`, with the
  /// configured prefill count). The worker may keep running.
  /// @throws std::invalid_argument "compute_fraction_limit must be finite
  ///   and positive."
  WindowQualificationResult Qualify(double compute_fraction_limit) const;

 private:
  struct Impl;
  Impl& State() const;

  std::unique_ptr<Impl> impl_;
};

}  // namespace vantrel::control::window
