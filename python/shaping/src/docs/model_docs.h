/*
 * Holds the Python help text for everything that reads a model directory: the model kinds, the
 * feature schema, transfer-function models, the networks, loaded bundles and the loader. Two
 * macros carry the directory argument and the loading errors, and a third takes a string literal
 * and fills it into the shapes of a layer or head. All are joined with raw literals at compile
 * time, so their newlines and indents shape the final text. The texts also depend on one another:
 * the schema names the inputs of the networks, the networks' head widths set the columns that
 * inference returns, and a workspace ties inference to one bundle.
 */
#pragma once

// Docstrings of the `model` submodule: the model type, the feature schema,
// joint-controller models, the shaper network, bundles and the loader.

// What every loader says about its directory argument and its errors.
#define VANTREL_DOC_DIRECTORY                                                         \
  "directory : str or os.PathLike\n"                                                  \
  "    The bundle directory (str, bytes or a path object such as\n"                   \
  "    pathlib.Path). Used unchanged, not normalised.\n"

// The "RuntimeError" entry must stay last and end with a newline: the joint-controller loader adds
// more four-space text straight after this macro, and those lines belong to that entry. An error
// type added at the end would take over that text.
#define VANTREL_DOC_LOAD_ERRORS                                                          \
  "FileNotFoundError\n"                                                                  \
  "    A file the bundle needs is missing or cannot be opened (the message\n"           \
  "    names it).\n"                                                                    \
  "RuntimeError\n"                                                                       \
  "    A file that is not valid JSON (repeated keys included) or is\n"                  \
  "    inconsistent, or an unsupported schema, version or model type.\n"

// The constructor arguments of a layer and a head, whose weight has `rows`
// rows.
#define VANTREL_DOC_WEIGHT_AND_BIAS(rows)                                        \
  "Parameters\n----------\n"                                                   \
  "weight : array_like, shape (" rows ", in_features)\n"                        \
  "    W, converted to float32.\n"                                              \
  "bias : array_like, shape (" rows ",)\n"                                      \
  "    b, converted to float32. Its length is checked by ShaperNet.\n\n"       \
  "Raises\n------\n"                                                           \
  "ValueError\n"                                                                \
  "    \"weight must have shape (out_features, in_features); got <shape>\"\n" \
  "    (checked first), \"bias must have shape (out_features,); got\n"       \
  "    <shape>\"; NumPy's error for what it cannot convert.\n"

namespace vantrel::bindings::docs {

namespace model_type {

// Because members equal their manifest text, comparing one with "shaper_nn_v1" works without a
// conversion. The two strings identify files on disk, so changing one here without the readers
// would describe bundles that do not load.
inline constexpr const char* kClass =
    R"doc(Kind of a persisted model, as a bundle manifest names it. A str
enumeration: each member equals its manifest text.

Members:

  JOINT_CONTROLLER : "joint_controller_tf_v1", per-axis joint-controller transfer functions (the joint tracker's).

  SHAPER : "shaper_nn_v1", per-axis modal shaper networks.)doc";

}  // namespace model_type

namespace feature_schema {

// Changing a returned list has no effect on the schema, since a read hands out a copy. The
// base-joint angles come first among the inputs, so the base joint count alone tells where the
// other features begin.
inline constexpr const char* kClass =
    R"doc(Which network inputs the modal features of a robot state are: the
ordered feature names with their units, the input width, how many
leading features are base-joint angles and the reference angles of those
joints. Read from a bundle; every read returns a new list or number.)doc";
// Order matters, because a feature's position in the list is its column in the input matrix. Two
// base-joint angles followed by "v_deg", "r_mm" and "inertia" make five inputs, two of them base
// joints. In the mass and gravity names "g2_n_m" is a valid form and "g02_n_m" is not.
inline constexpr const char* kFeatureNames =
    R"doc(Network inputs in input order, a new list of str: "j<k>_rad" (angle of
base joint k), "v_deg" and "r_mm" (elevation and distance of the TCP),
"inertia" (the axis's joint-space inertia), "payload_kg" (the
session's TCP payload mass, the same for every axis), "m<k>_kg_m2"
(diagonal entry k of the joint-space mass matrix) and "g<k>_n_m" (the
force gravity exerts on joint k, as Dynamics.get_gravity_torque gives
it), both with the session's payload and the same for every axis; in
these two k is a joint index without leading zeros.)doc";
// Runs parallel to the feature names: the angles, "v_deg", "r_mm" and "inertia" have the units
// "rad", "deg", "mm" and "kg_m2" at the same positions.
inline constexpr const char* kFeatureUnits =
    R"doc(Unit of each feature ("rad", "deg", "mm", "kg_m2", "kg", "n_m"), a new list of str.)doc";
