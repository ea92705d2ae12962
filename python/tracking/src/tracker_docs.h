/*
 * Holds the help texts of the Python module as C strings, one nested namespace for each topic;
 * `adapter` serves two classes, the adapter and its status snapshot. By convention kClass
 * describes a class and kInit its constructor, and the remaining constants describe an attribute
 * or a method. Nothing here runs or checks anything: the texts state rules and quote error
 * messages that are kept elsewhere, for instance in tracker_arrays.cpp, so a change to a check, a
 * default or a message has to be made in both places.
 */
#pragma once

// Docstrings of the `_tracker_core` module. Native std::invalid_argument
// reaches Python as ValueError, std::logic_error and std::runtime_error as
// RuntimeError. Every call holds the GIL except
// JointTracker.optimize_trajectory while it optimises.

namespace tracking::docs {

namespace options {

// As an inline variable the constant may be defined in a header that several translation units
// include. The text starts right after the delimiter and its lines are not indented, as both would
// show up in the raw docstring.
inline constexpr const char* kClass =
    R"doc(Options of the tracking optimisation. A plain record with read-write
attributes and no checks of its own: they are validated where they are
used, against that use's sample period.)doc";
// The table follows from 1/(1 + 1/lam_u): 0.01 gives 1/101 = 0.0099, and 0.1 gives 1/11 = 0.091.
// For the apply count with the default scales, a horizon of 120 samples gives floor(120 · 1.0 ·
// 0.75) = 90, while a horizon of 1 gives floor(0.75) = 0, which the max raises to 1. Characters
// such as · reach Python correctly only when the string is encoded as UTF-8.
inline constexpr const char* kInit = R"doc(Make optimiser options; every argument has its default.

Parameters
----------
lam_u : float, default 0.01
    The knob of how closely the output tracks. Weight of the squared
    deviation of each command from the command that holds the output on
    the reference sample it serves: the axis's origin (its first reference
    sample) plus the sample's change from the origin divided by the model's
    DC gain (the sample itself where that gain is zero or not finite);
    > 0. With the commands clear of their bounds, the tracked error is
    1/(1 + 1/lam_u) of the error the raw reference leaves, on every joint
    whatever its model (on the example move of six 3.5 to 10 Hz loops at
    500 Hz, within 0.2 %; farther where the raw error rings at a lightly
    damped loop's resonance):

        lam_u    tracked / raw error
        1e-4     0.0001
        1e-3     0.001
        0.01     0.0099
        0.1      0.091
        1        0.5
        10       0.91

    Smaller values track closer with commands that stray further from the
    reference (and reach their bounds sooner).
input_bound_scale : float, default 2.0
    An axis's command bound is this factor times the largest absolute
    deviation of its reference from its origin over |K|, K the model's DC
    gain (1 where it is zero or not finite), at least 1e-4 rad; > 0.
n_apply_scale : float, default 0.75
    Factor of the apply count (commands applied per solved window); > 0.
n_apply_horizon_scale : float, default 1.0
    Second factor of the apply count max(1, floor(h · n_apply_horizon_scale
    · n_apply_scale)), h the impulse horizon in samples; > 0.
is_command_window_overlap_enabled : bool, default False
    Blend consecutive window solutions where they overlap.
window_overlap_scale : float, default 0.5
    Overlap length in apply counts (rounded); overlap is off when <= 0.
output_du_smoothing_window_samples : int, default 0
    Hann window length that smooths the command increments of a whole
    trajectory; 0 or 1: none.
moving_avg_window_samples : int, default 25
    Moving-average window of the impulse-horizon estimate; > 0, and with
    settle_consecutive_samples at most max_impulse_samples.
zero_tol_ratio : float, default 1e-05
    Relative level below which the impulse response counts as settled; > 0.
settle_consecutive_samples : int, default 20
    Consecutive settled samples that end the impulse horizon; > 0, and
    with moving_avg_window_samples at most max_impulse_samples.
max_impulse_samples : int, default 5000
    Longest impulse response examined, samples; > 2.
basis_mode : str, default "identity"
    "identity" (the window's commands are the variables) or
    "truncated_svd" (coefficients of a truncated right-singular basis).
basis_target_je : float, default 0.1
    Error target that sets the retained count of a truncated basis; in
    [0, 1].
basis_max_jc_enabled : bool, default False
    Enable the effort bound basis_max_jc on the retained count.
basis_max_jc : float, default 0.0
    The effort bound; > 0 when enabled.
basis_min_count : int, default 1
    Lower limit of the retained count; > 0.
basis_max_count : int, default 0
    Upper limit of the retained count; 0: none, else >= basis_min_count.
basis_lam_c : float, default 1e-06
    Weight of the squared basis coefficients (truncated basis); >= 0.
basis_lam_du : float, default 0.0
    Weight of the squared first differences of the commands (truncated
    basis); >= 0.
basis_lam_ddu : float, default 0.0
    Weight of the squared second differences of the commands (truncated
    basis); >= 0.
)doc";
inline constexpr const char* kLamU = "Weight of the squared command; finite, > 0.";
// By the formula in kInit, a reference that starts at 0.5 and reaches 0.8 rad with a DC gain of
// 0.92 and the default factor 2 gives 2 · 0.3 / 0.92 = 0.652 rad. A constant reference has no
// deviation and gets the floor of 1e-4 rad.
inline constexpr const char* kInputBoundScale = "Command bound as a factor of the reference's largest deviation; > 0.";
// Just the product with the next option enters the documented formula, so 0.5 and 1.5 give the
// same count as the defaults 0.75 and 1.0.
inline constexpr const char* kNApplyScale = "Factor of the apply count; > 0.";
inline constexpr const char* kNApplyHorizonScale = "Second factor of the apply count, on the impulse horizon; > 0.";
// Overlap takes two settings: this flag and a positive window_overlap_scale. The scale's default
// of 0.5 has no effect while the flag is False.
inline constexpr const char* kIsCommandWindowOverlapEnabled = "Blend consecutive window solutions where they overlap.";
// Measured in apply counts, not samples: 0.5 with an apply count of 90 means 45 samples.
inline constexpr const char* kWindowOverlapScale = "Overlap length in apply counts; off when <= 0.";
// A window of length 1 would weight an increment by itself alone, which is why 1 means the same as
// 0.
inline constexpr const char* kOutputDuSmoothingWindowSamples =
    "Hann window length smoothing the command increments of a whole trajectory; 0 or 1: none.";
// Limited together with settle_consecutive_samples: the defaults 25 and 20 add up to 45, far under
// the default maximum of 5000. The joint limit is spelt out in kInit.
inline constexpr const char* kMovingAvgWindowSamples = "Moving-average window of the impulse-horizon estimate; > 0.";
inline constexpr const char* kZeroTolRatio = "Relative level below which the impulse response counts as settled.";
// The run has to be unbroken: with the default of 20, nineteen settled samples followed by one
// above the level do not end the horizon.
inline constexpr const char* kSettleConsecutiveSamples = "Consecutive settled samples that end the impulse horizon.";
// Caps how far the response is examined, in samples, so the time it covers shrinks with the
// period: 5000 samples are 10 s at 0.002 s.
inline constexpr const char* kMaxImpulseSamples = "Longest impulse response examined, samples; > 2.";
// A raw string because the text itself contains double quotes. The weights basis_lam_c,
// basis_lam_du and basis_lam_ddu are documented for the truncated basis alone.
inline constexpr const char* kBasisMode = R"doc("identity" or "truncated_svd".)doc";
inline constexpr const char* kBasisTargetJe = "Error target of a truncated basis; in [0, 1].";
// Setting this to True without also setting basis_max_jc leaves the bound at its default 0.0,
// which breaks the rule that an enabled bound is > 0.
inline constexpr const char* kBasisMaxJcEnabled = "Whether basis_max_jc bounds the retained count.";
inline constexpr const char* kBasisMaxJc = "Effort bound on the retained count; > 0 when enabled.";
// Keeps at least one basis vector; a count of 0 would leave no variables to solve for.
inline constexpr const char* kBasisMinCount = "Lower limit of the retained count; > 0.";
// 0 lifts the limit rather than allowing no vectors. Any other value must reach basis_min_count:
// with a minimum of 4, a maximum of 3 breaks the rule and 4 fixes the count at 4.
inline constexpr const char* kBasisMaxCount = "Upper limit of the retained count; 0: none.";
// Acts on the coefficients of the basis, whereas the next two weights act on the commands
// themselves.
inline constexpr const char* kBasisLamC = "Weight of the squared basis coefficients; >= 0.";
// For commands 0.1, 0.3, 0.4 the first differences are 0.2 and 0.1, so this weight penalises
// steps.
inline constexpr const char* kBasisLamDu = "Weight of the squared first command differences; >= 0.";
// For the same commands 0.1, 0.3, 0.4 the one second difference is 0.1 - 0.2 = -0.1; a steady ramp
// has none and costs nothing here.
inline constexpr const char* kBasisLamDdu = "Weight of the squared second command differences; >= 0.";

}  // namespace options

namespace config {

// Because assignment checks nothing, a bad value surfaces later, as an error from JointTracker or
// create_stream() and not at the line that wrote it.
inline constexpr const char* kClass =
    R"doc(The joint tracker's configuration: a plain record with read-write
attributes, checked by JointTracker when it is built and by
create_stream().)doc";
// Zero and empty stand for values not set, not for literal amounts. With num_joints 6, an empty
// axis list models all six joints and [0, 2] models two; with num_joints 0, a list such as [0, 2]
// is refused by the tracker's constructor, whose errors are listed under tracker::kInit.
inline constexpr const char* kInit = R"doc(Make a tracker configuration.

Parameters
----------
num_joints : int
    Joints of every reference sample; 0: not set.
modeled_axis_indices : list of int
    Joints with a controller model, optimised; empty: every joint.
sample_time_s : float
    Period of references and commands, s; 0: not set.
model_directory : str or os.PathLike, default ""
    Directory of the joint-controller model bundle (str, bytes or a path
    object such as pathlib.Path); empty: none.
optimizer_options : JointTrackerOptimizerOptions, optional
    The options used when a call gives none (copied).
)doc";
inline constexpr const char* kNumJoints = "Joints of every reference sample; 0 means not set.";
// Since a read gives a new list, appending to it changes nothing in the configuration; a new list
// has to be assigned.
inline constexpr const char* kModeledAxisIndices =
    "Joints with a controller model (a new list on every read); empty means every joint.";
