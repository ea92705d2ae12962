// The `impulse_shaper` extension module: the standalone ZVD shaper for Python.
// Arguments are checked by the native code; its std::invalid_argument errors
// reach Python as ValueError through pybind11's default translation. Every
// call holds the interpreter lock throughout.

#include <pybind11/eigen.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <stdexcept>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "control/impulse_shaper.h"
#include "control/modal_schedule.h"
#include "control/extension_module_init.h"
#include "control/shared_axes_lifted.h"
#include "impulse_shaper_docs.h"
#include "vantrel/native/shape_refusal.h"

namespace py = pybind11;

namespace {

// One modal matrix per sample, as Python passes them: a list that can hold a
// million small arrays, kept as runs of equal matrices.
struct ModalMatrixList {
  control::ModalSchedule schedule;
  // The shape of an array given for the whole list, and the index and shape
  // of the first item that is not a matrix: the schedule holds a 1-D item
  // as a column, and its refusal should show what was given.
  std::optional<std::vector<py::ssize_t>> array_shape;
  std::optional<std::pair<std::size_t, std::vector<py::ssize_t>>> first_flat_item;
  // The per-sample matrices, for the lifted block shaper, which takes them
  // one by one.
  std::vector<Eigen::MatrixXd> Matrices() const {
    std::vector<Eigen::MatrixXd> matrices;
    matrices.reserve(schedule.sample_count());
    for (std::size_t run = 0; run < schedule.run_count(); ++run) {
      matrices.insert(matrices.end(), schedule.run_end(run) - schedule.run_begin(run),
                      Eigen::MatrixXd(schedule.matrix(run)));
    }
    return matrices;
  }
};

// A float64 argument that native code reads where it lies. NumPy can hand
// over elements at an address no double may be read from (a view at an odd
// byte offset of a buffer; its `aligned` flag is false): reading them is
// undefined behaviour, and vectorised loops may fault. Such an array is
// copied into aligned storage before it is mapped.
//
// An array of another dimension count than `Plain`'s (1 for a vector, 2 for
// a matrix) is taken unmapped, with its shape, so that the binding refuses
// it in words instead of as an unmatched overload that prints the array. A
// vector also takes a single column, (N, 1), as the signature pybind11
// writes for it (`numpy.float64[m, 1]`) promises.
template <typename Plain>
struct AlignedRef {
  const Eigen::Ref<const Plain>* mapped = nullptr;
  std::vector<py::ssize_t> shape;  // as given, for an array
  operator const Eigen::Ref<const Plain>&() const { return *mapped; }
};

// `message`, then the expected and the given shape of an unmapped argument.
template <typename Plain>
void RequireMapped(const AlignedRef<Plain>& argument, const std::string& message, const std::string& expected) {
  if (argument.mapped == nullptr) {
    throw std::invalid_argument(vantrel::native::ShapeRefusal(message, expected, argument.shape));
  }
}

}  // namespace

namespace pybind11::detail {

template <typename Plain>
struct type_caster<AlignedRef<Plain>> {
  using Mapped = make_caster<Eigen::Ref<const Plain>>;
  PYBIND11_TYPE_CASTER(AlignedRef<Plain>, Mapped::name);

  bool load(handle source, bool convert) {
    object readable = reinterpret_borrow<object>(source);
    if (npy_api::get().PyArray_Check_(source.ptr())) {
      const auto* proxy = array_proxy(source.ptr());
      value.shape.assign(proxy->dimensions, proxy->dimensions + proxy->nd);
      constexpr bool kVector = Plain::ColsAtCompileTime == 1;
      const bool column = kVector && proxy->nd == 2 && proxy->dimensions[1] == 1;
      if (proxy->nd != (kVector ? 1 : 2) && !column) return true;
    }
    if (npy_api::get().PyArray_Check_(source.ptr()) &&
        (array_proxy(source.ptr())->flags & npy_api::NPY_ARRAY_ALIGNED_) == 0) {
      readable = array::ensure(source, npy_api::NPY_ARRAY_ALIGNED_);
      if (!readable) return false;
    }
    // The mapping holds its array, the copy included, for the whole call.
    if (!mapped_.load(readable, convert)) return false;
    value.mapped = &static_cast<const Eigen::Ref<const Plain>&>(mapped_);
    return true;
  }