inline constexpr const char* kInputFeatureCount = "Number of network inputs.";
inline constexpr const char* kBaseJointCount = "Number of base joints whose angles are features.";
inline constexpr const char* kBaseJointReferenceAngles =
    "Training base pose, one angle in rad per base joint, a new list of float.";
inline constexpr const char* kCalibrationSchemaVersion = "Calibration schema version of the bundle.";

// More tolerant than loading the bundle itself, so a schema read here does not show that the
// bundle will load. "v_deg;r_mm;inertia" is read as three names. A missing directory raises, but
// an existing one without a manifest quietly gives the three-input legacy schema; a caller that
// needs to know whether a manifest exists must look for it separately.
inline constexpr const char* kLoad = R"doc(Read the feature schema of a bundle from its manifest alone.

Read leniently: lists may be ';'-separated strings, missing units, counts
and reference angles are derived, further keys are ignored. A directory
without "model_bundle.json", a joint-controller manifest or one without
feature names gives the legacy schema ("v_deg", "r_mm", "inertia").

Parameters
----------
)doc" VANTREL_DOC_DIRECTORY R"doc(
Returns
-------
ShaperRuntimeFeatureSchema

Raises
------
FileNotFoundError
    "<directory> does not exist", "<directory> is not a directory", or a
    manifest that cannot be opened.
RuntimeError
    A manifest that is not valid JSON or whose feature metadata is
    inconsistent, or a value of the wrong JSON type.
ValueError
    A ';'-separated reference angle that is not a number.

Notes
-----
Releases the GIL while the manifest is read.
)doc";

}  // namespace feature_schema

namespace joint_controller {

inline constexpr const char* kPoleClass = "One pole of an identified transfer function; read-only.";
inline constexpr const char* kReal = "Real part, as written in the artifact.";
inline constexpr const char* kImag = "Imaginary part, as written in the artifact.";

inline constexpr const char* kAxisClass =
    R"doc(The identified closed-loop behaviour of one robot joint, as written in
the artifact; read-only.)doc";
inline constexpr const char* kAxis = "Axis index as written in the file.";
inline constexpr const char* kSelectedPose = "Identification pose chosen for this axis.";
// The last entry is the constant term: [2.0, 5.0] stands for 2·s + 5. Reversing the list describes
// another system and may still load, because the reader checks types and not meaning.
inline constexpr const char* kNumerator =
    R"doc(Numerator coefficients of the joint's closed loop from commanded to
measured position, a continuous-time transfer function in s (seconds),
highest power first: [b0, ..., bm] for b0 s^m + ... + bm; in file order,
a new list of float.)doc";
// A nonzero a0 keeps the stated order n real, and m <= n keeps the transfer function proper, so
// that it can be discretised as described. The static gain is the last numerator entry divided by
// the last denominator entry.
inline constexpr const char* kDenominator =
    R"doc(Denominator coefficients of the same transfer function, highest power
first: [a0, ..., an] for a0 s^n + ... + an (n >= 1, a0 != 0, m <= n); in
file order, a new list of float. The joint tracker discretises
numerator/denominator with a zero-order hold at its sample period.)doc";
// References chain upwards: a pole keeps its axis alive and the axis keeps its model alive, so one
// stored pole holds the whole model in memory.
inline constexpr const char* kPoles =
    "The poles, a new list of JointControllerPole objects that refer to this axis (and keep it alive).";
inline constexpr const char* kNaturalFrequencyRadS = "Natural frequency of the axis's dominant mode, rad/s.";
// Stored in the file next to the rad/s value and not computed from it. The two should differ by a
// factor of 2π, 4 Hz being 25.1327 rad/s, but a file in which they disagree is shown as it is.
inline constexpr const char* kNaturalFrequencyHz = "The same natural frequency in Hz, as written in the file.";
inline constexpr const char* kDampingRatio = "Damping ratio of the dominant mode.";
inline constexpr const char* kMeasuredFrequencyMinHz = "Lowest frequency of the identification measurement, Hz.";
inline constexpr const char* kMeasuredFrequencyMaxHz = "Highest frequency of the identification measurement, Hz.";

