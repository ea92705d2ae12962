// control.runtime.SharedAxisShaperSession: several axes shaped with one ZVD
// impulse per sample, a block of samples at a time.

#include <pybind11/stl.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "docs/runtime_shaper_docs.h"
#include "runtime_bindings.h"
#include "vantrel/bindings/call_guard.h"
#include "vantrel/bindings/named_conversions.h"
#include "vantrel/bindings/numpy_arrays.h"
#include "vantrel/control/runtime/impulse_timing.h"
#include "vantrel/control/runtime/shared_axis_shaper_session.h"
#include "vantrel/native/error_types.h"
#include "vantrel/native/shape_refusal.h"

namespace vantrel::bindings {
namespace {

using control::runtime::ModalParameterMatrix;
using control::runtime::SharedAxisShaperSession;
using control::runtime::SharedAxisShapingResult;

// Serves both as the Python class name and as the name given to each Acquire() below.
constexpr const char* kClassName = "SharedAxisShaperSession";
// Used for two refusals: an object that is no array, and an array of the wrong rank.
constexpr const char* kCommandMessage = "command must be a two-dimensional numpy array";
// One text for the Python keyword, the error field and the item name in messages; changing it
// changes the keyword callers write.
constexpr const char* kParameters = "shared_modal_parameters_by_sample";

// Keeps the session and its period behind one guard, so a single Acquire() reaches both. Both are
// set from the same constructor argument.
struct SessionState {
  SessionState(std::int64_t axis_count, double sample_time_s, std::optional<std::int64_t> max_delay_samples,
               control::runtime::ImpulseTiming impulse_timing)
      : session(axis_count, sample_time_s, max_delay_samples, impulse_timing), sample_time_s(sample_time_s) {}

