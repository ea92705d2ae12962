// Single-precision evaluation of the per-axis networks of a bundle.

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "shaper_net_impl.h"
#include "vantrel/native/error_types.h"

namespace vantrel::control::model {
namespace {

using ActivationRow = Eigen::Map<RowMajorMatrixXf>;

// Two activation rows, each as wide as the widest input, layer or head of the
// bundle: a layer reads one and writes the other, so that a call allocates
// them once instead of a fresh row per layer and axis. They belong to the
// call, not to the workspace, which threads may share.
class ActivationBuffers {
 public:
  explicit ActivationBuffers(const ModelBundle::Impl& bundle) {
    Eigen::Index widest = bundle.feature_schema.input_feature_count;
    for (const ShaperNet& network : bundle.networks) {
      const ShaperNet::Impl& net = ShaperNetAccess::Of(network);
      for (const ShaperDenseLayer& layer : net.body_layers) {
        widest = std::max(widest, layer.weight.rows());
      }
      widest = std::max({widest, net.order_head.weight.rows(), net.mode_head.weight.rows()});
    }
    input_.resize(widest);
    output_.resize(widest);
  }

  ActivationRow Input(Eigen::Index width) { return ActivationRow(input_.data(), 1, width); }
  ActivationRow Output(Eigen::Index width) { return ActivationRow(output_.data(), 1, width); }
  /// The output of the last layer becomes the input of the next.
  void Advance() { input_.swap(output_); }

 private:
  Eigen::VectorXf input_;
  Eigen::VectorXf output_;
};

// y = x · Wᵀ + b for a row of activations, in single precision throughout.
void ApplyLinearLayer(const ActivationRow& x, const RowMajorMatrixXf& weight, const Eigen::VectorXf& bias,
                      ActivationRow y) {
  y.noalias() = x * weight.transpose();
  y.rowwise() += bias.transpose();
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

// The checks of one feature matrix, in their order: the workspace, then the
// shape. Deduces the workspace's binding type, which only the bundle names.
template <typename Binding>
void CheckCall(const ModelBundle::Impl* bundle, const Binding* binding, const RowMajorMatrixXf& features) {
  if (bundle == nullptr || binding == nullptr || binding->bundle != bundle) {
    throw native::InvalidShapeError("workspace belongs to a different model bundle", "workspace");
  }
  if (features.rows() != static_cast<Eigen::Index>(bundle->networks.size()) ||
      features.cols() != bundle->feature_schema.input_feature_count) {
    throw native::InvalidShapeError("features must be [axes, input_features]", "features");
  }
}

// Finite features that give a non-finite mode are the weights' fault: a
// network whose activations overflow single precision. Its NaN would reach
// the shapers as a mode; non-finite features are the caller's and pass.
void RequireFiniteModes(const ModelBundle::Impl& bundle, const RowMajorMatrixXf& features, Eigen::Index axis,
                        const ActivationRow& mode) {
  if (mode.allFinite() || !features.row(axis).allFinite()) return;
  const std::string index = std::to_string(axis);
  throw native::ArtifactError(bundle.weights_path.string() + " network of axis " + index +
                                  " gives a non-finite mode output from finite features: its weights overflow "
                                  "single precision",
                              "/axes/" + index, "artifact=" + bundle.weights_path.string() + ";axis=" + index);
}

ModalNetworkOutputs Evaluate(const ModelBundle::Impl& bundle, const RowMajorMatrixXf& features,
                             ActivationBuffers& buffers) {
  const Eigen::Index axes = features.rows();
  const Eigen::Index mode_columns = 2 * bundle.max_mode_count();
  ModalNetworkOutputs outputs{RowMajorMatrixXf(axes, 1), RowMajorMatrixXf(axes, mode_columns)};
  for (Eigen::Index a = 0; a < axes; ++a) {
    const ShaperNet::Impl& net = ShaperNetAccess::Of(bundle.networks[static_cast<std::size_t>(a)]);
    Eigen::Index width = features.cols();
    buffers.Input(width) = features.row(a);
    for (const ShaperDenseLayer& layer : net.body_layers) {
      ActivationRow y = buffers.Output(layer.weight.rows());
      ApplyLinearLayer(buffers.Input(width), layer.weight, layer.bias, y);
      // Written as a comparison so that NaN and -0.0 pass through unchanged.
      for (float& v : y.reshaped()) {
        if (v < 0.0f) {
          v = 0.0f;
        }
      }
      width = y.cols();
      buffers.Advance();
    }
    const ActivationRow x = buffers.Input(width);
    ActivationRow order = buffers.Output(net.order_head.weight.rows());
    ApplyLinearLayer(x, net.order_head.weight, net.order_head.bias, order);
    outputs.first(a, 0) = OrderProbability(order(0, 0));
    const Eigen::Index mode_width = net.mode_head.weight.rows();
    ActivationRow mode = buffers.Output(mode_width);
    ApplyLinearLayer(x, net.mode_head.weight, net.mode_head.bias, mode);
    RequireFiniteModes(bundle, features, a, mode);
    outputs.second.row(a).leftCols(mode_width) = mode;
    // Columns of modes the axis does not have: a reader that ignores the
    // mode counts meets NaN, never a mode of zero.
    outputs.second.row(a).rightCols(mode_columns - mode_width).setConstant(std::numeric_limits<float>::quiet_NaN());
  }
  return outputs;
}

}  // namespace

ModalNetworkOutputs ModelBundle::InferBatch(const RowMajorMatrixXf& features, ModelWorkspace& workspace) const {
  CheckCall(impl_.get(), workspace.binding_.get(), features);
  ActivationBuffers buffers(*impl_);
  return Evaluate(*impl_, features, buffers);
}

ModalNetworkOutputSequence ModelBundle::InferSequence(const std::vector<RowMajorMatrixXf>& features,
                                                      ModelWorkspace& workspace) const {
  ModalNetworkOutputSequence outputs;
  outputs.first.reserve(features.size());
  outputs.second.reserve(features.size());
  std::optional<ActivationBuffers> buffers;  // once the first matrix has passed its checks
  for (const RowMajorMatrixXf& matrix : features) {
    CheckCall(impl_.get(), workspace.binding_.get(), matrix);
    if (!buffers) {
      buffers.emplace(*impl_);
    }
    ModalNetworkOutputs batch = Evaluate(*impl_, matrix, *buffers);
    outputs.first.push_back(std::move(batch.first));
    outputs.second.push_back(std::move(batch.second));
  }
  return outputs;
}

}  // namespace vantrel::control::model