// Since only JSON types are checked, code that uses these values has to test ranges, lengths and
// consistency itself.
inline constexpr const char* kModelClass =
    R"doc(A joint-controller bundle: one transfer-function model per axis, values
as written (the reader checks JSON types only). Made by load() or
ModelLoader.load(); read-only.)doc";
inline constexpr const char* kSchemaVersion = "Schema version of the artifact.";
inline constexpr const char* kModelType = "Always ModelType.JOINT_CONTROLLER.";
// A file that states 6 and lists five axes loads and reports 6, so loops should use the length of
// the axes list.
inline constexpr const char* kNumAxes = "Axis count as written in the artifact (not checked against `axes`).";
inline constexpr const char* kOutputSensor = "Sensor the models' output was measured with.";
inline constexpr const char* kAxes =
    "The axes in file order, a new list of JointControllerAxis objects that refer to this model (and keep it alive).";

// The sample numbers follow from wn = 2π·4 = 25.1327 and ζ = 0.7: the middle coefficient is 2ζ·wn
// = 35.18584, the last is wn² = 631.6547, and the poles are -ζ·wn ± j·wn·√(1 - ζ²) = -17.59292 ±
// 17.94837j. Equal constant terms above and below give a static gain of 1, so a held command is
// reached exactly. If one input of the example changes, the coefficients and poles must be worked
// out again.
inline constexpr const char* kLoad = R"doc(Load a joint-controller bundle (static).

With "model_bundle.json" its model_type must be "joint_controller_tf_v1"
and the first of its artifact_filenames names the artifact; without it
the artifact is "joint_controller_models.json". Every listed name must
lead to a file inside the directory (RuntimeError naming the entry by its
JSON pointer, field "/artifact_filenames/<i>", otherwise), and only
regular files are opened: a FIFO, device or socket is refused as a file
that could not be opened.

The artifact is one JSON object with the keys schema_version (1),
model_type ("joint_controller_tf_v1"), num_axes, output_sensor and axes,
a list of axis records. Each record has axis (the joint it models),
selected_pose, numerator and denominator (the closed loop from commanded
to measured position as a continuous-time transfer function in s, in
seconds, coefficients highest power first), poles (objects with real and
imag), natural_frequency_rad_s, natural_frequency_hz, damping_ratio,
measured_frequency_min_hz and measured_frequency_max_hz. Other keys are
ignored. The joint tracker discretises each transfer function with a
zero-order hold at its sample period and matches the output one sample
after each command to that command's reference sample. For a joint of
natural frequency 4 Hz and damping ratio 0.7 (wn = 25.1327 rad/s):
numerator [631.6547], denominator [1.0, 35.18584, 631.6547], poles
-17.59292 +/- 17.94837j. examples/joint_controller_bundle_6axis holds an
example for the six joints of a UR5 (not a measured arm).

Parameters
----------
)doc" VANTREL_DOC_DIRECTORY R"doc(
Returns
-------
JointControllerModel

Raises
------
)doc" VANTREL_DOC_LOAD_ERRORS R"doc(    A missing key or a value of the wrong JSON type is an artifact error
    naming the file and the JSON pointer of the value, e.g. "<file> field
    /axes/0/numerator must be an array of numbers, but is object.".
ValueError
    An artifact model_type that names no ModelType.

Notes
-----
Releases the GIL while the files are read.
)doc";

}  // namespace joint_controller

namespace shaper_network {

inline constexpr const char* kLayerKindClass = "Kind of a network body layer.";
// Works element by element: W x + b = (-1.5, 2) becomes (0, 2).
inline constexpr const char* kLinearRelu = "A linear layer followed by a rectifier: y = max(0, W x + b).";

// Conversion to single precision rounds: a weight given as 0.1 in double precision reads back as
// the nearest float32, so comparisons with the source array need a tolerance. Editing an array
// after a read does not change the layer.
inline constexpr const char* kDenseLayerClass =
    R"doc(One body layer of a shaper network, y = max(0, W x + b), in single
precision. Built from arrays (copied in); every read returns a copy.)doc";
// The macro argument must be a quoted literal, since it is pasted into the shape text. Only the
// number of dimensions is tested here: a weight of shape (4, 3) with a bias of length 3 makes a
// layer, and the mismatch is reported once ShaperNet checks it.
inline constexpr const char* kLayerInit =
    "Make a layer from its weight and bias.\n\n" VANTREL_DOC_WEIGHT_AND_BIAS("out_features");
