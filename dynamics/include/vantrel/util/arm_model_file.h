#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "vantrel/util/arm_model.h"

namespace vantrel::util {

/// The largest arm-model file read, bytes (16 MiB: a file is a few
/// kilobytes per pose).
inline constexpr std::size_t kMaxArmModelFileBytes = std::size_t{16} << 20;
/// The largest URDF whose digest is taken, bytes (16 MiB: URDFs name their
/// meshes and are kilobytes to a few megabytes).
inline constexpr std::size_t kMaxUrdfBytes = std::size_t{16} << 20;
/// How deep objects and lists may nest in an arm-model file.
inline constexpr int kMaxArmModelFileDepth = 64;

/// Reads the arm-model file a calibration writes (`arm_model.json`, format
/// "vantrel_arm_model", version 1; the calibration package's
/// `arm_model_file` module states every key) into an `ArmModel` with its
/// payload range.
///
/// The reading is strict, and the calibration package's reader reads alike
/// (a shared table of files, `tests/arm_model_files`, holds both to it): a
/// regular file only (a FIFO, a device or a folder is refused without being
/// opened or waited on) of at most kMaxArmModelFileBytes, JSON without a
/// byte-order mark, nested at most kMaxArmModelFileDepth deep; every key of
/// the format must be there and no other (but for the optional
/// `default_payload_kg`, the payload a caller who states none gets, within
/// `payload_range_kg`, and the optional `effects`, the joints' servo,
/// link friction and soft zone, read into `ArmModel::joints`: files
/// without them read as before; an `effects` present holds at least one
/// of its members "servo", "friction" and "soft_zone", each with every one
/// of its keys and no other), each value of its type, shape and
/// `kArmModelBounds` range, `format_version` the integer 1 (not 1.0), and
/// no object may hold a key twice. The URDF it names is digested only when
/// it is a regular file of at most kMaxUrdfBytes. The model must be the one of the URDF it names: the file's
/// `urdf.sha256` must be the SHA-256 of the URDF's bytes and
/// `urdf.joint_names` its joints but for those the optional
/// `urdf.held_joints` holds (joint name → position, rad or m: joints such
/// as a gripper's, locked there; each a movable joint of the URDF within
/// its limits, none of them in `urdf.joint_names`: field
/// "urdf.held_joints"); `tool_frame` must be a link of the URDF (field
/// "tool_frame"). Both go into `ArmModel::selection`; files without held
/// joints and with the tool "tool0" read as before.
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
///         cannot be read; native::InvalidArgumentError (field "urdf_path")
///         for one that is not a regular file (never opened, so a FIFO does
///         not block) or holds more than kMaxUrdfBytes (never read).
std::string FileSha256(const std::string& path);

}  // namespace vantrel::util
