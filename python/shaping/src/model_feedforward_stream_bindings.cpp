// `ModelFeedforwardStream`: commands from the arm's model for a reference
// that arrives in windows or sample by sample, registered with
// process_model_feedforward.

#include <pybind11/stl.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "dynamics_bindings.h"
#include "model_feedforward_arguments.h"
#include "vantrel/bindings/named_conversions.h"
#include "vantrel/bindings/numpy_arrays.h"
#include "vantrel/control/runtime/model_feedforward_stream.h"

namespace vantrel::bindings {
namespace {

using control::runtime::ModelFeedforward;
using control::runtime::ModelFeedforwardOptions;
using control::runtime::ModelFeedforwardStream;

// The row count depends on the total received, not on how it was cut. With a look-ahead of 4,
// windows of 3 and then 4 rows give 0 and then 3 command rows; one window of 7 rows gives the same
// 3 at once.
constexpr const char* kClassDoc = R"doc(Commands from the arm's model on a stream: the command of
`process_model_feedforward` for a reference that arrives in windows (`push`) or
sample by sample (`process_sample`), given as soon as the look-ahead of its
derivatives allows.

After r reference rows, max(0, r - 4) command rows are out, whatever the
windows' sizes; `finish` ends the reference at its last row and gives the rest:
the last four rows, the settle tail while the damper settles and the static
command at the last row. Concatenated, the rows equal
`process_model_feedforward`'s command with the same arguments, bit for bit,
whenever that returns the feedforward. The reference must start and end at rest
(it is taken as held at its first row before it and at its last after it).

The constructor takes the model and options of `process_model_feedforward`:
`arm_model_file` or `arm_model`, `urdf_path`, `payload_kg`, `payload_com_m`,
`check_against_raw`, `check_hold_s`, `limits`, `settle_tolerance_rad`,
`max_settle_s`, `compensate_linear_hold`. What needs the whole reference is
refused: `reference_shaping` other than "none" and `limit_policy`
"stretch_timing" raise ValueError naming them. The check against raw needs the
whole command: with `check_against_raw` (default True, as in
`process_model_feedforward`) the stream keeps the reference and the command
and `finish` plays both on the model, reporting in `diagnostics()`
(`checked`, `predicted_residual_m`, `raw_residual_m`, `check_failure`); the
rows are out by then, so no fallback replaces them. A real-time stream passes
check_against_raw=False.

Every limit the rows given so far pass is in `diagnostics()["limit_excesses"]`.
Limits no command can hold are refused as `process_model_feedforward` refuses
them: a zero limit on a joint a window moves (by that window), position bounds
that exclude the static command at the first row (by the first window) or at
the last (by `finish`).

A refused call takes nothing: the stream goes on as before it. After `finish`,
`push`, `process_sample` and `finish` raise RuntimeError. One thread at a time
per stream (the calls hold the interpreter lock); streams are independent.)doc";

// Shown for __init__, while the text above belongs to the class. The promise that an argument is
// refused before the stream exists holds because MakeStream throws instead of returning, which
// leaves Python without an object.
constexpr const char* kInitDoc = R"doc(Opens a stream for a reference sampled every `sample_time_s` s
(finite, > 0), at rest before its first row.

The model: `arm_model_file` (an arm-model file as a calibration writes it,
checked against `urdf_path` when given) or `arm_model` (a dict), exactly one,
with `payload_kg` at the tool point (within the model's payload range; without
it the file's `default_payload_kg`, and a model that states none is refused
naming `payload_kg`) and its centre of mass `payload_com_m` (tool frame, m).
With `urdf_limits` (default True) the URDF's position bounds and velocity
limits fill whatever `limits` leaves unset, and a window outside the URDF's
joint limits is refused naming the joint. A stream inverts the reference as
given: the smoothing of `process_model_feedforward` needs the whole
reference's ends. The options, as
`process_model_feedforward` takes them: `check_against_raw`, `check_hold_s`,
`limits`, `settle_tolerance_rad`, `max_settle_s`, `compensate_linear_hold`;
`reference_shaping` must be "none" and `limit_policy` "report" (a stream
cannot shape or stretch a reference it has not seen whole). Each is refused
with ValueError naming it, before the stream exists.)doc";

