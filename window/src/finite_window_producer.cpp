/*
 * Hands out a fixed list of windows and then a fixed list of terminal windows, each through its
 * own cursor. All windows are validated at construction, so the later calls only check their
 * order: PrepareSession() once, ProduceNext() until it returns empty, then Finalize() again and
 * again, one terminal window per call, until it returns empty too. A producing call made too early
 * throws std::runtime_error.
 */
#include "vantrel/control/window/finite_window_producer.h"

#include <stdexcept>
#include <utility>

#include "vantrel/control/window/window_validation.h"

namespace vantrel::control::window {

struct FiniteWindowProducer::Impl {
  std::vector<WindowPayload> windows;
  std::vector<WindowPayload> terminal_windows;
  std::size_t next_window = 0;
  std::size_t next_terminal_window = 0;
  bool prepared = false;
};

FiniteWindowProducer::FiniteWindowProducer(std::vector<WindowPayload> windows,
                                           std::vector<WindowPayload> terminal_windows) {
  // Both lists are checked before Impl is allocated, so a bad window throws before anything is
  // stored.
  for (const WindowPayload& window : windows) ValidateWindowPayload(window);
  for (const WindowPayload& window : terminal_windows) ValidateWindowPayload(window);
  impl_ = std::make_unique<Impl>();
  impl_->windows = std::move(windows);
  impl_->terminal_windows = std::move(terminal_windows);
}

FiniteWindowProducer::~FiniteWindowProducer() = default;
FiniteWindowProducer::FiniteWindowProducer(FiniteWindowProducer&&) noexcept = default;
FiniteWindowProducer& FiniteWindowProducer::operator=(FiniteWindowProducer&&) noexcept = default;

void FiniteWindowProducer::PrepareSession() {
  if (impl_->prepared) throw std::runtime_error("FiniteWindowProducer may only be prepared once.");
  impl_->prepared = true;
}

std::optional<WindowPayload> FiniteWindowProducer::ProduceNext() {
  if (!impl_->prepared) throw std::runtime_error("PrepareSession() must run before ProduceNext().");
  if (IsExhausted()) return std::nullopt;
  // The window is copied out and the list stays whole. With two windows the calls return index 0,
  // index 1, then empty.
  return impl_->windows[impl_->next_window++];
}

// An empty main list counts as exhausted from the start, so Finalize() may then follow
// PrepareSession() directly.
bool FiniteWindowProducer::IsExhausted() const { return impl_->next_window >= impl_->windows.size(); }

std::optional<WindowPayload> FiniteWindowProducer::Finalize() {
  if (!impl_->prepared) throw std::runtime_error("PrepareSession() must run before Finalize().");
  if (!IsExhausted()) throw std::runtime_error("Finalize() requires an exhausted mainline sequence.");
  if (impl_->next_terminal_window >= impl_->terminal_windows.size()) return std::nullopt;
  return impl_->terminal_windows[impl_->next_terminal_window++];
}

}  // namespace vantrel::control::window