// Fills "width" into the shapes, which then read (width, in_features) and (width,). The quoted
// error messages still say out_features, because the macro does not substitute inside them.
inline constexpr const char* kHeadInit =
    "Make a head from its weight and bias.\n\n" VANTREL_DOC_WEIGHT_AND_BIAS("width");
inline constexpr const char* kWeight = "W, a new float32 array of shape (out_features, in_features).";
inline constexpr const char* kBias = "b, a new float32 array of shape (out_features,).";

// No rectifier is applied, because the mode head must be able to give negative numbers: it outputs
// ln ζ, and a damping ratio of 0.1 is -2.303. The raw order output can also be any real number
// until the sigmoid maps it to a probability.
inline constexpr const char* kHeadClass =
    R"doc(One output head of a shaper network, y = W x + b, in single precision
(the order head's sigmoid is applied at inference). Built from arrays
(copied in); every read returns a copy.)doc";

// Both heads read the same last layer and do not feed each other, so each must accept that layer's
// width as its column count.
inline constexpr const char* kNetClass =
    R"doc(The feed-forward network of one shaped axis: a chain of ReLU layers and
two heads on the last layer's output, the order head (probability of the
modes past the first) and the mode head (parameters of the axis's modes:
two in a version-1 bundle, one to four in a version-2 one). Built
from Python's arrays to validate and inspect a network; inference runs on
loaded bundles (ModelBundle). Keeps copies of its layers and heads.)doc";
// The check carries one width along the chain. Five inputs, layers of shape (32, 5) and (16, 32),
// and heads of shape (1, 16) and (4, 16) fit together; a second layer of shape (16, 30) stops it
// with the "disconnected" message. With an empty body the heads act directly on the input, so
// their column count must be 5. Head widths are not compared with the bundle versions here.
inline constexpr const char* kNetInit = R"doc(Make a network after checking that its dimensions chain.

Parameters
----------
input_feature_count : int
    Width of the input, >= 1.
body_layers : list of ShaperDenseLayer
    The body, first layer first; may be empty.
order_head : ShaperLinearHead
    Head of the probability of the modes past the first (width 1 in a
    bundle).
mode_head : ShaperLinearHead
    Head of the mode parameters (width 4 in a version-1 bundle, 2·m for m
    modes in a version-2 one).

Raises
------
ValueError
    "input_feature_count must be positive"; "body layer dimensions are
    disconnected" for the first layer with no rows, a column count other
    than the previous width, or a bias length other than its row count;
    "order_head dimensions are invalid" / "mode_head dimensions are
    invalid" for a head failing the same test.
)doc";
inline constexpr const char* kInputFeatureCount = "Width of the network input.";
inline constexpr const char* kOrderFeatureCount = "Output width of the order head (1 in a loaded bundle).";
// Two numbers per mode, frequency and log damping, so three modes need a width of 6.
inline constexpr const char* kModeFeatureCount =
    "Output width of the mode head (4 in a version-1 bundle, 2·m for m modes in a version-2 one).";

}  // namespace shaper_network

namespace model_bundle {

// Threads can share a bundle because inference does not change it; what must not be shared during
// a call is the workspace.
inline constexpr const char* kClass =
    R"doc(A loaded shaper network bundle: the feature schema and one network per
shaped axis, evaluated in single precision. Made by load() or
ModelLoader.load() (MapFitterPy is another name of this class).

Immutable once loaded: inference on one bundle may run from several
threads at once, each with its own ModelWorkspace.)doc";

// Both files must agree on the version. A version-1 manifest with a version-2 artifact gives the
// artifact message, and the reverse gives the manifest message. The order head has width 1 in both
// formats, so it is the mode head's width that separates them. The optional objects are also read
// strictly: a misspelled member of "domain" is an error and not ignored, unlike extra keys in the
// schema reader.
inline constexpr const char* kLoad = R"doc(Load a shaper network bundle (static).

