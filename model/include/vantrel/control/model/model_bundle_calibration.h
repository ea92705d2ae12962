#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vantrel::control::model {

/// What a shaper bundle's networks were fitted with, as the optional
/// `calibrated_with` of its manifest states it: the defaults a session
/// built from the bundle alone starts from. Every member is optional: a
/// member the manifest leaves out, like a bundle without `calibrated_with`,
/// says nothing, and the caller must supply that setting.
///
/// A plain record; every value the manifest reader produces keeps the rules
/// stated with its members.
struct ModelBundleCalibration {
  /// The command period of the arm the bundle was calibrated on, s: finite,
  /// above zero. The networks map poses to modes and hold at any period;
  /// this is the period the calibration's commands were sent at.
  std::optional<double> sample_time_s;
  /// The feature geometry point (0, side_length_m, base_height_m), m, from
  /// which the "v_deg" and "r_mm" features see the tool point: finite,
  /// `side_length_m` above zero. Only a bundle whose schema names one of
  /// those two features depends on it.
  std::optional<double> side_length_m;
  std::optional<double> base_height_m;
  /// The TCP payload mass the recordings were taken with, kg: finite, not
  /// negative, inside the manifest domain's `payload_kg` when it states one.
  std::optional<double> payload_kg;
  /// The URDF the bundle was calibrated for, as the calibration named it
  /// (nonempty), and the SHA-256 digest of its bytes (64 lower-case
  /// hexadecimal digits); both or neither.
  std::optional<std::string> urdf_path;
  std::optional<std::string> urdf_sha256;
  /// Which of the URDF's joints the bundle's columns are, in order (the
  /// manifest's `urdf.joint_names`: distinct nonempty names); empty: not
  /// stated, every movable joint of the URDF as before. A robot shipped
  /// with more joints than its arm (a gripper's) is calibrated on some.
  std::vector<std::string> joint_names;
  /// The URDF's joints held still at their positions, rad or m
  /// (`urdf.held_joints`: finite, none of `joint_names`); empty: none.
  std::map<std::string, double> held_joints;
  /// The link of the tool point (`tool_frame`, nonempty); none: "tool0"
  /// where the URDF has it, else the child of its last moving joint.
  std::optional<std::string> tool_frame;
};

}  // namespace vantrel::control::model
