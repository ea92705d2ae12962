/*
 * Adapts a trajectory window handle to the producer calls: it pops shaped windows from the handle,
 * turns them into payloads and asks for one more when none is ready. The handle is closed by
 * Finalize(), or by the destructor if Finalize() has not done so.
 */
#include "vantrel/control/window/shaper_window_producer.h"

#include <utility>

#include "vantrel/native/error_types.h"

namespace vantrel::control::window {
namespace {

// Moves the matrices out of the window, so the caller must not read them afterwards. The tail flag
// has no payload field and travels as metadata text.
WindowPayload ToPayload(ShapedTrajectoryWindow&& window) {
  WindowPayload payload;
  payload.positions = std::move(window.positions);
  payload.velocities = std::move(window.velocities);
  payload.accelerations = std::move(window.accelerations);
  payload.time_s = std::move(window.time_s);
  payload.start_index = window.start_index;
  payload.stop_index = window.stop_index;
  payload.compute_time_s = window.compute_time_s;
  payload.metadata.emplace(kIsTailKey, window.is_tail ? "true" : "false");
  return payload;
}

}  // namespace

struct ShaperWindowProducer::Impl {
  std::unique_ptr<TrajectoryWindowHandle> handle;
  bool prepared = false;
  bool finalized = false;
};

ShaperWindowProducer::ShaperWindowProducer(std::unique_ptr<TrajectoryWindowHandle> handle) {
  if (!handle) throw native::InvalidArgumentError("ShaperWindowProducer requires a trajectory handle.");
  impl_ = std::make_unique<Impl>();
  impl_->handle = std::move(handle);
}

ShaperWindowProducer::~ShaperWindowProducer() {
  // A moved-from producer has a null impl_ and nothing to close.
  if (!impl_ || impl_->finalized) return;
  try {
    impl_->handle->Close();
  } catch (...) {
    // A destructor must not throw; the handle is destroyed next anyway.
  }
}

ShaperWindowProducer::ShaperWindowProducer(ShaperWindowProducer&&) noexcept = default;
ShaperWindowProducer& ShaperWindowProducer::operator=(ShaperWindowProducer&&) noexcept = default;

void ShaperWindowProducer::PrepareSession() {
  // A repeated call does nothing. The flag is set only after the prefill returns, so a prefill
  // that throws can be tried again.
  if (impl_->prepared) return;
  impl_->handle->PrefillWindows();
  impl_->prepared = true;
}

std::optional<WindowPayload> ShaperWindowProducer::ProduceNext() {
  TrajectoryWindowHandle& handle = *impl_->handle;
  std::optional<ShapedTrajectoryWindow> window = handle.PopWindow();
  if (!window) {
    // Nothing was ready, so one window is requested and popped; if there is still none, the caller
    // gets an empty result.
    handle.PrefillWindows(std::optional<std::size_t>(1));
    window = handle.PopWindow();
  }
  if (!window) return std::nullopt;
  return ToPayload(std::move(*window));
}

bool ShaperWindowProducer::IsExhausted() const { return !impl_->handle->HasNext(); }

std::optional<WindowPayload> ShaperWindowProducer::Finalize() {
  if (!impl_->finalized) {
    impl_->handle->Close();
    // Set after Close() returns: if that throws, a later Finalize() or the destructor tries again.
    impl_->finalized = true;
  }
  return std::nullopt;
}

}  // namespace vantrel::control::window