// With a look-ahead of 4, a first window of 5 rows completes command row 0, and a following window
// of a single row completes row 1.
constexpr const char* kPushDoc = R"doc(Takes the next window of the reference, [rows >= 1, joints] link
angles, rad, and returns the command rows it completes, [rows', joints], rad
(none until five reference rows are in).

Raises ValueError naming `reference_rad` (shape, NaN or infinity) or the limit
no command can hold ("limits.max_velocity_rad_s is 0 on joint 5, which the
reference moves: no command can hold it"); RuntimeError after `finish`.)doc";

// With L = 4, samples 0 to 3 return the static command and sample 4 returns command row 0. Unlike
// push, each call thus gives exactly one row, which suits a fixed control cycle.
constexpr const char* kSampleDoc = R"doc(Sample in, sample out: takes reference sample k (`reference_rad`, [joints] rad)
and returns command row k - L ([joints] rad): the output lags the input by
L = `look_ahead_samples` samples (4, 5 when the model's joints have a servo).
For the first L samples it returns the
static command that holds the link at rest at the first sample. The errors of
`push`.)doc";

constexpr const char* kFinishDoc = R"doc(Ends the reference at its last row and returns the rest of the
command, [rows, joints] rad; with `check_against_raw`, plays the command and
the reference on the model and reports in `diagnostics()`.

Raises ValueError naming `reference_rad` (no row yet) or
`limits.position_bounds_rad` (they exclude the static command at the last
row), RuntimeError naming `max_settle_s` (the damper does not settle within it)
or when already finished; the stream stays open after each.)doc";

// The keys named here are put in the dict by three functions: Diagnostics itself, PutPayload and
// PutCommandPeaks. A key added to one of them should be listed here too.
constexpr const char* kDiagnosticsDoc = R"doc(What the stream has done so far, a dict: payload_kg,
payload_source ("argument" or "arm_model_file"), look_ahead_samples,
reference_rows, command_rows, finished, settle_delay_s (after finish),
peak_velocity_rad_s, peak_acceleration_rad_s2, peak_jerk_rad_s3 (of the rows
given so far), limit_excesses (quantity, joint, peak, limit, time_s, of the
rows given so far), checked, predicted_residual_m, raw_residual_m,
check_failure (the check against raw, after finish).)doc";

// The model stays with its stream: the stream reads it on every call.
struct BoundStream {
  // Declared before the stream on purpose: members are destroyed in reverse order, so the stream
  // goes while its model still exists. The model lives on the heap behind the pointer, so moving a
  // BoundStream does not change the model's address.
  std::shared_ptr<const ModelFeedforward> feedforward;
  ModelFeedforwardStream stream;
};

// The factory behind the Python constructor. It follows the stages of Process: convert the
// arguments under the interpreter lock, then build without it. The parameter order is matched by
// position in the py::init binding and differs from that of Process, since shaping and
// limit_policy come late here.
std::unique_ptr<BoundStream> MakeStream(double sample_time_s, py::handle arm_model_file, py::handle arm_model,
                                        py::handle urdf_path, std::optional<double> payload_kg,
                                        py::handle payload_com_m, bool check_against_raw, double check_hold_s,
                                        py::handle limits, double settle_tolerance_rad, double max_settle_s,
                                        bool compensate_linear_hold, const std::string& shaping,
                                        const std::string& limit_policy, bool urdf_limits) {
  // This helper also serves Process, where every shaping and limit policy is allowed, and nothing
  // tells it that a stream is being made. Values a stream cannot honour travel on in options until
  // the stream's constructor sees them.
  ModelFeedforwardOptions options =
      OptionsFromArguments(shaping, check_against_raw, check_hold_s, limits, limit_policy, settle_tolerance_rad,
                           max_settle_s, compensate_linear_hold);
  // A stream inverts the reference as given: its kernel would need the
  // whole reference's ends.
  options.reference_smoothing = control::runtime::ReferenceSmoothing::NONE;
  // The constructor has no max_effort_nm argument, so None is passed in its place.
  PutDriveLimits(options, urdf_limits, py::none());
  const Eigen::Vector3d com = PayloadComFromArgument(payload_com_m);
  // Exactly one of arm_model_file and arm_model is to be given. The handles are read here because
  // the lock is released next.
  FeedforwardSource source = SourceFromArguments(arm_model_file, arm_model, urdf_path);
  // Stays released up to the end of the function, the return statement included, so no line added
  // below may use a handle or create a Python object.
  py::gil_scoped_release release;
  // Put on the heap before the stream is made, because the stream is built on this very object and
  // needs it to stay where it is.
  auto feedforward = std::make_shared<const ModelFeedforward>(BuildFeedforward(std::move(source), payload_kg, com));
  ModelFeedforwardStream stream(*feedforward, sample_time_s, options);
  // Moving the shared pointer hands over ownership without moving the model, so what the stream
  // refers to stays valid. The unique_ptr matches the default holder of py::class_, which takes
  // the object over.
  return std::make_unique<BoundStream>(BoundStream{std::move(feedforward), std::move(stream)});
}