// Zero is accepted when a tracker is built, but optimising with loaded models needs a positive
// period.
inline constexpr const char* kSampleTimeS = "Period of references and commands, s; 0 means not set.";
// The neighbouring literals are joined into one string, so the space after "any" is needed to keep
// the words apart. A path object that is assigned reads back as str.
inline constexpr const char* kModelDirectory =
    "Directory of the joint-controller model bundle, read as str; empty means none. Takes str, bytes or any "
    "os.PathLike.";
// Unlike modeled_axis_indices, writing to an attribute of what is read here does change the
// configuration. After an assignment, later changes to the assigned object do not reach it.
inline constexpr const char* kOptimizerOptions =
    "The options used when a call gives none: reads refer into this configuration (which they keep alive), "
    "assignment copies.";

}  // namespace config

namespace sample {

// Because lists are copied, changing one element of a list read from a sample leaves the sample as
// it was; assign the whole list instead.
inline constexpr const char* kClass =
    R"doc(One sample of a joint-space reference or command: positions (rad),
optional velocities (rad/s) and accelerations (rad/s²), and a time (s).
Read-write; lists are copied both ways.)doc";
// The messages are those of make_joint_sample, thrown as std::invalid_argument. Six positions with
// five velocities give "velocities_rad_s must match positions_rad length.", followed by the
// expected shape (6,) and the given shape (5,).
inline constexpr const char* kInit = R"doc(Make a sample.

