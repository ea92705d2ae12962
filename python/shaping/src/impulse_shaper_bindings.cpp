// control.runtime.ImpulseShaperDiagnostics and control.runtime.ImpulseShaper:
// the single-signal ZVD shaper, fed sample by sample or a whole trajectory at
// a time.

#include <pybind11/stl.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "docs/runtime_shaper_docs.h"
#include "runtime_bindings.h"
#include "vantrel/bindings/call_guard.h"
#include "vantrel/bindings/named_conversions.h"
#include "vantrel/bindings/numpy_arrays.h"
#include "vantrel/control/runtime/impulse_shaper.h"
#include "vantrel/control/runtime/impulse_timing.h"
#include "vantrel/control/runtime/tap_schedule_smoothing.h"
#include "vantrel/native/error_types.h"
#include "vantrel/native/shape_refusal.h"

namespace vantrel::bindings {
namespace {

using control::runtime::ImpulseShaper;
using control::runtime::ImpulseShaperDiagnostics;
using control::runtime::ModalParameterMatrix;
using control::runtime::ShapedSample;
using control::runtime::ShapedSignal;
using control::runtime::TapScheduleDiagnostics;
using control::runtime::TapScheduleSmoothing;

// Serves both as the name of the Python class and as the label passed to each `Acquire`, so the
// two cannot drift apart.
constexpr const char* kClassName = "ImpulseShaper";
// Shared by both refusals in InputFromObject, the one for a wrong type and the one for a wrong
// shape.
constexpr const char* kInputMessage = "x must be a non-empty 1D numpy array";

// The shaper and its scratch matrix sit in one struct so that a single guard covers both.
struct ShaperState {
  // BoundShaper's constructor arguments arrive here, so the shaper is built in place inside its
  // guard.
  ShaperState(double sample_time_s, std::optional<std::int64_t> max_delay_samples,
              control::runtime::ImpulseTiming impulse_timing, std::optional<TapScheduleSmoothing> smoothing)
      : shaper(sample_time_s, max_delay_samples, impulse_timing, smoothing) {}

