#pragma once

#include <cstddef>
#include <optional>

#include "vantrel/control/window/task_space_window.h"

namespace vantrel::control::window {

/// A stream of task-space shaped windows that the caller drains, oldest
/// first.
///
/// Implemented by the windowing service's task-space window buffer and by the
/// backend's registered handles; owned by callers through
/// `std::unique_ptr`.
///
/// Not thread-safe: calls on one handle must not overlap (the backend's
/// registered handles serialise them with a mutex of their own).
class TaskSpaceWindowHandle {
 public:
  virtual ~TaskSpaceWindowHandle() = default;

  /// Makes at most `count` further windows ready; returns how many.
  virtual std::size_t PrefillWindows(std::size_t count) = 0;

  /// Makes at most `max_windows` further windows ready, every remaining
  /// window when empty; returns how many.
  virtual std::size_t PrefillWindows(std::optional<std::size_t> max_windows) = 0;

  /// Removes and returns the oldest ready window; empty when none is ready.
  virtual std::optional<TaskSpaceShapedWindow> PopWindow() = 0;

  /// True while a window is ready or can still be made; false after `Close`.
  virtual bool HasNext() const = 0;

  /// Drops the ready windows; nothing more is handed out afterwards.
  virtual void Close() = 0;

 protected:
  TaskSpaceWindowHandle() = default;
  TaskSpaceWindowHandle(const TaskSpaceWindowHandle&) = default;
  TaskSpaceWindowHandle& operator=(const TaskSpaceWindowHandle&) = default;
};

}  // namespace vantrel::control::window
