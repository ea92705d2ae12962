#pragma once

// What `process_model_feedforward` and `ModelFeedforwardStream` read alike
// from their Python arguments: the arm's model (a file or a dict), the
// option choices by name, and the peaks and limit excesses they report.

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vantrel/control/runtime/model_feedforward.h"
#include "vantrel/native/error_types.h"
#include "vantrel/util/arm_model.h"

namespace vantrel::bindings {

namespace py = pybind11;

/// The value named `text` among `choices`; otherwise InvalidArgumentError
/// "<field> must be one of '<a>', '<b>'; got '<text>'" (field `field`).
template <typename Enum>
Enum Choice(const std::string& text, const char* field, std::initializer_list<std::pair<const char*, Enum>> choices) {
  std::string names;
  for (const auto& [name, value] : choices) {
    if (text == name) return value;
    names += std::string(names.empty() ? "" : ", ") + "'" + name + "'";
  }
  throw native::InvalidArgumentError(std::string(field) + " must be one of " + names + "; got '" + text + "'", field);
}

/// The options both roads read alike from their arguments, in this order:
/// `reference_shaping` ("none", "lowest_mode_at_goal", "every_mode_at_goal",
/// "modes_along_move"), the check, the limits and `limit_policy` ("report",
/// "stretch_timing", "refuse"), the inverse's settling; each choice refused by
/// `Choice`. Needs the interpreter lock.
control::runtime::ModelFeedforwardOptions OptionsFromArguments(const std::string& shaping, bool check_against_raw,
                                                               double check_hold_s, py::handle limits,
                                                               const std::string& limit_policy,
                                                               double settle_tolerance_rad, double max_settle_s,
                                                               bool compensate_linear_hold);

/// The payload's centre of mass in the tool frame, m: zero for None.
Eigen::Vector3d PayloadComFromArgument(py::handle payload_com_m);

/// Where the model comes from: a dict given in code, or a file (with the
/// URDF it is checked against, when given).
struct FeedforwardSource {
  std::optional<util::ArmModel> model;
  std::optional<std::string> file, urdf;
};

/// Reads `arm_model_file` / `arm_model` (exactly one; "give exactly one of
/// arm_model_file and arm_model", field "arm_model_file") and `urdf_path`;
/// the dict's keys are checked here (field "arm_model" and the key's name).
/// Needs the interpreter lock.
FeedforwardSource SourceFromArguments(py::handle arm_model_file, py::handle arm_model, py::handle urdf_path);

/// The feedforward of `source` with the payload (none: the file's
/// `default_payload_kg`, or refused naming "payload_kg"); the errors of
/// `ModelFeedforward` and `ModelFeedforward::FromFile`. Runs without the
/// interpreter lock.
control::runtime::ModelFeedforward BuildFeedforward(FeedforwardSource source, std::optional<double> payload_kg,
                                                    const Eigen::Vector3d& payload_com_m);

/// `payload_kg` and `payload_source` ("argument" or "arm_model_file") into
/// `diagnostics`.
void PutPayload(py::dict& diagnostics, const control::runtime::ModelFeedforward& feedforward);

/// The URDF's limits on or off, and the caller's effort limits (None, or
/// one per joint, N·m) into `options`. Needs the interpreter lock.
void PutDriveLimits(control::runtime::ModelFeedforwardOptions& options, bool urdf_limits, py::handle max_effort_nm);

/// The command's peaks per joint and the limits it passes, as both roads
/// report them: `peak_velocity_rad_s`, `peak_acceleration_rad_s2`,
/// `peak_jerk_rad_s3` (arrays) and `limit_excesses` (one dict per excess:
/// quantity, joint, peak, limit, time_s), put into `diagnostics`.
void PutCommandPeaks(py::dict& diagnostics, const Eigen::VectorXd& peak_velocity_rad_s,
                     const Eigen::VectorXd& peak_acceleration_rad_s2, const Eigen::VectorXd& peak_jerk_rad_s3,
                     const std::vector<control::runtime::LimitExcess>& limit_excesses);

/// Registers the class ModelFeedforwardStream (after process_model_feedforward).
void BindModelFeedforwardStream(py::module_& module);

}  // namespace vantrel::bindings
