// `_shaper_core_testing`: a test-only extension module. It throws every kind
// of native and standard error from several libraries, so the tests can see
// what `_shaper_core`'s process-wide translator makes of each; it exposes the
// shared argument conversions one by one; and it runs the module
// initialisation with registration steps that fail on purpose.

#include <pybind11/stl.h>

#include <cmath>
#include <limits>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>

#include "control/import_version_check.h"
#include "error_thrower.h"
#include "testing_bindings.h"
#include "vantrel/bindings/module_initialization.h"
#include "vantrel/bindings/named_conversions.h"
#include "vantrel/bindings/numpy_arrays.h"
#include "vantrel/control/model/model_bundle.h"
#include "vantrel/control/runtime/impulse_shaper.h"
#include "vantrel/control/runtime/shared_axis_shaper_session.h"
#include "vantrel/control/runtime/weighting_service.h"
#include "vantrel/control/shaper/residual_switch_modal_config.h"
#include "vantrel/native/error_types.h"
#include "vantrel/util/dynamics_model.h"
#include "vantrel/util/smootherstep.h"

namespace vantrel::bindings {
namespace {

using OptionalText = std::optional<std::string>;

// Throws the named class directly, so the translator meets the derived type itself.
// InvalidArgumentError is built without an artifact, so one passed with that name is dropped. An
// unknown name ends in std::invalid_argument, which a test can tell apart by its message.
[[noreturn]] void ThrowErrorClass(const std::string& name, const std::string& message, const OptionalText& field,
                                  const OptionalText& artifact) {
  if (name == "InvalidArgumentError") throw native::InvalidArgumentError(message, field);
  if (name == "InvalidShapeError") throw native::InvalidShapeError(message, field, artifact);
  if (name == "NotFoundError") throw native::NotFoundError(message, field, artifact);
  if (name == "UnsupportedError") throw native::UnsupportedError(message, field, artifact);
  if (name == "ArtifactError") throw native::ArtifactError(message, field, artifact);
  throw std::invalid_argument("unknown error class " + name);
}

// Accepts the same five names as ThrowErrorClass, so one list of names can drive both paths. A new
// error class has to be added to both functions.
testing::ErrorKind ErrorKindNamed(const std::string& name) {
  if (name == "InvalidArgumentError") return testing::ErrorKind::InvalidArgument;
  if (name == "InvalidShapeError") return testing::ErrorKind::InvalidShape;
  if (name == "NotFoundError") return testing::ErrorKind::NotFound;
  if (name == "UnsupportedError") return testing::ErrorKind::Unsupported;
  if (name == "ArtifactError") return testing::ErrorKind::Artifact;
  throw std::invalid_argument("unknown error class " + name);
}

// A failure inside the named shaper library, raised by its own code.
void FailInLibrary(const std::string& library, const std::string& path) {
  // None of these branches returns: each relies on its call to throw. If a library accepted the
  // bad value, control would fall through to the last line, and the test would see "no failure for
  // library" instead of a silent pass.
  if (library == "common") control::shaper::ResidualSwitchModalConfig(-1.0);
  if (library == "trajectory") util::Smootherstep(std::numeric_limits<double>::quiet_NaN());
  if (library == "model") control::model::ModelBundle::Load(path);
  if (library == "runtime") control::runtime::ImpulseShaper(0.0);
  // The braces matter. With parentheses this statement would declare a new variable named path
  // instead of building a model from the argument.
  if (library == "dynamics") util::DynamicsModel{path};
  // The path must name a model that loads, or the constructor throws first and the link lookup is
  // not reached.
  if (library == "dynamics_link") util::DynamicsModel{path}.ResolveLinkFrame(std::string("no_such_link"));
  throw std::invalid_argument("no failure for library " + library);
}

// The kinds include both bases and classes derived from them: out_of_range is a logic_error and
// overflow_error a runtime_error. A translator that tested a base first would hide the derived
// type. bad_alloc carries no text, so the message is ignored for it.
[[noreturn]] void ThrowStandard(const std::string& kind, const std::string& message) {
  if (kind == "invalid_argument") throw std::invalid_argument(message);
  if (kind == "domain_error") throw std::domain_error(message);
  if (kind == "length_error") throw std::length_error(message);
  if (kind == "out_of_range") throw std::out_of_range(message);
  if (kind == "range_error") throw std::range_error(message);
  if (kind == "overflow_error") throw std::overflow_error(message);
  if (kind == "logic_error") throw std::logic_error(message);
  if (kind == "runtime_error") throw std::runtime_error(message);
  if (kind == "bad_alloc") throw std::bad_alloc();
  // math.sqrt(-1.0) raises ValueError, which leaves this function as py::error_already_set, so the
  // final throw is not reached.
  if (kind == "python_error") {
    // A Python error raised while native code runs Python.
    py::module_::import("math").attr("sqrt")(-1.0);
  }
  throw std::invalid_argument("unknown kind " + kind);
}

void BindErrorSources(py::module_& module) {
  // Throws native::Error itself with a code chosen by number, where throw_error_class goes through
  // the named classes.
  module.def(
      "throw_native_error",
      [](int code, const std::string& message, const OptionalText& field, const OptionalText& artifact) {
        throw native::Error(static_cast<native::ErrorCode>(code), message, field, artifact);
      },
      py::arg("code"), py::arg("message"), py::arg("field") = py::none(), py::arg("artifact") = py::none());
  module.def("throw_error_class", &ThrowErrorClass, py::arg("name"), py::arg("message"),
             py::arg("field") = py::none(), py::arg("artifact") = py::none());
  // The name is resolved before the other library is called, so an unknown name fails in this
  // module and not in that library.
  module.def(
      "throw_from_other_library",
      [](const std::string& name, const std::string& message, const OptionalText& field,
         const OptionalText& artifact) { testing::ThrowFromLibrary(ErrorKindNamed(name), message, field, artifact); },
      py::arg("name"), py::arg("message"), py::arg("field") = py::none(), py::arg("artifact") = py::none());
  // The path defaults to an empty string because only the model and the two dynamics cases read
  // it.
  module.def("fail_in_library", &FailInLibrary, py::arg("library"), py::arg("path") = std::string());
  module.def("throw_standard", &ThrowStandard, py::arg("kind"), py::arg("message") = std::string());
}

void BindConversions(py::module_& module) {
  // The converters take py::object, so pybind11 does no conversion of its own first and the
  // function under test sees the caller's object. The arguments in this group have no names, so
  // tests pass them by position.
  module.def("modal_matrix", [](py::object object, const std::string& name) {
    return MoveToArray(ModalMatrixFromArray(object, name));
  });
  module.def("modal_matrices", [](py::object sequence, const std::string& first_name, const std::string& name) {
    return MoveToTupleOfArrays(ModalMatricesFromSequence(sequence, first_name, name));
  });
  // The conversion alone, for timing: no result arrays to build.
  module.def("count_modal_matrices", [](py::object sequence, const std::string& first_name, const std::string& name) {
    return ModalMatricesFromSequence(sequence, first_name, name).size();
  });
  module.def("one_dimensional", [](py::object object, const std::string& name) {
    return MoveToArray(OneDimensionalFromObject(object, name));
  });
  module.def("two_dimensional", [](py::object object, const std::string& name) {
    return MoveToArray(TwoDimensionalFromObject(object, name));
  });
  module.def("matrix_named", [](py::object object, const std::string& name) {
    return MoveToArray(MatrixNamedFromObject(object, name));
  });
  module.def("flattened", [](py::object object) { return MoveToArray(FlattenedVectorFromObject(object)); });
  module.def("blend_operand", [](py::object object) {
    // Not const, so the matrix can be moved out. The shape is a separate member, unaffected by
    // that move, and is returned next to the matrix as a tuple.
    BlendOperand operand = BlendOperandFromObject(object);
    return py::make_tuple(MoveToArray(std::move(operand.matrix)), py::tuple(py::cast(operand.shape)));
  });
  module.def("scalar", [](py::object object) { return ScalarFromObject(object); });
  module.def("number_named",
             [](py::object object, const std::string& name) { return NumberNamedFromObject(object, name); });
}

// The native libraries called directly, with plain lists in and out, as the
// reference the bindings must reproduce bit for bit.
control::runtime::ModalParameterMatrix ModesFromRows(const Rows& rows) {
  // The width is fixed at two, so an empty list gives a 0 by 2 matrix. A row with fewer than two
  // numbers throws std::out_of_range.
  control::runtime::ModalParameterMatrix modes(static_cast<Eigen::Index>(rows.size()), 2);
  for (std::size_t r = 0; r < rows.size(); ++r) modes.row(static_cast<Eigen::Index>(r)) << rows[r].at(0), rows[r].at(1);
  return modes;
}

// A pointer cannot become a double, so the braces select the iterator-range constructor: a vector
// of three values gives a list of three, not a list of two pointers.
std::vector<double> ToList(const Eigen::VectorXd& values) { return {values.data(), values.data() + values.size()}; }

void BindNativeReferences(py::module_& module) {
  module.def("native_shape_trajectory", [](const std::vector<double>& x, const Rows& modes, double sample_time_s) {
    // A new shaper per call keeps the result independent of earlier calls. The signal is passed as
    // a view of x, which outlives the call.
    control::runtime::ImpulseShaper shaper(sample_time_s);
    const auto signal = shaper.ShapeTrajectory(
        Eigen::Map<const Eigen::VectorXd>(x.data(), static_cast<Eigen::Index>(x.size())), ModesFromRows(modes), true);
    return py::make_tuple(ToList(signal.positions), ToList(signal.velocities), ToList(signal.accelerations));
  });
  module.def("native_shape_shared_axes", [](const Rows& command, const Rows& modes, double sample_time_s) {
    // The first row sets the column count and at(0) throws on an empty command, so at least one
    // row is needed. A later row that is shorter throws in the loop.
    native::RowMajorMatrixXd rows(static_cast<Eigen::Index>(command.size()),
                                  static_cast<Eigen::Index>(command.at(0).size()));
    for (Eigen::Index r = 0; r < rows.rows(); ++r) {
      const auto& row = command[static_cast<std::size_t>(r)];
      for (Eigen::Index c = 0; c < rows.cols(); ++c) rows(r, c) = row.at(static_cast<std::size_t>(c));
    }
    control::runtime::SharedAxisShaperSession session(rows.cols(), sample_time_s);
    // The session takes one mode matrix per sample. The same matrix is repeated, so a command of
    // 100 rows gets 100 equal copies, which amounts to modes that stay constant over the
    // trajectory.
    const std::vector<control::runtime::ModalParameterMatrix> by_sample(command.size(), ModesFromRows(modes));
    const auto result = session.ShapeTrajectory(rows, by_sample);
    return py::make_tuple(ToRows(result.positions), ToRows(result.velocities), ToRows(result.accelerations));
  });
  module.def("native_infer_batch", [](const std::string& directory, const Rows& features) {
    const auto bundle = control::model::ModelBundle::Load(directory);
    control::model::ModelWorkspace workspace(bundle);
    // The width comes from the loaded model, not from the input, so a feature row shorter than the
    // model expects throws std::out_of_range in the loop.
    control::model::RowMajorMatrixXf matrix(static_cast<Eigen::Index>(features.size()),
                                            bundle.feature_schema().input_feature_count);
    for (Eigen::Index r = 0; r < matrix.rows(); ++r) {
      for (Eigen::Index c = 0; c < matrix.cols(); ++c) {
        // Narrowed to float, the type the model matrix holds, so 0.1 goes in as the nearest float.
        // A comparison has to give the bindings the same narrowed inputs.
        matrix(r, c) = static_cast<float>(features[static_cast<std::size_t>(r)].at(static_cast<std::size_t>(c)));
      }
    }
    const auto outputs = bundle.InferBatch(matrix, workspace);
    // Each float has an exact double, so widening the outputs loses nothing and a bit-for-bit
    // comparison stays meaningful.
    return py::make_tuple(ToRows(outputs.first.cast<double>()), ToRows(outputs.second.cast<double>()));
  });
  // The sample count is unsigned, so pybind11 refuses a negative number with TypeError before this
  // code runs. A transition time of None is handed on as an empty optional. The service is new on
  // each call and starts from initial_weight.
  module.def("native_weight_profile", [](double sample_time_s, double initial_weight, std::uint64_t samples,
                                         double target_weight, std::optional<double> transition_s, double rate_per_s,
                                         double max_transition_s) {
    control::runtime::WeightingService service(sample_time_s, initial_weight);
    return ToList(service.Profile(samples, target_weight, transition_s, rate_per_s, max_transition_s));
  });
}

// Module initialisation with a registration step that fails as asked.
void FailingStep(py::module_& module, const std::string& failure) {
  // Text that matches none of the cases returns normally, so the same probe can also show an
  // initialisation that succeeds.
  if (failure == "python") Submodule(module, "missing");
  if (failure == "not_module") {
    // Puts an integer where Submodule looks for a module, so the name exists but has the wrong
    // type.
    module.attr("plain") = 1;
    Submodule(module, "plain");
  }
  if (failure == "native") throw native::InvalidArgumentError("probe step refused its value", "value");
  if (failure == "standard") throw std::out_of_range("probe step index past the end");
}

py::object InitializeProbe(const std::string& failure) {
  // Each probe module keeps its definition for as long as the module lives.
  auto* definition = new py::module_::module_def();
  // The attribute and the submodule are set before the failing step, so a failure strikes a module
  // that is already partly filled.
  PyObject* module = InitializeExtensionModule(*definition, "_shaper_core_probe", [&](py::module_& probe) {
    probe.attr("first_step_ran") = true;
    py::module_ area = CreateSubmodule(probe, "area", "A submodule the first step creates.");
    area.attr("value") = 1;
    FailingStep(probe, failure);
  });
  // Null from the initialisation means a Python error is pending; error_already_set picks it up
  // and raises it in the caller of initialize_probe.
  if (module == nullptr) throw py::error_already_set();
  // The pointer is a new reference that this code owns, so it is stolen. Borrowing would add a
  // second reference that nobody releases.
  return py::reinterpret_steal<py::object>(module);
}

// The import has to come before the registrations: if it fails, its error leaves at once and no
// test function is registered.
void PopulateTesting(py::module_& module) {
  module.doc() = "Test support of _shaper_core: error sources, conversions, initialisation probes, window fakes.";
  // The translator under test is the one `_shaper_core` installs.
  py::module_::import("_shaper_core");
  BindErrorSources(module);
  BindConversions(module);
  BindNativeReferences(module);
  module.def("initialize_probe", &InitializeProbe, py::arg("failure"));
  BindWindowTesting(module);
  BindResidualTesting(module);
  BindBackendTesting(module);
}

// CPython keeps a pointer to the definition for the module's lifetime, so it has static storage
// instead of living in the init function.
py::module_::module_def testing_definition;

}  // namespace
}  // namespace vantrel::bindings

// The macro defines the function PyInit__shaper_core_testing that the interpreter looks up, so
// this name, the string below and the built file's name must agree.
PYBIND11_PLUGIN_IMPL(_shaper_core_testing) {
  // Checked before any module is created; returning nullptr makes the import fail.
  if (!control::checkImportInterpreterVersion()) return nullptr;
  // Uses the same initialisation routine as the probes, so an exception in PopulateTesting takes
  // the path they exercise.
  return vantrel::bindings::InitializeExtensionModule(vantrel::bindings::testing_definition, "_shaper_core_testing",
                                                     &vantrel::bindings::PopulateTesting);
}