  SharedAxisShaperSession session;
  // The session does not report its period; the mode checks need it.
  double sample_time_s;
};
using BoundSession = Guarded<SessionState>;

// Moves the four results out, so `result` is spent afterwards. It creates Python objects and
// therefore needs the GIL, which is why callers reach it after their release block has closed. The
// order of the tuple is what Python callers unpack.
py::tuple ResultTuple(SharedAxisShapingResult&& result) {
  return py::make_tuple(MoveToArray(std::move(result.positions)), MoveToArray(std::move(result.velocities)),
                        MoveToArray(std::move(result.accelerations)), MoveToArray(std::move(result.delay_samples)));
}

// Checks type, then rank, then axis count, and returns a matrix of its own. With axis_count 3,
// shape (100,) fails on rank, (100, 2) on the axis count, and (100, 3) passes. N is not limited
// here, so (0, 3) passes too.
native::RowMajorMatrixXd CommandFromObject(py::handle command, std::int64_t axis_count) {
  if (!IsNdarray(command)) throw native::InvalidArgumentError(kCommandMessage, "command");
  const DoubleArray values = DoubleArray::From(command);
  const std::string expected = "(N, " + std::to_string(axis_count) + ")";
  if (values.ndim() != 2) {
    throw native::InvalidShapeError(native::ShapeRefusal(kCommandMessage, expected, values.shape()), "command");
  }
  // Comes after the rank check, since shape(1) has no meaning for a one-dimensional array.
  if (values.shape(1) != axis_count) {
    throw native::InvalidShapeError(
        native::ShapeRefusal("command axis count must match axis_count", expected, values.shape()), "command");
  }
  return values.ToMatrix(values.shape(0), values.shape(1));
}

// Every check and conversion runs before the session is fed, so a refused
// call leaves it as it was.
py::tuple ShapeTrajectory(BoundSession& bound, py::object command, py::object parameters) {
  // This handle lives until the function returns, so it is still held while the GIL is released
  // below.
  auto state = bound.Acquire(kClassName);
  const native::RowMajorMatrixXd rows = CommandFromObject(command, state->session.axis_count());
  // Tested before the length is asked for, so that a generator, say, is refused with the
  // argument's name instead of Python's own TypeError from len().
  if (!PySequence_Check(parameters.ptr())) {
    throw native::InvalidArgumentError("shared_modal_parameters_by_sample must be a sequence", kParameters);
  }
  const Py_ssize_t length = PySequence_Size(parameters.ptr());
  // A __len__ written in Python can raise; that error is passed on unchanged.
  if (length < 0) throw py::error_already_set();
  // One matrix is needed for each row of the command: 100 rows with 99 matrices are refused.
  // Comparing counts first spares the conversion of a sequence that cannot match.
  if (length != rows.rows()) {
    throw native::InvalidArgumentError("shared modal parameter count must match command samples", kParameters);
  }
  // Both names are the same here, so a refusal reads alike for the first item and for later ones.
  const std::vector<ModalParameterMatrix> modes = ModalMatricesFromSequence(parameters, kParameters, kParameters);
  RequireShapeableModes(modes, state->sample_time_s);
  SharedAxisShapingResult result;
  {
    // Inside this block only C++ values are used: `rows` and `modes` are copies, so other Python
    // threads may run, and even change the source arrays, without affecting the computation.
    py::gil_scoped_release release;
    result = state->session.ShapeTrajectory(rows, modes);
  }
  return ResultTuple(std::move(result));
}

// None for sample_count arrives as an empty optional. The value goes to the session as given, with
// no check of its range here.
py::tuple Finalize(BoundSession& bound, std::optional<std::int64_t> sample_count) {
  auto state = bound.Acquire(kClassName);
  SharedAxisShapingResult result;
  {
    py::gil_scoped_release release;
    result = state->session.Finalize(sample_count);
  }
  return ResultTuple(std::move(result));
}

// Works as ShapeTrajectory does, but without a command there is no row count to compare with: the
// number of matrices is handed to the session as it is.
py::tuple FinalizeWithModes(BoundSession& bound, py::object tail_modes) {
  auto state = bound.Acquire(kClassName);
  if (!PySequence_Check(tail_modes.ptr())) {
    throw native::InvalidArgumentError("tail_modes must be a sequence", "tail_modes");
  }
  // An empty sequence gives an empty vector and is not refused at this point.
  const std::vector<ModalParameterMatrix> modes = ModalMatricesFromSequence(tail_modes, "tail_modes", "tail_modes");
  RequireShapeableModes(modes, state->sample_time_s);
  SharedAxisShapingResult result;
  {
    py::gil_scoped_release release;
    result = state->session.FinalizeWithModes(modes);
  }
  return ResultTuple(std::move(result));
}

// Makes a property getter from a function on the session. The guard handle is a temporary that
// lasts to the end of the return expression, so it is held while `read` runs. The lambda returns
// by value, so no reference into the session outlives the guard.
template <typename Read>
auto Reader(Read read) {
  return [read](BoundSession& bound) { return read(bound.Acquire(kClassName)->session); };
}

}  // namespace

void BindSharedAxisShaperSession(py::module_& runtime) {
  namespace doc = docs::shared_axis_session;
  py::class_<BoundSession>(runtime, kClassName, doc::kClass, py::is_final())
      .def(py::init([](std::int64_t axis_count, double Ts, std::optional<std::int64_t> max_delay_samples,
                       const std::string& impulse_timing) {
             // The timing text is parsed before the session is built, so a text the parser refuses
             // leaves no object behind. Python only meets the timing as a string, here and in the
             // property below.
             return std::make_unique<BoundSession>(axis_count, Ts, max_delay_samples,
                                                   control::runtime::ParseImpulseTiming(impulse_timing));
           }),
           py::arg("axis_count"), py::arg("Ts"), py::arg("max_delay_samples") = py::none(),
           py::arg("impulse_timing") = "instantaneous", doc::kInit)
      .def_property_readonly("axis_count", Reader([](const SharedAxisShaperSession& s) { return s.axis_count(); }),
                             doc::kAxisCount)
      .def_property_readonly("impulse_timing", Reader([](const SharedAxisShaperSession& s) {
                               return std::string(ToString(s.impulse_timing()));
                             }),
                             docs::impulse_shaper::kImpulseTiming)
      .def_property_readonly("delay_samples_by_axis", Reader([](const SharedAxisShaperSession& s) {
                               return MoveToArray(s.delay_samples_by_axis());
                             }),
                             doc::kDelaySamplesByAxis)
      .def_property_readonly("held_inputs",
                             Reader([](const SharedAxisShaperSession& s) { return MoveToArray(s.held_inputs()); }),
                             doc::kHeldInputs)
      .def_property_readonly("diagnostics", Reader([](const SharedAxisShaperSession& s) { return s.diagnostics(); }),
                             doc::kDiagnostics)
      .def("shape_trajectory", &ShapeTrajectory, py::arg("command"), py::arg(kParameters), doc::kShapeTrajectory)
      .def("finalize", &Finalize, py::arg("sample_count") = py::none(), doc::kFinalize)
      .def("finalize_with_modes", &FinalizeWithModes, py::arg("tail_modes"), doc::kFinalizeWithModes)
      .def(
          "reset_state", [](BoundSession& bound) { bound.Acquire(kClassName)->session.ResetState(); },
          doc::kResetState);
}

}  // namespace vantrel::bindings
