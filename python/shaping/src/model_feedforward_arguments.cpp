/*
 * Turns the Python arguments of a model feedforward into C++ values, and its results back into
 * entries of a diagnostics dict. On the way in, `SourceFromArguments` picks the arm model's origin
 * and `BuildFeedforward` makes the feedforward from it, while `OptionsFromArguments` creates the
 * options that `PutDriveLimits` then completes. On the way out, `PutCommandPeaks` and `PutPayload`
 * add their keys to a dict the caller owns. No state is kept between calls.
 */
#include "model_feedforward_arguments.h"

#include "arm_model_conversion.h"
#include "dynamics_bindings.h"
#include "control/path_argument.h"
#include "vantrel/bindings/numpy_arrays.h"

namespace vantrel::bindings {
namespace {

// The leading `::` is needed: inside `vantrel::bindings`, a plain `control::` would find
// `vantrel::control` instead of the global namespace.
std::string PathArgument(py::handle object) { return object.cast<::control::PathArgument>().value.string(); }

// One dict per excess, in the order given; a command within its limits gives an empty list, not
// None.
py::list Excesses(const std::vector<control::runtime::LimitExcess>& excesses) {
  py::list list;
  for (const auto& excess : excesses) {
    py::dict entry;
    entry["quantity"] = excess.quantity;
    entry["joint"] = excess.joint;
    entry["peak"] = excess.peak;
    entry["limit"] = excess.limit;
    entry["time_s"] = excess.time_s;
    list.append(entry);
  }
  return list;
}

}  // namespace

void PutCommandPeaks(py::dict& diagnostics, const Eigen::VectorXd& peak_velocity_rad_s,
                     const Eigen::VectorXd& peak_acceleration_rad_s2, const Eigen::VectorXd& peak_jerk_rad_s3,
                     const std::vector<control::runtime::LimitExcess>& limit_excesses) {
  diagnostics["peak_velocity_rad_s"] = CopyToArray(peak_velocity_rad_s);
  diagnostics["peak_acceleration_rad_s2"] = CopyToArray(peak_acceleration_rad_s2);
  diagnostics["peak_jerk_rad_s3"] = CopyToArray(peak_jerk_rad_s3);
  diagnostics["limit_excesses"] = Excesses(limit_excesses);
}

void PutPayload(py::dict& diagnostics, const control::runtime::ModelFeedforward& feedforward) {
  diagnostics["payload_kg"] = feedforward.payload_kg();
  diagnostics["payload_source"] = util::PayloadSourceName(feedforward.payload_source());
}

void PutDriveLimits(control::runtime::ModelFeedforwardOptions& options, bool urdf_limits, py::handle max_effort_nm) {
  options.urdf_limits = urdf_limits;
  // None leaves `max_effort_nm` as it was in the options, so no effort limit from the caller is
  // set.
  if (!max_effort_nm.is_none()) options.max_effort_nm = DynamicsVector(max_effort_nm, "max_effort_nm");
}

control::runtime::ModelFeedforwardOptions OptionsFromArguments(const std::string& shaping, bool check_against_raw,
                                                               double check_hold_s, py::handle limits,
                                                               const std::string& limit_policy,
                                                               double settle_tolerance_rad, double max_settle_s,
                                                               bool compensate_linear_hold) {
  using control::runtime::LimitPolicy;
  using control::runtime::ReferenceShaping;
  control::runtime::ModelFeedforwardOptions options;
  // The accepted names are exactly those in this table, and a refusal lists them in this order. A
  // new enumerator can't be reached from Python until it has a row here.
  options.reference_shaping = Choice<ReferenceShaping>(shaping, "reference_shaping",
                                                       {{"none", ReferenceShaping::NONE},
                                                        {"lowest_mode_at_goal", ReferenceShaping::LOWEST_MODE_AT_GOAL},
                                                        {"every_mode_at_goal", ReferenceShaping::EVERY_MODE_AT_GOAL},
                                                        {"modes_along_move", ReferenceShaping::MODES_ALONG_MOVE}});
  options.check_against_raw = check_against_raw;
  options.check_hold_s = check_hold_s;
  // With None, `limits` keeps the default of a newly made options object.
  if (!limits.is_none()) options.limits = limits.cast<const control::shaper::ResidualSwitchLimits&>();
  options.limit_policy = Choice<LimitPolicy>(
      limit_policy, "limit_policy",
      {{"report", LimitPolicy::REPORT}, {"stretch_timing", LimitPolicy::STRETCH_TIMING}, {"refuse", LimitPolicy::REFUSE}});
  options.inverse.settle_tolerance_rad = settle_tolerance_rad;
  options.inverse.max_settle_s = max_settle_s;
  options.inverse.compensate_linear_hold = compensate_linear_hold;
  return options;
}

Eigen::Vector3d PayloadComFromArgument(py::handle payload_com_m) {
  // `Zero()` is an Eigen expression, not a vector; `eval()` makes it a `Vector3d`, so that both
  // branches have the same type.
  return payload_com_m.is_none() ? Eigen::Vector3d::Zero().eval() : DynamicsVector3(payload_com_m, "payload_com_m");
}

FeedforwardSource SourceFromArguments(py::handle arm_model_file, py::handle arm_model, py::handle urdf_path) {
  // The two tests are equal both when neither argument is given and when both are, so this one
  // comparison refuses the two cases.
  if (arm_model_file.is_none() == arm_model.is_none()) {
    throw native::InvalidArgumentError("give exactly one of arm_model_file and arm_model", "arm_model_file");
  }
  FeedforwardSource source;
  if (!arm_model.is_none()) source.model = ArmModelFromDict(arm_model.cast<py::dict>());
  if (!arm_model_file.is_none()) source.file = PathArgument(arm_model_file);
  if (!urdf_path.is_none()) source.urdf = PathArgument(urdf_path);
  return source;
}

control::runtime::ModelFeedforward BuildFeedforward(FeedforwardSource source, std::optional<double> payload_kg,
                                                    const Eigen::Vector3d& payload_com_m) {
  // A model given as a dict is moved out of `source`, which is taken by value for that reason.
  // `source.urdf` has no part in this branch.
  if (source.model) return control::runtime::ModelFeedforward(std::move(*source.model), payload_kg, payload_com_m);
  // Dereferencing `file` relies on `SourceFromArguments` having filled exactly one of `model` and
  // `file`; a source built by hand must keep that rule.
  return control::runtime::ModelFeedforward::FromFile(*source.file, payload_kg, source.urdf, payload_com_m);
}

}  // namespace vantrel::bindings
