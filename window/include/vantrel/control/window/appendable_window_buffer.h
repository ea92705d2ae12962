#pragma once

#include <Eigen/Core>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include "vantrel/control/window/appendable_reference_buffer.h"
#include "vantrel/control/window/async_window_buffer.h"
#include "vantrel/native/row_major_matrix.h"

namespace vantrel::control::window {

/// An asynchronous window buffer that shares a growing reference with its
/// producer (typically an `AppendableLiftedMpcWindowProducer`): callers
/// append reference rows through the buffer, the worker turns them into
/// windows.
///
/// Stopping the buffer, directly, through `Close` or by destroying it, also
/// finishes the reference, which releases a producer waiting for reference
/// samples; the reference lives on while other holders share it.
///
/// Thread-safety as `AsyncWindowBuffer`; the reference has its own mutex,
/// never held together with the buffer's.
class AppendableWindowBuffer : public AsyncWindowBuffer {
 public:
  /// Builds the asynchronous buffer first, with its checks and messages.
  /// @throws std::invalid_argument as `AsyncWindowBuffer`, then
  ///   "reference_buffer must not be null.".
  AppendableWindowBuffer(std::unique_ptr<WindowProducerSession> producer,
                         std::shared_ptr<AppendableReferenceBuffer> reference_buffer, std::size_t prefill_windows,
                         std::optional<std::size_t> max_buffered_windows);
  /// Finishes the reference and stops the worker before the base class
  /// joins it.
  ~AppendableWindowBuffer() override;
  AppendableWindowBuffer(AppendableWindowBuffer&&) noexcept = default;
  AppendableWindowBuffer& operator=(AppendableWindowBuffer&&) noexcept = default;

  /// Finishes the reference, then stops the worker (the reference's mutex is
  /// released before the buffer's is taken).
  void Stop() override;

  /// Finishes the reference.
  void Finish();

  /// `AppendReference` of the reference.
  std::pair<std::size_t, std::size_t> AppendReference(const Eigen::Ref<const native::RowMajorMatrixXd>& command);

  /// `PositionsCopy` of the reference.
  native::RowMajorMatrixXd ReferencePositions() const;

  /// `available_samples` of the reference.
  std::size_t AvailableReferenceSamples() const;

 private:
  AppendableReferenceBuffer& Reference() const;

  std::shared_ptr<AppendableReferenceBuffer> reference_;
};

}  // namespace vantrel::control::window
