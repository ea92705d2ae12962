// model.ShaperLayerKind, ShaperDenseLayer, ShaperLinearHead and ShaperNet:
// a per-axis network built from Python's own arrays, to validate and inspect
// it (inference runs on loaded bundles only).

#include <pybind11/stl.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "docs/model_docs.h"
#include "model_bindings.h"
#include "vantrel/bindings/enum_members.h"
#include "vantrel/bindings/named_conversions.h"
#include "vantrel/bindings/numpy_arrays.h"
#include "vantrel/control/model/shaper_net.h"
#include "vantrel/native/error_types.h"
#include "vantrel/native/shape_refusal.h"

namespace vantrel::bindings {
namespace {

using control::model::ShaperDenseLayer;
using control::model::ShaperLayerKind;
using control::model::ShaperLinearHead;
using control::model::ShaperNet;

// Weights are matrices [out_features, in_features]; the sizes of weight and
// bias are related by ShaperNet, not here.
RowMajorMatrixXf WeightFromObject(py::handle weight) {
  // The memcpy below reads this buffer as one unbroken row-major block, the layout of
  // RowMajorMatrixXf, so both must keep the same element type and order.
  const py::array_t<float> values = Float32ArrayFromObject(weight);
  // The rank is settled first because shape(1) below exists only for two or more axes.
  if (values.ndim() != 2) {
    const std::vector<py::ssize_t> shape(values.shape(), values.shape() + values.ndim());
    throw native::InvalidShapeError(
        native::ShapeRefusal("weight must be two-dimensional", "(out_features, in_features)", shape), "weight");
  }
  // Rows are outputs and columns inputs: an array of shape (4, 3) gives a 4 by 3 matrix, and 12
  // floats are copied.
  RowMajorMatrixXf matrix(values.shape(0), values.shape(1));
  // An array such as (0, 3) is accepted and gives an empty matrix. Its data pointer may be null,
  // which memcpy does not allow even for zero bytes.
  if (matrix.size() > 0) std::memcpy(matrix.data(), values.data(), sizeof(float) * matrix.size());
  return matrix;
}

// Follows the steps of WeightFromObject with one axis. Shape (4,) gives four entries, and (0,)
// gives an empty vector without a copy.
Eigen::VectorXf BiasFromObject(py::handle bias) {
  const py::array_t<float> values = Float32ArrayFromObject(bias);
  if (values.ndim() != 1) {
    const std::vector<py::ssize_t> shape(values.shape(), values.shape() + values.ndim());
    throw native::InvalidShapeError(native::ShapeRefusal("bias must be one-dimensional", "(out_features,)", shape),
                                    "bias");
  }
  Eigen::VectorXf vector(values.shape(0));
  if (vector.size() > 0) std::memcpy(vector.data(), values.data(), sizeof(float) * vector.size());
  return vector;
}

// Weight and bias properties of a layer or head: each read a new copy.
template <typename Record, typename Class>
void DefineWeightAndBias(Class& cls) {
  namespace doc = docs::shaper_network;
  // The getters build a temporary from the const record and hand that to MoveToArray, so the
  // storage given to Python is the temporary's. Writing into the returned array leaves the layer
  // or head unchanged.
  cls.def_property_readonly(
         "weight", [](const Record& r) { return MoveToArray(RowMajorMatrixXf(r.weight)); }, doc::kWeight)
      .def_property_readonly(
          "bias", [](const Record& r) { return MoveToArray(Eigen::VectorXf(r.bias)); }, doc::kBias);
}

}  // namespace

// Layers and heads are registered before ShaperNet, because pybind11 writes a constructor's
// signature text when it is defined and can name only the Python types it already knows.
void BindShaperNetwork(py::module_& model) {
  namespace doc = docs::shaper_network;
  py::enum_<ShaperLayerKind> kind(model, "ShaperLayerKind", doc::kLayerKindClass, py::is_final());
  kind.value("LINEAR_RELU", ShaperLayerKind::LINEAR_RELU, doc::kLinearRelu);
  // Must follow the last value() call: pybind11 builds an enum's docstring from its members when
  // it is read, and this call freezes the text as it stands.
  PublishEnumDocstring(kind);

  // The weight is converted (and checked) before the bias.
  py::class_<ShaperDenseLayer> layer(model, "ShaperDenseLayer", doc::kDenseLayerClass, py::is_final());
  layer.def(py::init([](py::object weight, py::object bias) {
              // Held by unique_ptr, so a refused weight or bias frees the half-filled layer on the
              // way out.
              auto built = std::make_unique<ShaperDenseLayer>();
              // The kind is fixed here and is not a Python argument.
              built->kind = ShaperLayerKind::LINEAR_RELU;
              built->weight = WeightFromObject(weight);
              built->bias = BiasFromObject(bias);
              return built;
            }),
            py::arg("weight"), py::arg("bias"), doc::kLayerInit);
  DefineWeightAndBias<ShaperDenseLayer>(layer);

  py::class_<ShaperLinearHead> head(model, "ShaperLinearHead", doc::kHeadClass, py::is_final());
  // Both heads of a network have this one type, so only position or keyword tells order_head from
  // mode_head.
  head.def(py::init([](py::object weight, py::object bias) {
             auto built = std::make_unique<ShaperLinearHead>();
             built->weight = WeightFromObject(weight);
             built->bias = BiasFromObject(bias);
             return built;
           }),
           py::arg("weight"), py::arg("bias"), doc::kHeadInit);
  DefineWeightAndBias<ShaperLinearHead>(head);

  // The network keeps copies: the Python layers and heads stay independent.
  py::class_<ShaperNet>(model, "ShaperNet", doc::kNetClass, py::is_final())
      .def(py::init([](std::int64_t input_feature_count, std::vector<ShaperDenseLayer> body_layers,
                       const ShaperLinearHead& order_head, const ShaperLinearHead& mode_head) {
             // body_layers is already a vector of copies made by pybind11's list conversion, so it
             // is moved on. The heads come as references, for which pybind11 accepts no None.
             return std::make_unique<ShaperNet>(input_feature_count, std::move(body_layers), order_head, mode_head);
           }),
           py::arg("input_feature_count"), py::arg("body_layers"), py::arg("order_head"), py::arg("mode_head"),
           doc::kNetInit)
      .def_property_readonly("input_feature_count", &ShaperNet::input_feature_count, doc::kInputFeatureCount)
      .def_property_readonly("order_feature_count", &ShaperNet::order_feature_count, doc::kOrderFeatureCount)
      .def_property_readonly("mode_feature_count", &ShaperNet::mode_feature_count, doc::kModeFeatureCount);
}

}  // namespace vantrel::bindings
