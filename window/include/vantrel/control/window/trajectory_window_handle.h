#pragma once

#include <cstddef>
#include <optional>

#include "vantrel/control/window/trajectory_window.h"

namespace vantrel::control::window {

/// A stream of shaped joint-space windows that the caller drains: windows are
/// produced on the calling thread when the caller asks for them, queued, and
/// popped oldest first.
///
/// Implemented by the windowing service's joint window buffer and by the
/// backend's registered handles; owned by callers through
/// `std::unique_ptr`. A `ShaperWindowProducer` turns a handle into a producer
/// session for an `AsyncWindowBuffer`.
///
/// Not thread-safe: calls on one handle must not overlap (the backend's
/// registered handles serialise them with a mutex of their own).
class TrajectoryWindowHandle {
 public:
  virtual ~TrajectoryWindowHandle() = default;

  /// Produces windows ahead, up to the handle's own configured prefill
  /// count; returns how many it produced.
  virtual std::size_t PrefillWindows() = 0;

  /// Produces at most `max_windows` further windows, every remaining window
  /// when empty; returns how many it produced, 0 once nothing is left.
  virtual std::size_t PrefillWindows(std::optional<std::size_t> max_windows) = 0;

  /// Removes and returns the oldest ready window; empty when none is ready.
  /// Produces nothing itself.
  virtual std::optional<ShapedTrajectoryWindow> PopWindow() = 0;

  /// True while a window is ready or can still be produced; false after
  /// `Close`.
  virtual bool HasNext() const = 0;

  /// Shapes the next tail window after the last command window, queues it
  /// with the ready windows and returns a copy; empty when no further tail
  /// window can be made.
  /// @throws std::runtime_error while command windows remain to be produced
  ///   (the tail follows the last of them); the stream is left untouched
  ///   and continues with exactly the windows it would have made.
  virtual std::optional<ShapedTrajectoryWindow> FinishTail() = 0;

  /// Drops the queued windows; nothing more is produced afterwards.
  virtual void Close() = 0;

  /// True once a window this handle has popped carries rows of the raw
  /// command in place of shaped ones, because the stream fell back to
  /// passing the command through (fallback action "raw_passthrough" in the
  /// stream's residual switch diagnostics); false for a handle that never
  /// does so. Rows that follow the raw command by design (an aligned
  /// stream's rows before its switch) do not count. Stays true once set,
  /// also after `Close`.
  virtual bool HandedOutRawRows() const { return false; }

 protected:
  TrajectoryWindowHandle() = default;
  TrajectoryWindowHandle(const TrajectoryWindowHandle&) = default;
  TrajectoryWindowHandle& operator=(const TrajectoryWindowHandle&) = default;
};

}  // namespace vantrel::control::window
