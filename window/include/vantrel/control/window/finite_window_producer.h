#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "vantrel/control/window/window_payload.h"
#include "vantrel/control/window/window_producer_session.h"

namespace vantrel::control::window {

/// Replays windows computed beforehand: the mainline windows in order, then
/// the terminal windows in order, one per call. The lists keep their windows;
/// callers get copies.
///
/// Enforces the producer calling order: prepare once, then produce, then
/// finalize once the mainline is exhausted.
///
/// Not thread-safe (see `WindowProducerSession`). Movable, not copyable; a
/// moved-from producer may only be destroyed or assigned to.
class FiniteWindowProducer final : public WindowProducerSession {
 public:
  /// Validates every mainline window, then every terminal window, in order.
  /// @throws std::invalid_argument from `ValidateWindowPayload` for the first
  ///   window that fails; no producer is made.
  FiniteWindowProducer(std::vector<WindowPayload> windows, std::vector<WindowPayload> terminal_windows);
  ~FiniteWindowProducer() override;
  FiniteWindowProducer(FiniteWindowProducer&&) noexcept;
  FiniteWindowProducer& operator=(FiniteWindowProducer&&) noexcept;
  FiniteWindowProducer(const FiniteWindowProducer&) = delete;
  FiniteWindowProducer& operator=(const FiniteWindowProducer&) = delete;

  /// @throws std::runtime_error "FiniteWindowProducer may only be prepared
  ///   once." on a second call.
  void PrepareSession() override;

  /// A copy of the next mainline window, or empty once exhausted.
  /// @throws std::runtime_error "PrepareSession() must run before
  ///   ProduceNext()." before preparation.
  std::optional<WindowPayload> ProduceNext() override;

  /// True when every mainline window was handed out.
  bool IsExhausted() const override;

  /// A copy of the next terminal window, or empty when all were handed out.
  /// @throws std::runtime_error "PrepareSession() must run before
  ///   Finalize()." before preparation; "Finalize() requires an exhausted
  ///   mainline sequence." while mainline windows remain.
  std::optional<WindowPayload> Finalize() override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantrel::control::window
