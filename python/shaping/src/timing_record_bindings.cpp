// util.timing.JointStateBox, JointStateLimits and JointTrajectory: the
// trajectory records, built once and read-only from Python. Arrays read from
// them are new copies; only a box's bounds come back read-only.

#include <pybind11/stl.h>

#include <memory>
#include <optional>
#include <utility>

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
  std::optional<Eigen::VectorXd> times = OptionalFlattenedVectorFromObject(time);  // a column of times works too
  std::optional<double> period_s;
  if (!dt.is_none()) period_s = ScalarFromObject(dt);
  std::optional<RowMajorMatrixXd> given_jerks = OptionalMatrixNamedFromObject(jerks, "JointTrajectory.jerks");
  std::optional<RowMajorMatrixXd> given_accelerations =
      OptionalMatrixNamedFromObject(accelerations, "JointTrajectory.accelerations");
  std::optional<RowMajorMatrixXd> given_velocities =
      OptionalMatrixNamedFromObject(velocities, "JointTrajectory.velocities");
  RowMajorMatrixXd given_positions = MatrixNamedFromObject(positions, "JointTrajectory.positions");
  return std::make_unique<JointTrajectory>(std::move(given_positions), std::move(given_velocities),
                                           std::move(given_accelerations), std::move(times), period_s,
                                           std::move(given_jerks));
}

void BindJointStateBox(py::module_& timing) {
  py::class_<JointStateBox>(timing, "JointStateBox", py::is_final())
      .def(py::init([](py::object lower, py::object upper) {
             Eigen::VectorXd upper_bounds = CheckedVectorFromObject(upper, kBoundsMessage);
             Eigen::VectorXd lower_bounds = CheckedVectorFromObject(lower, kBoundsMessage);
             return std::make_unique<JointStateBox>(std::move(lower_bounds), std::move(upper_bounds));
           }),
           py::arg("lower"), py::arg("upper"))
      .def_property_readonly("lower",
                             [](const JointStateBox& box) { return MoveToReadOnlyArray(Eigen::VectorXd(box.lower)); })
      .def_property_readonly("upper",
                             [](const JointStateBox& box) { return MoveToReadOnlyArray(Eigen::VectorXd(box.upper)); });
}

void BindJointStateLimits(py::module_& timing) {
  using Box = std::optional<JointStateBox>;
  // The boxes are copied in and read out as copies.
  py::class_<JointStateLimits>(timing, "JointStateLimits", py::is_final())
      .def(py::init([](Box q, Box qd, Box qdd, Box qddd) {
             return std::make_unique<JointStateLimits>(std::move(q), std::move(qd), std::move(qdd), std::move(qddd));
           }),
           py::arg("q") = py::none(), py::arg("qd") = py::none(), py::arg("qdd") = py::none(),
           py::arg("qddd") = py::none())
      .def_property_readonly("q", [](const JointStateLimits& limits) { return limits.q; })
      .def_property_readonly("qd", [](const JointStateLimits& limits) { return limits.qd; })
      .def_property_readonly("qdd", [](const JointStateLimits& limits) { return limits.qdd; })
      .def_property_readonly("qddd", [](const JointStateLimits& limits) { return limits.qddd; });
}

void BindJointTrajectory(py::module_& timing) {
  using T = JointTrajectory;
  auto positions = [](const T& t) { return CopyToArray(t.positions); };
  auto time = [](const T& t) { return CopyToArray(t.time); };
  // Derived on first read and kept by the record.
  auto velocities = [](const T& t) { return CopyToArray(t.velocities()); };
  auto accelerations = [](const T& t) { return CopyToArray(t.accelerations()); };
  auto jerks = [](const T& t) { return CopyToArray(t.jerks()); };
  py::class_<T>(timing, "JointTrajectory", py::is_final())
      .def(py::init(&MakeTrajectory), py::arg("positions"), py::arg("velocities") = py::none(),
           py::arg("accelerations") = py::none(), py::arg("time") = py::none(), py::arg("dt") = py::none(),
           py::arg("jerks") = py::none())
      .def_property_readonly("positions", positions)
      .def_property_readonly("time", time)
      .def_property_readonly("velocities", velocities)
      .def_property_readonly("accelerations", accelerations)
      .def_property_readonly("jerks", jerks)
      .def_property_readonly("N", &T::sample_count)
      .def_property_readonly("dof", &T::joint_count)
      .def("copy", [](const T& t) { return std::make_unique<T>(t.Copy()); })
      .def_property_readonly("q", positions)
      .def_property_readonly("qd", velocities)
      .def_property_readonly("qdd", accelerations)
      .def_property_readonly("qddd", jerks)
      .def_property_readonly("t", time);
}

}  // namespace

void BindTimingRecords(py::module_& timing) {
  BindJointStateBox(timing);
  BindJointStateLimits(timing);
  BindJointTrajectory(timing);
}

}  // namespace vantrel::bindings
