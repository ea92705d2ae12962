#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>

#include "vantrel/control/runtime/task_space_ik_solver.h"
#include "vantrel/control/shaper/task_space_window_request.h"
#include "vantrel/control/shaper/task_space_window_runtime.h"

#include "vantrel/control/window/task_space_window.h"
#include "vantrel/control/window/task_space_window_handle.h"

namespace vantrel::control::shaper::detail {

/// A task-space window stream whose windows all exist at creation: it only
/// moves them from pending to ready and hands them out. Keeps no reference to
/// anything. No lock; calls must not overlap.
class TaskSpaceWindowBuffer final : public window::TaskSpaceWindowHandle {
 public:
  /// `pending` in time order.
  explicit TaskSpaceWindowBuffer(std::deque<window::TaskSpaceShapedWindow> pending);

  std::size_t PrefillWindows(std::size_t count) override;
  std::size_t PrefillWindows(std::optional<std::size_t> max_windows) override;
  std::optional<window::TaskSpaceShapedWindow> PopWindow() override;
  bool HasNext() const override;
  void Close() override;

 private:
  std::deque<window::TaskSpaceShapedWindow> pending_windows_;
  std::deque<window::TaskSpaceShapedWindow> ready_windows_;
  bool closed_ = false;
};

/// Windows [0, W), [W, 2W), … of `trajectory`, the last one possibly short
/// (W >= 1); `is_tail` false and no compute time on every one.
std::deque<window::TaskSpaceShapedWindow> CutTaskSpaceWindows(const window::TaskSpaceShapedTrajectory& trajectory,
                                                              std::size_t window_samples);

/// The task-space stream of `WindowingService::CreateTaskSpaceWindowedBuffer`
/// (see there): checks `request`, resets `runtime` when asked, processes the
/// whole command (with `solver` when not null) and cuts it into windows.
std::unique_ptr<window::TaskSpaceWindowHandle> CreateTaskSpaceWindowStream(TaskSpaceWindowRuntime* runtime,
                                                                           const TaskSpaceWindowRequest& request,
                                                                           runtime::TaskSpaceIkSolver* solver);

}  // namespace vantrel::control::shaper::detail
