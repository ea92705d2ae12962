// util.timing.JointStateBox, JointStateLimits and JointTrajectory: the
// trajectory records, built once and read-only from Python. Arrays read from
// them are new copies; only a box's bounds come back read-only.

#include <pybind11/stl.h>

#include <memory>
#include <optional>
#include <utility>

#include "docs/timing_docs.h"
#include "timing_bindings.h"
#include "vantrel/bindings/named_conversions.h"
#include "vantrel/bindings/numpy_arrays.h"
#include "vantrel/util/timing/joint_state_limits.h"
#include "vantrel/util/timing/joint_trajectory.h"

namespace vantrel::bindings {
namespace {

using native::RowMajorMatrixXd;
using util::timing::JointStateBox;
using util::timing::JointStateLimits;
using util::timing::JointTrajectory;

constexpr const char* kBoundsMessage = "Joint-state limits must be one-dimensional.";

// Converted in the order that decides which faulty argument is reported.
std::unique_ptr<JointTrajectory> MakeTrajectory(py::object positions, py::object velocities, py::object accelerations,
                                                py::object time, py::object dt, py::object jerks) {
  // Each conversion is its own statement because C++ leaves the evaluation order of function
  // arguments open. If both `dt` and `positions` are faulty, the error for `dt` is raised, since
  // positions come last.
  std::optional<Eigen::VectorXd> times = OptionalFlattenedVectorFromObject(time);  // a column of times works too
  std::optional<double> period_s;
  // None leaves the period empty, so the record can tell a missing `dt` from a given one, zero
  // included.
  if (!dt.is_none()) period_s = ScalarFromObject(dt);
  std::optional<RowMajorMatrixXd> given_jerks = OptionalMatrixNamedFromObject(jerks, "JointTrajectory.jerks");
  std::optional<RowMajorMatrixXd> given_accelerations =
      OptionalMatrixNamedFromObject(accelerations, "JointTrajectory.accelerations");
  std::optional<RowMajorMatrixXd> given_velocities =
      OptionalMatrixNamedFromObject(velocities, "JointTrajectory.velocities");
  RowMajorMatrixXd given_positions = MatrixNamedFromObject(positions, "JointTrajectory.positions");
  // Reached only when no conversion has thrown, so a bad argument leaves no half-built record. The
  // converted matrices are moved in, which avoids a second copy of each.
  return std::make_unique<JointTrajectory>(std::move(given_positions), std::move(given_velocities),
                                           std::move(given_accelerations), std::move(times), period_s,
                                           std::move(given_jerks));
}

// Registers a box that has getters but no setters, so Python cannot replace a bound after
// construction. Each getter copies the bound into a temporary vector and gives that to
// MoveToReadOnlyArray, so the array stays valid after the box is gone.
void BindJointStateBox(py::module_& timing) {
  namespace doc = docs::joint_state_box;
  py::class_<JointStateBox>(timing, "JointStateBox", doc::kClass, py::is_final())
      .def(py::init([](py::object lower, py::object upper) {
             // Both bounds share one message and no field; the detail after
             // it names the bound.
             Eigen::VectorXd upper_bounds = CheckedVectorFromObject(upper, kBoundsMessage, std::nullopt, "(n,) for upper");
             // Converted after `upper`, so when both bounds are malformed the error names upper.
             Eigen::VectorXd lower_bounds = CheckedVectorFromObject(lower, kBoundsMessage, std::nullopt, "(n,) for lower");
             // The constructor takes lower first, the reverse of the conversion order above; both
             // are vectors of the same type, so a swap would still compile.
             return std::make_unique<JointStateBox>(std::move(lower_bounds), std::move(upper_bounds));
           }),
           py::arg("lower"), py::arg("upper"), doc::kInit)
      .def_property_readonly(
          "lower", [](const JointStateBox& box) { return MoveToReadOnlyArray(Eigen::VectorXd(box.lower)); },
          doc::kLower)
      .def_property_readonly(
          "upper", [](const JointStateBox& box) { return MoveToReadOnlyArray(Eigen::VectorXd(box.upper)); },
          doc::kUpper);
}

void BindJointStateLimits(py::module_& timing) {
  using Box = std::optional<JointStateBox>;
  // The boxes are copied in and read out as copies.
  namespace doc = docs::joint_state_limits;
  py::class_<JointStateLimits>(timing, "JointStateLimits", doc::kClass, py::is_final())
      .def(py::init([](Box q, Box qd, Box qdd, Box qddd) {
             // The boxes arrive by value, so moving them empties only this call's own copies and
             // leaves the caller's Python objects as they were.
             return std::make_unique<JointStateLimits>(std::move(q), std::move(qd), std::move(qdd), std::move(qddd));
           }),
           py::arg("q") = py::none(), py::arg("qd") = py::none(), py::arg("qdd") = py::none(),
           py::arg("qddd") = py::none(), doc::kInit)
      .def_property_readonly(
          "q", [](const JointStateLimits& limits) { return limits.q; }, doc::kQ)
      .def_property_readonly(
          "qd", [](const JointStateLimits& limits) { return limits.qd; }, doc::kQd)
      .def_property_readonly(
          "qdd", [](const JointStateLimits& limits) { return limits.qdd; }, doc::kQdd)
      .def_property_readonly(
          "qddd", [](const JointStateLimits& limits) { return limits.qddd; }, doc::kQddd);
}

// Registers each getter under a long and a short name, such as `positions` and `q`, from one
// lambda, so the two names cannot drift apart.
void BindJointTrajectory(py::module_& timing) {
  using T = JointTrajectory;
  // Every read copies the whole matrix, and the copy is writable without touching the record.
  // Python code that reads `trajectory.positions[i]` in a loop over 1000 samples makes 1000 full
  // copies, so it should read the attribute once before the loop.
  auto positions = [](const T& t) { return CopyToArray(t.positions); };
  auto time = [](const T& t) { return CopyToArray(t.time); };
  // Derived on first read and kept by the record.
  auto velocities = [](const T& t) { return CopyToArray(t.velocities()); };
  // Goes through the accessor, like velocities and jerks, and not through a plain member as
  // positions do, so that values not given at construction can be supplied.
  auto accelerations = [](const T& t) { return CopyToArray(t.accelerations()); };
  auto jerks = [](const T& t) { return CopyToArray(t.jerks()); };
  namespace doc = docs::joint_trajectory;
  py::class_<T>(timing, "JointTrajectory", doc::kClass, py::is_final())
      .def(py::init(&MakeTrajectory), py::arg("positions"), py::arg("velocities") = py::none(),
           py::arg("accelerations") = py::none(), py::arg("time") = py::none(), py::arg("dt") = py::none(),
           py::arg("jerks") = py::none(), doc::kInit)
      .def_property_readonly("positions", positions, doc::kPositions)
      .def_property_readonly("time", time, doc::kTime)
      .def_property_readonly("velocities", velocities, doc::kVelocities)
      .def_property_readonly("accelerations", accelerations, doc::kAccelerations)
      .def_property_readonly("jerks", jerks, doc::kJerks)
      .def_property_readonly("N", &T::sample_count, doc::kN)
      .def_property_readonly("dof", &T::joint_count, doc::kDof)
      .def(
          "copy", [](const T& t) { return std::make_unique<T>(t.Copy()); }, doc::kCopy)
      .def_property_readonly("q", positions, doc::kQ)
      .def_property_readonly("qd", velocities, doc::kQd)
      .def_property_readonly("qdd", accelerations, doc::kQdd)
      .def_property_readonly("qddd", jerks, doc::kQddd)
      .def_property_readonly("t", time, doc::kT);
}

}  // namespace

// The box must be registered before the limits: pybind11 writes a function's signature text when
// it is defined, and an unregistered JointStateBox would show there under its C++ name.
void BindTimingRecords(py::module_& timing) {
  BindJointStateBox(timing);
  BindJointStateLimits(timing);
  BindJointTrajectory(timing);
}

}  // namespace vantrel::bindings
