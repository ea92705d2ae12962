/*
 * Holds the layers of one axis's network and refuses, at construction, shapes that do not chain.
 * Inference multiplies these matrices without checking layer shapes again, so it depends on this
 * constructor.
 */
#include "vantrel/control/model/shaper_net.h"

#include <string>

#include "shaper_net_impl.h"
#include "vantrel/native/error_types.h"

namespace vantrel::control::model {
namespace {

// Weights are outputs by inputs: `width` is what the body delivers, and the bias needs one entry
// per output.
bool HeadFits(const ShaperLinearHead& head, Eigen::Index width) {
  return head.weight.rows() >= 1 && head.weight.cols() == width && head.bias.size() == head.weight.rows();
}

}  // namespace

ShaperNet::ShaperNet(std::int64_t input_feature_count, std::vector<ShaperDenseLayer> body_layers,
                     ShaperLinearHead order_head, ShaperLinearHead mode_head) {
  if (input_feature_count < 1) {
    throw native::InvalidArgumentError("input_feature_count must be positive", "input_feature_count");
  }
  // Tracks the width reaching the next layer. From 5 inputs, an 8x5 layer makes it 8, so the
  // following weight needs 8 columns. Without body layers the heads read the input directly.
  Eigen::Index width = input_feature_count;
  for (std::size_t i = 0; i < body_layers.size(); ++i) {
    const ShaperDenseLayer& layer = body_layers[i];
    if (layer.weight.rows() < 1 || layer.weight.cols() != width || layer.bias.size() != layer.weight.rows()) {
      throw native::InvalidShapeError("body layer dimensions are disconnected", "body_layers",
                                      "layer=" + std::to_string(i));
    }
    width = layer.weight.rows();
  }
  if (!HeadFits(order_head, width)) {
    throw native::InvalidShapeError("order_head dimensions are invalid", "order_head");
  }
  if (!HeadFits(mode_head, width)) {
    throw native::InvalidShapeError("mode_head dimensions are invalid", "mode_head");
  }
  // Created after every check, so a refused network never gets an Impl.
  impl_ = std::make_unique<Impl>(
      Impl{input_feature_count, std::move(body_layers), std::move(order_head), std::move(mode_head)});
}

ShaperNet::ShaperNet(ShaperNet&&) noexcept = default;
ShaperNet& ShaperNet::operator=(ShaperNet&&) noexcept = default;
ShaperNet::~ShaperNet() = default;

// These accessors need a network that has not been moved from.
std::int64_t ShaperNet::input_feature_count() const { return impl_->input_feature_count; }
std::int64_t ShaperNet::order_feature_count() const { return impl_->order_head.weight.rows(); }
std::int64_t ShaperNet::mode_feature_count() const { return impl_->mode_head.weight.rows(); }

}  // namespace vantrel::control::model
