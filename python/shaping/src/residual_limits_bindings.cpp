// control.shaper.ResidualSwitchCandidateSource, ResidualSwitchSearchPolicy,
// ResidualPathScope and ResidualSwitchLimits.
//
// The limits record checks its scalars when it is built; its vectors are
// taken as they are (any shape flattened, no length or sign check): the
// backend and the planner judge them against the robot's joint count when
// they use them, before any planning.

#include <pybind11/stl.h>

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "docs/residual_docs.h"
#include "residual_bindings.h"
#include "vantrel/bindings/enum_members.h"
#include "vantrel/bindings/named_conversions.h"
#include "vantrel/bindings/numpy_arrays.h"
#include "vantrel/control/shaper/residual_switch_limits.h"
#include "vantrel/native/error_types.h"

namespace vantrel::bindings {
namespace {

using control::shaper::ResidualPathScope;
using control::shaper::ResidualSwitchCandidateSource;
using control::shaper::ResidualSwitchLimits;
using control::shaper::ResidualSwitchModalConfig;
using control::shaper::ResidualSwitchSearchPolicy;

// Accepts zero and any finite positive number. The name serves both as the start of the message
// and as the field: -1.0 for "jerk_weight" gives "jerk_weight must be finite and nonnegative" with
// field "jerk_weight".
void RequireNonnegative(double value, const std::string& name) {
  // The isfinite test is needed besides the comparison: NaN < 0.0 is false, so NaN would otherwise
  // pass, as would positive infinity.
  if (!std::isfinite(value) || value < 0.0) {
    throw native::InvalidArgumentError(name + " must be finite and nonnegative", name);
  }
}

// The strict counterpart of RequireNonnegative: zero is refused as well.
void RequirePositive(double value, const std::string& name) {
  if (!std::isfinite(value) || value <= 0.0) {
    throw native::InvalidArgumentError(name + " must be finite and positive", name);
  }
}

std::optional<Eigen::VectorXd> OptionalLimitVector(py::handle object) {
  return OptionalFlattenedVectorFromObject(object);
}

// Any sequence of two array-likes, lower first; the upper one is converted
// first. Their lengths and order are left to the users of the limits.
std::optional<std::pair<Eigen::VectorXd, Eigen::VectorXd>> PositionBoundsFromObject(py::handle object) {
  if (object.is_none()) return std::nullopt;
  // A tuple is used as it is; anything else goes through Python's tuple conversion, which also
  // takes lists and one-pass iterators and raises TypeError for an object that cannot be iterated.
  // An array of shape (2, 6) becomes its two rows, the first being the lower bounds.
  const py::tuple bounds = py::isinstance<py::tuple>(object) ? py::reinterpret_borrow<py::tuple>(object)
                                                             : py::tuple(py::reinterpret_borrow<py::object>(object));
  // Counts the outer elements only: an array of shape (6, 2), one row per joint, has six and is
  // refused. Unlike the scalar checks, this error carries no field name.
  if (bounds.size() != 2) throw native::InvalidArgumentError("position_bounds_rad must contain lower and upper vectors");
  Eigen::VectorXd upper = FlattenedVectorFromObject(bounds[1]);
  Eigen::VectorXd lower = FlattenedVectorFromObject(bounds[0]);
  // The pair is always (lower, upper), whatever the order of conversion; the position_bounds_rad
  // getter relies on that.
  return std::make_pair(std::move(lower), std::move(upper));
}

// Checks run in the order of the record's fields, optional values last.
std::unique_ptr<ResidualSwitchLimits> MakeLimits(
    const py::object& omitted_modal_config, py::object max_velocity_rad_s, py::object max_acceleration_rad_s2,
    py::object max_jerk_rad_s3, std::optional<double> max_extra_duration_fraction, py::object position_bounds_rad,
    std::optional<double> max_search_s, std::optional<double> initial_duration_fraction,
    double window_target_margin_s, double search_resolution_s, std::size_t max_qp_attempts, double tracking_weight,
    double acceleration_weight, double jerk_weight, py::object modal_config,
    ResidualSwitchSearchPolicy search_policy) {
  // Owned by the unique_ptr from the start, so a check that throws further down discards the
  // half-filled record and Python never sees it.
  auto limits = std::make_unique<ResidualSwitchLimits>();
  // The vectors are converted before any scalar is checked: an array that cannot be converted is
  // reported ahead of, say, a negative weight.
  limits->max_velocity_rad_s = OptionalLimitVector(max_velocity_rad_s);
  limits->max_acceleration_rad_s2 = OptionalLimitVector(max_acceleration_rad_s2);
  limits->max_jerk_rad_s3 = OptionalLimitVector(max_jerk_rad_s3);
  limits->max_extra_duration_fraction = max_extra_duration_fraction;
  limits->position_bounds_rad = PositionBoundsFromObject(position_bounds_rad);
  limits->max_search_s = max_search_s;
  limits->initial_duration_fraction = initial_duration_fraction;
  // Zero is valid here and is the constructor's default.
  RequireNonnegative(window_target_margin_s, "window_target_margin_s");
  limits->window_target_margin_s = window_target_margin_s;
  // Zero is refused here, unlike for the margin above.
  RequirePositive(search_resolution_s, "search_resolution_s");
  limits->search_resolution_s = search_resolution_s;
  CheckedCount(max_qp_attempts, "max_qp_attempts");
  // The type is unsigned, so zero is the only value left that is not positive.
  if (max_qp_attempts == 0) throw native::InvalidArgumentError("max_qp_attempts must be positive", "max_qp_attempts");
  limits->max_qp_attempts = max_qp_attempts;
  // Python can build a py::enum_ value from any integer that fits, so the policy is checked
  // although its type already matches.
  limits->search_policy = RequireEnumMember(search_policy, "search_policy");
  RequireNonnegative(tracking_weight, "tracking_weight");
  limits->tracking_weight = tracking_weight;
  RequireNonnegative(acceleration_weight, "acceleration_weight");
  limits->acceleration_weight = acceleration_weight;
  RequireNonnegative(jerk_weight, "jerk_weight");
  limits->jerk_weight = jerk_weight;
  // The three optional values were stored above and are checked only now. Each `if` tests whether
  // a value is present, not whether it is nonzero, so 0.0 is checked too: it passes for
  // max_search_s and max_extra_duration_fraction but is refused for initial_duration_fraction.
  // None skips the check.
  if (max_extra_duration_fraction) RequireNonnegative(*max_extra_duration_fraction, "max_extra_duration_fraction");
  if (max_search_s) RequireNonnegative(*max_search_s, "max_search_s");
  if (initial_duration_fraction) RequirePositive(*initial_duration_fraction, "initial_duration_fraction");
  // Three cases: argument left out, explicit None, and a given configuration. None already means
  // "no modal configuration", so leaving the argument out needs a marker of its own. The test is
  // for identity, the same Python object, not for equality.
  if (modal_config.is(omitted_modal_config)) {
    limits->modal_config = ResidualSwitchModalConfig();
  } else if (modal_config.is_none()) {
    // Cleared explicitly, so the outcome does not depend on what a new record starts with.
    limits->modal_config.reset();
  } else {
    // Copies the configuration into the record, so the limits do not depend on the caller's object
    // afterwards. The parameter is a plain py::object, so an object of another type fails here
    // with pybind11's cast_error and not during argument matching.
    limits->modal_config = modal_config.cast<ResidualSwitchModalConfig>();
  }
  return limits;
}

// A limit that was not set reads as None, a set one as a new array, so writing into it leaves the
// record unchanged.
py::object VectorOrNone(const std::optional<Eigen::VectorXd>& values) { return CopyToArrayOrNone(values); }

// Binds getters only. Values checked by MakeLimits therefore cannot be replaced from Python
// afterwards; other limits mean a new record. Optional numbers read as a float or None.
void BindLimitsProperties(py::class_<ResidualSwitchLimits>& limits) {
  using L = ResidualSwitchLimits;
  namespace doc = docs::residual_limits;
  limits
      .def_property_readonly(
          "max_velocity_rad_s", [](const L& l) { return VectorOrNone(l.max_velocity_rad_s); }, doc::kMaxVelocityRadS)
      .def_property_readonly(
          "max_acceleration_rad_s2", [](const L& l) { return VectorOrNone(l.max_acceleration_rad_s2); },
          doc::kMaxAccelerationRadS2)
      .def_property_readonly(
          "max_jerk_rad_s3", [](const L& l) { return VectorOrNone(l.max_jerk_rad_s3); }, doc::kMaxJerkRadS3)
      .def_property_readonly(
          "position_bounds_rad",
          [](const L& l) -> py::object {
            // The lambda states its return type because its two returns, py::none and py::tuple,
            // would otherwise be deduced as different types.
            if (!l.position_bounds_rad) return py::none();
            // Lower first, the same layout the constructor accepts, so the tuple can be passed to
            // a new record as it is.
            return py::make_tuple(CopyToArray(l.position_bounds_rad->first),
                                  CopyToArray(l.position_bounds_rad->second));
          },
          doc::kPositionBoundsRad)
      .def_readonly("max_extra_duration_fraction", &L::max_extra_duration_fraction, doc::kMaxExtraDurationFraction)
      .def_readonly("max_search_s", &L::max_search_s, doc::kMaxSearchS)
      .def_readonly("initial_duration_fraction", &L::initial_duration_fraction, doc::kInitialDurationFraction)
      .def_readonly("window_target_margin_s", &L::window_target_margin_s, doc::kWindowTargetMarginS)
      .def_readonly("search_resolution_s", &L::search_resolution_s, doc::kSearchResolutionS)
      .def_readonly("max_qp_attempts", &L::max_qp_attempts, doc::kMaxQpAttempts)
      .def_property_readonly(
          "search_policy", [](const L& l) { return l.search_policy; }, doc::kSearchPolicy)
      .def_readonly("tracking_weight", &L::tracking_weight, doc::kTrackingWeight)
      .def_readonly("acceleration_weight", &L::acceleration_weight, doc::kAccelerationWeight)
      .def_readonly("jerk_weight", &L::jerk_weight, doc::kJerkWeight)
      // The configuration inside these limits, no copy; it keeps them alive.
      .def_property_readonly(
          "modal_config",
          [](const L& l) -> const ResidualSwitchModalConfig* { return l.modal_config ? &*l.modal_config : nullptr; },
          py::return_value_policy::reference_internal, doc::kModalConfig);
}

}  // namespace

// Must run before the limits are bound: their constructor has a ResidualSwitchSearchPolicy member
// as a default, and pybind11 converts defaults to Python objects while registering, which fails
// for an unregistered type.
void BindResidualEnumerations(py::module_& shaper) {
  namespace doc = docs::residual_enumerations;
  py::enum_<ResidualSwitchCandidateSource> source(shaper, "ResidualSwitchCandidateSource", doc::kCandidateSourceClass,
                                                  py::is_final());
  // export_values() is not called for these enumerations, so members are reached through their
  // class, as in ResidualSwitchCandidateSource.MODAL_AWARE, and not directly on the submodule.
  source.value("COMMAND_SPACE", ResidualSwitchCandidateSource::COMMAND_SPACE, doc::kCommandSpace)
      .value("MODAL_AWARE", ResidualSwitchCandidateSource::MODAL_AWARE, doc::kModalAware);
  PublishEnumDocstring(source);
  py::enum_<ResidualSwitchSearchPolicy> policy(shaper, "ResidualSwitchSearchPolicy", doc::kSearchPolicyClass,
                                               py::is_final());
  policy.value("FIRST_FEASIBLE", ResidualSwitchSearchPolicy::FIRST_FEASIBLE, doc::kFirstFeasible)
      .value("SHORTEST_FEASIBLE", ResidualSwitchSearchPolicy::SHORTEST_FEASIBLE, doc::kShortestFeasible)
      .value("RESIDUAL_OPTIMAL", ResidualSwitchSearchPolicy::RESIDUAL_OPTIMAL, doc::kResidualOptimal);
  PublishEnumDocstring(policy);
  py::enum_<ResidualPathScope> scope(shaper, "ResidualPathScope", doc::kPathScopeClass, py::is_final());
  scope.value("SHAPED_AXES", ResidualPathScope::SHAPED_AXES, doc::kShapedAxes)
      .value("ALL_JOINTS", ResidualPathScope::ALL_JOINTS, doc::kAllJoints);
  PublishEnumDocstring(scope);
}

// The defaults pass every check in MakeLimits: margin 0.0, resolution 0.1, 10 attempts, weights
// 1.0, 1.0 and 0.01. A record built without arguments thus has no vectors, bounds or optional
// numbers, but does hold a default modal configuration.
void BindResidualSwitchLimits(py::module_& shaper, py::object omitted_modal_config) {
  namespace doc = docs::residual_limits;
  py::class_<ResidualSwitchLimits> limits(shaper, "ResidualSwitchLimits", doc::kClass, py::is_final());
  // The marker is both captured by the lambda and given as the default of modal_config. A call
  // that omits the argument therefore delivers the very object MakeLimits compares with. arg_v
  // supplies the text for the signature, which would otherwise show the capsule's own repr with a
  // memory address.
  limits.def(py::init([omitted_modal_config](
                          py::object max_velocity_rad_s, py::object max_acceleration_rad_s2, py::object max_jerk_rad_s3,
                          std::optional<double> max_extra_duration_fraction, py::object position_bounds_rad,
                          std::optional<double> max_search_s, std::optional<double> initial_duration_fraction,
                          double window_target_margin_s, double search_resolution_s, std::size_t max_qp_attempts,
                          double tracking_weight, double acceleration_weight, double jerk_weight,
                          py::object modal_config, ResidualSwitchSearchPolicy search_policy) {
               // Arguments are passed by position and several neighbours are all doubles, such as
               // the three weights, so a swap would compile. Keep this list, the lambda's
               // parameters, the py::arg entries and MakeLimits in the same order.
               return MakeLimits(omitted_modal_config, std::move(max_velocity_rad_s),
                                 std::move(max_acceleration_rad_s2), std::move(max_jerk_rad_s3),
                                 max_extra_duration_fraction, std::move(position_bounds_rad), max_search_s,
                                 initial_duration_fraction, window_target_margin_s, search_resolution_s,
                                 max_qp_attempts, tracking_weight, acceleration_weight, jerk_weight,
                                 std::move(modal_config), search_policy);
             }),
             py::arg("max_velocity_rad_s") = py::none(), py::arg("max_acceleration_rad_s2") = py::none(),
             py::arg("max_jerk_rad_s3") = py::none(), py::arg("max_extra_duration_fraction") = py::none(),
             py::arg("position_bounds_rad") = py::none(), py::arg("max_search_s") = py::none(),
             py::arg("initial_duration_fraction") = py::none(), py::arg("window_target_margin_s") = 0.0,
             py::arg("search_resolution_s") = 0.1, py::arg("max_qp_attempts") = 10,
             py::arg("tracking_weight") = 1.0, py::arg("acceleration_weight") = 1.0,
             py::arg("jerk_weight") = 0.01,
             py::arg_v("modal_config", omitted_modal_config, "<default ResidualSwitchModalConfig>"),
             py::arg("search_policy") = ResidualSwitchSearchPolicy::FIRST_FEASIBLE, doc::kInit);
  BindLimitsProperties(limits);
}

}  // namespace vantrel::bindings
