/*
 * Serves the joint-space and task-space window streams of a session, so that producing, popping
 * and closing may come from different threads. A call on a registered handle goes to the shared
 * child state, which takes its mutex, looks at its closed flag and only then reaches the inner
 * handle. Both kinds close through one routine, after which counts come back as 0 and windows as
 * none. On the joint side, prefilling and finishing the tail also pass changed diagnostics to the
 * slot shared with the parent, while the child's mutex is still held.
 */
#include "window_children.h"

#include <utility>

namespace vantrel::control::shaper::backend::detail {
namespace {

// Closes the inner handle and the child session once; never throws (a
// closing child has nothing left to report).
template <typename Handle>
void CloseChild(std::mutex& mutex, bool& closed, Handle& handle, ShaperCore& child) noexcept {
  // Held across both closes: a call already running in the inner handle finishes first, and a call
  // that was waiting then finds the flag set.
  const std::lock_guard<std::mutex> lock(mutex);
  if (closed) return;
  // Set before the closes are tried, so a close that throws is not repeated when, say, the
  // destructor follows an explicit Close.
  closed = true;
  try {
    handle.Close();
  } catch (...) {
  }
  // A separate try block, so the child session is closed even when closing the handle threw.
  try {
    child.Close();
  } catch (...) {
  }
}

}  // namespace

// --- Joint-space child --------------------------------------------------------------

JointWindowChildState::JointWindowChildState(std::unique_ptr<ShaperCore> child,
                                             std::unique_ptr<WindowingService> service,
                                             std::unique_ptr<window::TrajectoryWindowHandle> handle,
                                             std::shared_ptr<WindowDiagnosticsSlot> diagnostics)
    : child_(std::move(child)),
      windowing_service_(std::move(service)),
      handle_(std::move(handle)),
      diagnostics_(std::move(diagnostics)) {}

void JointWindowChildState::Close() noexcept { CloseChild(mutex_, closed_, *handle_, *child_); }

// Compares the service's revision with the last one published. Both 0 at the start means nothing
// to send; if a prefill moves the service to 3, one publication carries the latest value, and the
// next call at 3 sends nothing.
void JointWindowChildState::PublishDiagnostics() {
  const std::uint64_t revision = windowing_service_->LastResidualSwitchDiagnosticsRevision();
  if (revision == published_revision_) return;
  diagnostics_->Publish(windowing_service_->LastResidualSwitchDiagnostics());
  // Recorded only after Publish returns; if that throws, the revision still differs and the next
  // call tries again.
  published_revision_ = revision;
}

std::size_t JointWindowChildState::PrefillWindows() {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (closed_) return 0;
  const std::size_t made = handle_->PrefillWindows();
  PublishDiagnostics();
  return made;
}

std::size_t JointWindowChildState::PrefillWindows(std::optional<std::size_t> max_windows) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (closed_) return 0;
  const std::size_t made = handle_->PrefillWindows(max_windows);
  PublishDiagnostics();
  return made;
}

// A closed stream gives none without asking the handle, so this result alone does not tell a
// caller that the stream was closed.
std::optional<window::ShapedTrajectoryWindow> JointWindowChildState::PopWindow() {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (closed_) return std::nullopt;
  return handle_->PopWindow();
}

bool JointWindowChildState::HasNext() {
  const std::lock_guard<std::mutex> lock(mutex_);
  // The flag is tested first, so a closed handle is not queried.
  return !closed_ && handle_->HasNext();
}

std::optional<window::ShapedTrajectoryWindow> JointWindowChildState::FinishTail() {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (closed_) return std::nullopt;
  // Kept in a local because the diagnostics can be published only once the tail has been made.
  std::optional<window::ShapedTrajectoryWindow> window = handle_->FinishTail();
  PublishDiagnostics();
  return window;
}

// Leaves out the closed check on purpose of its contract: Close keeps `handle_` allocated, so the
// pointer stays valid until the state is destroyed.
bool JointWindowChildState::HandedOutRawRows() {
  const std::lock_guard<std::mutex> lock(mutex_);
  return handle_->HandedOutRawRows();
}

// --- Task-space child ---------------------------------------------------------------

TaskWindowChildState::TaskWindowChildState(std::unique_ptr<ShaperCore> child,
                                           std::unique_ptr<window::TaskSpaceWindowHandle> handle)
    : child_(std::move(child)), handle_(std::move(handle)) {}

void TaskWindowChildState::Close() noexcept { CloseChild(mutex_, closed_, *handle_, *child_); }

// A plain integer argument selects this overload, while `std::nullopt` or an optional selects the
// other one.
std::size_t TaskWindowChildState::PrefillWindows(std::size_t count) {
  const std::lock_guard<std::mutex> lock(mutex_);
  return closed_ ? 0 : handle_->PrefillWindows(count);
}

std::size_t TaskWindowChildState::PrefillWindows(std::optional<std::size_t> max_windows) {
  const std::lock_guard<std::mutex> lock(mutex_);
  return closed_ ? 0 : handle_->PrefillWindows(max_windows);
}

std::optional<window::TaskSpaceShapedWindow> TaskWindowChildState::PopWindow() {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (closed_) return std::nullopt;
  return handle_->PopWindow();
}

bool TaskWindowChildState::HasNext() {
  const std::lock_guard<std::mutex> lock(mutex_);
  return !closed_ && handle_->HasNext();
}

// --- Registered handles ---------------------------------------------------------------

RegisteredJointWindowHandle::RegisteredJointWindowHandle(std::shared_ptr<JointWindowChildState> state)
    : state_(std::move(state)) {}
// The state is shared, so dropping the pointer alone would leave the stream open while another
// owner holds it. After an explicit Close this does nothing. `state_` must not be null, here or in
// the other methods.
RegisteredJointWindowHandle::~RegisteredJointWindowHandle() { state_->Close(); }
std::size_t RegisteredJointWindowHandle::PrefillWindows() { return state_->PrefillWindows(); }
std::size_t RegisteredJointWindowHandle::PrefillWindows(std::optional<std::size_t> max_windows) {
  return state_->PrefillWindows(max_windows);
}
std::optional<window::ShapedTrajectoryWindow> RegisteredJointWindowHandle::PopWindow() { return state_->PopWindow(); }
// Const covers the pointer and not the state behind it, so this may still lock the child's mutex.
bool RegisteredJointWindowHandle::HasNext() const { return state_->HasNext(); }
std::optional<window::ShapedTrajectoryWindow> RegisteredJointWindowHandle::FinishTail() {
  return state_->FinishTail();
}
void RegisteredJointWindowHandle::Close() { state_->Close(); }
bool RegisteredJointWindowHandle::HandedOutRawRows() const { return state_->HandedOutRawRows(); }

RegisteredTaskWindowHandle::RegisteredTaskWindowHandle(std::shared_ptr<TaskWindowChildState> state)
    : state_(std::move(state)) {}
RegisteredTaskWindowHandle::~RegisteredTaskWindowHandle() { state_->Close(); }
std::size_t RegisteredTaskWindowHandle::PrefillWindows(std::size_t count) { return state_->PrefillWindows(count); }
std::size_t RegisteredTaskWindowHandle::PrefillWindows(std::optional<std::size_t> max_windows) {
  return state_->PrefillWindows(max_windows);
}
std::optional<window::TaskSpaceShapedWindow> RegisteredTaskWindowHandle::PopWindow() { return state_->PopWindow(); }
bool RegisteredTaskWindowHandle::HasNext() const { return state_->HasNext(); }
void RegisteredTaskWindowHandle::Close() { state_->Close(); }

}  // namespace vantrel::control::shaper::backend::detail
