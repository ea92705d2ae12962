#pragma once

#include <Eigen/Core>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include "vantrel/native/row_major_matrix.h"
#include "vantrel/util/elastic_joint_arm.h"
#include "vantrel/util/joint_selection.h"

namespace vantrel::util {

/// The physical model of an arm as its calibration identifies it: the rigid
/// robot of a URDF, corrected where measurements show the URDF to be wrong,
/// behind a spring and a damper in every joint.
///
/// The link side obeys M(q) q̈ + C(q, q̇) q̇ + g(q) = K (δ + c δ³) +
/// D (q̇_cmd − q̇), δ = q_cmd − q (see `ElasticJoints`). The bodies are the
/// URDF's, each joint's moving body (every link the joint carries, merged)
/// with its mass scaled by `mass_scale`, its centre of mass moved by
/// `com_offset_m` (in the joint's frame) and its rotational inertia about the
/// centre of mass scaled along the joint frame's axes, S I S with
/// S = diag(√inertia_scale); then a point mass `added_mass_kg` (an
/// undeclared sensor and its bracket) at `added_mass_offset_m` in the tool
/// frame ("tool0", or the link `selection` names). A payload the caller
/// states comes on top, as a point mass at the tool point. Gravity is
/// 9.81 m/s² along −z of the URDF's root. The joints `selection` holds are
/// locked at their positions: the model's joints are the others, in the
/// URDF's order.
///
/// A plain record; `ValidateArmModel` checks it.
struct ArmModel {
  /// The robot's URDF file.
  std::string urdf_path;
  /// The SHA-256 of the URDF's bytes the model was identified with, in lower
  /// case hexadecimal; none: not compared.
  std::optional<std::string> urdf_sha256;
  /// K, D and c of every joint, and the effects the model has (a servo,
  /// link friction, a soft zone; see `ElasticJoints`).
  ElasticJoints joints;
  /// How each joint's Coulomb friction grows per kg of payload, N·m/kg, ≥ 0
  /// (a gear's friction grows with the load it carries): the arm carrying
  /// m kg has `joints.friction`'s F_c + m × this (`ArmModelJoints`). Only
  /// with friction; none: the friction is the same at every payload.
  std::optional<Eigen::VectorXd> coulomb_nm_per_kg;
  /// Per joint's moving body, > 0; empty: all 1 (the URDF's masses).
  Eigen::VectorXd mass_scale;
  /// [joints, 3], m, finite; empty: no offset.
  native::RowMajorMatrixXd com_offset_m;
  /// [joints, 3], > 0; empty: all 1.
  native::RowMajorMatrixXd inertia_scale;
  /// kg, finite and ≥ 0.
  double added_mass_kg = 0.0;
  /// m, in the tool frame; finite.
  Eigen::Vector3d added_mass_offset_m = Eigen::Vector3d::Zero();
  /// The payloads the model is vouched for, kg, [lower, upper]; none: any
  /// payload ≥ 0.
  std::optional<std::pair<double, double>> payload_range_kg;
  /// The payload a caller who states none gets, kg, within
  /// `payload_range_kg`: the arm's usual tool, as its file may state it
  /// (`default_payload_kg`). None: the caller must state the payload
  /// (`ResolveArmModelPayload`), since a payload left out is not 0 kg.
  std::optional<double> default_payload_kg;
  /// The joints held still (a gripper's) and the tool's link; empty: every
  /// joint moves and the tool is "tool0" (the arm-model file's
  /// `urdf.held_joints` and `tool_frame`).
  JointSelection selection;
};

/// The range every value of one parameter of an arm model must lie in,
/// both ends included: what a real arm can have, so that no accepted model
/// drives the inverse, the modes or the simulation to overflow. The arm-model
/// file's readers (this one and the calibration package's) refuse a value
/// outside it naming the file's key; `ValidateArmModel` naming the field.
/// A new parameter is one row here and one in the Python reader's table.
struct ArmModelBound {
  const char* field;     ///< the `ArmModel` field, as `ValidateArmModel` names it
  const char* file_key;  ///< the arm-model file's key
  double lowest;
  double highest;
};

/// K 1–1e7 N·m/rad (a joint softer than 1 N·m/rad carries no arm; 1e7 is a
/// large industrial axis), c 0–1e6 /rad², D 0–1e5 N·m·s/rad; bodies within
/// a factor 10 of the URDF's mass and 100 of its moments, centres of mass
/// and the added mass within 1 m, at most 100 kg added; payloads up to
/// 1000 kg; poses within ±100 rad (or m). The joints' effects: servos of
/// 1–1000 Hz (drives close their position loop at tens of Hz), ζ 0.05–5,
/// rotors of 1e-6–1e4 kg·m² seen through the gear, integrals of ρ 0–1 (the
/// arm's own range); Coulomb friction up to 1e4 N·m and viscous up to 1e5
/// N·m·s/rad (the damper's), Coulomb growing by up to 1e3 N·m per kg of
/// payload; a smooth sign turning over 1e-5–1 rad/s;
/// soft zones with r 0.01–1 (at least a hundredth of the stiffness at zero
/// stretch) over 1e-6–0.1 rad (backlash is milliradians).
inline constexpr ArmModelBound kArmModelBounds[] = {
    {"stiffness_nm_rad", "joints.stiffness_nm_rad", 1.0, 1e7},
    {"hardening_rad2", "joints.hardening_rad2", 0.0, 1e6},
    {"damping_nms_rad", "joints.damping_nms_rad", 0.0, 1e5},
    {"mass_scale", "bodies.mass_scale", 0.1, 10.0},
    {"com_offset_m", "bodies.com_offset_m", -1.0, 1.0},
    {"inertia_scale", "bodies.inertia_scale", 0.01, 100.0},
    {"added_mass_kg", "bodies.added_mass_kg", 0.0, 100.0},
    {"added_mass_offset_m", "bodies.added_mass_offset_m", -1.0, 1.0},
    {"payload_range_kg", "payload_range_kg", 0.0, 1000.0},
    {"default_payload_kg", "default_payload_kg", 0.0, 1000.0},
    {"poses_rad", "poses_rad", -100.0, 100.0},
    {"servo_bandwidth_hz", "effects.servo.bandwidth_hz", 1.0, 1000.0},
    {"servo_damping_ratio", "effects.servo.damping_ratio", 0.05, 5.0},
    {"rotor_inertia_kgm2", "effects.servo.rotor_inertia_kgm2", 1e-6, 1e4},
    {"servo_integral_ratio", "effects.servo.integral_ratio", 0.0, 1.0},
    {"coulomb_nm", "effects.friction.coulomb_nm", 0.0, 1e4},
    {"coulomb_nm_per_kg", "effects.friction.coulomb_nm_per_kg", 0.0, 1e3},
    {"viscous_nms_rad", "effects.friction.viscous_nms_rad", 0.0, 1e5},
    {"sign_velocity_rad_s", "effects.friction.sign_velocity_rad_s", 1e-5, 1.0},
    {"soft_zone_ratio", "effects.soft_zone.ratio", 0.01, 1.0},
    {"soft_zone_width_rad", "effects.soft_zone.width_rad", 1e-6, 0.1},
};

/// The bound of `field` (an `ArmModelBound::field` or `file_key`); throws
/// std::out_of_range for a field that has none.
const ArmModelBound& ArmModelBoundOf(const std::string& field);

/// Checks `model` for a robot of `joint_count` joints and throws at the
/// first fault, naming its field; nothing is kept. Every value must lie in
/// its `kArmModelBounds` range ("<field> must lie in [<lowest>,
/// <highest>]; got <value>").
///
/// @throws native::InvalidArgumentError with field "stiffness_nm_rad",
///         "damping_nms_rad" or "hardening_rad2" (the checks of
///         `ElasticJointArm`), "mass_scale" (not `joint_count` finite values
///         > 0), "com_offset_m" (not [joint_count, 3] finite values),
///         "inertia_scale" (not [joint_count, 3] finite values > 0),
///         "added_mass_kg" (not finite and ≥ 0), "added_mass_offset_m" (not
///         finite), "payload_range_kg" (not 0 ≤ lower ≤ upper, finite) or
///         "default_payload_kg" (not finite and ≥ 0, or outside
///         `payload_range_kg`); for the effects "servo_bandwidth_hz",
///         "servo_damping_ratio", "rotor_inertia_kgm2",
///         "servo_integral_ratio", "coulomb_nm", "viscous_nms_rad",
///         "sign_velocity_rad_s", "soft_zone_ratio" and "soft_zone_width_rad"
///         (not `joint_count` finite values, or outside their bounds);
///         "coulomb_nm_per_kg" as those, or given without friction.
void ValidateArmModel(const ArmModel& model, std::size_t joint_count);

/// Refuses a payload the model is not vouched for, naming it `field` (the
/// caller's argument: "payload_kg", or a session's "tcp_payload_mass_kg").
///
/// @throws native::InvalidArgumentError (field `field`) for a payload that
///         is not finite and ≥ 0 ("<field> must be finite and
///         non-negative"), or outside `payload_range_kg`: "payload_kg 4 kg
///         lies outside the payload range the arm model was identified
///         for, [0, 3] kg".
void CheckArmModelPayload(const ArmModel& model, double payload_kg, const std::string& field = "payload_kg");

/// Where the payload a model's arm carries came from.
enum class PayloadSource {
  STATED = 0,          ///< the caller stated it
  ARM_MODEL_FILE = 1,  ///< the model's `default_payload_kg` (its file's)
};

/// "argument" or "arm_model_file": how diagnostics name a `PayloadSource`.
const char* PayloadSourceName(PayloadSource source);

/// A payload and where it came from.
struct ResolvedPayload {
  double kg = 0.0;
  PayloadSource source = PayloadSource::STATED;
};

/// The payload the caller stated, else the model's `default_payload_kg`;
/// either checked by `CheckArmModelPayload` (named `field`).
///
/// @param model_source what names the model in the refusal (its file, or
///        "arm_model").
/// @throws native::InvalidArgumentError (field `field`) when neither is
///         there: "<field> must be given: <model_source> states no
///         default_payload_kg, and a payload left out is not 0 kg (the
///         payload changes the arm's modes and the torque every command
///         needs)"; the errors of `CheckArmModelPayload`.
ResolvedPayload ResolveArmModelPayload(const ArmModel& model, std::optional<double> payload_kg,
                                       const std::string& model_source, const std::string& field = "payload_kg");

/// The rigid robot of `model` with a payload, as a `Dynamics` that every
/// query and the `ElasticJointArm` can run on: the URDF loaded by the
/// project's own reader, each joint's moving body then replaced by the
/// corrected one, the added mass and the payload on the tool's body, as
/// point masses. The corrected bodies are the model's as identified; they
/// are not held to the triangle inequality a URDF's links are.
///
/// @throws the errors of `ValidateArmModel` and `CheckArmModelPayload`, and
///         those of `DynamicsModel` for the URDF (field "urdf_path") and the
///         payload (fields "tcp_payload", "tcp_payload_com") and the
///         selection (fields "held_joints", "tool_frame"); "added_mass_kg"
///         for an added mass on a URDF without a link "tool0" when the
///         selection names no tool.
Dynamics LoadArmModelDynamics(const ArmModel& model, double payload_kg,
                              const Eigen::Vector3d& payload_com_m = Eigen::Vector3d::Zero());

/// The joints of `model`'s arm carrying `payload_kg`: `model.joints`, its
/// friction's Coulomb grown by `coulomb_nm_per_kg` times the payload where
/// the model has that growth (else exactly `model.joints`). The arm of
/// `LoadArmModelDynamics` at the same payload runs on these.
ElasticJoints ArmModelJoints(const ArmModel& model, double payload_kg);

}  // namespace vantrel::util
