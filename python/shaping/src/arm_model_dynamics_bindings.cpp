// `arm_model_dynamics`: the rigid robot of an arm model given in code, as a
// Dynamics object, registered with the dynamics in step 11. An
// `ElasticJointArm` built on it with the model's springs is the model's own
// arm: what the calibration fits to recorded moves and what the
// feedforward's check simulates.

#include <pybind11/stl.h>

#include <memory>
#include <utility>

#include "arm_model_conversion.h"
#include "dynamics_bindings.h"
#include "vantrel/bindings/named_conversions.h"
#include "vantrel/util/arm_model.h"

namespace vantrel::bindings {
namespace {

constexpr const char* kDoc = R"doc(The rigid robot of an arm model, as a `Dynamics`.

`arm_model` is a dict with the keys `process_model_feedforward` takes
(`urdf_path`, `stiffness_nm_rad`, `damping_nms_rad`, and the optional body
corrections and added mass). The URDF's bodies are corrected as the model
states (each joint's moving body merged, its mass scaled, its centre of
mass moved, its inertia scaled along the joint frame's axes), the added
mass and `payload_kg` (at `payload_com_m` in the tool frame) put on the
tool's body as point masses: the very bodies the feedforward and its
check use. `ElasticJointArm(arm_model_dynamics(...), stiffness, damping,
hardening)` is then the model's own elastic arm.

Raises ValueError naming the key or argument: a model that does not
validate, a payload that is not finite and >= 0 or lies outside the
model's `payload_range_kg`, a URDF that cannot be read.)doc";

std::unique_ptr<BoundDynamics> ArmModelDynamics(const py::dict& arm_model, double payload_kg,
                                                py::handle payload_com_m) {
  const util::ArmModel model = ArmModelFromDict(arm_model);
  const Eigen::Vector3d com =
      payload_com_m.is_none() ? Eigen::Vector3d::Zero() : DynamicsVector3(payload_com_m, "payload_com_m");
  util::Dynamics dynamics = [&] {
    py::gil_scoped_release release;
    return util::LoadArmModelDynamics(model, payload_kg, com);
  }();
  return std::make_unique<BoundDynamics>(std::move(dynamics), py::none());
}

}  // namespace

void BindArmModelDynamics(py::module_& module) {
  module.def("arm_model_dynamics", &ArmModelDynamics, py::kw_only(), py::arg("arm_model"),
             py::arg("payload_kg") = 0.0, py::arg("payload_com_m") = py::none(), kDoc);
}

}  // namespace vantrel::bindings