 private:
  Mapped mapped_;
};

// Converts like a list of Eigen matrices, but reads float64 arrays straight
// from their buffers into runs of equal matrices: an array object that
// repeats, or a matrix equal to the one before it, extends the run without
// being converted or checked again. Anything else goes through the standard
// Eigen conversion, so the same arguments are accepted and refused.
template <>
struct type_caster<ModalMatrixList> {
  PYBIND11_TYPE_CASTER(ModalMatrixList, const_name("list[numpy.ndarray[numpy.float64[m, n]]]"));

  bool load(handle source, bool convert) {
    if (!isinstance<sequence>(source) || isinstance<str>(source) || isinstance<bytes>(source)) {
      return false;
    }
    // A list or tuple is read in place; any other sequence is copied into a
    // list first, which also keeps every item alive while it is compared.
    const object items = reinterpret_steal<object>(PySequence_Fast(source.ptr(), "varying_params must be a sequence"));
    if (!items) {
      PyErr_Clear();
      return false;
    }
    const Py_ssize_t count = PySequence_Fast_GET_SIZE(items.ptr());
    PyObject** item = PySequence_Fast_ITEMS(items.ptr());
    value.schedule = control::ModalSchedule();
    value.array_shape.reset();
    value.first_flat_item.reset();
    if (npy_api::get().PyArray_Check_(source.ptr())) {
      const auto* proxy = array_proxy(source.ptr());
      value.array_shape.emplace(proxy->dimensions, proxy->dimensions + proxy->nd);
    }
    // Room for one run per item: untouched room costs no page, and a list
    // of matrices that change every sample then grows no vector.
    value.schedule.reserve(static_cast<std::size_t>(count), 2);
    const object float64 = reinterpret_steal<object>(
        reinterpret_cast<PyObject*>(npy_api::get().PyArray_DescrFromType_(npy_api::NPY_DOUBLE_)));
    PyObject* previous = nullptr;
    for (Py_ssize_t i = 0; i < count; ++i) {
      if (item[i] == previous) {
        value.schedule.repeat_last();
        continue;
      }
      if (!LoadOne(item[i], float64.ptr(), convert)) {
        return false;
      }
      if (!value.first_flat_item && npy_api::get().PyArray_Check_(item[i]) && array_proxy(item[i])->nd != 2) {
        const auto* proxy = array_proxy(item[i]);
        value.first_flat_item.emplace(static_cast<std::size_t>(i),
                                      std::vector<py::ssize_t>(proxy->dimensions, proxy->dimensions + proxy->nd));
      }
      previous = item[i];
    }
    return true;
  }

 private:
  bool LoadOne(PyObject* item, PyObject* float64, bool convert) {
    const auto& api = npy_api::get();
    if (api.PyArray_Check_(item)) {
      auto* proxy = array_proxy(item);
      const bool native_double =
          proxy->descr == float64 || api.PyArray_EquivTypes_(proxy->descr, float64);
      if (native_double && proxy->nd == 2 && (proxy->flags & npy_api::NPY_ARRAY_ALIGNED_) != 0) {
        const Py_intptr_t rows = proxy->dimensions[0];
        const Py_intptr_t cols = proxy->dimensions[1];
        const Py_intptr_t row_stride = proxy->strides[0];
        const Py_intptr_t col_stride = proxy->strides[1];
        if (row_stride % static_cast<Py_intptr_t>(sizeof(double)) == 0 &&
            col_stride % static_cast<Py_intptr_t>(sizeof(double)) == 0) {
          value.schedule.append(reinterpret_cast<const double*>(proxy->data), rows, cols,
                                row_stride / static_cast<Py_intptr_t>(sizeof(double)),
                                col_stride / static_cast<Py_intptr_t>(sizeof(double)));
          return true;
        }
      }
    }
    make_caster<Eigen::MatrixXd> caster;
    if (!caster.load(item, convert)) {
      return false;
    }
    value.schedule.append(cast_op<const Eigen::MatrixXd&>(caster));
    return true;
  }
};

}  // namespace pybind11::detail

