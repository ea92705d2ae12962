/*
 * Supplies the Python help text for the session configuration and the session's capabilities as
 * inline constexpr pointers to string literals, so including the header in several source files
 * still yields one constant of each name. The two inner namespaces keep the classes apart, which
 * lets kClass and kImpulseTiming exist in both. Nothing runs here and the compiler compares none
 * of the wording with the binding code, so a changed default, range or error message has to be
 * changed here by hand too. The constructor text carries the full rules, and the short member
 * texts after it describe the same values as they read back.
 */
#pragma once

// Docstrings of the top-level BackendConfiguration and BackendCapabilities.

namespace vantrel::bindings::docs {

namespace backend_configuration {

// The raw literal starts right after its opening delimiter, so the help has no blank first line.
// In the final line the first parenthesis closes the Python call of the example, and only the
// second, followed by doc and the quote, ends the literal. The example has to remain a valid call:
// num_axes 6 lies within 1 to num_joints 6, and "per_axis" is paired with
// shared_impulse_shapes_all_joints=False, the one value that policy accepts.
inline constexpr const char* kClass =
    R"doc(Everything a ShaperCore session is built from: the model bundle and the
robot description, the sample period, the joint and axis counts, how the
axes share their ZVD impulses, the residual path scope, the residual
planner's worker count and the impulse timing. Converted and validated
when built, read-only
afterwards (a session's copy changes its tcp_payload_mass_kg when the
payload is changed).

Examples
--------
>>> configuration = BackendConfiguration(
...     sample_time_s=0.002, model_directory="bundle", urdf_filepath="ur5.urdf",
...     num_axes=6, side_length_m=0.125, base_height_m=0.29, num_joints=6,
...     probability_threshold=0.5, shared_impulse_policy="per_axis",
...     shared_impulse_shapes_all_joints=False, residual_path_scope="shaped_axes",
...     aligned_tail_require_zero_acceleration_region=False))doc";

// The Raises section is ordered, because conversions are reported before value checks and the
// value checks stop at the first failure. A call with an unknown shared_impulse_policy and
// sample_time_s=0 is thus described as failing on the policy, and one with sample_time_s=0 and
// num_axes=7 of 6 joints as failing on the period. Messages are wrapped to fit the text, so a line
// break inside a quoted message is layout. The text holds π and ω, so the file must stay UTF-8,
// the encoding in which Python reads docstrings.
inline constexpr const char* kInit = R"doc(Make a validated session configuration.

Nothing is loaded here: the bundle's axis count and the URDF's joint
count are compared when a ShaperCore is built.

Parameters
----------
sample_time_s : float
    Sample period of every command, window and result, s; finite, > 0.
model_directory : str or os.PathLike
    Directory of the shaper network model bundle (str, bytes or a path
    object such as pathlib.Path).
urdf_filepath : str or os.PathLike
    URDF file of the robot (str, bytes or a path object).
num_axes : int
    Modal axes, 1 to num_joints: one network axis and one shaper each;
    axis a is robot joint a. Must equal the bundle's axis count.
side_length_m : float
    y of the point (x = 0) the TCP's elevation and distance features are
    measured from, m; finite, > 0.
base_height_m : float
    z of that point, m; finite.
num_joints : int
    Robot joints: the column count of every command and result; must
    equal the URDF's movable-joint count.
probability_threshold : float
    An axis is shaped for all its modes when the network's probability of
    the modes past its first is above it, else for its first; in [0, 1].
shared_impulse_policy : str
    "per_axis" (each axis its own shaper), "axis0", "max_delay_axis" or
    "combine_all_modes" (one shared impulse chosen by the policy).
shared_impulse_shapes_all_joints : bool
    Under a shared policy, shape all num_joints joints instead of the
    num_axes modal axes; must be False under "per_axis".
residual_path_scope : str
    "shaped_axes" or "all_joints": the joints the residual alignment's path
    coordinate covers.
aligned_tail_require_zero_acceleration_region : bool
    Require an aligned-tail transition to start where no joint
    accelerates.
train_base_angles_rad : array_like, shape (k,), optional
    Angles of the leading k joints (1 <= k <= num_joints) in the training
    base pose, rad; None: one angle of 0.
feature_frame_translation_m : array_like, shape (3,), optional
    Translation (x, y, z) of the feature frame, m.
tcp_payload_mass_kg : float, optional
    Mass of the TCP payload, kg (centre of mass at the TCP); >= 0. None
    (not stated): 0 for the networks' features, while what reads the
    payload into an arm model (adaptive_mode_source "arm_model", a
    ModelCheck) takes the arm model's default_payload_kg, or refuses naming
    tcp_payload_mass_kg: a payload left out is not 0 kg.
residual_candidate_worker_count : int, default 4
    Worker threads of the residual switch planner, 1 to 4.
impulse_timing : str, default "instantaneous"
    Where the shapers place each mode's second and third impulse.
    "instantaneous": at π/ω_d and 2π/ω_d of each sample's own modes.
    "accrued_phase": where the damped phase accrued over the modes of
    the samples behind it reaches π and 2π; with ADAPTIVE modal
    inference each sample's modes are then inferred at the pose the
    shaped branch reached on the sample before it (the first sample of
    a fresh session: the command's first pose), on every road: whole
    trajectories, samples, window streams and task-space paths. The
    choice for modes that drift during a move (ADAPTIVE); constant
    modes shape the same under both.
tap_schedule_smoothing : control.runtime.TapScheduleSmoothing, optional
    Opt-in, per_axis only: each axis's shaper blends its taps at fixed
    delays, so that modes that change along a move (a mode entering or
    leaving an axis's set, two modes crossing, a fast drift) never make
    the command rougher than TapScheduleSmoothing states; the shapers'
    tap_schedule_diagnostics say what it did. None shapes as before.
out_of_domain_modes : str, default "as_inferred"
    The modes of a pose outside the bundle's joint box (its manifest's
    domain): "as_inferred", the networks' at the pose, as before;
    "nearest_calibrated", those at the pose with each base joint clamped
    into the box, so that the networks never answer for poses they were
    not calibrated on. ShaperCore.out_of_domain_poses counts them.
adaptive_mode_source : str, default "network"
    Where ADAPTIVE modes come from: "network", the bundle's networks, as
    before; "arm_model" (opt-in), the bundle's arm model itself (the
    arm_model.json a calibration writes inside it) at the session's
    payload, for the ranks each axis is shaped for: the modes the networks
    were trained to give, computed from the model (a static equilibrium and
    a 2n x 2n eigenproblem) at sparse poses of the path and held in
    between: each frequency within 0.1 % of the exact one, each damping
    ratio within 1e-3. Both timings, whole trajectories, streams and
    samples take them; the joint box, out_of_domain_modes and the fallback
    apply as before. A bundle without an arm model is refused when the
    session is built ("adaptive_mode_source 'arm_model' needs a bundle
    trained on an arm model; ..."), and so is a payload outside the arm
    model's range ("tcp_payload_mass_kg 4 kg lies outside the payload
    range the arm model was identified for, [0, 3] kg").

Raises
------
ValueError
    Conversions first: "unsupported shared impulse policy",
    "residual_path_scope must be 'shaped_axes' or 'all_joints'",
    "train_base_angles_rad must be one-dimensional. Expected shape (n,); got <shape>.",
    "feature_frame_translation_m must be one-dimensional. Expected shape (n,); got <shape>.",
    "impulse_timing must be 'instantaneous' or 'accrued_phase'",
    "out_of_domain_modes must be 'as_inferred' or 'nearest_calibrated'",
    "adaptive_mode_source must be 'network' or 'arm_model'". Then
    the first of: "sample_time_s must be finite and positive",
    "model_directory must not be empty", "urdf_filepath must not be
    empty", "num_joints must be positive", "num_axes must be in [1,
    num_joints]", "side_length_m must be positive and base_height_m must
    be finite", "probability_threshold must be in [0.0, 1.0]",
    "shared_impulse_shapes_all_joints requires a shared impulse policy",
    "train_base_angles_rad must contain one through num_joints finite
    values", "feature_frame_translation_m must be a finite three-vector",
    "tcp_payload_mass_kg must be finite and nonnegative",
    "residual_candidate_worker_count must be in [1, 4]",
    "tap_schedule_smoothing requires the per_axis impulse policy".
TypeError
    A path that is neither str, bytes nor os.PathLike, a negative count,
    or other types.
)doc";

inline constexpr const char* kSampleTimeS = "Sample period, s.";
// The constructor also takes bytes or a path object, but the property reads back as str, so the
// type a caller passed need not be the type returned.
inline constexpr const char* kModelDirectory = "Directory of the model bundle, as str.";
inline constexpr const char* kUrdfFilepath = "URDF file of the robot, as str.";
// Modal axes map to joints from the front: with num_axes 3 and num_joints 6, axes 0, 1 and 2 are
// joints 0, 1 and 2, and joints 3 to 5 have no network axis.
inline constexpr const char* kNumAxes = "Modal axes (the first num_axes joints).";
// Together with base_height_m this gives the point (0, side_length_m, base_height_m), so the class
// example measures from (0, 0.125, 0.29). This coordinate must be positive, while the height need
// only be finite.
inline constexpr const char* kSideLengthM = "y of the feature geometry point, m.";
inline constexpr const char* kBaseHeightM = "z of the feature geometry point, m.";
inline constexpr const char* kNumJoints = "Robot joints: the column count of every command and result.";
// The comparison is strict, as kInit states it: at a threshold of 0.5 a probability of 0.5 shapes
// the first mode alone, and 0.51 shapes all modes. A threshold of 1.0 therefore keeps every axis
// at its first mode.
inline constexpr const char* kProbabilityThreshold =
    "Threshold on the network's probability of the modes past an axis's first.";
// A raw literal lets the policy names keep their double quotes without escapes. The names have to
// match those kInit lists, since a caller may pass this text back to the constructor.
inline constexpr const char* kSharedImpulsePolicy =
    R"doc(The impulse-sharing policy as text ("per_axis", "axis0", "max_delay_axis", "combine_all_modes").)doc";
// With 3 modal axes on a 6-joint robot under a shared policy, False shapes 3 joints and True
// shapes 6. Under "per_axis" True is refused, because there is no shared impulse to give the other
// joints.
inline constexpr const char* kSharedImpulseShapesAllJoints =
    "Whether a shared policy shapes all joints rather than the modal axes.";
// This scope decides which joints count towards the path coordinate of the residual alignment. It
// is separate from shared_impulse_shapes_all_joints, which decides which joints are shaped.
inline constexpr const char* kResidualPathScope =
    R"doc(The residual path scope as text ("shaped_axes", "all_joints").)doc";
inline constexpr const char* kAlignedTailRequireZeroAccelerationRegion =
    "Whether an aligned-tail transition must start where no joint accelerates.";
// Saying that the array is new matters because the class is read-only: writing into the returned
// array changes the caller's copy and not the configuration. When the argument was None this reads
// as one angle of 0.
inline constexpr const char* kTrainBaseAnglesRad = "Training base angles of the leading joints, rad (a new array).";
// Unlike the training base angles, an omitted translation reads back as None and not as a default
// array, so callers must test for None before indexing.
inline constexpr const char* kFeatureFrameTranslationM = "Feature frame translation (3,), m (a new array), or None.";
inline constexpr const char* kTcpPayloadMassKg = "TCP payload mass, kg.";
// Separates two cases that tcp_payload_mass_kg alone cannot: a stated 0 and an omitted payload
// both read as 0 there. The difference counts where the payload enters an arm model, since a
// stated 0 is used as 0 kg, while an omitted one takes the model's default_payload_kg or is
// refused.
inline constexpr const char* kTcpPayloadMassStated =
    "Whether tcp_payload_mass_kg was stated (by the caller or the bundle), or is a 0 nobody said.";
inline constexpr const char* kResidualCandidateWorkerCount = "Worker threads of the residual switch planner (1 to 4).";
// The value comes back as text and not as an enum member, in the same spelling the constructor
// accepts.
inline constexpr const char* kImpulseTiming =
    R"doc(The impulse timing as text ("instantaneous", "accrued_phase").)doc";
inline constexpr const char* kOutOfDomainModes =
    R"doc(The modes of poses outside the bundle's joint box as text ("as_inferred", "nearest_calibrated").)doc";
// This choice concerns ADAPTIVE inference only, so changing it leaves a request with fixed modes
// as it was.
inline constexpr const char* kAdaptiveModeSource =
    R"doc(Where ADAPTIVE modes come from, as text ("network", "arm_model").)doc";
// None means that smoothing is off. Any other value implies the "per_axis" policy, because the
// constructor refuses the combination with a shared one.
inline constexpr const char* kTapScheduleSmoothing =
    R"doc(The shapers' tap-schedule smoothing (control.runtime.TapScheduleSmoothing), or None.)doc";

}  // namespace backend_configuration

namespace backend_capabilities {

inline constexpr const char* kClass = "What a built ShaperCore session can do; never changes. Read-only.";
inline constexpr const char* kNativeBackendAvailable = "Always True: the session runs the native backend.";
// Shares its name with the configuration's constant but describes a value fixed when the session
// was built, hence the closing words that point back to the configuration.
inline constexpr const char* kImpulseTiming =
    R"doc(The impulse timing the session shapes with, as text ("instantaneous",
"accrued_phase"): its configuration's.)doc";
// Lists what may be chosen, where kImpulseTiming tells what was chosen. A new timing has to be
// added here, in the constructor's parameter text and in its error message together.
inline constexpr const char* kSupportedImpulseTimings =
    R"doc(Every impulse timing a BackendConfiguration may choose, as a tuple of
texts: ("instantaneous", "accrued_phase").)doc";

}  // namespace backend_capabilities

}  // namespace vantrel::bindings::docs