Parameters
----------
positions_rad : array_like, shape (J,)
    Joint positions, rad.
velocities_rad_s : array_like, shape (J,), optional
    Joint velocities, rad/s.
accelerations_rad_s2 : array_like, shape (J,), optional
    Joint accelerations, rad/s².
time_s : float, default 0.0
    Sample time, s.

Raises
------
ValueError
    "positions_rad must be one-dimensional.", "<name> must be
    one-dimensional.", "<name> must match positions_rad length.", each
    followed by "Expected shape (<J>,); got <shape>."; NumPy's error for
    values that do not convert to float64.
)doc";
inline constexpr const char* kPositionsRad = "Joint positions, rad (a list of float).";
// Absence is an empty list here, whereas a trajectory reports it as None.
inline constexpr const char* kVelocitiesRadS = "Joint velocities, rad/s (a list; empty: none).";
inline constexpr const char* kAccelerationsRadS2 = "Joint accelerations, rad/s² (a list; empty: none).";
// A stream with a configured period does not keep this value: it replaces the time with one from
// its own sample count.
inline constexpr const char* kTimeS = "Sample time, s.";

}  // namespace sample

namespace trajectory {

// The promises about equal joint counts and finite values are what let the array attributes return
// full rectangular arrays without checking again.
inline constexpr const char* kClass =
    R"doc(A validated, time-ordered list of joint samples (unrelated to
_shaper_core's JointTrajectory): every sample has the same joint count
>= 1, all values and times are finite and times increase strictly.
Read-only; arrays are new copies.)doc";
// With both timings given, time_s is used and sample_time_s is not looked at. The RuntimeError
// comes from pybind11's cast_error, which is a runtime error and not an invalid argument, hence
// the separate entry.
inline constexpr const char* kInit = R"doc(Make a trajectory of positions.

