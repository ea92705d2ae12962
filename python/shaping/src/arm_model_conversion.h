#pragma once

// The arm model given in code as a dict (`arm_model=`), as the bindings that
// take one convert it.

#include <pybind11/pybind11.h>

#include "vantrel/util/arm_model.h"

namespace vantrel::bindings {

namespace py = pybind11;

/// The `util::ArmModel` of a dict with the keys `urdf_path`,
/// `stiffness_nm_rad`, `damping_nms_rad` and optionally `hardening_rad2`,
/// `mass_scale`, `com_offset_m`, `inertia_scale`, `added_mass_kg`,
/// `added_mass_offset_m`, `payload_range_kg`, `urdf_sha256` and the
/// joints' effects, named as the calibration's `JointEffects` fields: a
/// servo's `servo_bandwidth_hz`, `servo_damping_ratio`, `rotor_inertia_kgm2`,
/// `servo_integral_ratio`, friction's `coulomb_nm`, `viscous_nms_rad` (and
/// `sign_velocity_rad_s`, default 1e-3 rad/s; `coulomb_nm_per_kg`, its
/// growth per kg of payload, `ArmModel::coulomb_nm_per_kg`), a soft zone's
/// `soft_zone_ratio`, `soft_zone_width_rad`, each effect's keys together
/// (None: absent).
/// @throws native::InvalidArgumentError (field "arm_model") for an unknown
///   or a missing key; the conversions' errors named by the key.
util::ArmModel ArmModelFromDict(const py::dict& values);

}  // namespace vantrel::bindings