namespace {

py::module_::module_def impulse_shaper_module_def;

// The first matrix of `params` that is not two-dimensional, refused in the
// words the native shaper uses for its place, with the shape it was given.
// Left to the native checks, which come first, when `x` is empty or the
// list does not match it.
void RequireMatrices(const Eigen::Ref<const Eigen::VectorXd>& x, const ModalMatrixList& params) {
  if (x.size() == 0 || params.schedule.sample_count() != static_cast<std::size_t>(x.size())) return;
  if (params.array_shape && params.array_shape->size() != 3) {
    throw std::invalid_argument(vantrel::native::ShapeRefusal(
        "each params must have 2 columns", "(N, m, 2) or a list of N (m, 2) arrays for varying_params",
        *params.array_shape));
  }
  if (!params.first_flat_item) return;
  const auto& [index, shape] = *params.first_flat_item;
  const char* message = index == 0 ? "each params must have 2 columns" : "params_array must have exactly 2 columns";
  throw std::invalid_argument(
      vantrel::native::ShapeRefusal(message, "(m, 2) for varying_params[" + std::to_string(index) + "]", shape));
}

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

  namespace doc = impulse_shaper_docs;
  py::class_<ImpulseShaper>(m, "ImpulseShaper", doc::kClass)
      .def(py::init([](double Ts) {
             auto shaper = std::make_unique<ImpulseShaper>(Ts);
             // Through Python's print, so that a redirected sys.stdout
             // receives the notice; the module never releases the GIL.
             shaper->setNoticeSink([](const std::string& line) { py::print(line, py::arg("flush") = true); });
             return shaper;
           }),
           py::arg("Ts"), doc::kInit)
      .def(
          "shape_sample",
          [](ImpulseShaper& shaper, double x_i, const AlignedRef<Eigen::MatrixXd>& frf_params) {
            RequireMapped(frf_params, control::kFrfParamsColumnsMessage, "(m, 2)");
            return std::get<0>(shaper.shapeSample(x_i, frf_params));
          },
          py::arg("x_i"), py::arg("frf_params"), doc::kShapeSample)
      .def(
          "shape_trajectory",
          [](ImpulseShaper& shaper, const AlignedRef<Eigen::VectorXd>& x, const ModalMatrixList& varying_params,
             std::optional<int> max_threads) {
            RequireMapped(x, "x must be one-dimensional", "(N,)");
            RequireMatrices(x, varying_params);
            return std::get<0>(shaper.shapeTrajectory(x, varying_params.schedule, true, max_threads));
          },
          py::arg("x"), py::arg("varying_params"), py::kw_only(), py::arg("max_threads") = py::none(),
          doc::kShapeTrajectory)
      .def("finalize", &ImpulseShaper::finalize, py::arg("sample_count") = -1, doc::kFinalize)
      .def("delay_samples", &ImpulseShaper::delay_samples, doc::kDelaySamples)
      .def(
          "compute_zvd_shaper",
          [](ImpulseShaper& shaper, const AlignedRef<Eigen::MatrixXd>& params_array) {
            RequireMapped(params_array, "params_array must have exactly 2 columns", "(m, 2)");
            return shaper.compute_zvd_shaper(params_array);
          },
          py::arg("params_array"), doc::kComputeZvdShaper)
      .def("__repr__", [](const ImpulseShaper& shaper) {
        return "ImpulseShaper(Ts=" + std::string(py::str(py::float_(shaper.sample_time_s()))) +
               ", delay_samples=" + std::to_string(shaper.delay_samples()) + ")";
      });

  m.def(
      "shape_shared_axes_lifted",
      [](const Eigen::MatrixXd& command, const ModalMatrixList& params_sequence,
         const Eigen::MatrixXd& initial_input_history, const Eigen::MatrixXd& initial_y_history,
         const Eigen::MatrixXd& initial_v_history, const Eigen::MatrixXd& initial_a_history, int initial_M,
         bool initial_buffers_seeded, double sample_time) {
        return ToDict(control::shapeSharedAxesLifted(command, params_sequence.Matrices(), initial_input_history,
                                                     initial_y_history, initial_v_history, initial_a_history,
                                                     initial_M, initial_buffers_seeded, sample_time));
      },
      py::arg("command"), py::arg("params_sequence"), py::arg("initial_input_history"),
      py::arg("initial_y_history"), py::arg("initial_v_history"), py::arg("initial_a_history"),
      py::arg("initial_M"), py::arg("initial_buffers_seeded"), py::arg("sample_time"),
      doc::kShapeSharedAxesLifted);
}

}  // namespace

// Written out rather than through PYBIND11_MODULE so that the version check is
// the module's own, tested predicate.
PYBIND11_PLUGIN_IMPL(impulse_shaper) {
  return control::initializeExtensionModule("impulse_shaper", impulse_shaper_module_def, register_zvd_shaper_bindings);
}