Reads "model_bundle.json" and the weights artifact it names, both
strictly. The manifest's native_artifact_schema_version selects the
artifact's format and the artifact's version must equal it: 1, heads of
widths 1 and 4 (two modes per axis), or 2, an order head of width 1 and a
mode head of 2, 4, 6 or 8 outputs (one to four modes per axis). Version 2
is opt-in in both files: of two that disagree, the file that claims
version 2 alone is refused ("<manifest> uses an unsupported schema
version", "<artifact> uses unsupported artifact version").

The manifest may state the bundle's domain (see domain): an object with
the optional members payload_kg ([lower, upper], kg, 0 <= lower <=
upper) and joint_lower_rad / joint_upper_rad (one angle per base joint of
the feature schema, rad, lower <= upper), all finite. Anything else there
is refused, named by its JSON pointer under "/domain".

It may also state what the networks were fitted with (see
calibrated_with): an object "calibrated_with" with the optional members
sample_time_s (s, > 0), side_length_m (m, > 0), base_height_m (m),
payload_kg (kg, >= 0, inside the domain's payload range) and urdf
({"path": nonempty, "sha256": 64 lower-case hexadecimal digits}), all
numbers finite. Anything else there is refused, named by its JSON pointer
under "/calibrated_with". A manifest without it loads as before.

Parameters
----------
)doc" VANTREL_DOC_DIRECTORY R"doc(
Returns
-------
ModelBundle

Raises
------
)doc" VANTREL_DOC_LOAD_ERRORS R"doc(
Notes
-----
Releases the GIL while the files are read.
)doc";

inline constexpr const char* kAxisCount = "Number of shaped axes, one network each.";
inline constexpr const char* kArtifactVersion =
    R"doc(Version of the weights artifact the bundle was read from:
SHAPER_CORE_ARTIFACT_VERSION (1), two modes per axis, or
SHAPER_CORE_MULTI_MODE_ARTIFACT_VERSION (2), one to
SHAPER_CORE_MAX_MODES_PER_AXIS modes per axis.)doc";
// A mode head of width 6 gives 3. Under version 2 the counts may differ between axes, so code
// should look up the count for its own axis and not assume the maximum.
inline constexpr const char* kModeCounts =
    R"doc(How many modes each axis's network gives, in axis order, a new list
of int: 2 for every axis of a version-1 bundle, 1 to 4 under version 2
(half the width of the axis's mode head).)doc";
inline constexpr const char* kMaxModeCount =
    R"doc(The largest of mode_counts (2 for a version-1 bundle): the mode
outputs of inference have twice as many columns.)doc";
inline constexpr const char* kFeatureSchema =
    "The feature schema read from the manifest (the record inside this bundle, which it keeps alive).";
// None places no restriction, whereas a stated payload range is enforced: with [0, 5], a session
// with a 6 kg payload is refused. A pose outside the joint bounds raises nothing, so a caller that
// cares has to compare it.
inline constexpr const char* kDomain =
    R"doc(The payloads and poses the bundle was calibrated for, as its manifest
states them: a new ModelBundleDomain, or None when the manifest states
no domain (a bundle for everywhere). A session (ShaperCore) refuses a
TCP payload outside domain.payload_kg; the joint bounds are only
reported.)doc";
// None as a whole differs from a record whose members are None: the first means the manifest has
// no such object, the second that the object leaves those members out.
inline constexpr const char* kCalibratedWith =
    R"doc(What the bundle's networks were fitted with, as its manifest states it:
a new ModelBundleCalibration (sample time, feature geometry, payload,
URDF and its digest), or None when the manifest states none, as in every
bundle written before it. ShaperCore.from_bundle takes its defaults from
it.)doc";

// With mode_counts (1, 3, 2) the mode output has six columns: axis 0 fills columns 0 and 1, axis 1
// fills all six, axis 2 fills 0 to 3, and the rest are NaN. NaN can therefore be padding, and
// mode_counts tells it from a bad result. Damping comes back as a logarithm, so -1.609 means ζ of
// about 0.2. A NaN order value turns into 0.5 and looks valid, so inputs that may be non-finite
// should be checked beforehand.
inline constexpr const char* kInferBatch = R"doc(Evaluate every axis network on its row of features.

Parameters
----------
features : array_like, shape (axes, input_features)
    Row a is the input of axis a; converted to float32. Non-finite values
    are not refused.
workspace : ModelWorkspace
    A workspace made for this bundle.

Returns
-------
tuple[numpy.ndarray, numpy.ndarray]
    The order outputs, float32 (axes, 1): the probability of the modes
    past an axis's first, clamped to [1e-6, 0.999999] (NaN gives 0.5); and
    the mode outputs, float32 (axes, 2 * max_mode_count): (ω1 in rad/s,
    ln ζ1, ω2 in rad/s, ln ζ2, ...), mode k of axis a at columns 2k and
    2k + 1 for k < mode_counts[a], NaN in the columns past an axis's
    modes. A version-1 bundle gives (axes, 4) with no NaN of its own.

