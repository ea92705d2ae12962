#pragma once

#include <optional>
#include <string>

#include "vantrel/util/arm_model.h"

namespace vantrel::util {

/// Reads the arm-model file a calibration writes (`arm_model.json`, format
/// "vantrel_arm_model", version 1; the calibration package's
/// `arm_model_file` module states every key) into an `ArmModel` with its
/// payload range.
///
/// The reading is strict: every key of the format must be there and no
/// other, each value of its type, shape and range, and no object may hold a
/// key twice. The model must be the one of the URDF it names: the file's
/// `urdf.sha256` must be the SHA-256 of the URDF's bytes and
/// `urdf.joint_names` its joints.
///
/// @param path       the file; at most 16 MiB.
/// @param urdf_path  the URDF to use instead of the file's `urdf.path` (a
///                   copy of the same file elsewhere); it must still be the
///                   one the model was identified with.
/// @throws native::Error code NotFound (field "path") for a file that does
///         not exist; native::InvalidArgumentError (field: the file's key,
///         such as "urdf.sha256" or "joints.stiffness_nm_rad", or "path"
///         for a file that is not whole JSON) for one that cannot be used. Every message starts with the file's path.
///         "<path>: was identified with another URDF than <urdf> (its digest
///         differs)" (field "urdf.sha256") for another URDF.
ArmModel ReadArmModelFile(const std::string& path, const std::optional<std::string>& urdf_path = std::nullopt);

/// The SHA-256 of a file's bytes in lower case hexadecimal.
///
/// @throws native::Error code NotFound (field "urdf_path") for a file that
///         cannot be read.
std::string FileSha256(const std::string& path);

}  // namespace vantrel::util
