#pragma once

// The pieces of registration step 5 (`model`), one file each, and the one way
// every loader of the area reads its directory argument.

#include <pybind11/pybind11.h>

#include <string>
#include <utility>

#include "control/path_argument.h"

namespace vantrel::bindings {

namespace py = pybind11;

/// ShaperRuntimeFeatureSchema and load_shaper_runtime_feature_schema.
void BindFeatureSchema(py::module_& model);
/// ModelBundleDomain (before ModelBundle, whose domain it is).
void BindModelBundleDomain(py::module_& model);
/// ModelBundleCalibration (before ModelBundle, which states it).
void BindModelBundleCalibration(py::module_& model);
/// JointControllerPole, JointControllerAxis and JointControllerModel (after
/// ModelType).
void BindJointControllerModels(py::module_& model);
/// ShaperLayerKind, ShaperDenseLayer, ShaperLinearHead and ShaperNet.
void BindShaperNetwork(py::module_& model);
/// ModelBundle, ModelWorkspace, LoadedModelKind and ModelLoader (after the
/// feature schema and the joint-controller models).
void BindModelBundle(py::module_& model);

/// Runs `load` on `directory` unchanged (no normalisation, no existence
/// check), with the interpreter lock released. The loaders take the
/// directory as str, bytes or any os.PathLike (::control::PathArgument: an
/// exception raised by __fspath__ reaches the caller as raised).
template <typename Load>
auto LoadFromDirectory(const ::control::PathArgument& directory, Load&& load) {
  py::gil_scoped_release release;
  return std::forward<Load>(load)(directory.value);
}

}  // namespace vantrel::bindings
