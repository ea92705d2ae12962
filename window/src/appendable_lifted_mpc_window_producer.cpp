/*
 * Cuts a growing reference into solved windows, one per ProduceNext call. PrepareSession opens the
 * solve session, ProduceNext passes it a lookahead slice starting at the cursor and moves the
 * cursor by the rows applied, and Finalize closes it. The thread that drives these calls owns the
 * cursor and the two session flags without a lock. Other threads reach the producer through the
 * reference buffer, which locks itself, and through the atomic cancel flag.
 */
#include "vantrel/control/window/appendable_lifted_mpc_window_producer.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

#include "metadata_numbers.h"
#include "vantrel/control/window/window_validation.h"

namespace vantrel::control::window {

struct AppendableLiftedMpcWindowProducer::Impl {
  std::unique_ptr<LiftedMpcSolveSession> solve_session;
  std::shared_ptr<AppendableReferenceBuffer> reference;
  std::size_t apply_samples = 0;
  std::size_t lookahead_samples = 0;
  double sample_time_s = 0.0;
  // Added to the local cursor only when a payload is published: the buffer and the slice given to
  // the solver count from 0.
  std::size_t global_start_index = 0;
  std::size_t cursor = 0;  // local index of the first reference row not yet applied
  bool prepared = false;
  bool finalized = false;
  // Set from any thread; read by the wait for the first sample.
  std::atomic<bool> waits_cancelled{false};
};

AppendableLiftedMpcWindowProducer::AppendableLiftedMpcWindowProducer(
    std::unique_ptr<LiftedMpcSolveSession> solve_session, std::shared_ptr<AppendableReferenceBuffer> reference_buffer,
    std::size_t apply_samples, std::size_t lookahead_samples, double sample_time_s, std::size_t global_start_index) {
  if (!solve_session || !reference_buffer) {
    throw std::invalid_argument("solve_session and reference_buffer must not be null.");
  }
  // Applied rows must lie inside the solved slice, and an apply count of 0 would leave the cursor
  // standing still.
  if (apply_samples == 0 || apply_samples > lookahead_samples) {
    throw std::invalid_argument("lookahead_samples must be at least one apply window.");
  }
  if (!std::isfinite(sample_time_s) || sample_time_s <= 0.0) {
    throw std::invalid_argument("sample_time_s must be finite and positive.");
  }
  impl_ = std::make_unique<Impl>();
  impl_->solve_session = std::move(solve_session);
  impl_->reference = std::move(reference_buffer);
  impl_->apply_samples = apply_samples;
  impl_->lookahead_samples = lookahead_samples;
  impl_->sample_time_s = sample_time_s;
  impl_->global_start_index = global_start_index;
}

AppendableLiftedMpcWindowProducer::~AppendableLiftedMpcWindowProducer() {
  if (!impl_ || !impl_->prepared || impl_->finalized) return;
  try {
    impl_->solve_session->EndSession();
  } catch (...) {
    // A destructor must not throw; the session is destroyed next anyway.
  }
}

AppendableLiftedMpcWindowProducer::AppendableLiftedMpcWindowProducer(AppendableLiftedMpcWindowProducer&&) noexcept =
    default;
AppendableLiftedMpcWindowProducer& AppendableLiftedMpcWindowProducer::operator=(
    AppendableLiftedMpcWindowProducer&&) noexcept = default;

// The flag is set only after BeginSession returns, so if that throws, the destructor does not end
// a session that never began.
void AppendableLiftedMpcWindowProducer::PrepareSession() {
  if (impl_->prepared) throw std::runtime_error("AppendableLiftedMpcWindowProducer may only be prepared once.");
  impl_->solve_session->BeginSession();
  impl_->cursor = 0;
  impl_->prepared = true;
}

// Stays false for an open reference even when every row has been applied, because ProduceNext can
// still build a window from held rows.
bool AppendableLiftedMpcWindowProducer::IsExhausted() const {
  const AppendableReferenceBuffer& reference = *impl_->reference;
  // Finished first: rows that arrive between the two reads then count.
  if (!reference.is_finished()) return false;
  return impl_->cursor >= reference.available_samples();
}

std::optional<WindowPayload> AppendableLiftedMpcWindowProducer::ProduceNext() {
  Impl& impl = *impl_;
  if (!impl.prepared) throw std::runtime_error("PrepareSession() must run before ProduceNext().");
  AppendableReferenceBuffer& reference = *impl.reference;
  // This blocks only until the first row exists. It gives up on cancellation, or on a reference
  // finished while empty; once a row is there, a cancelled flag no longer matters.
  if (!reference.WaitUntilSamplesUnlessCancelled(1, impl.waits_cancelled)) return std::nullopt;
  if (IsExhausted()) return std::nullopt;

  // Never wait for a lagging reference: hold its last sample instead, so the
  // consumer always gets a window. Later samples land after the held rows.
  std::size_t available = reference.available_samples();
  // With the cursor at 10, 5 apply samples and 12 rows, an open reference is held up to row 15,
  // giving 5 applied and 3 held. A finished one is not extended, so its last window applies just
  // 2.
  const std::size_t apply_stop = impl.cursor + impl.apply_samples;
  if (available < apply_stop && !reference.is_finished()) {
    reference.ExtendHoldTo(apply_stop);
    available = reference.available_samples();
  }
  // The reference may finish after the exhaustion check above with no rows left. Returning here
  // also keeps the unsigned subtraction below from wrapping.
  if (impl.cursor >= available) return std::nullopt;
  const std::size_t applied = std::min(impl.apply_samples, available - impl.cursor);
  const std::size_t held = reference.HeldSamplesIn(impl.cursor, impl.cursor + applied);

  auto [rows, padded] = reference.WindowWithTerminalPadding(impl.cursor, impl.cursor + impl.lookahead_samples);
  WindowSlice slice;
  slice.positions = std::move(rows);
  slice.start_index = impl.cursor;
  slice.stop_index = impl.cursor + impl.lookahead_samples;
  slice.metadata[kApplySamplesKey] = std::to_string(applied);
  slice.metadata[kTerminalPaddingSamplesKey] = std::to_string(padded);
  slice.metadata[kHeldSamplesKey] = std::to_string(held);
  ValidateWindowSlice(slice);

  WindowPayload payload = impl.solve_session->SolveWindow(slice);
  ValidateWindowPayload(payload);
  // The next window starts where this one stops, so a different row count would leave a gap or an
  // overlap in the published indices.
  if (static_cast<std::size_t>(payload.positions.rows()) != applied) {
    throw std::runtime_error("Lifted MPC solve output must match the requested apply count.");
  }
  payload.start_index = impl.global_start_index + impl.cursor;
  payload.stop_index = payload.start_index + applied;
  payload.metadata[kSampleTimeKey] = detail::FormatFixedSixDecimals(impl.sample_time_s);
  payload.metadata[kTerminalPaddingSamplesKey] = std::to_string(padded);
  payload.metadata[kHeldSamplesKey] = std::to_string(held);
  // The cursor moves last: if the solve or a check throws, it still points at the same rows.
  impl.cursor += applied;
  return payload;
}

// The flag must be set before the wake-up, since woken waiters test it again. It is never cleared.
void AppendableLiftedMpcWindowProducer::CancelWaits() noexcept {
  if (!impl_) return;
  impl_->waits_cancelled = true;
  impl_->reference->WakeWaiters();
}

std::optional<WindowPayload> AppendableLiftedMpcWindowProducer::Finalize() {
  if (!impl_->finalized) {
    impl_->solve_session->EndSession();
    impl_->finalized = true;
  }
  return std::nullopt;
}

}  // namespace vantrel::control::window