Raises
------
ValueError
    "features must be two-dimensional. Expected shape (m, n); got <shape>.", "workspace belongs to
    a different
    model bundle", "features must be [axes, input_features]".
RuntimeError
    "ModelWorkspace is busy: another call on this object is still
    running" while the workspace serves another call.

Notes
-----
Releases the GIL during inference.
)doc";

// For 100 samples, six axes and at most two modes the results have shapes (100, 6, 1) and (100, 6,
// 4). One workspace serves the whole sequence and is busy until the call ends. An error in one
// sample raises for the whole call, so no partial result is returned.
inline constexpr const char* kInferSequence = R"doc(Evaluate the networks on a sequence of feature matrices.

Parameters
----------
features : array_like, shape (samples, axes, input_features)
    One feature matrix per sample; converted to float32.
workspace : ModelWorkspace
    A workspace made for this bundle.

Returns
-------
tuple[numpy.ndarray, numpy.ndarray]
    Order outputs, float32 (samples, axes, 1), and mode outputs, float32
    (samples, axes, 2 * max_mode_count) of (ω1 in rad/s, ln ζ1, ω2 in
    rad/s, ln ζ2, ...), as infer_batch() gives them per sample ((samples,
    axes, 4) for a version-1 bundle).

Raises
------
ValueError
    "features must be [samples, axes, input_features]"; the errors of
    infer_batch() for the first failing sample.
RuntimeError
    "ModelWorkspace is busy: ..." while the workspace serves another
    call.

Notes
-----
Releases the GIL during inference.
)doc";

// A second call fails at once and does not wait, so sharing a workspace between threads needs a
// lock around the calls. A stored workspace also keeps its bundle's networks in memory.
inline constexpr const char* kWorkspaceClass =
    R"doc(The caller's inference workspace, bound for life to the bundle it was
made for (which it keeps alive); inference refuses it for any other
bundle. One workspace serves one inference at a time: a second
concurrent call on it fails with RuntimeError "ModelWorkspace is busy:
..."; use one workspace per thread.)doc";
inline constexpr const char* kWorkspaceInit = R"doc(Make a workspace for a bundle.

Parameters
----------
bundle : ModelBundle
    The bundle every inference with this workspace must use.
)doc";

// Because the numbering is reversed, passing a value to ModelType by its number would name the
// other kind; compare members by name.
inline constexpr const char* kLoadedKindClass =
    R"doc(What a model directory holds, as ModelLoader.inspect() reports it.
Numbered the reverse of ModelType; never converted into it by number.)doc";
inline constexpr const char* kLoadedShaper = R"doc(A shaper network bundle ("shaper_nn_v1").)doc";
inline constexpr const char* kLoadedJointController = R"doc(A joint-controller bundle ("joint_controller_tf_v1").)doc";

inline constexpr const char* kLoaderClass =
    "Opens a model directory of either kind; stateless, static methods only.";

// The return type depends on the directory's contents, so callers must test it before using
// members that only one of the two classes has.
inline constexpr const char* kLoaderLoad = R"doc(Load the bundle in a directory, whichever its kind (static).

Parameters
----------
)doc" VANTREL_DOC_DIRECTORY R"doc(
Returns
-------
ModelBundle or JointControllerModel
    As the manifest's model_type names it.

Raises
------
)doc" VANTREL_DOC_LOAD_ERRORS R"doc(
Notes
-----
Releases the GIL while the files are read.
)doc";

// Cheap, because the weights and transfer functions are not opened, but for the same reason a
// reported kind does not show that the bundle will load. It needs a manifest: a directory holding
// just "joint_controller_models.json" can be opened by JointControllerModel.load, yet raises
// FileNotFoundError here.
inline constexpr const char* kLoaderInspect = R"doc(The kind of the bundle in a directory (static).

Only the model_type of "model_bundle.json" is read (strictly).

Parameters
----------
)doc" VANTREL_DOC_DIRECTORY R"doc(
Returns
-------
LoadedModelKind

Raises
------
FileNotFoundError
    No readable manifest.
RuntimeError
    A manifest that is not valid JSON, a model_type other than the two
    kinds ("<manifest> uses unsupported model type <text>"), or a root
    that is not an object.

Notes
-----
Releases the GIL while the manifest is read.
)doc";

}  // namespace model_bundle

}  // namespace vantrel::bindings::docs