  ImpulseShaper shaper;
  // The modes of the last shape_sample call, kept so that a stream of calls
  // with one shape of matrix allocates nothing.
  ModalParameterMatrix frf_params;
};
using BoundShaper = Guarded<ShaperState>;

// Fixes the order position, velocity, acceleration for single samples and tails alike; SignalTuple
// keeps the same order for whole trajectories.
py::tuple SampleTuple(const ShapedSample& sample) {
  return py::make_tuple(sample.position, sample.velocity, sample.acceleration);
}

// A tail as the list of (position, velocity, acceleration) tuples Python sees.
py::list SampleList(const std::vector<ShapedSample>& samples) {
  // The list is created at its final length with empty slots, so the loop has to fill each one
  // before Python sees it. An empty tail gives an empty list.
  py::list list(samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) list[i] = SampleTuple(samples[i]);
  return list;
}

// Takes the signal as an rvalue because its three vectors are moved into the arrays; the caller
// must not use it afterwards.
py::tuple SignalTuple(ShapedSignal&& signal) {
  return py::make_tuple(MoveToArray(std::move(signal.positions)), MoveToArray(std::move(signal.velocities)),
                        MoveToArray(std::move(signal.accelerations)));
}

py::tuple ShapeSample(BoundShaper& bound, double x_i, py::object frf_params) {
  // The guard is held until the function returns, including the stretch where the interpreter lock
  // is released, because the shaper and the kept matrix are both in use there.
  auto state = bound.Acquire(kClassName);
  // Reads a Python object, so it must come before the release below. It writes into the matrix
  // kept in the state instead of returning a new one.
  LoadModalMatrix(frf_params, "frf_params", state->frf_params);
  // Declared outside the inner block so that the tuple is built from it after the lock has been
  // taken back.
  ShapedSample sample;
  {
    py::gil_scoped_release release;
    sample = state->shaper.ShapeSample(x_i, state->frf_params);
  }
  return SampleTuple(sample);
}

Eigen::VectorXd InputFromObject(py::handle x) {
  // The type is tested before any conversion, so a plain list of numbers is refused rather than
  // turned into an array.
  if (!IsNdarray(x)) throw native::InvalidArgumentError(kInputMessage, "x");
  const DoubleArray values = DoubleArray::From(x);
  // The axis count is tested first because a zero-dimensional array has no shape(0) to read. An
  // array of shape (5, 1) is refused although it holds five values, and so is an empty one of
  // shape (0,).
  if (values.ndim() != 1 || values.shape(0) < 1) {
    throw native::InvalidArgumentError(native::ShapeRefusal(kInputMessage, "(N,) with N >= 1", values.shape()), "x");
  }
  // The values go into a vector of our own, so the shaping loops do not read the caller's array
  // while the lock is released.
  return values.ToVector();
}

// One matrix for the whole trajectory: the shaper's own loop.
py::tuple ShapeWithOneMatrix(ShaperState& state, const Eigen::VectorXd& x, py::handle varying_params, bool reset) {
  // A vector of one, because RequireShapeableModes checks a list of matrices; `params.front()`
  // takes the matrix out again.
  std::vector<ModalParameterMatrix> params{ModalMatrixFromArray(varying_params, "varying_params")};
  // Runs before ShapeTrajectory, which is also where `reset` takes effect, so modes refused here
  // leave the earlier stream intact.
  RequireShapeableModes(params, state.shaper.sample_time_s());
  ShapedSignal signal;
  {
    py::gil_scoped_release release;
    signal = state.shaper.ShapeTrajectory(x, params.front(), reset);
  }
  return SignalTuple(std::move(signal));
}

// One matrix per sample, or one list item for all. Every item is converted
// and its values checked before the shaper is reset or fed, so a refused
// call leaves the shaper as it was.
py::tuple ShapeWithMatrixPerSample(ShaperState& state, const Eigen::VectorXd& x, py::handle varying_params,
                                   bool reset) {
  const Eigen::Index samples = x.size();
  // Works for a list and for a three-dimensional array alike; for the array it is the length of
  // the first axis, which ShapeTrajectory has already matched to the input.
  const Py_ssize_t length = PySequence_Size(varying_params.ptr());
  // A negative length means that Python has set an error of its own, which is passed on unchanged.
  if (length < 0) throw py::error_already_set();
  // For 100 samples a list of 1 or of 100 matrices passes, while one of 2 is refused with "1 or
  // 100" as the expected length.
  if (length != samples && length != 1) {
    throw native::InvalidArgumentError(
        native::RefusalWithDetail("varying_params list must have length 1 or N", "length",
                                  "1 or " + std::to_string(samples), std::to_string(length)),
        "varying_params");
  }
  const std::vector<ModalParameterMatrix> params =
      ModalMatricesFromSequence(varying_params, "each params item", "frf_params");
  RequireShapeableModes(params, state.shaper.sample_time_s());
  // Without a reset, the samples continue the stream that earlier calls left in the shaper.
  if (reset) state.shaper.ResetState();
  // The outputs get their full size here, so the loop only writes by index and needs no Python
  // call while the lock is released.
  ShapedSignal signal{Eigen::VectorXd(samples), Eigen::VectorXd(samples), Eigen::VectorXd(samples)};
  {
    py::gil_scoped_release release;
    // The order matters: the shaper carries its state from one sample to the next.
    for (Eigen::Index i = 0; i < samples; ++i) {
      // A single matrix is reused for each sample; otherwise sample i takes matrix i. For three
      // samples the indices are 0, 0, 0 with one matrix and 0, 1, 2 with three.
      const ShapedSample sample = state.shaper.ShapeSample(x(i), params[length == 1 ? 0 : static_cast<std::size_t>(i)]);
      signal.positions(i) = sample.position;
      signal.velocities(i) = sample.velocity;
      signal.accelerations(i) = sample.acceleration;
    }
  }
  return SignalTuple(std::move(signal));
}

// Chooses a path by the form of `varying_params`. For 100 samples, an array of shape (3, 2) is one
// matrix for all, and one of shape (100, 3, 2) is a matrix per sample. Shape (1, 3, 2) is refused,
// although a list holding one matrix is accepted.
py::tuple ShapeTrajectory(BoundShaper& bound, py::object x, py::object varying_params, bool reset) {
  // Taken once here; the two helpers receive the plain state and do not acquire it themselves, so
  // they must be called with this guard held.
  auto state = bound.Acquire(kClassName);
  // Converted first, so when both arguments are bad, `x` is the one reported. Its length is also
  // needed for the shape check below.
  const Eigen::VectorXd input = InputFromObject(x);
  if (IsNdarray(varying_params)) {
    const auto array = py::reinterpret_borrow<py::array>(varying_params);
    // Two dimensions always mean one matrix, even if the number of rows happens to equal the
    // number of samples.
    if (array.ndim() == 2) return ShapeWithOneMatrix(*state, input, varying_params, reset);
    // The axis count comes first in the condition, so shape(2) is read only when a third axis
    // exists.
    if (array.ndim() != 3 || array.shape(0) != input.size() || array.shape(2) != 2) {
      throw native::InvalidArgumentError(
          native::ShapeRefusal("varying_params must be (m,2) or (N,m,2) ndarray",
                               "(m, 2) or (" + std::to_string(input.size()) + ", m, 2)",
                               {array.shape(), array.shape() + array.ndim()}),
          "varying_params");
    }
  } else if (!PyList_Check(varying_params.ptr())) {
    // Only a list, or a subclass of it, is accepted besides arrays; a tuple of matrices is refused
    // here.
    throw native::InvalidArgumentError("varying_params must be a list or numpy array", "varying_params");
  }
  return ShapeWithMatrixPerSample(*state, input, varying_params, reset);
}

// A `sample_count` of None arrives as an empty optional and is handed to the shaper as such, which
// leaves the length of the tail to it.
py::list Finalize(BoundShaper& bound, std::optional<std::int64_t> sample_count) {
  auto state = bound.Acquire(kClassName);
  std::vector<ShapedSample> tail;
  {
    py::gil_scoped_release release;
    tail = state->shaper.Finalize(sample_count);
  }
  return SampleList(tail);
}

// Every matrix is converted and its values checked before the shaper is
// fed, so a refused call leaves it as it was.
py::list FinalizeWithModes(BoundShaper& bound, py::object tail_params) {
  auto state = bound.Acquire(kClassName);
  // Wider than the list test in ShapeTrajectory: any object with the sequence protocol passes, so
  // a tuple of matrices works here.
  if (!PySequence_Check(tail_params.ptr())) {
    throw native::InvalidArgumentError("tail_params must be a sequence", "tail_params");
  }
  const std::vector<ModalParameterMatrix> modes = ModalMatricesFromSequence(tail_params, "tail_params", "tail_params");
  RequireShapeableModes(modes, state->shaper.sample_time_s());
  std::vector<ShapedSample> tail;
  {
    py::gil_scoped_release release;
    // Only native data is used from here on, as the modes were converted above; the Python list is
    // built once the block has given the lock back.
    tail = state->shaper.FinalizeWithModes(modes);
  }
  return SampleList(tail);
}

py::tuple ComputeZvdShaper(BoundShaper& bound, py::object params_array) {
  // The guard is needed for this query too, because the call goes to the shared shaper while the
  // interpreter lock is released.
  auto state = bound.Acquire(kClassName);
  const ModalParameterMatrix params = ModalMatrixFromArray(params_array, "params_array");
  control::runtime::ZvdImpulse impulse;
  {
    py::gil_scoped_release release;
    impulse = state->shaper.ComputeZvdShaper(params);
  }
  // Returns the impulse array together with its delay in samples; the array takes over the
  // computed vector, while the delay is a plain int.
  return py::make_tuple(MoveToArray(std::move(impulse.impulse)), impulse.delay_samples);
}

// A read of the shaper's state, under its guard.
template <typename Read>
auto Reader(Read read) {
  // The guard is a temporary that lives until the return value has been made, so `read` sees a
  // state no other guarded call is changing. Both lambdas return by value, so no reference into
  // the shaper escapes the guard.
  return [read](BoundShaper& bound) { return read(bound.Acquire(kClassName)->shaper); };
}

void BindDiagnostics(py::module_& runtime) {
  // Instances come only from the `diagnostics` properties, each a copy.
  namespace doc = docs::shaper_diagnostics;
  // Being copies, these figures do not move once read: to measure one stretch of work, read the
  // property before and after it and subtract.
  py::class_<ImpulseShaperDiagnostics>(runtime, "ImpulseShaperDiagnostics", doc::kClass, py::is_final())
      .def_readonly("impulse_computations", &ImpulseShaperDiagnostics::impulse_computations,
                    doc::kImpulseComputations)
      .def_readonly("impulse_reuse_hits", &ImpulseShaperDiagnostics::impulse_reuse_hits, doc::kImpulseReuseHits)
      .def_readonly("shaped_samples", &ImpulseShaperDiagnostics::shaped_samples, doc::kShapedSamples)
      .def_readonly("tail_samples", &ImpulseShaperDiagnostics::tail_samples, doc::kTailSamples)
      .def_readonly("impulse_computation_time_s", &ImpulseShaperDiagnostics::impulse_computation_time_s,
                    doc::kImpulseComputationTimeS)
      .def_readonly("convolution_time_s", &ImpulseShaperDiagnostics::convolution_time_s, doc::kConvolutionTimeS)
      .def_readonly("derivative_update_time_s", &ImpulseShaperDiagnostics::derivative_update_time_s,
                    doc::kDerivativeUpdateTimeS)
      .def_readonly("tail_finalization_time_s", &ImpulseShaperDiagnostics::tail_finalization_time_s,
                    doc::kTailFinalizationTimeS)
      .def_readonly("largest_delay_samples", &ImpulseShaperDiagnostics::largest_delay_samples,
                    doc::kLargestDelaySamples);
}

void BindTapSchedule(py::module_& runtime) {
  namespace doc = docs::tap_schedule;
  // The defaults for the blend time and the fade rate are read from a default-built struct, so the
  // Python signature follows the C++ one. Omitting `max_fade_rate` keeps that default, whereas
  // passing None stores an empty limit.
  py::class_<TapScheduleSmoothing>(runtime, "TapScheduleSmoothing", doc::kSmoothingClass, py::is_final())
      .def(py::init([](double blend_time_constant_s, std::optional<double> max_fade_rate,
                       std::optional<double> max_delay_rate) {
             TapScheduleSmoothing smoothing;
             smoothing.blend_time_constant_s = blend_time_constant_s;
             smoothing.max_fade_rate = max_fade_rate;
             smoothing.max_delay_rate = max_delay_rate;
             // Validation runs once all three fields are set and before the object reaches Python.
             // The fields are read-only afterwards, so an instance keeps the values that were
             // checked.
             control::runtime::ValidateTapScheduleSmoothing(smoothing);
             return smoothing;
           }),
           py::arg("blend_time_constant_s") = TapScheduleSmoothing{}.blend_time_constant_s,
           py::arg("max_fade_rate") = TapScheduleSmoothing{}.max_fade_rate, py::arg("max_delay_rate") = py::none(),
           doc::kSmoothingClass)
      .def_readonly("blend_time_constant_s", &TapScheduleSmoothing::blend_time_constant_s,
                    doc::kBlendTimeConstantS)
      .def_readonly("max_fade_rate", &TapScheduleSmoothing::max_fade_rate, doc::kMaxFadeRate)
      .def_readonly("max_delay_rate", &TapScheduleSmoothing::max_delay_rate, doc::kMaxDelayRate);
  // Has no constructor; Python gets instances from the shaper's `tap_schedule_diagnostics`
  // property.
  py::class_<TapScheduleDiagnostics>(runtime, "TapScheduleDiagnostics", doc::kDiagnosticsClass, py::is_final())
      .def_readonly("blended_samples", &TapScheduleDiagnostics::blended_samples, doc::kBlendedSamples)
      .def_readonly("held_samples", &TapScheduleDiagnostics::held_samples, doc::kHeldSamples)
      .def_readonly("largest_delay_rate", &TapScheduleDiagnostics::largest_delay_rate, doc::kLargestDelayRate);
}

}  // namespace

void BindImpulseShaper(py::module_& runtime) {
  // These types are registered before the shaper so that its constructor's signature can show
  // TapScheduleSmoothing by its Python name.
  BindDiagnostics(runtime);
  BindTapSchedule(runtime);
  namespace doc = docs::impulse_shaper;
  // The registered type is the guarded state, not the bare shaper, so each property and method has
  // to acquire it first. `shape_trajectory` resets by default, while `shape_sample` has no such
  // option: a stream of samples runs on until `reset_state` or a resetting trajectory call.
  py::class_<BoundShaper>(runtime, kClassName, doc::kClass, py::is_final())
      .def(py::init([](double Ts, std::optional<std::int64_t> max_delay_samples, const std::string& impulse_timing,
                       std::optional<TapScheduleSmoothing> tap_schedule_smoothing) {
             // The timing's name is parsed while the arguments are evaluated, so a name that is
             // refused stops the call before any shaper is built.
             return std::make_unique<BoundShaper>(Ts, max_delay_samples,
                                                  control::runtime::ParseImpulseTiming(impulse_timing),
                                                  tap_schedule_smoothing);
           }),
           py::arg("Ts"), py::arg("max_delay_samples") = py::none(), py::arg("impulse_timing") = "instantaneous",
           py::arg("tap_schedule_smoothing") = py::none(), doc::kInit)
      .def_property_readonly("Ts", Reader([](const ImpulseShaper& s) { return s.sample_time_s(); }), doc::kTs)
      .def_property_readonly(
          "impulse_timing", Reader([](const ImpulseShaper& s) { return std::string(ToString(s.impulse_timing())); }),
          doc::kImpulseTiming)
      .def_property_readonly("max_delay_samples", Reader([](const ImpulseShaper& s) { return s.max_delay_samples(); }),
                             doc::kMaxDelaySamples)
      .def_property_readonly("M", Reader([](const ImpulseShaper& s) { return s.delay_samples(); }), doc::kM)
      .def_property_readonly("impulse", Reader([](const ImpulseShaper& s) { return MoveToArray(s.impulse()); }),
                             doc::kImpulse)
      .def_property_readonly("held_input", Reader([](const ImpulseShaper& s) { return s.held_input(); }),
                             doc::kHeldInput)
      .def_property_readonly("diagnostics", Reader([](const ImpulseShaper& s) { return s.diagnostics(); }),
                             doc::kDiagnostics)
      .def_property_readonly(
          "tap_schedule_smoothing", Reader([](const ImpulseShaper& s) { return s.tap_schedule_smoothing(); }),
          doc::kTapScheduleSmoothing)
      .def_property_readonly(
          "tap_schedule_diagnostics", Reader([](const ImpulseShaper& s) { return s.tap_schedule_diagnostics(); }),
          doc::kTapScheduleDiagnostics)
      .def("shape_sample", &ShapeSample, py::arg("x_i"), py::arg("frf_params"), doc::kShapeSample)
      .def("shape_trajectory", &ShapeTrajectory, py::arg("x"), py::arg("varying_params"), py::arg("reset") = true,
           doc::kShapeTrajectory)
      .def("finalize", &Finalize, py::arg("sample_count") = py::none(), doc::kFinalize)
      .def("finalize_with_modes", &FinalizeWithModes, py::arg("tail_params"), doc::kFinalizeWithModes)
      .def("compute_zvd_shaper", &ComputeZvdShaper, py::arg("params_array"), doc::kComputeZvdShaper)
      .def(
          "reset_state", [](BoundShaper& bound) { bound.Acquire(kClassName)->shaper.ResetState(); },
          doc::kResetState);
}

}  // namespace vantrel::bindings