// Builds a new dict on each call, so a dict taken earlier does not change as the stream goes on,
// and changing it from Python has no effect on the stream.
py::dict Diagnostics(const BoundStream& bound) {
  const auto d = bound.stream.Diagnostics();
  py::dict diagnostics;
  // The payload belongs to the model and is fixed when the stream is made, so it comes from there
  // and not from the stream's running state.
  PutPayload(diagnostics, *bound.feedforward);
  diagnostics["look_ahead_samples"] = d.look_ahead_samples;
  diagnostics["reference_rows"] = d.reference_rows;
  diagnostics["command_rows"] = d.command_rows;
  diagnostics["finished"] = d.finished;
  // Has a meaning once finish has run, as the settling starts after the reference's last row.
  diagnostics["settle_delay_s"] = d.settle_delay_s;
  PutCommandPeaks(diagnostics, d.peak_velocity_rad_s, d.peak_acceleration_rad_s2, d.peak_jerk_rad_s3,
                  d.limit_excesses);
  // The check needs the whole command and therefore runs in finish. The keys exist before that as
  // well, so read checked first.
  diagnostics["checked"] = d.checked;
  diagnostics["predicted_residual_m"] = d.predicted_residual_m;
  diagnostics["raw_residual_m"] = d.raw_residual_m;
  // Stands where the one-shot function reports fallback_reason: the rows have already been handed
  // out, so a failed check can be reported but not acted on.
  diagnostics["check_failure"] = d.check_failure;
  return diagnostics;
}

}  // namespace

void BindModelFeedforwardStream(py::module_& module) {
  // Python sees the wrapper BoundStream under the name ModelFeedforwardStream, and py::is_final
  // forbids subclassing it. No method below releases the interpreter lock. Adding a release would
  // let two threads enter the same stream at once, and its state has no lock of its own here.
  py::class_<BoundStream>(module, "ModelFeedforwardStream", kClassDoc, py::is_final())
      .def(py::init(&MakeStream), py::arg("sample_time_s"), py::kw_only(), py::arg("arm_model_file") = py::none(),
           py::arg("arm_model") = py::none(), py::arg("urdf_path") = py::none(), py::arg("payload_kg") = py::none(),
           py::arg("payload_com_m") = py::none(), py::arg("check_against_raw") = true,
           py::arg("check_hold_s") = 1.0, py::arg("limits") = py::none(), py::arg("settle_tolerance_rad") = 1e-10,
           py::arg("max_settle_s") = 2.0, py::arg("compensate_linear_hold") = true,
           py::arg("reference_shaping") = "none", py::arg("limit_policy") = "report", py::arg("urdf_limits") = true,
           kInitDoc)
      .def(
          "push",
          [](BoundStream& bound, py::handle reference) {
            // The window is converted before Push is entered, so an array of the wrong shape
            // throws while the stream is still untouched. The returned matrix is a temporary and
            // can be moved into the array.
            return MoveToArray(bound.stream.Push(
                CheckedMatrixFromObject(reference, "reference_rad must be two-dimensional", "reference_rad")));
          },
          py::arg("reference_rad"), kPushDoc)
      .def(
          "process_sample",
          [](BoundStream& bound, py::handle sample) {
            // Takes one row as a vector, not a matrix with a single row. The result is copied, so
            // an array the caller keeps does not change with later samples.
            return CopyToArray(bound.stream.ProcessSample(DynamicsVector(sample, "reference_rad")));
          },
          py::arg("reference_rad"), kSampleDoc)
      .def(
          "finish", [](BoundStream& bound) { return MoveToArray(bound.stream.Finish()); }, kFinishDoc)
      .def("diagnostics", &Diagnostics, kDiagnosticsDoc)
      .def_property_readonly(
          "look_ahead_samples", [](const BoundStream& bound) { return bound.stream.look_ahead_samples(); },
          "Samples each command row waits for past its own (4; 5 when the model's joints have a servo).")
      .def_property_readonly(
          "finished", [](const BoundStream& bound) { return bound.stream.Diagnostics().finished; },
          "Whether finish has ended the stream.");
}

}  // namespace vantrel::bindings
