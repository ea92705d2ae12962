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
/// `added_mass_offset_m`, `payload_range_kg`, `urdf_sha256` (None: absent).
/// @throws native::InvalidArgumentError (field "arm_model") for an unknown
///   or a missing key; the conversions' errors named by the key.
util::ArmModel ArmModelFromDict(const py::dict& values);

}  // namespace vantrel::bindings
