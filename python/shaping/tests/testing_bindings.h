#pragma once

// The parts of `_shaper_core_testing` kept in files of their own.

#include <pybind11/pybind11.h>

#include <vector>

#include "vantrel/native/row_major_matrix.h"

namespace vantrel::bindings {

namespace py = pybind11;

/// A matrix as plain lists, the form the native references take and give.
using Rows = std::vector<std::vector<double>>;

/// The rows of `values`, each a list.
inline Rows ToRows(const native::RowMajorMatrixXd& values) {
  Rows rows;
  for (Eigen::Index r = 0; r < values.rows(); ++r) {
    rows.emplace_back(values.row(r).data(), values.row(r).data() + values.cols());
  }
  return rows;
}

/// Fake window handles of both kinds, buffers over producers that fail or
/// stamp their windows, an appendable window buffer, and a shaper window
/// qualification result: the objects `control.window` serves that only the
/// backend makes.
void BindWindowTesting(py::module_& module);

/// The residual switch planner and the limits check called directly on
/// requests built from plain lists, as the reference of the bindings.
void BindResidualTesting(py::module_& module);

/// A native backend session driven from plain values and arrays, as the
/// reference of ShaperCore's bindings.
void BindBackendTesting(py::module_& module);

}  // namespace vantrel::bindings
