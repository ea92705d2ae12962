#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include "vantrel/control/window/appendable_reference_buffer.h"
#include "vantrel/control/window/window_payload.h"
#include "vantrel/control/window/window_producer_session.h"

namespace vantrel::control::window {

/// A caller's model-predictive solve, run by an
/// `AppendableLiftedMpcWindowProducer` once per window on the producer's
/// thread. No implementation ships with the library.
class LiftedMpcSolveSession {
 public:
  virtual ~LiftedMpcSolveSession() = default;

  /// Called once, when the producer is prepared.
  virtual void BeginSession() = 0;

  /// Solves one window. `slice` holds `lookahead_samples` reference rows
  /// (local indices) and the metadata "apply_samples" (n),
  /// "terminal_padding_samples" and "held_samples". The result must hold
  /// exactly n rows, the commands to apply for the first n rows of the
  /// slice, and pass `ValidateWindowPayload`.
  virtual WindowPayload SolveWindow(const WindowSlice& slice) = 0;

  /// Called once, when the producer is finalized, or when a prepared
  /// producer that was never finalized is destroyed.
  virtual void EndSession() = 0;

 protected:
  LiftedMpcSolveSession() = default;
  LiftedMpcSolveSession(const LiftedMpcSolveSession&) = default;
  LiftedMpcSolveSession& operator=(const LiftedMpcSolveSession&) = default;
};

/// Cuts fixed-length windows from a growing reference and has each solved
/// by a `LiftedMpcSolveSession`, applying `apply_samples` rows per window
/// while the solve looks `lookahead_samples` rows ahead.
///
/// It never waits for a lagging reference once the first sample arrived:
/// missing rows of the applied range are made by holding the last received
/// sample (`ExtendHoldTo`), so playback is never starved. Held rows stay in
/// the reference; real samples that arrive later land after them and are
/// applied after them. Rows past the available reference within the
/// lookahead repeat the last available row. Each payload reports both:
/// "held_samples" (rows of its applied range made by holding) and
/// "terminal_padding_samples" (padded lookahead rows).
///
/// Because it never waits, an asynchronous buffer refuses it without a queue
/// bound: the bound paces the held windows to the consumer.
///
/// Exhausted once the reference is finished and every available row was
/// applied. Not thread-safe (see `WindowProducerSession`); waits on the
/// reference's condition variable for its first sample, so another thread
/// must append to or finish the reference, or end the wait with
/// `CancelWaits` (which every asynchronous buffer does when it is stopped,
/// leaving a shared reference open for its other holders). Movable, not
/// copyable; a moved-from producer may only be destroyed or assigned to.
class AppendableLiftedMpcWindowProducer final : public WindowProducerSession {
 public:
  /// @param apply_samples rows applied per window, 1 … `lookahead_samples`.
  /// @param lookahead_samples rows handed to the solve per window.
  /// @param sample_time_s reference period, s.
  /// @param global_start_index added to the local row index to form the
  ///   payloads' indices.
  /// @throws std::invalid_argument, in order: "solve_session and
  ///   reference_buffer must not be null."; "lookahead_samples must be at
  ///   least one apply window." (`apply_samples` 0 or above
  ///   `lookahead_samples`); "sample_time_s must be finite and positive.".
  AppendableLiftedMpcWindowProducer(std::unique_ptr<LiftedMpcSolveSession> solve_session,
                                    std::shared_ptr<AppendableReferenceBuffer> reference_buffer,
                                    std::size_t apply_samples, std::size_t lookahead_samples, double sample_time_s,
                                    std::size_t global_start_index);
  /// A prepared producer that was never finalized ends the session first
  /// (an exception of `EndSession` is swallowed).
  ~AppendableLiftedMpcWindowProducer() override;
  AppendableLiftedMpcWindowProducer(AppendableLiftedMpcWindowProducer&&) noexcept;
  /// Destroys the state held before without ending its session.
  AppendableLiftedMpcWindowProducer& operator=(AppendableLiftedMpcWindowProducer&&) noexcept;
  AppendableLiftedMpcWindowProducer(const AppendableLiftedMpcWindowProducer&) = delete;
  AppendableLiftedMpcWindowProducer& operator=(const AppendableLiftedMpcWindowProducer&) = delete;

  /// Begins the solve session and sets the cursor to row 0.
  /// @throws std::runtime_error "AppendableLiftedMpcWindowProducer may only
  ///   be prepared once." on a second call.
  void PrepareSession() override;

  /// One solved window: waits (without limit, until `CancelWaits`) for the
  /// first reference sample, holds the last sample when fewer than
  /// `apply_samples` rows are ahead of the cursor on an open reference,
  /// hands the session the lookahead rows, and returns its payload with
  /// global indices and the metadata "sample_time_s" (six decimals),
  /// "terminal_padding_samples" and "held_samples" set (other entries of the
  /// session kept). Empty when the reference finished with nothing left to
  /// apply, or when the wait for the first sample was cancelled.
  /// @throws std::runtime_error "PrepareSession() must run before
  ///   ProduceNext()." before preparation; "Lifted MPC solve output must
  ///   match the requested apply count." when the payload's rows differ
  ///   from the applied count; std::invalid_argument from validation;
  ///   exceptions of the session unchanged. A failed window leaves the
  ///   cursor where it was (a hold extension stays in the reference).
  std::optional<WindowPayload> ProduceNext() override;

  /// True once the reference is finished and the cursor reached its end.
  bool IsExhausted() const override;

  /// On the first call only: ends the solve session. Always empty.
  std::optional<WindowPayload> Finalize() override;

  /// Ends the wait for the first reference sample, now and in every later
  /// `ProduceNext`, without finishing the reference. Any thread.
  void CancelWaits() noexcept override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantrel::control::window
