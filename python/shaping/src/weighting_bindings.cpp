// control.runtime.ShapingWeightTransition, ShapingWeightState and
// WeightingService: the vibration-shaping weight and its ramps.

#include <pybind11/stl.h>

#include <cstdint>
#include <memory>
#include <optional>

#include "docs/runtime_service_docs.h"
#include "runtime_bindings.h"
#include "vantrel/bindings/call_guard.h"
#include "vantrel/bindings/named_conversions.h"
#include "vantrel/bindings/numpy_arrays.h"
#include "vantrel/control/runtime/weighting_service.h"

namespace vantrel::bindings {
namespace {

using control::runtime::ShapingWeightState;
using control::runtime::ShapingWeightTransition;
using control::runtime::WeightingService;

// Used both as the Python class name and as the label handed to each Acquire call, so the two
// cannot drift apart.
constexpr const char* kClassName = "WeightingService";
using BoundService = Guarded<WeightingService>;

void BindTransition(py::module_& runtime) {
  // Records are stored as given: the service validates them when they are
  // restored into it.
  namespace doc = docs::weight_transition;
  py::class_<ShapingWeightTransition>(runtime, "ShapingWeightTransition", doc::kClass, py::is_final())
      .def(py::init([](double start_weight, double target_weight, std::uint64_t duration_samples,
                       std::uint64_t elapsed_samples) {
             // Only the counts are checked here, and the results are dropped. Their relation is
             // not tested: duration_samples 10 with elapsed_samples 20 passes if each count is
             // acceptable by itself.
             CheckedCount(duration_samples, "duration_samples");
             CheckedCount(elapsed_samples, "elapsed_samples");
             return ShapingWeightTransition{start_weight, target_weight, duration_samples, elapsed_samples};
           }),
           py::arg("start_weight"), py::arg("target_weight"), py::arg("duration_samples"),
           py::arg("elapsed_samples") = 0, doc::kInit)
      .def_readonly("start_weight", &ShapingWeightTransition::start_weight, doc::kStartWeight)
      .def_readonly("target_weight", &ShapingWeightTransition::target_weight, doc::kTargetWeight)
      .def_readonly("duration_samples", &ShapingWeightTransition::duration_samples, doc::kDurationSamples)
      .def_readonly("elapsed_samples", &ShapingWeightTransition::elapsed_samples, doc::kElapsedSamples);
}

// Must run after BindTransition, because the constructor signature names ShapingWeightTransition.
// The optional caster from pybind11/stl.h turns None, the default, into an empty transition.
void BindState(py::module_& runtime) {
  namespace doc = docs::weight_state;
  py::class_<ShapingWeightState>(runtime, "ShapingWeightState", doc::kClass, py::is_final())
      .def(py::init([](double current_weight, double target_weight,
                       std::optional<ShapingWeightTransition> transition) {
             // The transition is stored by value, so the state does not share the Python object it
             // was given. Its target_weight is not compared with the state's own.
             return ShapingWeightState{current_weight, target_weight, transition};
           }),
           py::arg("current_weight"), py::arg("target_weight"), py::arg("transition") = py::none(), doc::kInit)
      .def_readonly("current_weight", &ShapingWeightState::current_weight, doc::kCurrentWeight)
      .def_readonly("target_weight", &ShapingWeightState::target_weight, doc::kTargetWeight)
      // The transition inside the state, not a copy; the state is never
      // changed after construction, and the reference keeps it alive.
      .def_property_readonly(
          "transition",
          [](const ShapingWeightState& state) -> const ShapingWeightTransition* {
            // A null pointer becomes None in Python. The address stays valid only because the
            // lambda takes the state by reference; a by-value parameter would be destroyed on
            // return.
            return state.transition ? &*state.transition : nullptr;
          },
          py::return_value_policy::reference_internal, doc::kTransition);
}

// Computes the weights without the interpreter lock and wraps them in an array once the lock is
// back. The steps are ordered around that: check the count, acquire the service, release the lock,
// compute, retake the lock, build the array.
py::array_t<double> Profile(BoundService& bound, std::uint64_t samples, double target_weight,
                  std::optional<double> transition_s, double rate_per_s, double max_transition_s) {
  // Runs before Acquire, so a refused count never touches the service.
  CheckedCount(samples, "samples");
  // Kept in a local, so the acquired service is held until the function returns. It is taken
  // before the interpreter lock is released, since other Python threads may call the same object
  // from then on.
  auto service = bound.Acquire(kClassName);
  // Declared outside the block so that the result outlives the scope in which the lock is
  // released.
  Eigen::VectorXd weights;
  {
    // The block's end retakes the lock, also when Profile throws, so the exception is translated
    // with the lock held.
    py::gil_scoped_release release;
    weights = service->Profile(samples, target_weight, transition_s, rate_per_s, max_transition_s);
  }
  // Creates a Python object and therefore needs the interpreter lock; it must stay outside the
  // block above.
  return MoveToArray(std::move(weights));
}

// Python holds the Guarded wrapper, not the bare service, so each method goes through Acquire. In
// the short lambdas the acquired object is a temporary that lasts until the end of the statement.
// They keep the interpreter lock throughout; only Profile releases it.
void BindService(py::module_& runtime) {
  namespace doc = docs::weighting_service;
  py::class_<BoundService>(runtime, kClassName, doc::kClass, py::is_final())
      .def(py::init([](double sample_time_s, double initial_weight) {
             return std::make_unique<BoundService>(sample_time_s, initial_weight);
           }),
           py::arg("sample_time_s"), py::arg("initial_weight") = 1.0, doc::kInit)
      .def_property_readonly(
          "sample_time_s", [](BoundService& bound) { return bound.Acquire(kClassName)->sample_time_s(); },
          doc::kSampleTimeS)
      .def_property_readonly(
          "current_weight", [](BoundService& bound) { return bound.Acquire(kClassName)->current_weight(); },
          doc::kCurrentWeight)
      .def(
          "reset", [](BoundService& bound, double weight) { bound.Acquire(kClassName)->Reset(weight); },
          py::arg("weight") = 1.0, doc::kReset)
      .def(
          "set_immediate",
          [](BoundService& bound, double weight) { bound.Acquire(kClassName)->SetImmediate(weight); },
          py::arg("weight"), doc::kSetImmediate)
      .def(
          "snapshot", [](BoundService& bound) { return bound.Acquire(kClassName)->Snapshot(); }, doc::kSnapshot)
      .def(
          "restore",
          [](BoundService& bound, const ShapingWeightState& state) { bound.Acquire(kClassName)->Restore(state); },
          py::arg("state").none(false), doc::kRestore)
      .def("profile", &Profile, py::arg("samples"), py::arg("target_weight"), py::arg("transition_s"),
           py::arg("rate_per_s"), py::arg("max_transition_s"), doc::kProfile);
}

}  // namespace

// The order follows the signatures: the state names the transition, and the service's snapshot and
// restore name the state.
void BindWeighting(py::module_& runtime) {
  BindTransition(runtime);
  BindState(runtime);
  BindService(runtime);
}

}  // namespace vantrel::bindings
