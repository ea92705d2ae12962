#include "vantrel/control/window/appendable_window_buffer.h"

#include <stdexcept>
#include <utility>

namespace vantrel::control::window {

AppendableWindowBuffer::AppendableWindowBuffer(std::unique_ptr<WindowProducerSession> producer,
                                               std::shared_ptr<AppendableReferenceBuffer> reference_buffer,
                                               std::size_t prefill_windows,
                                               std::optional<std::size_t> max_buffered_windows)
    : AsyncWindowBuffer(std::move(producer), prefill_windows, max_buffered_windows),
      reference_(std::move(reference_buffer)) {
  if (!reference_) throw std::invalid_argument("reference_buffer must not be null.");
}

AppendableWindowBuffer::~AppendableWindowBuffer() {
  // The base destructor stops with its own Stop, which leaves the reference
  // open: finish it while this override is still ours to call, as every
  // other way of stopping this buffer does.
  try {
    AppendableWindowBuffer::Stop();
  } catch (...) {
    // Finish only takes a mutex; nothing here is worth a terminate.
  }
}

void AppendableWindowBuffer::Stop() {
  if (reference_) reference_->Finish();
  AsyncWindowBuffer::Stop();
}

void AppendableWindowBuffer::Finish() { Reference().Finish(); }

std::pair<std::size_t, std::size_t> AppendableWindowBuffer::AppendReference(
    const Eigen::Ref<const native::RowMajorMatrixXd>& command) {
  return Reference().AppendReference(command);
}

native::RowMajorMatrixXd AppendableWindowBuffer::ReferencePositions() const { return Reference().PositionsCopy(); }

std::size_t AppendableWindowBuffer::AvailableReferenceSamples() const { return Reference().available_samples(); }

AppendableReferenceBuffer& AppendableWindowBuffer::Reference() const {
  if (!reference_) throw std::logic_error("AppendableWindowBuffer was moved from.");
  return *reference_;
}

}  // namespace vantrel::control::window
