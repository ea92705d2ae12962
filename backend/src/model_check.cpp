#include "vantrel/control/shaper/backend/model_check.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <cstdio>
#include <mutex>
#include <utility>

#include "shaper_core_impl.h"
#include "vantrel/control/model/bundle_arm_model.h"
#include "vantrel/control/runtime/model_feedforward.h"
#include "vantrel/control/shaper/command_roughness.h"
#include "vantrel/control/shaper/backend/backend_input_checks.h"
#include "vantrel/native/error_types.h"
#include "vantrel/util/arm_model_file.h"
#include "vantrel/util/elastic_joint_arm.h"
#include "vantrel/util/tool_residual.h"

namespace vantrel::control::shaper::backend {
namespace {

namespace fs = std::filesystem;
using native::RowMajorMatrixXd;
using shaper::CommandRoughness;
using shaper::MeasureRoughness;

std::string Number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

std::string Millimetres(double metres) {
  char text[48];
  std::snprintf(text, sizeof text, "%.6g mm", 1e3 * metres);
  return text;
}

// A session's payload: the request's, else the session's when it was
// stated, else the model's default; refused when none is (a payload left
// out is not 0 kg), then the session's own refusal of a mass that is not
// one and the model's range, all naming the session's argument.
util::ResolvedPayload CheckedPayload(const util::ArmModel& model, const std::string& model_source,
                                     std::optional<double> request_kg, const BackendConfiguration& session) {
  std::optional<double> stated = request_kg;
  if (!stated && session.tcp_payload_mass_stated) stated = session.tcp_payload_mass_kg;
  if (stated) ValidateTcpPayloadMass(*stated);
  return util::ResolveArmModelPayload(model, stated, model_source, "tcp_payload_mass_kg");
}

// A model given in code names its URDF by path and, optionally, digest; the
// session may load a copy of the same file from elsewhere, so the bytes are
// compared, not the paths.
void CheckSameUrdf(util::ArmModel& model, const fs::path& session_urdf) {
  const std::string session_digest = util::FileSha256(session_urdf.string());
  const std::string model_digest = model.urdf_sha256 ? *model.urdf_sha256 : util::FileSha256(model.urdf_path);
  if (model_digest != session_digest) {
    throw native::InvalidArgumentError("arm_model was identified with another URDF than " + session_urdf.string() +
                                           " (its digest differs)",
                                       "arm_model.urdf_sha256");
  }
  model.urdf_path = session_urdf.string();
}

ModelCheckOptions CheckedOptions(ModelCheckOptions options, double sample_time_s) {
  util::CheckResidualTiming(sample_time_s, options.hold_s, "sample_time_s", "hold_s");
  if (!(options.max_residual_ratio_to_raw > 0.0 && options.max_residual_ratio_to_raw <= 1.0)) {
    throw native::InvalidArgumentError("max_residual_ratio_to_raw must lie in (0, 1]", "max_residual_ratio_to_raw");
  }
  for (const auto& [ratio, name] : {std::pair{options.max_peak_acceleration_ratio, "max_peak_acceleration_ratio"},
                                    std::pair{options.max_peak_jerk_ratio, "max_peak_jerk_ratio"}}) {
    if (ratio && !(std::isfinite(*ratio) && *ratio >= 1.0)) {
      throw native::InvalidArgumentError(std::string(name) + " must be finite and at least 1", name);
    }
  }
  ValidateModeBandCover(options.along_move);
  return options;
}

// The largest ratio over the joints; a joint raw leaves at rest counts only
// where the candidate moves it.
double LargestRatio(const Eigen::VectorXd& candidate, const Eigen::VectorXd& raw) {
  double ratio = 0.0;
  for (Eigen::Index j = 0; j < raw.size(); ++j) {
    if (raw[j] > 0.0) {
      ratio = std::max(ratio, candidate[j] / raw[j]);
    } else if (candidate[j] > 0.0) {
      ratio = std::numeric_limits<double>::infinity();
    }
  }
  return ratio;
}

// The raw command as the session would return it unshaped: its own
// derivatives and times, or those derived as shaping derives them.
native::ShapedTrajectory RawTrajectory(ShaperCore& core, const ProcessTrajectoryRequest& request) {
  native::ShapedTrajectory raw;
  raw.positions = request.position_rad;
  raw.velocities = request.command_velocity_rad_s ? *request.command_velocity_rad_s
                                                  : core.FiniteDifferenceFirst(request.position_rad);
  raw.accelerations = request.command_acceleration_rad_s2 ? *request.command_acceleration_rad_s2
                                                          : core.FiniteDifferenceSecond(raw.velocities);
  if (request.time_s) {
    raw.time = *request.time_s;
  } else {
    raw.time = Eigen::VectorXd::LinSpaced(raw.positions.rows(), 0.0,
                                          static_cast<double>(raw.positions.rows() - 1) * core.SampleTimeS());
  }
  return raw;
}

std::string FallbackName(ModelCheckFallback fallback) {
  switch (fallback) {
    case ModelCheckFallback::GOAL_FIXED_MODES:
      return "goal_fixed_modes";
    case ModelCheckFallback::MODEL_MODES_AT_GOAL:
      return "model_modes_at_goal";
    case ModelCheckFallback::MODEL_MODES_ALONG_MOVE:
      return "model_modes_along_move";
    case ModelCheckFallback::RAW:
      break;
  }
  return "raw";
}

// The goal's modes as the session infers them for one sample at rest there,
// each axis's selection (order probability, mode count) included.
std::vector<runtime::ModalParameterMatrix> GoalModes(ShaperCore& core, const RowMajorMatrixXd& command) {
  const RowMajorMatrixXd goal = command.bottomRows(1);
  const RowMajorMatrixXd rest = RowMajorMatrixXd::Zero(1, command.cols());
  return core.SelectResidualModalSnapshot(goal, rest, rest, 0, ModalInferenceStrategy::ADAPTIVE, {});
}

// Every mode the model gives at the move's poses, each rank's band covered.
runtime::ModalParameterMatrix ModesAlongMove(const runtime::ModelFeedforward& model_arm,
                                             const RowMajorMatrixXd& command, const ModeBandCover& cover) {
  std::vector<runtime::ModalParameterMatrix> modes_at_poses;
  for (const Eigen::Index row : ModeBandRows(command.rows(), cover.poses)) {
    modes_at_poses.push_back(model_arm.ModesAt(command.row(row).transpose()));
  }
  return CoverModeBands(modes_at_poses, cover);
}

// The fixed modes each axis of a shaped fallback is shaped for.
std::vector<runtime::ModalParameterMatrix> FallbackModes(ModelCheckFallback fallback, ShaperCore& core,
                                                         const runtime::ModelFeedforward& model_arm,
                                                         const RowMajorMatrixXd& command, const ModeBandCover& cover) {
  const std::size_t axes = core.Configuration().num_axes;
  switch (fallback) {
    case ModelCheckFallback::GOAL_FIXED_MODES:
      return GoalModes(core, command);
    case ModelCheckFallback::MODEL_MODES_AT_GOAL:
      return std::vector<runtime::ModalParameterMatrix>(axes, model_arm.ModesAt(command.bottomRows(1).transpose()));
    case ModelCheckFallback::MODEL_MODES_ALONG_MOVE:
      return std::vector<runtime::ModalParameterMatrix>(axes, ModesAlongMove(model_arm, command, cover));
    case ModelCheckFallback::RAW:
      break;
  }
  return {};
}

}  // namespace

struct ModelCheck::Impl {
  ShaperCore* core = nullptr;
  util::ArmModel model;
  std::string model_source;
  ModelCheckOptions options;
  // The model's arm (and its modes) at the payload it was last built for: a
  // payload change reloads the URDF, which costs milliseconds, so it is kept
  // between calls.
  std::optional<runtime::ModelFeedforward> arm;
  double arm_payload_kg = 0.0;
  std::mutex mutex;

