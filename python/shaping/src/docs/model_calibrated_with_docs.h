/*
 * Holds the help text for the read-only record of calibration settings, one constant per member.
 * Each text states the range a value may take and what None stands for, since a member that was
 * left out is a valid state that the caller has to resolve.
 */
#pragma once

// Docstrings of `model.ModelBundleCalibration`, what a shaper bundle's
// networks were fitted with.

namespace vantrel::bindings::docs::bundle_calibrated_with {

inline constexpr const char* kClass =
    R"doc(What a shaper bundle's networks were fitted with, as the
"calibrated_with" of its manifest states it (ModelBundle.calibrated_with):
the defaults of a session made by ShaperCore.from_bundle. Every member may
be None: a member the manifest leaves out says nothing, and the caller
gives that setting. Read-only.)doc";
inline constexpr const char* kSampleTimeS =
    R"doc(The command period of the arm the bundle was calibrated on, s (finite,
> 0), or None. The networks map poses to modes at any period; this is the
period the calibration's commands were sent at.)doc";
// Together with the base height this places the geometry point: 0.4 and 0.7 put it at (0, 0.4,
// 0.7). The length must be positive, while the height need only be finite, so zero or a negative
// height is accepted.
inline constexpr const char* kSideLengthM =
    R"doc(y of the feature geometry point (x = 0) from which the "v_deg" and
"r_mm" features see the tool point, m (finite, > 0), or None. Only a
bundle whose features name "v_deg" or "r_mm" depends on it.)doc";
inline constexpr const char* kBaseHeightM =
    R"doc(z of the feature geometry point, m (finite), or None; as
side_length_m.)doc";
// With a stated domain of 0 to 5 kg, a calibration payload of 6 kg is refused.
inline constexpr const char* kPayloadKg =
    R"doc(The TCP payload mass the recordings were taken with, kg (finite,
>= 0, inside domain.payload_kg when the bundle states one), or None.)doc";
inline constexpr const char* kUrdfPath =
    R"doc(The URDF the bundle was calibrated for, as the calibration named it,
or None.)doc";
// Describes the file's bytes, so even a change of whitespace in the URDF gives another digest.
inline constexpr const char* kUrdfSha256 =
    R"doc(The SHA-256 digest of that URDF's bytes, 64 lower-case hexadecimal
digits, or None; given with urdf_path.)doc";
inline constexpr const char* kJointNames =
    R"doc(The URDF's joints the bundle's columns are, in order (list of str), or
None: every movable joint of the URDF. A robot shipped with more joints than
its arm (a gripper's fingers) is calibrated on some of them.)doc";
// The unit follows the joint: rad for a turning joint, m for a sliding one.
inline constexpr const char* kHeldJoints =
    R"doc(The URDF's joints held still, {name: position, rad or m}, or None: none
held. A session over the bundle loads the URDF with them locked there.)doc";
inline constexpr const char* kToolFrame =
    R"doc(The link of the tool point (str), or None: "tool0" where the URDF has
it, else the child link of its last moving joint.)doc";

}  // namespace vantrel::bindings::docs::bundle_calibrated_with
