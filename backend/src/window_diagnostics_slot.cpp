/*
 * Keeps the latest published diagnostics with a running sequence number, and picks between them
 * and a session's own.
 */
#include "window_diagnostics_slot.h"

#include <utility>

namespace vantrel::control::shaper::backend::detail {

void WindowDiagnosticsSlot::Publish(std::optional<ResidualSwitchSearchDiagnostics> diagnostics) {
  const std::lock_guard<std::mutex> lock(mutex_);
  diagnostics_ = std::move(diagnostics);
  // Advanced under the same lock as the value, so Read cannot pair a new value with an old
  // sequence.
  ++sequence_;
}

WindowDiagnosticsSlot::Snapshot WindowDiagnosticsSlot::Read() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return Snapshot{diagnostics_, sequence_};
}

std::uint64_t WindowDiagnosticsSlot::Sequence() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return sequence_;
}

std::optional<ResidualSwitchSearchDiagnostics> NewerDiagnostics(const StampedDiagnostics& own,
                                                                const WindowDiagnosticsSlot::Snapshot& slot) {
  if (!slot.diagnostics) return own.diagnostics;
  if (!own.diagnostics) return slot.diagnostics;
  // With a stamp of 4, a slot at 5 wins; at 4 the session's own were written later and win.
  return slot.sequence > own.slot_sequence ? slot.diagnostics : own.diagnostics;
}

}  // namespace vantrel::control::shaper::backend::detail
