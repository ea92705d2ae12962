// ModelCheck: a ShaperCore's whole trajectories, checked against raw on the
// arm's model, at the top level beside ShaperCore (registration step 10).

#include <pybind11/eigen.h>
#include <pybind11/stl.h>

#include <optional>
#include <string>
#include <utility>

#include "arm_model_conversion.h"
#include "backend_bindings.h"
#include "control/path_argument.h"
#include "docs/shaper_core_docs.h"
#include "vantrel/control/shaper/backend/model_check.h"
#include "vantrel/native/error_types.h"

namespace vantrel::bindings {
namespace {

using control::shaper::ModalInferenceStrategy;
using control::shaper::ResidualSwitchLimits;
using control::shaper::backend::ModelCheck;
using control::shaper::backend::ModelCheckDiagnostics;
using control::shaper::backend::ModelCheckFallback;
using control::shaper::backend::ModelCheckOptions;

// Serves as the docstring of both the class and its constructor. The signature at its top is
// written by hand, so a changed default in `BindModelCheck` (such as 9 poses, band step 1.25 or
// band margin 1.1) has to be changed here too.
constexpr const char* kClassDoc = R"doc(Never worse than raw, as the arm's model predicts it.

ModelCheck(core, arm_model_file=None, arm_model=None, fallback="model_modes_along_move",
           check_fallback=True, hold_s=1.0, max_peak_acceleration_ratio=None,
           max_peak_jerk_ratio=None, prefer_least_residual=True,
           max_residual_ratio_to_raw=1.0, along_move_poses=9,
           along_move_band_step=1.25, along_move_band_margin=1.1)

Wraps a ShaperCore's process_trajectory (any configuration: plain shaping,
the aligned tail with its switch, either impulse timing). Each call shapes
the command as the session does, then plays the output and the raw command
on the model's elastic arm (ElasticJointArm on the model's corrected bodies,
with the session's payload) and returns the output only when its predicted
tool-point residual, once it rests, is below raw's (below
max_residual_ratio_to_raw times raw's, in (0, 1], a margin for a model a
few per cent off) and, with
max_peak_acceleration_ratio or max_peak_jerk_ratio (opt-in, each finite and
at least 1), its peak acceleration or jerk on every joint stays within that
many times the raw command's (finite differences at the sample time).
Otherwise it returns the fallback:

- "goal_fixed_modes": the whole command plainly shaped with the modes the
  session infers at the goal pose, held fixed (positive taps at fixed
  delays never raise a linear plant's vibration);
- "model_modes_at_goal": the same, every axis shaped for every mode the
  arm model gives at the goal (its linearised modes there), which cancels
  the coupled modes a bundle's ranks leave out, for a longer delay;
- "model_modes_along_move" (default: measured across the workspace and
  payloads, the only fallback no worse than raw on every move, and the one
  that leaves the least, for the longest delay): every axis shaped for the
  bands the arm model's modes span along the move (its modes at along_move_poses rows of
  the command, evenly in time; each rank's band widened by
  along_move_band_margin at both ends and covered by ZVDs no more than
  along_move_band_step apart in frequency), fixed: the modes the move
  excites on its way as well as the goal's, for a longer delay still;
- "raw": the raw command itself.

With check_fallback (default on) a shaped fallback is checked the same
way, and the raw command is returned unless it passes. With
prefer_least_residual (default on) a shaped fallback is shaped and checked
on every call, and of the candidates that pass, the one the model predicts
the least residual for is returned (a second shaping and a third
simulation each call); off, the first that passes. last_diagnostics says
what was returned and why.

The model: arm_model_file (an arm-model file as a calibration writes it),
arm_model (a dict, as process_model_feedforward takes it), or neither: the
file the bundle's manifest names (metadata.arm_model), as a calibrated
bundle does. A model with held joints (a gripper's fingers) and a tool
frame is played with them held and the tool there, on a session whose
bundle holds the same joints. Each command's last row is held hold_s s in the simulation.
The payload is the request's, else the session's when it states one
(tcp_payload_mass_kg given, or the bundle's), else the arm model's
default_payload_kg; with none of them the check is refused naming
tcp_payload_mass_kg: a payload left out is not 0 kg.

When the output passes, the session is as process_trajectory alone leaves
it; a shaped fallback resets the session and shapes the command
again, and the session is as that call leaves it. Meant for whole
rest-to-rest commands. The session must stay open while the check is used.

Raises ValueError naming the argument, before anything is kept: both
arm_model_file and arm_model given ("arm_model_file"); a bundle that names
no arm model when neither is given ("model_directory"); a model of another
URDF than the session's ("urdf.sha256" for a file, "arm_model.urdf_sha256"
for a dict); a model that moves other joints than the session's columns
(the URDF's but for those the bundle holds; "urdf.held_joints" for a file,
"arm_model.held_joints" for a dict: hold the joints the bundle holds, as
its calibrated_with states them); the session's payload outside the model's range
("tcp_payload_mass_kg"), or no payload stated anywhere (the same); an
unknown fallback ("fallback"); hold_s not
finite and positive ("hold_s"); a peak ratio that is not finite and at
least 1, a residual ratio outside (0, 1] (its name); along_move_poses
below 2, along_move_band_step not finite and above 1,
along_move_band_margin not finite and at least 1 (its name).)doc";