  const runtime::ModelFeedforward& ArmAt(double payload_kg) {
    if (!arm || arm_payload_kg != payload_kg) {
      arm.emplace(model, payload_kg, Eigen::Vector3d::Zero(), model_source);
      arm_payload_kg = payload_kg;
    }
    return *arm;
  }
};

ModelCheck::ModelCheck(ShaperCore& core, util::ArmModel model, ModelCheckOptions options)
    : ModelCheck(core, std::move(model), options, "arm_model") {}

ModelCheck::ModelCheck(ShaperCore& core, util::ArmModel model, ModelCheckOptions options, std::string model_source) {
  const BackendConfiguration configuration = core.Configuration();
  CheckSameUrdf(model, configuration.urdf_filepath);
  RequireArmModelJoints(model, core.JointNames(), model_source,
                        model_source == "arm_model" ? "arm_model.held_joints" : "urdf.held_joints");
  util::ValidateArmModel(model, configuration.num_joints);
  options = CheckedOptions(options, core.SampleTimeS());
  const util::ResolvedPayload payload = CheckedPayload(model, model_source, std::nullopt, configuration);
  impl_ = std::make_unique<Impl>();
  impl_->core = &core;
  impl_->model = std::move(model);
  impl_->model_source = std::move(model_source);
  impl_->options = options;
  // Built now, so that a model whose bodies cannot be loaded is refused
  // here and not after a first call has shaped.
  impl_->ArmAt(payload.kg);
}

ModelCheck ModelCheck::FromFile(ShaperCore& core, const fs::path& arm_model_file, ModelCheckOptions options) {
  const std::string urdf = core.Configuration().urdf_filepath.string();
  return ModelCheck(core, util::ReadArmModelFile(arm_model_file.string(), urdf), options, arm_model_file.string());
}

ModelCheck ModelCheck::FromBundle(ShaperCore& core, ModelCheckOptions options) {
  const BackendConfiguration configuration = core.Configuration();
  const fs::path& directory = configuration.model_directory;
  // The session's own reading of the manifest: a name that leads outside
  // the bundle ("../outside.json") is refused, as the session refuses it.
  const std::optional<model::BundleArmModel> named = model::ReadBundleArmModel(directory, configuration.num_axes);
  if (!named) {
    throw native::InvalidArgumentError("model_directory " + directory.string() +
                                           " names no arm model (the manifest's metadata.arm_model): give "
                                           "arm_model_file or arm_model",
                                       "model_directory");
  }
  return FromFile(core, named->arm_model_file, options);
}

ModelCheck::ModelCheck(ModelCheck&&) noexcept = default;
ModelCheck& ModelCheck::operator=(ModelCheck&&) noexcept = default;
ModelCheck::~ModelCheck() = default;

const util::ArmModel& ModelCheck::model() const { return impl_->model; }
const ModelCheckOptions& ModelCheck::options() const { return impl_->options; }

CheckedTrajectory ModelCheck::ProcessTrajectory(const ProcessTrajectoryRequest& request) {
  const std::lock_guard<std::mutex> lock(impl_->mutex);
  ShaperCore& core = *impl_->core;
  const util::ResolvedPayload payload =
      CheckedPayload(impl_->model, impl_->model_source, request.tcp_payload_mass_kg, core.Configuration());
  const runtime::ModelFeedforward& model_arm = impl_->ArmAt(payload.kg);

  CheckedTrajectory result;
  ModelCheckDiagnostics& diagnostics = result.diagnostics;
  diagnostics.payload_kg = payload.kg;
  diagnostics.payload_source = util::PayloadSourceName(payload.source);
  const double t = core.SampleTimeS();
  const double hold_s = impl_->options.hold_s;
  const util::ElasticJointArm& arm = model_arm.arm();
  util::DynamicsWorkspace workspace(arm.dynamics().model());
  // The estimate, not the fine prediction: the check weighs commands whose
  // residuals differ by tens of per cent, and the estimate stays within 2 %
  // (and 2 µm) of the fine one at a fifth to a third of its cost.
  auto predict = [&](const RowMajorMatrixXd& command) {
    return util::EstimateToolResidualM(arm, command, t, hold_s, workspace);
  };
  // Raw is played first: a model that cannot play it is refused before the
  // session changes. A command the session would refuse is left to it.
  const RowMajorMatrixXd& raw = request.position_rad;
  const bool playable = raw.rows() >= 1 && raw.cols() == static_cast<Eigen::Index>(arm.dynamics().joint_count()) &&
                        raw.allFinite();
  if (playable) diagnostics.raw_residual_m = model_arm.NamingTheModel([&] { return predict(raw); });
  result.trajectory = core.ProcessTrajectory(request);
  if (!playable) diagnostics.raw_residual_m = model_arm.NamingTheModel([&] { return predict(raw); });
  const CommandRoughness raw_peaks = MeasureRoughness(request.position_rad, t);
  // Why a candidate is refused (its roughness, then its predicted residual,
  // which is kept for the diagnostics either way); empty when it passes.
  const auto refusal = [&](const RowMajorMatrixXd& candidate, double* residual_m, double* acceleration_ratio,
                           double* jerk_ratio) -> std::string {
    const CommandRoughness peaks = MeasureRoughness(candidate, t);
    *acceleration_ratio = LargestRatio(peaks.acceleration_rad_s2, raw_peaks.acceleration_rad_s2);
    *jerk_ratio = LargestRatio(peaks.jerk_rad_s3, raw_peaks.jerk_rad_s3);
    try {
      *residual_m = model_arm.NamingTheModel([&] { return predict(candidate); });
    } catch (const native::InvalidArgumentError& error) {
      // The session has shaped already: a candidate the model cannot play
      // fails, and the call goes on to the next.
      *residual_m = std::numeric_limits<double>::infinity();
      return std::string("the arm model cannot play it: ") + error.what();
    }
    const ModelCheckOptions& o = impl_->options;
    if (o.max_peak_acceleration_ratio && !(*acceleration_ratio <= *o.max_peak_acceleration_ratio)) {
      return "the peak acceleration is " + Number(*acceleration_ratio) + " times raw's, above " +
             "max_peak_acceleration_ratio " + Number(*o.max_peak_acceleration_ratio);
    }
    if (o.max_peak_jerk_ratio && !(*jerk_ratio <= *o.max_peak_jerk_ratio)) {
      return "the peak jerk is " + Number(*jerk_ratio) + " times raw's, above max_peak_jerk_ratio " +
             Number(*o.max_peak_jerk_ratio);
    }
    if (!(*residual_m < o.max_residual_ratio_to_raw * diagnostics.raw_residual_m)) {
      const std::string share = o.max_residual_ratio_to_raw == 1.0
                                    ? std::string()
                                    : "max_residual_ratio_to_raw " + Number(o.max_residual_ratio_to_raw) + " times ";
      return "the predicted residual " + Millimetres(*residual_m) + " at the tool point is not below " + share +
             "raw's " + Millimetres(diagnostics.raw_residual_m);
    }
    return {};
  };
  const std::string shaped_refusal = refusal(result.trajectory.positions, &diagnostics.shaped_residual_m,
                                            &diagnostics.shaped_acceleration_ratio, &diagnostics.shaped_jerk_ratio);
  const bool compare = impl_->options.prefer_least_residual;
  if (shaped_refusal.empty() && !(compare && impl_->options.fallback != ModelCheckFallback::RAW)) {
    return result;
  }

  std::optional<native::ShapedTrajectory> fixed_output;
  std::string fixed_refusal;
  std::optional<std::vector<runtime::ModalParameterMatrix>> fixed_modes;
  const ModelCheckFallback fallback = impl_->options.fallback;
  if (fallback != ModelCheckFallback::RAW) {
    std::vector<runtime::ModalParameterMatrix> modes;
    try {
      modes = model_arm.NamingTheModel(
          [&] { return FallbackModes(fallback, core, model_arm, request.position_rad, impl_->options.along_move); });
    } catch (const native::InvalidArgumentError& error) {
      // Modes the model cannot give (no equilibrium along the move) or a
      // cover beyond its bounds: no fallback to shape, raw is returned.
      fixed_refusal = error.what();
    }
    if (fixed_refusal.empty()) fixed_modes = std::move(modes);
  }
  if (fixed_modes) {
    ProcessTrajectoryRequest fixed = request;
    fixed.fixed_modal_params_by_axis = std::move(*fixed_modes);
    double delay_s = 0.0;
    for (const runtime::ModalParameterMatrix& modes : *fixed.fixed_modal_params_by_axis) {
      delay_s = std::max(delay_s, ZvdDelayS(modes));
    }
    diagnostics.fallback_modes_by_axis = *fixed.fixed_modal_params_by_axis;
    diagnostics.fallback_delay_s = delay_s;
    fixed.modal_inference_strategy = ModalInferenceStrategy::FIXED;
    fixed.residual_shaping_strategy = std::nullopt;
    fixed.residual_switch_limits = std::nullopt;
    // A weight that changes in time would make the fallback a time-varying
    // shaper again; the request's constant weight keeps it invariant.
    fixed.vibration_shaping_weight_profile = std::nullopt;
    fixed.tcp_payload_mass_kg = std::nullopt;
    // Shaped afresh, as a session that never saw the first attempt would.
    core.Reset();
    fixed_output = core.ProcessTrajectory(fixed);
    if (impl_->options.check_fallback || compare) {
      double residual_m = 0.0, acceleration_ratio = 0.0, jerk_ratio = 0.0;
      fixed_refusal = refusal(fixed_output->positions, &residual_m, &acceleration_ratio, &jerk_ratio);
      diagnostics.fallback_residual_m = residual_m;
    }
  }
  if (shaped_refusal.empty()) {
    // Both passed (the comparison asked for): the lesser predicted residual.
    if (fixed_refusal.empty() && *diagnostics.fallback_residual_m < diagnostics.shaped_residual_m) {
      diagnostics.output = FallbackName(fallback);
      diagnostics.fallback_reason = "the fallback " + diagnostics.output + " is predicted to leave less, " +
                                    Millimetres(*diagnostics.fallback_residual_m) + " against " +
                                    Millimetres(diagnostics.shaped_residual_m);
      result.trajectory = std::move(*fixed_output);
    }
    return result;
  }
  diagnostics.fallback_reason = shaped_refusal;
  if (fixed_output && fixed_refusal.empty()) {
    diagnostics.output = FallbackName(fallback);
    result.trajectory = std::move(*fixed_output);
    return result;
  }
  diagnostics.output = "raw";
  result.trajectory = RawTrajectory(core, request);
  return result;
}

}  // namespace vantrel::control::shaper::backend