Parameters
----------
positions_rad : array_like, shape (N, J) or (N,)
    Joint positions, rad; 1-D is one joint.
time_s : array_like, shape (N,), optional
    Sample times, s, strictly increasing.
sample_time_s : float, optional
    Period, s, used without time_s: sample k is at k · sample_time_s.

Raises
------
ValueError
    "positions_rad must be one-dimensional or two-dimensional." and
    "time_s must be one-dimensional and sample-aligned.", each followed by
    the expected and the given shape ("Expected shape (3,); got (2,)."),
    "JointTrajectory requires time_s or sample_time_s.", then the trajectory's checks
    ("JointTrajectory samples must contain at least one joint.", non-finite
    values, "JointTrajectory sample timestamps must be strictly
    increasing.").
RuntimeError
    A sample_time_s that is not a number.
)doc";
// For 500 samples at 0.002 s the last one is at 499 · 0.002 = 0.998 s, not at 1.0 s, since
// counting starts at 0.
inline constexpr const char* kFromPositions = R"doc(Make a uniformly sampled trajectory of positions (static).

Parameters
----------
positions_rad : array_like, shape (N, J) or (N,)
    Joint positions, rad.
sample_time_s : float
    Period, s: sample k is at k · sample_time_s.

Returns
-------
JointTrajectory

Raises
------
ValueError
    The checks of the constructor.
)doc";
// One-dimensional input does not read back in its own shape: N values given as (N,) come back as
// (N, 1).
inline constexpr const char* kPositionsRad = "Joint positions, rad: a new (N, J) float64 array.";
// Absent for a trajectory built from positions, since make_joint_trajectory fills in positions and
// times alone. None also stands for an empty trajectory.
inline constexpr const char* kVelocitiesRadS = "Joint velocities, rad/s: a new (N, J) array, or None when absent.";
// Decided in the same way as the velocities, by trajectory_optional_field_to_array, but
// independently of them.
inline constexpr const char* kAccelerationsRadS2 =
    "Joint accelerations, rad/s²: a new (N, J) array, or None when absent.";
inline constexpr const char* kTimeS = "Sample times, s: a new (N,) array.";
inline constexpr const char* kSampleCount = "Number of samples N.";
// An empty trajectory has no sample to take J from, even if the input array had J columns.
inline constexpr const char* kJointCount = "Number of joints J (0 for an empty trajectory).";

}  // namespace trajectory

namespace window {

// Absolute indices let a caller line up windows with its own reference, provided it counts the
// hold samples too, as they take up indices like any other sample.
inline constexpr const char* kClass =
    R"doc(One window a JointTrackerStream hands out. Indices are absolute: they
count every reference sample the stream ever appended or held, from 0.
Read-only.)doc";
inline constexpr const char* kTrajectory =
    "The samples handed out (JointTrajectory): commands, or the reference itself when the stream does not optimise.";
inline constexpr const char* kStartIndex = "Index of the first sample handed out.";
// The range is half open: start 90 and stop 180 mean 90 samples, the last of them with index 179.
inline constexpr const char* kStopIndex = "Index one past the last sample handed out.";
// May exceed the number of samples in this window, as a window hands out at most this many;
// stop_index - start_index gives the actual number.
inline constexpr const char* kNApplySamples =
    "The stream's apply count (or the slice length when handing through).";
