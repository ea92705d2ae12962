#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

#include "vantrel/control/shaper/residual_switch_diagnostics.h"

namespace vantrel::control::shaper::backend::detail {

/// The residual switch diagnostics that a session's joint window streams
/// publish, shared by the session and its window children (it outlives the
/// session while a child holds it). Its own mutex makes a publication on a
/// window's thread and a read by the session safe at once; it is the
/// innermost lock. Every publication, a value or none, advances `sequence`,
/// by which the session tells whether the slot or its own diagnostics were
/// written last.
class WindowDiagnosticsSlot {
 public:
  struct Snapshot {
    std::optional<ResidualSwitchSearchDiagnostics> diagnostics;
    std::uint64_t sequence = 0;
  };

  /// Replaces what the slot holds (a value or none) and advances the
  /// sequence.
  void Publish(std::optional<ResidualSwitchSearchDiagnostics> diagnostics);
  /// A copy of the value and the sequence it was published under.
  Snapshot Read() const;
  /// The sequence of the latest publication (0 before any).
  std::uint64_t Sequence() const;

 private:
  mutable std::mutex mutex_;
  std::optional<ResidualSwitchSearchDiagnostics> diagnostics_;
  std::uint64_t sequence_ = 0;
};

/// The session's own diagnostics, stamped with the slot's sequence at the
/// moment they were written.
struct StampedDiagnostics {
  std::optional<ResidualSwitchSearchDiagnostics> diagnostics;
  std::uint64_t slot_sequence = 0;
};

/// Whichever of the two holds a value and was written last: the slot's when
/// it was published after the session's own were written (its sequence is
/// above their stamp), else the session's own; the other when only one
/// holds a value.
std::optional<ResidualSwitchSearchDiagnostics> NewerDiagnostics(const StampedDiagnostics& own,
                                                                const WindowDiagnosticsSlot::Snapshot& slot);

}  // namespace vantrel::control::shaper::backend::detail