// Only the first half of the method's docstring. It ends in a blank line because `ProcessDoc`
// appends the session's text directly after it, starting at the heading "Parameters".
constexpr const char* kProcessDoc = R"doc(process_trajectory with the model's check.

Takes every argument of ShaperCore.process_trajectory and returns the
ShapedTrajectory: the session's output when the model predicts it leaves
less residual than raw, else the fallback (see last_diagnostics). A request
payload (tcp_payload_mass_kg) outside the model's range is refused with
ValueError naming tcp_payload_mass_kg before the session is called.

The arguments, as ShaperCore.process_trajectory takes them:

)doc";

// The check's own words, then ShaperCore.process_trajectory's arguments,
// results and errors as that documents them: one text for both.
const char* ProcessDoc() {
  // Built once, on the first call. It is static because the function returns a pointer into the
  // string, which would dangle if the string were a local.
  static const std::string text = [] {
    const std::string session = docs::shaper_core::kProcessTrajectory;
    // Drops everything before the "Parameters" heading of the session's docstring. That heading
    // must stay there: if it isn't found, `find` gives `npos`, `substr` throws
    // `std::out_of_range`, and registering the class fails.
    return std::string(kProcessDoc) + session.substr(session.find("Parameters\n"));
  }();
  return text.c_str();
}

// The keys named here are the ones `DiagnosticsToPython` writes, so the two change together. As an
// example of the delay formula, an axis shaped for two modes with w_d of 40 and 50 rad/s adds 2 pi
// / 40 + 2 pi / 50, about 0.157 + 0.126 = 0.283 s; the longest axis gives `fallback_delay_s`.
constexpr const char* kDiagnosticsDoc = R"doc(What the last process_trajectory returned and why, or None before the first.