inline constexpr const char* kSolveIndex = "Zero-based number of this window in the stream.";
// Adds nothing to start_index; in particular it does not tell how far the solve looked ahead.
inline constexpr const char* kSolveStartIndex = "Equals start_index.";
inline constexpr const char* kSolveStopIndex = "Equals stop_index.";
// Padding differs from hold samples: it fills the solve at the end of a reference, whereas hold
// samples become part of the reference and count in the indices.
inline constexpr const char* kTerminalPaddingSamples =
    "Copies of the last reference sample that filled the optimisation window at the end of the reference.";
// Counts for this one call; the stream's own hold_samples_added is the running total.
inline constexpr const char* kHoldSamplesAdded = "Hold samples this call appended to the reference.";

}  // namespace window

namespace stream {

// The hold samples are the price of not starving: a producer that falls behind gets commands for a
// reference standing still at its latest sample, and its next samples come after those holds.
inline constexpr const char* kClass =
    R"doc(Takes reference samples as they arrive and hands out windows of command
samples. Made by JointTracker.create_stream().

Optimising (models loaded): each window hands out up to the apply count
of commands, solved over a window that looks ahead; while the reference
is open the stream never starves: with too few samples pending it
appends hold samples (copies of the latest). Otherwise windows are slices
of the pending reference. A failed append changes nothing; a failed
window can be asked for again. Not thread-safe: every call holds the GIL,
so calls from several threads take turns.)doc";
// The name arg0 is the one pybind11 shows for an argument bound without a name, which is why it
// cannot be passed by keyword.
inline constexpr const char* kAppendReference = R"doc(Append a copy of every sample of a trajectory.

Parameters
----------
arg0 : JointTrajectory
    The reference samples (positional only), checked against the
    configuration's joint count and period first.

Raises
------
ValueError
    "JointTrajectory joint count must match JointTrackerConfig. Expected
    joint count <J>; got <n>.", "JointTrajectory sample timestamps must be uniformly spaced by
    JointTrackerConfig.sample_time_s."; the sample checks of
    append_reference_sample() (the earlier samples stay appended).
RuntimeError
    "JointTrackerStream cannot append after Finish().".
)doc";
// With a period of 0.002 s, a sample that has ten before it is timed at 10 · 0.002 = 0.020 s,
// whatever time it carried. Times made this way increase by themselves, so the check on increasing
// times matters when no period is configured.
inline constexpr const char* kAppendReferenceSample = R"doc(Append one reference sample.

With a configured sample_time_s > 0 its time is replaced by (samples so
far) · sample_time_s.

Parameters
----------
arg0 : JointSample
    The sample (positional only).

Raises
------
ValueError
    "JointTrackerStream sample must contain at least one joint.",
    "JointTrackerStream sample must contain only finite values.",
    "JointTrackerStream sample must match the joint count. Expected joint
    count <J>; got <n>.", velocity or
    acceleration availability that differs from the previous sample, a
    time that does not increase.
RuntimeError
    "JointTrackerStream cannot append after Finish().". Nothing is
    appended on an error.
)doc";
// Also ends the adding of hold samples, which is tied to an open reference; from then on the end
// of the reference is padded instead.
inline constexpr const char* kFinish = "Mark the reference complete; windows drain what is left. Repeatable.";
inline constexpr const char* kFinished = "Whether finish() was called.";
inline constexpr const char* kPendingSampleCount = "Reference samples not yet handed out.";
// With 100 samples appended and 3 hold samples added this is 103, so it can exceed what the caller
// passed in.
inline constexpr const char* kReferenceSampleCount = "Samples appended plus hold samples added.";
inline constexpr const char* kHoldSamplesAdded = "Hold samples the stream appended.";
// Takes the same path as pop_window, hence the same errors. None does not by itself mean the end:
// on an open stream a later append can make more available.
inline constexpr const char* kPopSample = R"doc(The first sample of pop_window(1).

Returns
-------
JointSample or None
    None when there is nothing to hand out.

