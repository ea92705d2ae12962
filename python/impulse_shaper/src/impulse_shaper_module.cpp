// The `impulse_shaper` extension module: the standalone ZVD shaper for Python.
// Arguments are checked by the native code; its std::invalid_argument errors
// reach Python as ValueError through pybind11's default translation. Every
// call holds the interpreter lock throughout.

#include <pybind11/eigen.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <optional>
#include <tuple>
#include <vector>

#include "control/impulse_shaper.h"
#include "control/import_version_check.h"
#include "control/shared_axes_lifted.h"

namespace py = pybind11;

namespace {

// One modal matrix per sample, as Python passes them: a list that can hold a
// million small arrays.
struct ModalMatrixList {
  std::vector<Eigen::MatrixXd> matrices;
};

}  // namespace

namespace pybind11::detail {

// Converts like a list of Eigen matrices, but copies float64 arrays straight
// from their buffers and reuses the previous conversion when the same array
// object repeats, instead of staging every element through a temporary NumPy
// array. Anything else goes through the standard Eigen conversion, so the
// same arguments are accepted and refused.
template <>
struct type_caster<ModalMatrixList> {
  PYBIND11_TYPE_CASTER(ModalMatrixList, const_name("list[numpy.ndarray[numpy.float64[m, n]]]"));

  bool load(handle source, bool convert) {
    if (!isinstance<sequence>(source) || isinstance<str>(source) || isinstance<bytes>(source)) {
      return false;
    }
    const auto items = reinterpret_borrow<sequence>(source);
    value.matrices.clear();
    value.matrices.reserve(items.size());
    // Held so that a sequence producing temporaries cannot hand out a new
    // object at the address of a freed one.
    object previous;
    for (const auto item : items) {
      if (previous && item.ptr() == previous.ptr()) {
        value.matrices.push_back(value.matrices.back());
        continue;
      }
      if (!LoadOne(item, convert)) {
        return false;
      }
      previous = reinterpret_borrow<object>(item);
    }
    return true;
  }

 private:
  bool LoadOne(handle item, bool convert) {
    if (array_t<double>::check_(item) &&
        detail::check_flags(item.ptr(), detail::npy_api::NPY_ARRAY_ALIGNED_)) {
      const auto values = reinterpret_borrow<array>(item);
      if (values.ndim() == 2) {
        const ssize_t rows = values.shape(0);
        const ssize_t cols = values.shape(1);
        const ssize_t row_stride = values.strides(0);
        const ssize_t col_stride = values.strides(1);
        const char* base = static_cast<const char*>(values.data());
        Eigen::MatrixXd matrix(rows, cols);
        for (ssize_t r = 0; r < rows; ++r) {
          for (ssize_t c = 0; c < cols; ++c) {
            matrix(r, c) = *reinterpret_cast<const double*>(base + r * row_stride + c * col_stride);
          }
        }
        value.matrices.push_back(std::move(matrix));
        return true;
      }
    }
    make_caster<Eigen::MatrixXd> caster;
    if (!caster.load(item, convert)) {
      return false;
    }
    value.matrices.push_back(cast_op<Eigen::MatrixXd&&>(std::move(caster)));
    return true;
  }
};

}  // namespace pybind11::detail

