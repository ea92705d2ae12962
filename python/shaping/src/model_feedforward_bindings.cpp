// `process_model_feedforward`: commands from the arm's model, registered with
// the dynamics in step 11 (the feedforward runs on the arm model's own
// Dynamics and elastic arm).

#include <pybind11/stl.h>

#include <algorithm>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <string>
#include <utility>

#include "dynamics_bindings.h"
#include "model_feedforward_arguments.h"
#include "vantrel/bindings/named_conversions.h"
#include "vantrel/bindings/numpy_arrays.h"
#include "vantrel/control/runtime/model_feedforward.h"
#include "vantrel/native/error_types.h"
#include "vantrel/util/arm_model_file.h"

namespace vantrel::bindings {
namespace {

using control::runtime::FeedforwardFallback;
using control::runtime::ModelFeedforward;
using control::runtime::ModelFeedforwardOptions;
using control::runtime::ReferenceSmoothing;
using native::RowMajorMatrixXd;

// The delimiter "doc" is needed because the text itself holds a closing parenthesis followed by a
// quote, at "(its digest differs)", which would end a plain raw string there. Defaults quoted
// here, such as 1.5, 5 and 0.06 s for the smoothing, are written a second time in the py::arg list
// of BindModelFeedforward, so a change to one has to be made in both.
constexpr const char* kDoc = R"doc(Commands from the arm's model: the motor command that makes the link of an
elastic-joint arm follow `reference_rad` and stop dead at its end.

The link obeys M(q) q'' + C(q, q') q' + g(q) = K (d + c d^3) + D d', d = q_cmd - q;
with q the reference, the command is the reference plus the output of a
first-order filter per joint driven by the reference's inverse dynamics
(pinocchio's RNEA on the model's corrected bodies and the payload). The
command starts and ends in the static equilibrium of the reference's first
and last row, and moves on past the reference's end while the damper
settles (`settle_delay_s`); it reads `look_ahead_samples` samples ahead.

The model is an arm-model file (`arm_model_file`, as a calibration writes
it; another URDF than the one it names is refused, and so is a payload
outside its range) or given in code (`arm_model`: a dict with `urdf_path`,
`stiffness_nm_rad`, `damping_nms_rad` and optionally `hardening_rad2`,
`mass_scale`, `com_offset_m`, `inertia_scale`, `added_mass_kg`,
`added_mass_offset_m`, `payload_range_kg`, `urdf_sha256`, `held_joints`: {name:
position} of the URDF's joints held still, `tool_frame`: the tool's link).

`reference_rad` [N, joints] is the link trajectory, rad, sampled every
`sample_time_s` s. `payload_kg` is the payload at the tool point, kg, and
`payload_com_m` its centre of mass in the tool frame, m (default the tool
point). The payload must be stated: without `payload_kg`, the arm-model
file's `default_payload_kg` is used (diagnostics `payload_source`
"arm_model_file"), and a model that states none is refused naming
`payload_kg` (a payload left out is not 0 kg). The command keeps settling after the reference's end until the
filter's deflection is within `settle_tolerance_rad` rad of the static
one (then its last row is exactly the static command), for at most
`max_settle_s` s. `compensate_linear_hold` (default on) corrects the
samples for a drive that holds the command linearly between them; off,
the samples of the continuous solution.

Smoothing (`reference_smoothing`, default "ends"): each end of the
(shaped) reference is smoothed by the least trapezoid kernel that keeps
the command's peak acceleration within `max_acceleration_ratio` (1.5) and
its peak jerk within `max_jerk_ratio` (5) times the raw reference's, per
joint, near the ends, delaying the command's end by at most
`max_smoothing_delay_s` (0.06 s); a rest before the move lets the
smoothed reference leave early instead. Diagnostics: `smoothing`,
`smoothing_start_s` and `smoothing_end_s` (the kernel's reach ahead and
behind), `smoothing_delay_s`, `smoothing_deviation_rad` (the largest
distance from the given reference), `smoothing_bounds_held`, and the
returned command's `acceleration_ratio` and `jerk_ratio` against raw's.
"none" inverts the reference as given.

Options: `reference_shaping` "none", "lowest_mode_at_goal" or
"every_mode_at_goal" (ZVD-shape the reference, never the command, for the
model's modes at the goal; its delay in `shaping_delay_s`), or
"modes_along_move" (fixed ZVDs covering the bands the model's modes span
along the move: its modes at `along_move_poses` rows of the reference,
evenly in time, start and goal included; per rank the band [w_min, w_max]
widened by `along_move_band_margin` at both ends and covered by ZVDs at
most `along_move_band_step` apart in frequency; for the lowest
`along_move_ranks` ranks, 0 for every rank; the ZVDs in `shaping_modes`);
`check_against_raw` (simulate the model's response to the command and to
the raw reference; unless the command's tool-point residual is below raw's,
return `fallback`: "least_residual" (default: whichever of raw and the
shaped reference the model predicts less residual for), "raw" or
"shaped_reference", with the reason; each command's last row is held
`check_hold_s` s in the simulation);
`limits` (a ResidualSwitchLimits: velocity, acceleration, jerk and position
bounds are read; every excess of the returned command is reported) and
`max_effort_nm` (per joint, on the inverse's joint torque); with
`urdf_limits` (default True) the URDF's position bounds, velocity and
effort limits fill whatever those leave unset, and a reference outside the
URDF's joint limits is refused naming the joint; `limit_policy` "report",
"stretch_timing" (slow the reference uniformly, up to `max_time_stretch`,
until the command holds them) or "refuse" (raise ValueError naming
`limits` and the first excess).

Returns (command_rad [rows, joints], diagnostics dict).

Raises ValueError naming the argument: a reference that is not [N, joints]
or holds NaN ("reference_rad must be finite; row k joint j is nan") or
leaves the URDF's joint limits ("reference_rad row k puts joint j (name)
at q rad, outside its limits ..."), no payload where the model states no
default ("payload_kg must be given: ..."), an
arm-model file for another URDF ("...: was identified with another URDF
than ... (its digest differs)"), a payload outside the model's range
("payload_kg 4 kg lies outside the payload range the arm model was
identified for, [0, 3] kg"), limits no command can hold, `along_move_poses`
below 2, `along_move_band_step` not finite and above 1,
`along_move_band_margin` not finite and at least 1, `along_move_ranks`
below 0; all before anything is computed.)doc";

// Works in three stages: Python arguments become C++ values while the interpreter lock is held,
// the model is built and run with the lock released, and the result is turned into Python objects
// once the lock is back. A new argument of handle type therefore has to be converted in the first
// stage. The parameter order is part of the binding, since BindModelFeedforward pairs its names
// with it by position.
py::tuple Process(py::handle reference, double sample_time_s, py::handle arm_model_file, py::handle arm_model,
                  py::handle urdf_path, std::optional<double> payload_kg, py::handle payload_com_m,
                  const std::string& shaping, bool check_against_raw, const std::string& fallback,
                  double check_hold_s, py::handle limits, const std::string& limit_policy, double max_time_stretch,
                  double settle_tolerance_rad, double max_settle_s, bool compensate_linear_hold, int along_move_poses,
                  double along_move_band_step, double along_move_band_margin, int along_move_ranks,
                  const std::string& smoothing, double max_acceleration_ratio, double max_jerk_ratio,
                  double max_smoothing_delay_s, bool urdf_limits, py::handle max_effort_nm) {
  // The reference is converted first, so a malformed array is reported before the options or the
  // model are looked at.
  const RowMajorMatrixXd reference_rad =
      CheckedMatrixFromObject(reference, "reference_rad must be two-dimensional", "reference_rad");
  // The stream constructor uses this same helper, which keeps the shared options alike in both
  // bindings. What is set on options below has no counterpart among the stream's arguments, apart
  // from the URDF limits.
  ModelFeedforwardOptions options =
      OptionsFromArguments(shaping, check_against_raw, check_hold_s, limits, limit_policy, settle_tolerance_rad,
                           max_settle_s, compensate_linear_hold);
  // These settings are stored whatever reference_shaping says; they describe the
  // "modes_along_move" choice. With the default of 9 poses, start and goal included and evenly
  // spaced in time, the poses lie one eighth of the move apart.
  options.along_move.poses = along_move_poses;
  options.along_move.band_step = along_move_band_step;
  options.along_move.band_margin = along_move_band_margin;
  // This one sits on the options themselves, not in along_move. Zero means every rank, not none.
  options.along_move_ranks = along_move_ranks;
  // The table lists the accepted spellings, so a new enumerator stays out of reach from Python
  // until it has a row here, and the docstring names the same three words.
  options.fallback = Choice<FeedforwardFallback>(fallback, "fallback",
                                                 {{"raw", FeedforwardFallback::RAW},
                                                  {"shaped_reference", FeedforwardFallback::SHAPED_REFERENCE},
                                                  {"least_residual", FeedforwardFallback::LEAST_RESIDUAL}});
  // Matters under limit_policy "stretch_timing". With the default of 3, a 2 s reference may be
  // slowed to at most 6 s.
  options.max_time_stretch = max_time_stretch;
  // The label is the Python keyword, not the C++ parameter name smoothing, so that it matches what
  // the caller wrote.
  options.reference_smoothing = Choice<ReferenceSmoothing>(
      smoothing, "reference_smoothing", {{"ends", ReferenceSmoothing::ENDS}, {"none", ReferenceSmoothing::NONE}});
  // Both ratios are relative to the raw reference's own peaks, per joint, not absolute bounds. If
  // a joint's raw peak acceleration is 4 rad/s^2, a ratio of 1.5 allows the command 6 rad/s^2
  // there. Absolute bounds come in through limits instead.
  options.smoothing.max_acceleration_ratio = max_acceleration_ratio;
  options.smoothing.max_jerk_ratio = max_jerk_ratio;
  options.smoothing.max_delay_s = max_smoothing_delay_s;
  // Has to follow OptionsFromArguments, which creates the options it adds to. It is given no model
  // or URDF path, so it can pass on the wish for URDF limits but not their values; those become
  // known once the model is built.
  PutDriveLimits(options, urdf_limits, max_effort_nm);
  // None is a valid value here and stands for the tool point.
  const Eigen::Vector3d com = PayloadComFromArgument(payload_com_m);
  // The payload mass is not part of the source, because a missing mass may have to be filled from
  // the arm-model file. It goes to BuildFeedforward beside the source.
  FeedforwardSource source = SourceFromArguments(arm_model_file, arm_model, urdf_path);

  // Declared outside the block below so that it outlives both the model and the lock release, and
  // can be read when Python objects may be created again.
  control::runtime::ModelFeedforwardResult result;
  {
    // Lets other Python threads run during the computation. Nothing in this block may touch a
    // py::handle or create a Python object. If a call here throws, the destructor takes the lock
    // back during unwinding, before pybind11 turns the exception into a Python one.
    py::gil_scoped_release release;
    // An empty payload_kg is passed on as empty, which keeps "not stated" apart from a stated 0
    // kg. The model is local to this block and is destroyed at its end, so each call builds its
    // own.
    const ModelFeedforward feedforward = BuildFeedforward(std::move(source), payload_kg, com);
    result = feedforward.ProcessTrajectory(reference_rad, sample_time_s, options);
  }
  // A reference into result, valid until the function returns. It is const, which is why the
  // arrays below are copied out and not moved.
  const auto& d = result.diagnostics;
  py::dict diagnostics;
  // Read from the result because the model is already gone here; the stream, which keeps its
  // model, asks the model instead.
  diagnostics["payload_kg"] = d.payload_kg;
  diagnostics["payload_source"] = d.payload_source;
  diagnostics["output"] = d.output;
  diagnostics["fallback_reason"] = d.fallback_reason;
  diagnostics["look_ahead_samples"] = d.look_ahead_samples;
  diagnostics["settle_delay_s"] = d.settle_delay_s;
  diagnostics["shaping_delay_s"] = d.shaping_delay_s;
  diagnostics["reference_torque_nm"] = CopyToArray(d.reference_torque_nm);
  diagnostics["shaping_modes"] = CopyToArray(d.shaping_modes);
  diagnostics["time_stretch"] = d.time_stretch;
  // The keys of the check are put in the dict whether or not it ran, so a caller should look at
  // checked before reading the residuals.
  diagnostics["checked"] = d.checked;
  diagnostics["predicted_residual_m"] = d.predicted_residual_m;
  diagnostics["raw_residual_m"] = d.raw_residual_m;
  diagnostics["fallback_residual_m"] = d.fallback_residual_m;
  diagnostics["smoothing"] = d.smoothing;
  diagnostics["smoothing_start_s"] = d.smoothing_start_s;
  diagnostics["smoothing_end_s"] = d.smoothing_end_s;
  diagnostics["smoothing_delay_s"] = d.smoothing_delay_s;
  diagnostics["smoothing_deviation_rad"] = d.smoothing_deviation_rad;
  diagnostics["smoothing_bounds_held"] = d.smoothing_bounds_held;
  diagnostics["acceleration_ratio"] = d.acceleration_ratio;
  diagnostics["jerk_ratio"] = d.jerk_ratio;
  // Shared with the stream's diagnostics, so peaks and limit excesses have the same keys and
  // layout in both.
  PutCommandPeaks(diagnostics, d.peak_velocity_rad_s, d.peak_acceleration_rad_s2, d.peak_jerk_rad_s3,
                  d.limit_excesses);
  // The last use of result. Moving command_rad leaves the diagnostics that d refers to untouched.
  return py::make_tuple(MoveToArray(std::move(result.command_rad)), diagnostics);
}

}  // namespace

void BindModelFeedforward(py::module_& module) {
  // pybind11 matches these entries to the parameters of Process by position, not by name:
  // "reference_shaping" fills shaping and "reference_smoothing" fills smoothing. Swapping two
  // neighbours of the same type, such as max_acceleration_ratio and max_jerk_ratio, would still
  // compile and exchange their values. Everything after py::kw_only must be given by keyword, so
  // callers do not depend on this order.
  module.def("process_model_feedforward", &Process, py::arg("reference_rad"), py::arg("sample_time_s"), py::kw_only(),
             py::arg("arm_model_file") = py::none(), py::arg("arm_model") = py::none(),
             py::arg("urdf_path") = py::none(), py::arg("payload_kg") = py::none(),
             py::arg("payload_com_m") = py::none(), py::arg("reference_shaping") = "none",
             py::arg("check_against_raw") = true, py::arg("fallback") = "least_residual",
             py::arg("check_hold_s") = 1.0, py::arg("limits") = py::none(), py::arg("limit_policy") = "report",
             py::arg("max_time_stretch") = 3.0, py::arg("settle_tolerance_rad") = 1e-10,
             py::arg("max_settle_s") = 2.0, py::arg("compensate_linear_hold") = true,
             py::arg("along_move_poses") = 9, py::arg("along_move_band_step") = 1.25,
             py::arg("along_move_band_margin") = 1.1, py::arg("along_move_ranks") = 0,
             py::arg("reference_smoothing") = "ends", py::arg("max_acceleration_ratio") = 1.5,
             py::arg("max_jerk_ratio") = 5.0, py::arg("max_smoothing_delay_s") = 0.06, py::arg("urdf_limits") = true,
             py::arg("max_effort_nm") = py::none(), kDoc);
  // Registered from here, so that one call by the module gives Python both the whole-trajectory
  // function and the stream.
  BindModelFeedforwardStream(module);
}

}  // namespace vantrel::bindings