Raises
------
RuntimeError
    As pop_window().
)doc";
// A max_samples of 0 asks for the default amount, not for nothing. With an apply count of 90, 30
// hands out at most 30 commands and 0 at most 90.
inline constexpr const char* kPopWindow = R"doc(The next window.

Parameters
----------
max_samples : int, default 0
    Most samples to hand out; 0: the apply count (optimising) or every
    pending sample (handing through).

Returns
-------
JointTrackerWindow or None
    None when there is nothing to hand out.

Raises
------
RuntimeError
    "JointTrackerStream has no loaded model snapshot." (optimising without
    models), "Optimized stream window size mismatch.", solver failures.
ValueError
    The optimiser's checks of the options.
)doc";

}  // namespace stream

namespace adapter {

// Being a snapshot, it does not follow the adapter; call status() again for new counts.
inline constexpr const char* kStatusClass = "A snapshot of a JointTrackerSampleAdapter's counters; read-only.";
inline constexpr const char* kDesiredSamplesAppended = "Desired samples pushed in.";
inline constexpr const char* kCommandSamplesEmitted = "Command samples handed out.";
// The first of two waiting places: these samples have no command handed out by the stream yet,
// while buffered_command_samples counts finished commands not yet passed to the caller.
inline constexpr const char* kPendingReferenceSamples = "Reference samples in the stream not yet handed out.";
inline constexpr const char* kBufferedCommandSamples = "Command samples waiting in the adapter's queue.";
// Larger than desired_samples_appended by the hold samples: 100 pushed and 3 held make 103.
inline constexpr const char* kCommittedReferenceSamples = "Samples appended to the stream plus hold samples added.";
inline constexpr const char* kHoldSamplesAdded = "Hold samples the stream appended.";
inline constexpr const char* kFinished = "Whether finish() was called.";

// With R = 5 the first four pushes return None and the fifth can return the first command, which
// then has four samples of look-ahead. A larger R thus buys look-ahead with a later start.
inline constexpr const char* kClass =
    R"doc(A sample-in, sample-out face of a JointTrackerStream for a control
loop: each desired sample pushed in returns at most one command sample.
Commands start once readiness_samples R reference samples are pending,
which gives the optimiser R - 1 samples of look-ahead; after finish() the
remaining commands come out one pop at a time. Not thread-safe: every
call holds the GIL.)doc";
// The stream is made here from a copy of the configuration, so later writes to the tracker's
// configuration do not reach the adapter. A readiness of 1 gives commands from the first push,
// without look-ahead.
inline constexpr const char* kInit = R"doc(Make an adapter over a new stream of a tracker.

Parameters
----------
tracker : JointTracker
    Its create_stream() is used; not referenced afterwards.
readiness_samples : int
    Pending samples before the first command, R; 0 counts as 1.

Raises
------
ValueError
    The checks of the tracker's configuration.
)doc";
// The two kinds of error call for different retries. After an append error the sample is not in
// and may be pushed again; after a window error it is already in, and pushing it again would add
// it twice, so pop_command_sample() is the way to ask once more.
inline constexpr const char* kPushDesiredSample =
    R"doc(Append a desired sample and return the next command, if one is ready.

Parameters
----------
arg0 : JointSample
    The desired sample (positional only).

Returns
-------
JointSample or None

Raises
------
ValueError, RuntimeError
    The stream's append errors (the counters are then unchanged) and its
    window errors (the sample then stays appended).
)doc";
// Appends nothing, so it serves to drain the adapter: after finish(), call it until it returns
// None.
inline constexpr const char* kPopCommandSample = R"doc(The next command, if one is ready.

Returns
-------
JointSample or None

Raises
------
RuntimeError
    The stream's window errors.
)doc";
inline constexpr const char* kFinish = "Mark the reference complete.";
// Named apart from kFinished above, which describes the status field, since one namespace cannot
// hold both under the same name.
inline constexpr const char* kAdapterFinished = "Whether finish() was called.";
inline constexpr const char* kStatus = R"doc(The adapter's counters.

Returns
-------
JointTrackerSampleAdapterStatus
)doc";

}  // namespace adapter

