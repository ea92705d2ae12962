#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "child_registry.h"
#include "vantrel/control/shaper/backend/shaper_core.h"
#include "vantrel/control/shaper/windowing_service.h"
#include "vantrel/control/window/task_space_window_handle.h"
#include "vantrel/control/window/trajectory_window_handle.h"
#include "window_diagnostics_slot.h"

namespace vantrel::control::shaper::backend::detail {

/// A joint window stream of a session: its own child session, the windowing
/// service over it and the service's window handle, guarded by one mutex.
/// Closing it closes the handle and the child session for good; afterwards
/// the stream answers as exhausted.
///
/// The inner handle's diagnostics reach the parent's shared slot after each
/// production call, copied under the slot's own mutex, and only when the
/// service's diagnostics changed since the last publication: an unchanged
/// stream never hides newer diagnostics of the parent's own requests.
class JointWindowChildState final : public ChildCloseState {
 public:
  JointWindowChildState(std::unique_ptr<ShaperCore> child, std::unique_ptr<WindowingService> service,
                        std::unique_ptr<window::TrajectoryWindowHandle> handle,
                        std::shared_ptr<WindowDiagnosticsSlot> diagnostics);
  void Close() noexcept override;

  std::size_t PrefillWindows();
  std::size_t PrefillWindows(std::optional<std::size_t> max_windows);
  std::optional<window::ShapedTrajectoryWindow> PopWindow();
  bool HasNext();
  std::optional<window::ShapedTrajectoryWindow> FinishTail();
  /// The inner handle's answer, closed or not.
  bool HandedOutRawRows();

 private:
  /// Under `mutex_`.
  void PublishDiagnostics();

  // Destroyed in reverse order: the handle before the service and the child
  // session it refers to.
  std::unique_ptr<ShaperCore> child_;
  std::unique_ptr<WindowingService> windowing_service_;
  std::unique_ptr<window::TrajectoryWindowHandle> handle_;
  std::shared_ptr<WindowDiagnosticsSlot> diagnostics_;
  std::mutex mutex_;
  bool closed_ = false;
  std::uint64_t published_revision_ = 0;
};

/// A task-space window stream of a session: its child session (which made
/// the windows and is not called again) and the handle holding them.
class TaskWindowChildState final : public ChildCloseState {
 public:
  TaskWindowChildState(std::unique_ptr<ShaperCore> child, std::unique_ptr<window::TaskSpaceWindowHandle> handle);
  void Close() noexcept override;

  std::size_t PrefillWindows(std::size_t count);
  std::size_t PrefillWindows(std::optional<std::size_t> max_windows);
  std::optional<window::TaskSpaceShapedWindow> PopWindow();
  bool HasNext();

 private:
  std::unique_ptr<ShaperCore> child_;
  std::unique_ptr<window::TaskSpaceWindowHandle> handle_;
  std::mutex mutex_;
  bool closed_ = false;
};

/// The handle a session hands out for a joint window stream: every call
/// runs under the child's mutex; closing or destroying it closes the child.
class RegisteredJointWindowHandle final : public window::TrajectoryWindowHandle {
 public:
  explicit RegisteredJointWindowHandle(std::shared_ptr<JointWindowChildState> state);
  ~RegisteredJointWindowHandle() override;
  RegisteredJointWindowHandle(const RegisteredJointWindowHandle&) = delete;
  RegisteredJointWindowHandle& operator=(const RegisteredJointWindowHandle&) = delete;

  std::size_t PrefillWindows() override;
  std::size_t PrefillWindows(std::optional<std::size_t> max_windows) override;
  std::optional<window::ShapedTrajectoryWindow> PopWindow() override;
  bool HasNext() const override;
  std::optional<window::ShapedTrajectoryWindow> FinishTail() override;
  void Close() override;
  bool HandedOutRawRows() const override;

 private:
  std::shared_ptr<JointWindowChildState> state_;
};

/// The task-space counterpart of `RegisteredJointWindowHandle`.
class RegisteredTaskWindowHandle final : public window::TaskSpaceWindowHandle {
 public:
  explicit RegisteredTaskWindowHandle(std::shared_ptr<TaskWindowChildState> state);
  ~RegisteredTaskWindowHandle() override;
  RegisteredTaskWindowHandle(const RegisteredTaskWindowHandle&) = delete;
  RegisteredTaskWindowHandle& operator=(const RegisteredTaskWindowHandle&) = delete;

  std::size_t PrefillWindows(std::size_t count) override;
  std::size_t PrefillWindows(std::optional<std::size_t> max_windows) override;
  std::optional<window::TaskSpaceShapedWindow> PopWindow() override;
  bool HasNext() const override;
  void Close() override;

 private:
  std::shared_ptr<TaskWindowChildState> state_;
};

}  // namespace vantrel::control::shaper::backend::detail
