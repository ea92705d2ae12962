/*
 * Holds the Python help text for the calibration limits of a shaper bundle, kept as compile-time
 * strings with no logic. As inline constexpr pointers to literals, they can be included in several
 * source files without duplicate definitions and stay valid for the whole run.
 */
#pragma once

// Docstrings of `model.ModelBundleDomain`, the payloads and poses a shaper
// bundle was calibrated for.

namespace vantrel::bindings::docs::bundle_domain {

inline constexpr const char* kClass =
    R"doc(The payloads and poses a shaper bundle was calibrated for, as the
"domain" of its manifest states them (ModelBundle.domain); outside them
its networks extrapolate. Every member may be None: a member the manifest
leaves out bounds nothing. Read-only; every read returns a new value.)doc";
inline constexpr const char* kPayloadKg =
    R"doc((lower, upper), the TCP payload masses in kg the bundle covers, bounds
included (finite, 0 <= lower <= upper); None when the manifest bounds no
payload. A session (ShaperCore) refuses a payload outside it.)doc";
// Unlike the payload range, these angles are not enforced, so a caller who needs a pose check has
// to make it from the two lists.
inline constexpr const char* kJointLowerRad =
    R"doc(The lowest calibrated angle of each base joint of the feature schema,
rad, a new list of float in base-joint order (one entry per base joint);
None when not stated. Reported only: no pose is refused.)doc";
inline constexpr const char* kJointUpperRad =
    R"doc(The highest calibrated angle of each base joint, rad, as
joint_lower_rad; no entry below its joint_lower_rad entry. None when not
stated.)doc";
// With payload_kg (0.0, 5.0), a mass of 5.0 gives True, while 5.01 and NaN give False. With
// payload_kg None even NaN gives True, since there is no range to compare it with.
inline constexpr const char* kContainsPayloadKg = R"doc(Whether a payload mass lies in payload_kg.

Parameters
----------
mass_kg : float
    The TCP payload mass, kg.

Returns
-------
bool
    True when payload_kg holds mass_kg, bounds included, or is None; False
    for NaN against a range.
)doc";

}  // namespace vantrel::bindings::docs::bundle_domain
