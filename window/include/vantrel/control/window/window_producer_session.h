#pragma once

#include <optional>

#include "vantrel/control/window/window_payload.h"

namespace vantrel::control::window {

/// A source of windows that an `AsyncWindowBuffer` drives.
///
/// The calling order every producer accepts: `PrepareSession` once; then,
/// while `IsExhausted` is false, `ProduceNext` any number of times (an empty
/// result means no window is ready yet: ask again later); then `Finalize`
/// until it returns empty (the terminal windows). Callers run
/// `ValidateWindowPayload` on every returned payload before they trust it.
///
/// Producers are not thread-safe: one thread at a time drives a producer
/// (an asynchronous buffer drives it from the caller of `Prefill` before
/// `Start`, from its worker afterwards). The one exception is `CancelWaits`,
/// which any thread may call at any time.
class WindowProducerSession {
 public:
  virtual ~WindowProducerSession() = default;

  /// Prepares the session before the first window.
  virtual void PrepareSession() = 0;

  /// The next mainline window, or empty when none is ready yet.
  virtual std::optional<WindowPayload> ProduceNext() = 0;

  /// True once no further mainline window will come.
  virtual bool IsExhausted() const = 0;

  /// The next terminal window after the mainline, or empty when there is no
  /// further one.
  virtual std::optional<WindowPayload> Finalize() = 0;

  /// Ends every wait for input that `ProduceNext` is in or enters later: it
  /// returns empty instead of waiting, and produces as before whenever it
  /// has input without waiting. An asynchronous buffer calls it when it is
  /// stopped, so that stopping never depends on input that may never come.
  /// Safe to call from any thread, also while another thread is inside
  /// `ProduceNext`, and any number of times; never throws. A producer that
  /// never waits keeps this default, which does nothing.
  virtual void CancelWaits() noexcept {}

 protected:
  WindowProducerSession() = default;
  WindowProducerSession(const WindowProducerSession&) = default;
  WindowProducerSession& operator=(const WindowProducerSession&) = default;
};

}  // namespace vantrel::control::window
