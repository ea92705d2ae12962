// control.shaper.ShapedTrajectory: a shaped result (positions, velocities,
// accelerations [samples, joints] and sample times) as Python holds it.

#include <memory>

#include "control_bindings.h"
#include "docs/control_docs.h"
#include "vantrel/bindings/named_conversions.h"
#include "vantrel/bindings/numpy_arrays.h"
#include "vantrel/native/error_types.h"
#include "vantrel/native/shaped_trajectory.h"

namespace vantrel::bindings {
namespace {

// The parts describe the same samples: one time and one row of each matrix
// per sample, every matrix as wide as the positions.
void RequireMatchingParts(const native::ShapedTrajectory& t) {
  const auto same_shape = [&t](const native::RowMajorMatrixXd& part) {
    return part.rows() == t.positions.rows() && part.cols() == t.positions.cols();
  };
  if (!same_shape(t.velocities)) {
    throw native::InvalidArgumentError("velocities must have the shape of positions", "velocities");
  }
  if (!same_shape(t.accelerations)) {
    throw native::InvalidArgumentError("accelerations must have the shape of positions", "accelerations");
  }
  if (t.time.size() != t.positions.rows()) {
    throw native::InvalidArgumentError("time must have one entry per row of positions", "time");
  }
}

}  // namespace

void BindShapedTrajectory(py::module_& shaper) {
  using native::RowMajorMatrixXd;
  using native::ShapedTrajectory;
  namespace doc = docs::shaped_trajectory;
  py::class_<ShapedTrajectory>(shaper, "ShapedTrajectory", doc::kClass, py::is_final())
      .def(py::init([](py::object positions, py::object velocities, py::object accelerations, py::object time) {
             auto trajectory = std::make_unique<ShapedTrajectory>();
             trajectory->positions = MatrixNamedFromObject(positions, "positions");
             trajectory->velocities = MatrixNamedFromObject(velocities, "velocities");
             trajectory->accelerations = MatrixNamedFromObject(accelerations, "accelerations");
             trajectory->time = FlattenedVectorFromObject(RequireNotNone(time, "time"));
             RequireMatchingParts(*trajectory);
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