namespace {

py::module_::module_def impulse_shaper_module_def;

py::dict ToDict(control::SharedAxesLiftedResult result) {
  py::dict out;
  out["positions"] = py::cast(std::move(result.positions));
  out["velocities"] = py::cast(std::move(result.velocities));
  out["accelerations"] = py::cast(std::move(result.accelerations));
  out["final_input_history"] = py::cast(std::move(result.final_input_history));
  out["final_y_history"] = py::cast(std::move(result.final_y_history));
  out["final_v_history"] = py::cast(std::move(result.final_v_history));
  out["final_a_history"] = py::cast(std::move(result.final_a_history));
  out["final_impulse"] = py::cast(std::move(result.final_impulse));
  out["final_M"] = result.final_M;
  out["M_sequence"] = py::cast(std::move(result.M_sequence));
  out["buffers_seeded"] = result.buffers_seeded;
  out["profile_impulse_seconds"] = result.profile_impulse_seconds;
  out["profile_schedule_seconds"] = result.profile_schedule_seconds;
  out["profile_tap_seconds"] = result.profile_tap_seconds;
  out["profile_history_seconds"] = result.profile_history_seconds;
  out["profile_finalize_seconds"] = result.profile_finalize_seconds;
  return out;
}

void register_zvd_shaper_bindings(py::module_& m) {
  using control::ImpulseShaper;
  m.doc() = "Python bindings of the native ImpulseShaper class.";

  py::class_<ImpulseShaper>(m, "ImpulseShaper")
      .def(py::init<double>(), py::arg("Ts"), "Initialize ImpulseShaper with sampling time Ts")
      .def(
          "shape_sample",
          [](ImpulseShaper& shaper, double x_i, const Eigen::MatrixXd& frf_params) {
            return std::get<0>(shaper.shapeSample(x_i, frf_params));
          },
          py::arg("x_i"), py::arg("frf_params"), "Shape a single input sample using current dynamics parameters")
      .def(
          "shape_trajectory",
          [](ImpulseShaper& shaper, const Eigen::VectorXd& x, const ModalMatrixList& varying_params,
             std::optional<int> max_threads) {
            return std::get<0>(shaper.shapeTrajectory(x, varying_params.matrices, true, max_threads));
          },
          py::arg("x"), py::arg("varying_params"), py::kw_only(), py::arg("max_threads") = py::none(),
          "Shape a complete trajectory using varying dynamics parameters")
      .def("finalize", &ImpulseShaper::finalize, py::arg("sample_count") = -1,
           "Append hold samples for the shaper delay and return them")
      .def("delay_samples", &ImpulseShaper::delay_samples, "Current shaper delay (M) in samples")
      .def("compute_zvd_shaper", &ImpulseShaper::compute_zvd_shaper, py::arg("params_array"),
           "Compute ZVD shaper impulse response for given dynamics parameters");

  m.def(
      "shape_shared_axes_lifted",
      [](const Eigen::MatrixXd& command, const ModalMatrixList& params_sequence,
         const Eigen::MatrixXd& initial_input_history, const Eigen::MatrixXd& initial_y_history,
         const Eigen::MatrixXd& initial_v_history, const Eigen::MatrixXd& initial_a_history, int initial_M,
         bool initial_buffers_seeded, double sample_time) {
        return ToDict(control::shapeSharedAxesLifted(command, params_sequence.matrices, initial_input_history,
                                                     initial_y_history, initial_v_history, initial_a_history,
                                                     initial_M, initial_buffers_seeded, sample_time));
      },
      py::arg("command"), py::arg("params_sequence"), py::arg("initial_input_history"),
      py::arg("initial_y_history"), py::arg("initial_v_history"), py::arg("initial_a_history"),
      py::arg("initial_M"), py::arg("initial_buffers_seeded"), py::arg("sample_time"),
      "Shape a shared-impulse multi-axis command block with lifted native loops");
}

}  // namespace

// Written out rather than through PYBIND11_MODULE so that the version check is
// the module's own, tested predicate.
PYBIND11_PLUGIN_IMPL(impulse_shaper) {
  if (!control::checkImportInterpreterVersion()) {
    return nullptr;
  }
  py::detail::get_internals();
  try {
    auto m = py::module_::create_extension_module("impulse_shaper", nullptr, &impulse_shaper_module_def);
    register_zvd_shaper_bindings(m);
    return m.ptr();
  } catch (py::error_already_set& e) {
    py::raise_from(e, PyExc_ImportError, "initialization failed");
    return nullptr;
  } catch (const std::exception& e) {
    py::set_error(PyExc_ImportError, e.what());
    return nullptr;
  }
}