A dict: output ("shaped", "goal_fixed_modes", "model_modes_at_goal",
"model_modes_along_move" or "raw"), fallback_reason
(empty when the shaped output passed), shaped_residual_m and
raw_residual_m (the tool point's largest distance from its rest once each
command rests, m, as the model predicts it), fallback_residual_m (the
shaped fallback's, or None when it was not simulated),
shaped_acceleration_ratio and shaped_jerk_ratio (the shaped output's
largest peak against raw's over the joints), payload_kg and
payload_source ("argument", or "arm_model_file" for the model's default),
fallback_modes_by_axis (per axis, the [n, 2] modes, rad/s and damping
ratio, the shaped fallback was shaped for; None when none was built) and
fallback_delay_s (how much the shaped fallback lengthens the command: the
longest axis's sum of ZVD lengths 2 pi / w_d, s; None likewise).)doc";

// The match is exact, including case, so "RAW" is refused just as an unknown word is. A new
// fallback needs a line here, in the message below and in the class docstring.
ModelCheckFallback FallbackFromText(const std::string& text) {
  if (text == "goal_fixed_modes") return ModelCheckFallback::GOAL_FIXED_MODES;
  if (text == "model_modes_at_goal") return ModelCheckFallback::MODEL_MODES_AT_GOAL;
  if (text == "raw") return ModelCheckFallback::RAW;
  if (text == "model_modes_along_move") return ModelCheckFallback::MODEL_MODES_ALONG_MOVE;
  throw native::InvalidArgumentError("fallback must be 'goal_fixed_modes', 'model_modes_at_goal' or 'raw'; got '" +
                                         text + "' ('model_modes_along_move' is accepted too)",
                                     "fallback");
}

// The check with the diagnostics of its last call, for Python.
struct BoundModelCheck {
  // Built from the caller's ShaperCore; `keep_alive` on the constructor makes the Python object of
  // that core live at least as long as this one.
  ModelCheck check;
  // Empty until a first call succeeds. It is written only after the check returns, so a call that
  // throws leaves the diagnostics of the call before it in place.
  std::optional<ModelCheckDiagnostics> last;
};

// The constructor behind Python's ModelCheck. It works in two stages: first all Python arguments
// become plain C++ values under the interpreter lock, then the check is built from them without
// it. Errors in the choice of arguments or in the fallback's name therefore come before any model
// is read.
std::unique_ptr<BoundModelCheck> MakeModelCheck(ShaperCore& core, py::object arm_model_file, py::object arm_model,
                                                const std::string& fallback, bool check_fallback, double hold_s,
                                                std::optional<double> max_peak_acceleration_ratio,
                                                std::optional<double> max_peak_jerk_ratio,
                                                bool prefer_least_residual, double max_residual_ratio_to_raw,
                                                int along_move_poses, double along_move_band_step,
                                                double along_move_band_margin) {
  // Only giving both is an error. Giving neither is valid and leads to the last return below,
  // which takes the model from the core's bundle.
  if (!arm_model_file.is_none() && !arm_model.is_none()) {
    throw native::InvalidArgumentError("give at most one of arm_model_file and arm_model", "arm_model_file");
  }
  // Of the options, only the fallback's name is checked in this function; the numbers are passed
  // on as given. A peak ratio left as None arrives as an empty optional, which keeps "no limit
  // asked for" distinct from any number.
  ModelCheckOptions options;
  options.fallback = FallbackFromText(fallback);
  options.check_fallback = check_fallback;
  options.hold_s = hold_s;
  options.max_peak_acceleration_ratio = max_peak_acceleration_ratio;
  options.max_peak_jerk_ratio = max_peak_jerk_ratio;
  options.prefer_least_residual = prefer_least_residual;
  options.max_residual_ratio_to_raw = max_residual_ratio_to_raw;
  options.along_move.poses = along_move_poses;
  options.along_move.band_step = along_move_band_step;
  options.along_move.band_margin = along_move_band_margin;
  // At most one of these two is filled, because of the check at the top. They hold C++ values and
  // no Python references, so they can still be used once the interpreter lock is released.
  std::optional<util::ArmModel> model;
  std::optional<std::filesystem::path> file;
  if (!arm_model.is_none()) model = ArmModelFromDict(arm_model.cast<py::dict>());
  // Read through the same path type as the loaders' directory argument, so the file may be given
  // as str, bytes or any os.PathLike object. Calling `__fspath__` runs Python code, which is why
  // this comes before the lock is released.
  if (!arm_model_file.is_none()) file = arm_model_file.cast<::control::PathArgument>().value;
  // No Python object may be touched from here on. The lock is taken back when `release` is
  // destroyed at the return. That happens before the by-value `py::object` parameters are
  // destroyed, since locals go first, so their reference counts are lowered with the lock held.
  py::gil_scoped_release release;
  // The braces fill `check` and leave `last` empty, so `last_diagnostics` is None on a new object.
  // The temporary is then moved to the heap, so ModelCheck has to stay movable or copyable.
  if (model) return std::make_unique<BoundModelCheck>(BoundModelCheck{ModelCheck(core, std::move(*model), options), {}});
  if (file) return std::make_unique<BoundModelCheck>(BoundModelCheck{ModelCheck::FromFile(core, *file, options), {}});
  // Reached only when both arguments were None.
  return std::make_unique<BoundModelCheck>(BoundModelCheck{ModelCheck::FromBundle(core, options), {}});
}

// Builds a new dict on each read, so a caller who changes it doesn't alter the stored diagnostics.
// Needs the interpreter lock.
py::object DiagnosticsToPython(const std::optional<ModelCheckDiagnostics>& diagnostics) {
  // No call has succeeded yet. None is returned instead of a dict with empty values, so a caller
  // must test for it before reading a key.
  if (!diagnostics) return py::none();
  py::dict values;
  values["output"] = diagnostics->output;
  values["fallback_reason"] = diagnostics->fallback_reason;
  values["shaped_residual_m"] = diagnostics->shaped_residual_m;
  values["raw_residual_m"] = diagnostics->raw_residual_m;
  // None means that no fallback was simulated. It must not turn into 0.0, which would read as a
  // fallback that leaves no vibration at all.
  values["fallback_residual_m"] =
      diagnostics->fallback_residual_m ? py::cast(*diagnostics->fallback_residual_m) : py::none();
  values["shaped_acceleration_ratio"] = diagnostics->shaped_acceleration_ratio;
  values["shaped_jerk_ratio"] = diagnostics->shaped_jerk_ratio;
  values["payload_kg"] = diagnostics->payload_kg;
  values["payload_source"] = diagnostics->payload_source;
  // An empty vector stands for "no shaped fallback was built" and becomes None, so Python doesn't
  // have to tell an empty list from a missing one.
  if (diagnostics->fallback_modes_by_axis.empty()) {
    values["fallback_modes_by_axis"] = py::none();
  } else {
    py::list modes;
    // One entry per axis, in axis order, so the list index is the axis. The conversion of each
    // matrix to a NumPy array comes from `pybind11/eigen.h`; without that include the cast has no
    // converter for it.
    for (const auto& matrix : diagnostics->fallback_modes_by_axis) modes.append(py::cast(matrix));
    values["fallback_modes_by_axis"] = modes;
  }
  values["fallback_delay_s"] = diagnostics->fallback_delay_s ? py::cast(*diagnostics->fallback_delay_s) : py::none();
  return std::move(values);
}

}  // namespace

// The types of the default values must be registered before this runs. pybind11 converts a default
// such as `ModalInferenceStrategy::FIXED` to a Python object right here, while the method is being
// defined, and the import fails if its type isn't known yet.
void BindModelCheck(py::module_& module) {
  // In `keep_alive<1, 2>`, 1 is the new ModelCheck and 2 its first argument, the core. The core's
  // Python object thus can't be collected while the check exists, even if the caller drops its own
  // reference.
  py::class_<BoundModelCheck>(module, "ModelCheck", kClassDoc, py::is_final())
      .def(py::init(&MakeModelCheck), py::arg("core"), py::arg("arm_model_file") = py::none(),
           py::arg("arm_model") = py::none(), py::arg("fallback") = "model_modes_along_move",
           py::arg("check_fallback") = true, py::arg("hold_s") = 1.0,
           py::arg("max_peak_acceleration_ratio") = py::none(), py::arg("max_peak_jerk_ratio") = py::none(),
           py::arg("prefer_least_residual") = true, py::arg("max_residual_ratio_to_raw") = 1.0,
           py::arg("along_move_poses") = 9, py::arg("along_move_band_step") = 1.25,
           py::arg("along_move_band_margin") = 1.1, py::keep_alive<1, 2>(), kClassDoc)
      .def(
          "process_trajectory",
          [](BoundModelCheck& self, py::object command, py::object command_dot, py::object command_ddot,
             py::object time_vector, double vibration_shaping_weight, py::object vibration_shaping_weight_profile,
             py::object residual_shaping_strategy, const ResidualSwitchLimits* residual_switch_limits,
             double residual_transition_margin_s, bool finalize_tail, bool reset_on_discontinuity,
             py::object fixed_modal_params_by_axis, ModalInferenceStrategy modal_inference_strategy,
             std::optional<double> tcp_payload_mass_kg) {
            // Reads the Python arguments into a request while the interpreter lock is held. The
            // fields are filled by position, so their order must follow the declaration of
            // `TrajectoryArguments`. Several neighbours share a type, such as the two flags
            // `finalize_tail` and `reset_on_discontinuity`, and swapping them would still compile.
            // A `residual_switch_limits` of None arrives as a null pointer.
            const auto request = BuildProcessTrajectoryRequest(TrajectoryArguments{
                command, command_dot, command_ddot, time_vector, vibration_shaping_weight,
                vibration_shaping_weight_profile, residual_shaping_strategy, residual_switch_limits,
                residual_transition_margin_s, finalize_tail, reset_on_discontinuity, fixed_modal_params_by_axis,
                modal_inference_strategy, tcp_payload_mass_kg});
            // Lives outside the block below, because its two parts are handed over only once the
            // interpreter lock is held again.
            control::shaper::backend::CheckedTrajectory checked;
            {
              // Shaping and simulating a whole command can take long, so other Python threads may
              // run meanwhile. Nothing inside this block may use a Python object.
              py::gil_scoped_release release;
              checked = self.check.ProcessTrajectory(request);
            }
            // Stored after the lock is back. The `last_diagnostics` getter also runs under the
            // lock, so it can't read a half-written record.
            self.last = std::move(checked.diagnostics);
            // The move has to be spelled out: a member of a local object isn't moved implicitly on
            // return, and the trajectory would be copied.
            return std::move(checked.trajectory);
          },
          py::arg("command"), py::arg("command_dot") = py::none(), py::arg("command_ddot") = py::none(),
          py::arg("time_vector") = py::none(), py::arg("vibration_shaping_weight") = 1.0,
          py::arg("vibration_shaping_weight_profile") = py::none(),
          py::arg("residual_shaping_strategy") = "aligned_tail", py::arg("residual_switch_limits") = py::none(),
          py::arg("residual_transition_margin_s") = 0.0, py::arg("finalize_tail") = true,
          py::arg("reset_on_discontinuity") = true, py::arg("fixed_modal_params_by_axis") = py::none(),
          py::arg("modal_inference_strategy") = ModalInferenceStrategy::FIXED,
          py::arg("tcp_payload_mass_kg") = py::none(), ProcessDoc())
      .def_property_readonly(
          "last_diagnostics", [](const BoundModelCheck& self) { return DiagnosticsToPython(self.last); },
          kDiagnosticsDoc);
}

}  // namespace vantrel::bindings
