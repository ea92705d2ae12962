// Single-precision evaluation of the per-axis networks of a bundle.

#include <cmath>

#include "shaper_net_impl.h"
#include "vantrel/native/error_types.h"

namespace vantrel::control::model {
namespace {

// x · Wᵀ + b for a row of activations, in single precision throughout.
RowMajorMatrixXf ApplyLinearLayer(const RowMajorMatrixXf& x, const RowMajorMatrixXf& weight,
                                  const Eigen::VectorXf& bias) {
  RowMajorMatrixXf y = x * weight.transpose();
  y.rowwise() += bias.transpose();
  return y;
}

// The probability that a second mode is present. exp(-v) overflows to
// infinity for very negative logits, which gives 0 and then the lower clamp.
float OrderProbability(float logit) {
  const float e = std::exp(-logit);
  const float s = 1.0f / (e + 1.0f);
  if (std::isnan(s)) {
    return kOrderNanReplacement;
  }
  if (s < kOrderClampMin) {
    return kOrderClampMin;
  }
  if (s > kOrderClampMax) {
    return kOrderClampMax;
  }
  return s;
}

}  // namespace

ModalNetworkOutputs ModelBundle::InferBatch(const RowMajorMatrixXf& features, ModelWorkspace& workspace) const {
  if (impl_ == nullptr || workspace.binding_ == nullptr || workspace.binding_->bundle != impl_.get()) {
    throw native::InvalidShapeError("workspace belongs to a different model bundle", "workspace");
  }
  const auto axes = static_cast<Eigen::Index>(impl_->networks.size());
  if (features.rows() != axes || features.cols() != impl_->feature_schema.input_feature_count) {
    throw native::InvalidShapeError("features must be [axes, input_features]", "features");
  }
  ModalNetworkOutputs outputs{RowMajorMatrixXf(axes, 1), RowMajorMatrixXf(axes, 4)};
  for (Eigen::Index a = 0; a < axes; ++a) {
    const ShaperNet::Impl& net = ShaperNetAccess::Of(impl_->networks[static_cast<std::size_t>(a)]);
    RowMajorMatrixXf x = features.row(a);
    for (const ShaperDenseLayer& layer : net.body_layers) {
      x = ApplyLinearLayer(x, layer.weight, layer.bias);
      // Written as a comparison so that NaN and -0.0 pass through unchanged.
      for (float& v : x.reshaped()) {
        if (v < 0.0f) {
          v = 0.0f;
        }
      }
    }
    const RowMajorMatrixXf order = ApplyLinearLayer(x, net.order_head.weight, net.order_head.bias);
    outputs.first(a, 0) = OrderProbability(order(0, 0));
    outputs.second.row(a) = ApplyLinearLayer(x, net.mode_head.weight, net.mode_head.bias).leftCols(4);
  }
  return outputs;
}

ModalNetworkOutputSequence ModelBundle::InferSequence(const std::vector<RowMajorMatrixXf>& features,
                                                      ModelWorkspace& workspace) const {
  ModalNetworkOutputSequence outputs;
  outputs.first.reserve(features.size());
  outputs.second.reserve(features.size());
  for (const RowMajorMatrixXf& matrix : features) {
    ModalNetworkOutputs batch = InferBatch(matrix, workspace);
    outputs.first.push_back(std::move(batch.first));
    outputs.second.push_back(std::move(batch.second));
  }
  return outputs;
}

}  // namespace vantrel::control::model
