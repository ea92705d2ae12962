#pragma once

#include <memory>
#include <optional>

#include "vantrel/control/window/trajectory_window_handle.h"
#include "vantrel/control/window/window_payload.h"
#include "vantrel/control/window/window_producer_session.h"

namespace vantrel::control::window {

/// Drains a joint-space window handle as a producer session, so that an
/// `AsyncWindowBuffer` can run the windowing service on its worker thread.
///
/// Every window becomes a payload with velocities, accelerations and times
/// present and one metadata entry, "is_tail" ("true" or "false"). The tail
/// window arrives through `ProduceNext`; `Finalize` only closes the handle
/// and never returns a window. Tolerates any calling order.
///
/// All work runs inside the handle's calls, on the calling thread. Not
/// thread-safe (see `WindowProducerSession`). Movable, not copyable; a
/// moved-from producer may only be destroyed or assigned to.
class ShaperWindowProducer final : public WindowProducerSession {
 public:
  /// Takes ownership of `handle`.
  /// @throws native::InvalidArgumentError "ShaperWindowProducer requires a
  ///   trajectory handle." (no field) when `handle` is empty.
  explicit ShaperWindowProducer(std::unique_ptr<TrajectoryWindowHandle> handle);
  /// Closes the handle unless `Finalize` did (an exception of that `Close`
  /// is swallowed), then destroys it.
  ~ShaperWindowProducer() override;
  ShaperWindowProducer(ShaperWindowProducer&&) noexcept;
  /// Destroys the handle held before without closing it.
  ShaperWindowProducer& operator=(ShaperWindowProducer&&) noexcept;
  ShaperWindowProducer(const ShaperWindowProducer&) = delete;
  ShaperWindowProducer& operator=(const ShaperWindowProducer&) = delete;

  /// On the first call only: the handle's argument-less `PrefillWindows`.
  void PrepareSession() override;

  /// Pops a window; when none is ready, asks the handle for one more and
  /// pops again; empty when that yields nothing either. Needs no
  /// preparation. Exceptions of the handle propagate unchanged.
  std::optional<WindowPayload> ProduceNext() override;

  /// The negation of the handle's `HasNext`.
  bool IsExhausted() const override;

  /// On the first call only: closes the handle. Always empty.
  std::optional<WindowPayload> Finalize() override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantrel::control::window
