#pragma once

#include <Eigen/Core>
#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include "vantrel/control/window/window_timeout.h"
#include "vantrel/native/row_major_matrix.h"

namespace vantrel::control::window {

/// A joint reference that grows while it is read: one thread appends rows
/// as they arrive, others wait until enough rows exist and read windows of
/// them, padded at the end when the reference runs short.
///
/// Rows are never removed or changed once appended. A hold extension
/// (`ExtendHoldTo`) appends copies of the last row; the buffer remembers
/// which rows were made so (`HeldSamplesIn`), and rows appended later land
/// after them. `Finish` marks that no more rows will be appended; reads and
/// hold extensions continue after it.
///
/// The store grows geometrically, so appending one row at a time costs a
/// constant amortised time; every read returns a fresh matrix, so no reader
/// holds a reference into the growing store.
///
/// Thread-safe: every operation takes the buffer's own mutex; a reader sees
/// all or none of one append. Appends that add rows, hold extensions that
/// add rows, `Finish` and `WakeWaiters` wake the threads waiting in
/// `WaitUntilSamples`.
/// Movable, not copyable; a moved-from buffer may only be destroyed or
/// assigned to (other calls throw std::logic_error).
class AppendableReferenceBuffer {
 public:
  /// An empty, open buffer. Without `joint_count` the first non-empty append
  /// fixes the width.
  /// @throws std::invalid_argument "joint_count must be positive when
  ///   provided." for 0.
  explicit AppendableReferenceBuffer(std::optional<std::size_t> joint_count = std::nullopt);
  ~AppendableReferenceBuffer();
  AppendableReferenceBuffer(AppendableReferenceBuffer&&) noexcept;
  AppendableReferenceBuffer& operator=(AppendableReferenceBuffer&&) noexcept;
  AppendableReferenceBuffer(const AppendableReferenceBuffer&) = delete;
  AppendableReferenceBuffer& operator=(const AppendableReferenceBuffer&) = delete;

  /// Appends the rows of `command` [rows, joint count].
  /// @return the available count before the append (the index of the first
  ///   appended row) and after it. A command without rows returns (k, k)
  ///   unchecked, also after `Finish`.
  /// @throws std::invalid_argument "command must have at least one joint
  ///   column."; "command must be finite."; "command joint count does not
  ///   match the appendable buffer." (a width other than the fixed one);
  ///   std::runtime_error "Cannot append reference samples after Finish().".
  ///   The element checks come before the finished check. Nothing changes
  ///   on an error.
  std::pair<std::size_t, std::size_t> AppendReference(const Eigen::Ref<const native::RowMajorMatrixXd>& command);

  /// Waits until at least `min_samples` rows are available or the buffer is
  /// finished, at most `timeout` (without limit when empty).
  /// @return whether at least `min_samples` rows are available at return (a
  ///   finished buffer with fewer rows gives false at once; 0 gives true at
  ///   once).
  bool WaitUntilSamples(std::size_t min_samples, WindowTimeout timeout = std::nullopt);

  /// `WaitUntilSamples` without a time-out that also ends once `cancelled`
  /// holds. Whoever sets `cancelled` calls `WakeWaiters` afterwards; the
  /// flag belongs to the waiter, so other waiters keep waiting.
  /// @return whether at least `min_samples` rows are available at return.
  bool WaitUntilSamplesUnlessCancelled(std::size_t min_samples, const std::atomic<bool>& cancelled);

  /// Wakes every thread waiting in `WaitUntilSamples` to check its
  /// condition again; changes nothing.
  void WakeWaiters();

  /// Rows [`start_index`, `stop_index`) as a fresh matrix; rows past the
  /// available ones repeat the last available row of the range.
  /// @return the window and the number of repeated (padded) rows.
  /// @throws std::invalid_argument "Invalid reference window indices." when
  ///   `start_index` ≥ `stop_index`; "stop_index is too far past start_index
  ///   for one window." when the range has more rows than the largest
  ///   Eigen::Index; "Requested window starts beyond available samples." when
  ///   `start_index` ≥ the available count.
  std::pair<native::RowMajorMatrixXd, std::size_t> WindowWithTerminalPadding(std::size_t start_index,
                                                                              std::size_t stop_index) const;

  /// Appends copies of the last row until `min_samples` rows exist (also
  /// after `Finish`) and remembers them as held rows.
  /// @return the number of rows added (0 when enough exist).
  /// @throws std::invalid_argument "Cannot extend hold before the first
  ///   reference sample." when the buffer is empty; "min_samples is too large
  ///   for the reference buffer." when `min_samples` rows could not be
  ///   counted in elements. Nothing changes on an error.
  std::size_t ExtendHoldTo(std::size_t min_samples);

  /// How many rows of [`start_index`, `stop_index`) were added by
  /// `ExtendHoldTo` rather than appended; 0 for an empty range.
  std::size_t HeldSamplesIn(std::size_t start_index, std::size_t stop_index) const;

  /// A copy of every row.
  native::RowMajorMatrixXd PositionsCopy() const;

  /// Number of rows, held rows included.
  std::size_t available_samples() const;

  bool is_finished() const;

  /// No more rows will be appended; wakes every waiter. Repeating it changes
  /// nothing.
  void Finish();

 private:
  struct State;
  State& Checked() const;

  std::unique_ptr<State> state_;
};

}  // namespace vantrel::control::window