namespace tracker {

// The copy is what makes the release possible: another thread may write to the configuration or
// load models meanwhile without changing the optimisation under way.
inline constexpr const char* kClass =
    R"doc(The joint tracker: for each modelled joint, the command that makes the
joint's controller (a transfer function per axis, from a joint-controller
bundle) track a reference, over a whole trajectory or as a stream.
Without loaded models it passes the reference through.

optimize_trajectory() copies the tracker and releases the GIL while it
optimises, so several threads may optimise with one tracker at once;
every other call holds the GIL.)doc";
// The upper end of the index range is excluded: with num_joints 6, axis 5 is accepted and axis 6
// refused. A sample_time_s of 0 passes here and is refused once a trajectory is optimised with
// models.
inline constexpr const char* kInit = R"doc(Make a tracker (no models loaded).

Parameters
----------
config : JointTrackerConfig
    Copied.

Raises
------
ValueError
    "JointTrackerConfig.sample_time_s must be finite and non-negative.",
    "JointTrackerConfig.modeled_axis_indices must be inside [0,
    num_joints).", "... must not contain duplicate axes.",
    "JointTrackerConfig.num_joints is required when modeled axes are
    specified.".
)doc";
// Streams made earlier hold their own copy of the configuration, so a write through this reference
// does not affect them.
inline constexpr const char* kConfig =
    "The held configuration (a reference that keeps the tracker alive): writing through it changes what later "
    "calls and streams use, without the constructor's checks.";
inline constexpr const char* kLoadModels = R"doc(Load the controller models of the modelled axes.

On success the directory becomes the configuration's model_directory; a
failed load leaves the tracker as it was. Files are read afresh on every
call.

Parameters
----------
model_directory : str or os.PathLike
    The joint-controller bundle directory, format below (str, bytes or a
    path object such as pathlib.Path).

Raises
------
ValueError
    "model_directory must not be empty.", "JointTrackerConfig.num_joints
    is required before loading joint-controller models.", models that do
    not match the requested axes.
RuntimeError
    A bundle file that does not exist, cannot be opened (a directory, FIFO,
    device or socket is never opened) or is not valid; the message begins
    with the file's path and names the key at fault ("... is missing
    required field damping_ratio.", "... field numerator must be a
    nonempty numeric array.", "... field artifact_filenames must name a
    file inside the bundle directory: '../x.json' resolves outside the
    bundle directory."). A model the optimiser cannot use: not realisable,
    of order above 16, not asymptotically stable, or, when the
    configuration already holds sample_time_s and usable options, with an
    impulse horizon above 800 samples at that period; the message ends
    "(in <artifact path>, axis <k>)". A missing axis ends "(in <artifact
    path>)".

The bundle directory
--------------------
model_bundle.json (optional)
    {"schema_version": 1, "model_type": "joint_controller_tf_v1",
    "artifact_filenames": ["joint_controller_models.json"]}; the first
    artifact file name, relative to the directory, names the artifact.
    Every listed name must lead to a file inside the directory (no
    absolute path, nothing that resolves outside it, symbolic links
    followed). Without a manifest "joint_controller_models.json" is read.
joint_controller_models.json
    One JSON object; other keys are ignored anywhere.

    schema_version : 1
    model_type : "joint_controller_tf_v1"
    num_axes : int >= 1, the number of records in axes
    output_sensor : nonempty str, what the output was measured with
    axes : list of axis records, each with
        axis : int >= 0, unique: the joint (tracker axis) it drives. When
            the requested axes do not all match a record's number, the
            records are numbered 0 ... n-1 and there are as many as
            requested axes, the j-th requested axis takes record j.
        numerator, denominator : nonempty lists of finite numbers. The
            joint's closed loop from commanded position U(s) to measured
            position Y(s) as a CONTINUOUS-TIME transfer function in the
            Laplace variable s (seconds), coefficients HIGHEST POWER
            FIRST: Y/U = (b0 s^m + ... + bm) / (a0 s^n + ... + an), with
            1 <= n <= 16, a0 != 0, m <= n and every root of the
            denominator with a negative real part (asymptotically
            stable: an undamped mode or an integrator is refused). At the
            sample period its impulse response must die out within 800
            samples (kMaxImpulseHorizonSamples): a lightly damped joint at
            a short period asks for windows too large to solve.
        selected_pose : int; poles : list of {"real": x, "imag": y};
        natural_frequency_rad_s, natural_frequency_hz, damping_ratio,
        measured_frequency_min_hz, measured_frequency_max_hz : finite
            numbers. Required and checked, but the tracker does not use
            them: the transfer function alone is the model.

