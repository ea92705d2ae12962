/*
 * Documents two ways into a calibrated bundle that share one rule for filling in arguments. The
 * configuration text spells that rule out, from the caller's value through the bundle's own to a
 * fixed default, and the session text refers back to it instead of repeating the list. A changed
 * default therefore belongs in the first text, while the session text needs a change only if the
 * way the two calls are chained does.
 */
#pragma once

// Docstrings of BackendConfiguration.from_bundle and ShaperCore.from_bundle:
// a session whose defaults are what its bundle was calibrated with.

namespace vantrel::bindings::docs::bundle_session {

// Arguments are resolved one by one, so passing tcp_payload_mass_kg=1.0 replaces the bundle's
// payload and leaves its sample period in force. The filler geometry is 1.0 and 0.0, not two
// zeros, because BackendConfiguration demands a positive side_length_m even when no feature reads
// it. model_directory is the one constructor argument that cannot be overridden through the
// keywords. The angle brackets in the messages mark parts filled in at run time.
inline constexpr const char* kConfiguration = R"doc(The configuration of a session over a calibrated bundle.

Every argument of BackendConfiguration may be given by name (kwargs); what
is not given comes from the bundle (ModelBundle.calibrated_with), then from
these defaults:

- model_directory: the bundle's folder;
- num_axes: the bundle's axis count;
- sample_time_s: calibrated_with.sample_time_s (the period the bundle's
  arm was commanded at);
- urdf_filepath: calibrated_with.urdf_path;
- num_joints: the joints the bundle's columns are
  (calibrated_with.joint_names), else the movable joints of that URDF but
  for those it holds (calibrated_with.held_joints);
- side_length_m, base_height_m: calibrated_with's; a bundle whose features
  name neither "v_deg" nor "r_mm" never reads them (every calibrated
  bundle) and takes 1.0 and 0.0;
- tcp_payload_mass_kg: calibrated_with.payload_kg, else not stated (0.0
  for the networks; the arm model's default_payload_kg, or a refusal, where
  the payload is read into the arm model): pass the payload the arm
  carries now, any of domain.payload_kg;
- probability_threshold 0.5, shared_impulse_policy "per_axis",
  shared_impulse_shapes_all_joints False, residual_path_scope
  "shaped_axes", aligned_tail_require_zero_acceleration_region False, and
  the constructor's own defaults for the rest (impulse_timing
  "instantaneous": pass "accrued_phase" for modes that change along a
  move, as a calibrated bundle's do; adaptive_mode_source "network": pass
  "arm_model" to shape with the modes of the arm model inside the bundle
  rather than its networks' image of them).

When the bundle states its URDF's digest, the URDF used (its own or
urdf_filepath) must have those bytes: the networks' features are that
robot's dynamics. A bundle calibrated on some of its URDF's joints (a
gripper's fingers held, calibrated_with.held_joints, the tool at
calibrated_with.tool_frame) gives a session of those joints: it loads the
URDF with the others held where the calibration held them.

Parameters
----------
model_directory : str or os.PathLike
    The shaper bundle's folder.
**kwargs
    Overrides: arguments of BackendConfiguration by name, in place of the
    bundle's.

Returns
-------
BackendConfiguration

Raises
------
TypeError
    "from_bundle() got an unexpected keyword argument '<name>'" for a name
    BackendConfiguration does not take (model_directory among them).
ValueError
    The bundle's own refusals (ModelBundle.load), then, naming the
    argument to give: "sample_time_s must be given: the bundle <folder>
    does not state the period it was calibrated at"; "urdf_filepath must
    be given: the bundle <folder> names no URDF", or "...: the URDF the
    bundle <folder> names, <path>, is not a file"; "urdf_filepath <path>
    is not the URDF the bundle <folder> was calibrated for: its sha256 is
    <digest>, the bundle's <digest>"; "side_length_m and base_height_m
    must be given: the features of the bundle <folder> measure the tool
    point from them and it does not state them"; then the URDF's refusal
    and BackendConfiguration's own. Nothing is built unless every check
    passes.

Examples
--------
>>> configuration = BackendConfiguration.from_bundle(
...     "ur5_bundle", tcp_payload_mass_kg=1.0, impulse_timing="accrued_phase")
)doc";

// The failure order follows from the nesting: the inner call resolves and validates the
// configuration before the session is attempted, so a bundle without a sample period is reported
// before a payload outside its domain. The example pairs "accrued_phase" with ADAPTIVE on purpose,
// because constant modes shape the same under both timings.
inline constexpr const char* kSession = R"doc(A session over a calibrated bundle, its defaults the bundle's.

ShaperCore(BackendConfiguration.from_bundle(model_directory, **kwargs)):
every argument of BackendConfiguration may be given by name, and what is
not given comes from what the bundle states it was calibrated with
(ModelBundle.calibrated_with); BackendConfiguration.from_bundle lists the
defaults.

Parameters
----------
model_directory : str or os.PathLike
    The shaper bundle's folder.
**kwargs
    Overrides: arguments of BackendConfiguration by name, in place of the
    bundle's.

Returns
-------
ShaperCore

Raises
------
TypeError, ValueError
    Those of BackendConfiguration.from_bundle, then ShaperCore's own (a
    payload outside the bundle's domain among them). Nothing is built
    unless every check passes.

Examples
--------
>>> core = ShaperCore.from_bundle("ur5_bundle", tcp_payload_mass_kg=1.0, impulse_timing="accrued_phase")
>>> shaped = core.process_trajectory(command, modal_inference_strategy=ModalInferenceStrategy.ADAPTIVE)
)doc";

}  // namespace vantrel::bindings::docs::bundle_session
