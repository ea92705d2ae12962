// model.ModelBundle with its batch and sequence inference, ModelWorkspace,
// LoadedModelKind and ModelLoader.
//
// A bundle is immutable and shared freely: inference on one bundle from
// several threads needs no lock. A workspace is the caller's scratch, so one
// workspace serves one inference at a time: a second concurrent call on it
// is refused as busy instead of sharing it.

#include <pybind11/stl.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "docs/model_docs.h"
#include "model_bindings.h"
#include "vantrel/bindings/call_guard.h"
#include "vantrel/bindings/enum_members.h"
#include "vantrel/bindings/named_conversions.h"
#include "vantrel/bindings/numpy_arrays.h"
#include "vantrel/control/model/model_loader.h"
#include "vantrel/native/error_types.h"
#include "vantrel/native/shape_refusal.h"

namespace vantrel::bindings {
namespace {

using control::model::JointControllerModel;
using control::model::ModelBundle;
using control::model::ModelLoader;
using control::model::ModelWorkspace;

// This text is both the Python class name and the name handed to `Acquire`, so the guard and the
// registered class speak of the workspace by one name.
constexpr const char* kWorkspaceClass = "ModelWorkspace";
using BoundWorkspace = Guarded<ModelWorkspace>;

// Copies `rows * cols` floats, starting `first` elements into the buffer, into a matrix that owns
// its memory. The copy takes the elements as one contiguous row-major run, so `values` must be
// laid out that way and `first + rows * cols` must not exceed its size. The result doesn't depend
// on the Python array, which is what lets the callers infer on it without the interpreter lock.
RowMajorMatrixXf FeatureMatrix(const py::array_t<float>& values, py::ssize_t first, py::ssize_t rows,
                               py::ssize_t cols) {
  RowMajorMatrixXf matrix(rows, cols);
  // An empty matrix may have a null data pointer, which `memcpy` must not be given even for zero
  // bytes.
  if (matrix.size() > 0) std::memcpy(matrix.data(), values.data() + first, sizeof(float) * matrix.size());
  return matrix;
}

// Everything that touches Python objects, reading the features and building the two result arrays,
// happens with the interpreter lock held; only the inference between them runs without it.
py::tuple InferBatch(const ModelBundle& bundle, py::object features, BoundWorkspace& workspace) {
  // Taken before the features are read, so a busy workspace is refused before any conversion work.
  // `scratch` lives until the function returns and so covers the whole inference.
  auto scratch = workspace.Acquire(kWorkspaceClass);
  const py::array_t<float> values = Float32ArrayFromObject(features);
  // The rank is checked before `shape(0)` and `shape(1)` are read, since those indices exist only
  // for an array with two dimensions.
  if (values.ndim() != 2) {
    const std::vector<py::ssize_t> shape(values.shape(), values.shape() + values.ndim());
    throw native::InvalidShapeError(native::ShapeRefusal("features must be two-dimensional", "(N, features)", shape),
                                    "features");
  }
  const RowMajorMatrixXf matrix = FeatureMatrix(values, 0, values.shape(0), values.shape(1));
  // Declared outside the block below so that the outputs outlive it: they are filled without the
  // interpreter lock and turned into NumPy arrays once it is held again.
  control::model::ModalNetworkOutputs outputs;
  {
    py::gil_scoped_release release;
    outputs = bundle.InferBatch(matrix, *scratch);
  }
  return py::make_tuple(MoveToArray(std::move(outputs.first)), MoveToArray(std::move(outputs.second)));
}

// The matrices of one output kind stacked as [samples, axes, width].
py::array_t<float> Stacked(std::vector<RowMajorMatrixXf>&& matrices, py::ssize_t axes, py::ssize_t width) {
  const auto samples = static_cast<py::ssize_t>(matrices.size());
  // The samples lie one below the other in a single row-major buffer, which can then be read as
  // three dimensions without reordering. With 3 samples, 6 axes and width 4 the matrix is 18 x 4,
  // and sample 2 fills rows 12 to 17. Each input must be exactly `axes` x `width`. With no samples
  // the result still has the shape [0, axes, width].
  RowMajorMatrixXf stacked(samples * axes, width);
  for (py::ssize_t i = 0; i < samples; ++i) {
    stacked.middleRows(i * axes, axes) = matrices[static_cast<std::size_t>(i)];
  }
  return MoveToArray(std::move(stacked), {samples, axes, width});
}

// Works like `InferBatch`, but splits the three-dimensional input into one matrix per sample and
// stacks the outputs again with `Stacked`.
py::tuple InferSequence(const ModelBundle& bundle, py::object features, BoundWorkspace& workspace) {
  auto scratch = workspace.Acquire(kWorkspaceClass);
  const py::array_t<float> values = Float32ArrayFromObject(features);
  if (values.ndim() != 3) {
    throw native::InvalidShapeError("features must be [samples, axes, input_features]", "features");
  }
  const py::ssize_t samples = values.shape(0);
  const py::ssize_t axes = values.shape(1);
  const py::ssize_t inputs = values.shape(2);
  std::vector<RowMajorMatrixXf> matrices;
  matrices.reserve(static_cast<std::size_t>(samples));
  // Each sample takes up `axes * inputs` consecutive floats. For an input of shape [4, 6, 5],
  // sample 2 starts at element 2 * 6 * 5 = 60 and takes 30 elements. All samples are copied here,
  // while the interpreter lock is still held.
  for (py::ssize_t i = 0; i < samples; ++i) matrices.push_back(FeatureMatrix(values, i * axes * inputs, axes, inputs));
  control::model::ModalNetworkOutputSequence outputs;
  {
    py::gil_scoped_release release;
    outputs = bundle.InferSequence(matrices, *scratch);
  }
  // The bundle, not the outputs, gives the width: an empty sequence has none.
  return py::make_tuple(Stacked(std::move(outputs.first), axes, 1),
                        Stacked(std::move(outputs.second), axes, 2 * bundle.max_mode_count()));
}

// Python gets the loaded object itself, a ModelBundle or a JointControllerModel, and not a wrapper
// around the variant. Each is moved to the heap so that the Python object owns it.
py::object LoadAnyModel(const ::control::PathArgument& directory) {
  // The interpreter lock is released only inside this call. It is held again for the casts below,
  // which create Python objects.
  ModelLoader::LoadedModel loaded = LoadFromDirectory(directory, &ModelLoader::Load);
  if (auto* bundle = std::get_if<ModelBundle>(&loaded)) return py::cast(std::make_unique<ModelBundle>(std::move(*bundle)));
  return py::cast(std::make_unique<JointControllerModel>(std::move(std::get<JointControllerModel>(loaded))));
}

}  // namespace

void BindModelBundle(py::module_& model) {
  // Both classes exist before either's methods, so that signatures name them.
  namespace doc = docs::model_bundle;
  py::class_<ModelBundle> bundle(model, "ModelBundle", doc::kClass, py::is_final());
  py::class_<BoundWorkspace> workspace(model, kWorkspaceClass, doc::kWorkspaceClass, py::is_final());

  // `reference_internal` lets `feature_schema` refer into the bundle, and keeps the bundle alive
  // for as long as Python holds the schema.
  bundle
      .def_static(
          "load",
          [](const ::control::PathArgument& directory) {
            // The interpreter lock is back once `LoadFromDirectory` returns; the bundle is then
            // moved to the heap, where the new Python object owns it.
            return std::make_unique<ModelBundle>(LoadFromDirectory(directory, &ModelBundle::Load));
          },
          py::arg("directory"), doc::kLoad)
      .def_property_readonly("axis_count", &ModelBundle::axis_count, doc::kAxisCount)
      .def_property_readonly("artifact_version", &ModelBundle::artifact_version, doc::kArtifactVersion)
      .def_property_readonly("mode_counts", &ModelBundle::mode_counts, doc::kModeCounts)
      .def_property_readonly("max_mode_count", &ModelBundle::max_mode_count, doc::kMaxModeCount)
      .def_property_readonly("feature_schema", &ModelBundle::feature_schema, py::return_value_policy::reference_internal,
                             doc::kFeatureSchema)
      // A copy: the record is small and Python may keep it past the bundle.
      .def_property_readonly(
          "domain", [](const ModelBundle& b) { return b.domain(); }, doc::kDomain)
      .def_property_readonly(
          "calibrated_with", [](const ModelBundle& b) { return b.calibrated_with(); }, doc::kCalibratedWith)
      .def("infer_batch", &InferBatch, py::arg("features"), py::arg("workspace"), doc::kInferBatch)
      .def("infer_sequence", &InferSequence, py::arg("features"), py::arg("workspace"), doc::kInferSequence);

  // Bound for life to its bundle, which it keeps alive.
  workspace.def(py::init([](const ModelBundle& made_for) { return std::make_unique<BoundWorkspace>(made_for); }),
                py::arg("bundle"), py::keep_alive<1, 2>(), doc::kWorkspaceInit);

  py::enum_<ModelLoader::LoadedKind> kind(model, "LoadedModelKind", doc::kLoadedKindClass, py::is_final());
  kind.value("SHAPER", ModelLoader::LoadedKind::SHAPER, doc::kLoadedShaper)
      .value("JOINT_CONTROLLER", ModelLoader::LoadedKind::JOINT_CONTROLLER, doc::kLoadedJointController);
  PublishEnumDocstring(kind);

  // No constructor is bound, so Python can't create a ModelLoader and uses the class only for its
  // two static functions.
  py::class_<ModelLoader>(model, "ModelLoader", doc::kLoaderClass, py::is_final())
      .def_static("load", &LoadAnyModel, py::arg("directory"), doc::kLoaderLoad)
      .def_static(
          "inspect",
          [](const ::control::PathArgument& directory) { return LoadFromDirectory(directory, &ModelLoader::Inspect); },
          py::arg("directory"), doc::kLoaderInspect);
}

}  // namespace vantrel::bindings