How the model is used
---------------------
Each transfer function is realised and discretised with a zero-order hold
at the configuration's sample_time_s: command k is held from sample k to
sample k + 1. The discrete output one sample after command k is what is
matched to reference sample k, so the tracked output follows the
reference one sample later: compare output[k + 1] with reference[k].
Coordinates: each axis's origin is its first reference sample, and the
model acts on changes from it. A command equal to the origin holds the
joint at the origin, and the output is origin + G * (command - origin),
G the transfer function: the DC gain K = bm / an scales the change from
the origin, not the absolute position. Commands are drawn (weight lam_u)
towards origin + (reference - origin) / K, the command that holds the
output on the reference; where K is zero or not finite (a differentiator,
an integrator) towards the reference itself.

A loop of DC gain K = 0.92 and a reference from 0.5 to 0.8 rad: the
commands start at 0.5 rad (the origin) and end near 0.5 + 0.3 / 0.92 =
0.826 rad; the output, origin + G * (command - origin), ends on 0.8 rad.
Read as absolute positions, G * command, the same commands would end at
0.92 * 0.826 = 0.760 rad, 40 mrad short.

Worked example
--------------
A joint whose position loop behaves as a second-order system with natural
frequency 4 Hz and damping ratio 0.7, unit DC gain:
wn = 2*pi*4 = 25.1327 rad/s, Y/U = wn^2 / (s^2 + 2*0.7*wn*s + wn^2)::

    {"schema_version": 1, "model_type": "joint_controller_tf_v1",
     "num_axes": 1, "output_sensor": "joint_encoder",
     "axes": [{"axis": 0, "selected_pose": 0,
               "numerator": [631.6547],
               "denominator": [1.0, 35.18584, 631.6547],
               "poles": [{"real": -17.59292, "imag": 17.94837},
                         {"real": -17.59292, "imag": -17.94837}],
               "natural_frequency_rad_s": 25.13274,
               "natural_frequency_hz": 4.0, "damping_ratio": 0.7,
               "measured_frequency_min_hz": 0.5,
               "measured_frequency_max_hz": 50.0}]}

examples/joint_controller_bundle_6axis holds such records for the six
joints of a UR5 (an example, not a measured arm).
)doc";
// Stays True when a later load fails, because a failed load leaves the tracker as it was.
inline constexpr const char* kHasLoadedModels = "Whether load_models() succeeded.";
// 0 means that trajectories pass through unchanged.
inline constexpr const char* kLoadedModelCount = "Number of loaded axis models.";
// The result is in step with the reference, but the tracked output lags it by one sample, as
// explained under load_models(). The GIL is still held while copying, because Python code in
// another thread could otherwise change the options halfway through the copy.
inline constexpr const char* kOptimizeTrajectory = R"doc(The commands that track a reference.

Parameters
----------
reference : JointTrajectory
    Uniformly spaced by the configuration's sample_time_s, with its joint
    count.
optimizer_options : JointTrackerOptimizerOptions, optional
    None: the configuration's options.

Returns
-------
JointTrajectory
    The commands; the reference unchanged without loaded models.

Raises
------
ValueError
    "JointTrajectory joint count must match JointTrackerConfig. Expected
    joint count <J>; got <n>.", "JointTrajectory sample timestamps must be uniformly spaced by
    JointTrackerConfig.sample_time_s."; with models, "JointTrackerConfig.
    sample_time_s must be finite and positive before optimizing with loaded
    models." and the options' checks.
RuntimeError
    A solver failure.

Notes
-----
Copies the tracker and the options with the GIL held, then releases it
while it optimises.
)doc";
// Unlike optimize_trajectory(), the stream goes on using the configuration as it was at this call,
// so settings have to be written before it is made.
inline constexpr const char* kCreateStream = R"doc(A stream over a copy of the configuration, sharing the loaded models.

Returns
-------
JointTrackerStream
    Optimises its windows exactly when models are loaded.

Raises
------
ValueError
    The configuration's checks.
)doc";

}  // namespace tracker

}  // namespace tracking::docs
