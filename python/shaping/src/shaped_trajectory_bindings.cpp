// control.shaper.ShapedTrajectory: a shaped result (positions, velocities,
// accelerations [samples, joints] and sample times) as Python holds it.

#include <memory>

#include "control_bindings.h"
#include "docs/control_docs.h"
#include "vantrel/bindings/named_conversions.h"
#include "vantrel/bindings/numpy_arrays.h"
#include "vantrel/native/shaped_trajectory.h"

namespace vantrel::bindings {

void BindShapedTrajectory(py::module_& shaper) {
  using native::RowMajorMatrixXd;
  using native::ShapedTrajectory;
  // The four parts are not compared with one another here: the functions that
  // take a trajectory check what they need.
  namespace doc = docs::shaped_trajectory;
  py::class_<ShapedTrajectory>(shaper, "ShapedTrajectory", doc::kClass, py::is_final())
      .def(py::init([](py::object positions, py::object velocities, py::object accelerations, py::object time) {
             auto trajectory = std::make_unique<ShapedTrajectory>();
             trajectory->positions = MatrixNamedFromObject(positions, "positions");
             trajectory->velocities = MatrixNamedFromObject(velocities, "velocities");
             trajectory->accelerations = MatrixNamedFromObject(accelerations, "accelerations");
             trajectory->time = FlattenedVectorFromObject(time);
             return trajectory;
           }),
           py::arg("positions"), py::arg("velocities"), py::arg("accelerations"), py::arg("time"), doc::kInit)
      // Each read is a new copy: the object stays as it was built.
      .def_property_readonly(
          "positions", [](const ShapedTrajectory& t) { return MoveToArray(RowMajorMatrixXd(t.positions)); },
          doc::kPositions)
      .def_property_readonly(
          "velocities", [](const ShapedTrajectory& t) { return MoveToArray(RowMajorMatrixXd(t.velocities)); },
          doc::kVelocities)
      .def_property_readonly(
          "accelerations", [](const ShapedTrajectory& t) { return MoveToArray(RowMajorMatrixXd(t.accelerations)); },
          doc::kAccelerations)
      .def_property_readonly(
          "time", [](const ShapedTrajectory& t) { return MoveToArray(Eigen::VectorXd(t.time)); }, doc::kTime);
}

}  // namespace vantrel::bindings
