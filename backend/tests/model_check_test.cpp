// The check of whole trajectories against raw on the arm's model: an output
// that the model predicts better than raw is the session's own, bit for bit;
// one that it predicts no better gives way to the declared fallback, which
// the model predicts better again; bad models, bundles and payloads are
// refused naming the argument, before the session changes.

#include "vantrel/control/shaper/backend/model_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "backend_test_support.h"
#include "vantrel/control/runtime/model_feedforward.h"
#include "vantrel/testing/expect_error.h"
#include "vantrel/util/arm_model_file.h"
#include "vantrel/util/dynamics.h"
#include "vantrel/util/tool_residual.h"

namespace vantrel::control::shaper::backend {
namespace {

using native::RowMajorMatrixXd;
using testing::Vec;
namespace fs = std::filesystem;

constexpr double kDt = 0.002;

// The UR5 behind the stiffness and damping the project's notes give for a
// UR5 with first modes of 2-15 Hz, vouched for 0 to 3 kg.
util::ArmModel Ur5Model() {
  // `urdf_sha256` stays at its default here; the refusal case for a model of another URDF is the
  // one that sets it.
  util::ArmModel model;
  model.urdf_path = fixtures::Ur5Urdf();
  model.joints.stiffness_nm_rad = Vec({700, 1400, 800, 600, 1000, 100});
  model.joints.damping_nms_rad = Vec({1.9, 4.4, 2.1, 1.0, 1.3, 0.1});
  // The refusal cases lean on this range: a session at 1 kg lies inside it, a request at 4 kg
  // outside.
  model.payload_range_kg = std::make_pair(0.0, 3.0);
  return model;
}

RowMajorMatrixXd Move() {
  // With no rest after the move, the last row is the goal itself, which is why `GoalModesRequest`
  // can read the goal pose from the bottom row.
  return fixtures::QuinticMove(Vec({-0.8, -1.9, 1.9, -1.6, -1.57, 0.0}), Vec({0.2, -1.4, 1.5, -1.8, -1.3, 0.6}),
                               0.8, kDt, 0.05, 0.0);
}

// Plain shaping with every mode the model gives at the goal on every axis:
// positive taps at fixed delays, which the model predicts better than raw.
ProcessTrajectoryRequest GoalModesRequest() {
  ProcessTrajectoryRequest request;
  request.position_rad = Move();
  // Without a residual strategy no aligned tail is planned, so the output runs on past the raw
  // command's end by the shaping delay.
  request.residual_shaping_strategy = std::nullopt;
  const runtime::ModelFeedforward feedforward(Ur5Model(), 0.0);
  const runtime::ModalParameterMatrix modes =
      feedforward.ModesAt(request.position_rad.bottomRows(1).transpose());
  // Six copies of one matrix, a row per mode with frequency in column 0 and damping in column 1.
  // Since the axes share it, they are shaped alike and the path through joint space is kept.
  request.fixed_modal_params_by_axis = std::vector<runtime::ModalParameterMatrix>(6, modes);
  return request;
}

// The same request with a weight that switches from raw to shaped in one
// sample mid-move, where the shaped command lags the raw one: the output
// steps, which rings on any arm.
ProcessTrajectoryRequest SteppedWeightRequest() {
  ProcessTrajectoryRequest request = GoalModesRequest();
  Eigen::VectorXd profile = Eigen::VectorXd::Zero(request.position_rad.rows());
  // One weight per input row, 0 for raw and 1 for shaped. The division rounds down, so 11 rows
  // would give six zeros and then five ones. The jump lands while the arm is moving, where the two
  // commands differ; at rest they would agree and no step would show.
  profile.tail(profile.size() / 2).setOnes();
  request.vibration_shaping_weight_profile = profile;
  return request;
}

// The first output that passes, as the check returns it when asked not to
// weigh the fallback against it.
TEST(ModelCheckTest, AnOutputThatThePredictionPassesIsTheSessionsOwnBitForBit) {
  // Two sessions, because a session carries shaper history from one request to the next. Running
  // both requests through one core would let the first change the bits of the second.
  ShaperCore checked_core(fixtures::Ur5Configuration(kDt));
  ShaperCore plain_core(fixtures::Ur5Configuration(kDt));
  ModelCheckOptions first_passing;
  // With this off, a passing output ends the check, so no fallback is predicted and
  // `fallback_residual_m` stays empty, as asserted below.
  first_passing.prefer_least_residual = false;
  ModelCheck check(checked_core, Ur5Model(), first_passing);
  const CheckedTrajectory checked = check.ProcessTrajectory(GoalModesRequest());
  const native::ShapedTrajectory plain = plain_core.ProcessTrajectory(GoalModesRequest());

  EXPECT_EQ(checked.diagnostics.output, "shaped");
  EXPECT_TRUE(checked.diagnostics.fallback_reason.empty());
  // A stricter demand than merely passing: if raw were predicted to leave 1 mm, the shaped output
  // would have to stay under 0.2 mm.
  EXPECT_LT(checked.diagnostics.shaped_residual_m, 0.2 * checked.diagnostics.raw_residual_m);
  EXPECT_FALSE(checked.diagnostics.fallback_residual_m.has_value());
  // Compared without tolerance: the check has to hand on the session's trajectory itself, and a
  // recomputed or resampled copy could differ in the last bits.
  EXPECT_EQ(checked.trajectory.positions, plain.positions);
  EXPECT_EQ(checked.trajectory.velocities, plain.velocities);
  EXPECT_EQ(checked.trajectory.time, plain.time);
}

TEST(ModelCheckTest, PreferringTheLeastResidualReturnsThePassingCandidateThePredictionRanksFirst) {
  ShaperCore core(fixtures::Ur5Configuration(kDt));
  ModelCheckOptions options;
  // The options below leave this flag alone, so the test depends on its default. Were it off, the
  // passing output would be returned at once and the fallback's residual would be missing.
  EXPECT_TRUE(options.prefer_least_residual) << "the best candidate, not the first that passes, by default";
  options.fallback = ModelCheckFallback::GOAL_FIXED_MODES;
  ModelCheck check(core, Ur5Model(), options);
  const CheckedTrajectory checked = check.ProcessTrajectory(GoalModesRequest());
  const ModelCheckDiagnostics& d = checked.diagnostics;

  ASSERT_TRUE(d.fallback_residual_m.has_value());
  EXPECT_LT(d.shaped_residual_m, d.raw_residual_m);
  // The comparison is strict, so a tie goes to the shaped output. Either label is accepted, as
  // long as it agrees with the two predicted residuals.
  EXPECT_EQ(d.output, *d.fallback_residual_m < d.shaped_residual_m ? "goal_fixed_modes" : "shaped");
  // Rebuilds the arm outside the check and replays the returned command, so that the label, the
  // numbers and the trajectory are shown to belong together. A check that reported the fallback
  // but returned the shaped output would fail here.
  const util::ElasticJointArm arm(util::LoadArmModelDynamics(Ur5Model(), 0.0), Ur5Model().joints);
  util::DynamicsWorkspace workspace(arm.dynamics().model());
  EXPECT_DOUBLE_EQ(util::EstimateToolResidualM(arm, checked.trajectory.positions, kDt, 1.0, workspace),
                   std::min(d.shaped_residual_m, *d.fallback_residual_m));
}

TEST(ModelCheckTest, AMarginOnRawRefusesAnOutputPredictedBetterButNotByEnough) {
  ShaperCore core(fixtures::Ur5Configuration(kDt));
  ModelCheckOptions options;
  options.fallback = ModelCheckFallback::RAW;
  // Far tighter than shaping can reach: with 1 mm predicted for raw, the output would have to stay
  // within 1 nm. The shaped command is therefore refused although it beats raw, which the first
  // expectation confirms.
  options.max_residual_ratio_to_raw = 1e-6;
  ModelCheck check(core, Ur5Model(), options);
  const CheckedTrajectory checked = check.ProcessTrajectory(GoalModesRequest());
  EXPECT_LT(checked.diagnostics.shaped_residual_m, checked.diagnostics.raw_residual_m);
  EXPECT_EQ(checked.diagnostics.output, "raw");
  // Searching backwards from position 0 can match only at the start of the string, so a result of
  // 0 means the reason begins with this text, and anything else gives `npos`.
  EXPECT_EQ(checked.diagnostics.fallback_reason.rfind("the predicted residual ", 0), 0u);
  EXPECT_NE(checked.diagnostics.fallback_reason.find("max_residual_ratio_to_raw 1e-06 times raw's"), std::string::npos)
      << checked.diagnostics.fallback_reason;
}

// One row of the table of fallbacks. `name` becomes part of the test's name, so it has to be
// unique and made of letters, digits and underscores.
struct FallbackCase {
  const char* name;
  ModelCheckFallback fallback;
  // Whether the fallback is itself predicted on the model. When it is not, its residual is missing
  // from the diagnostics, but the test still replays the returned command and expects it to beat
  // raw.
  bool check_fallback;
  bool bounded;  ///< peak acceleration within 1.5 and jerk within 5 times raw's
  const char* output;
  // The beginning of the expected refusal, which tells a residual that is too large from a peak
  // acceleration out of bounds.
  const char* reason_start;
};

class ModelCheckFallbackTest : public ::testing::TestWithParam<FallbackCase> {};

TEST_P(ModelCheckFallbackTest, AnOutputPredictedNoBetterThanRawGivesWayToTheDeclaredFallback) {
  // Every case feeds the same stepped request through a bundle with the same modes; what differs
  // is the declared fallback, whether it is checked and whether roughness is bounded.
  const FallbackCase& c = GetParam();
  // Every axis's network gives the model's lowest mode at the goal.
  const runtime::ModalParameterMatrix goal_modes = GoalModesRequest().fixed_modal_params_by_axis->front();
  // The row is copied out of the temporary request above, so `goal_modes` must stay a value; a
  // reference would dangle. The bundle is declared before the core and so outlives it.
  const fixtures::ConstantModeBundle bundle(6, std::vector<double>(6, goal_modes(0, 0)), goal_modes(0, 1));
  ShaperCore core(fixtures::Ur5Configuration(kDt, bundle.path()));
  ModelCheckOptions options;
  options.fallback = c.fallback;
  options.check_fallback = c.check_fallback;
  // The declared fallback's own road, not weighed against a passing output.
  options.prefer_least_residual = false;
  // The stepped output's acceleration ratio is above 10, well past 1.5, so these cases are refused
  // for roughness and the reason names the peak acceleration instead of the residual.
  if (c.bounded) {
    options.max_peak_acceleration_ratio = 1.5;
    options.max_peak_jerk_ratio = 5.0;
  }
  ModelCheck check(core, Ur5Model(), options);
  const ProcessTrajectoryRequest request = SteppedWeightRequest();
  const CheckedTrajectory checked = check.ProcessTrajectory(request);
  const ModelCheckDiagnostics& d = checked.diagnostics;

  EXPECT_EQ(d.output, c.output);
  EXPECT_EQ(d.fallback_reason.rfind(c.reason_start, 0), 0u) << d.fallback_reason;
  // The step mid-move: raw's acceleration peaks on the quintic's, the
  // output's on its one-sample step.
  EXPECT_GT(d.shaped_acceleration_ratio, 10.0);
  // In the bounded cases the refusal rests on the peak acceleration, so the order of the residuals
  // is asserted just where it is the stated reason.
  if (!c.bounded) {
    EXPECT_GE(d.shaped_residual_m, d.raw_residual_m);
  }
  // The returned command, replayed on the model: what the diagnostics say.
  const util::ElasticJointArm arm(util::LoadArmModelDynamics(Ur5Model(), 0.0), Ur5Model().joints);
  util::DynamicsWorkspace workspace(arm.dynamics().model());
  const double returned_m = util::EstimateToolResidualM(arm, checked.trajectory.positions, kDt, 1.0, workspace);
  if (d.output == std::string("raw")) {
    // Falling back to raw returns the request's own positions, with no shaping tail added and the
    // row count unchanged.
    EXPECT_EQ(checked.trajectory.positions, request.position_rad);
    EXPECT_EQ(checked.trajectory.time.size(), request.position_rad.rows());
  } else {
    // Fixed modes, the whole command shaped at a constant weight.
    EXPECT_GT(checked.trajectory.positions.rows(), request.position_rad.rows());
    EXPECT_LT(returned_m, d.raw_residual_m);
  }
  // Raw needs no second prediction, since its residual is already reported, and an unchecked
  // fallback gets none. Of the seven cases, five therefore carry a value, and it has to match the
  // replay.
  EXPECT_EQ(d.fallback_residual_m.has_value(), c.fallback != ModelCheckFallback::RAW && c.check_fallback);
  if (d.fallback_residual_m) {
    EXPECT_DOUBLE_EQ(*d.fallback_residual_m, returned_m);
  }
}

// The two bounded rows repeat earlier fallbacks with the roughness limits on, so the same fallback
// is reached for a different reason.
INSTANTIATE_TEST_SUITE_P(
    Fallbacks, ModelCheckFallbackTest,
    ::testing::Values(FallbackCase{"goal_fixed_modes_checked", ModelCheckFallback::GOAL_FIXED_MODES, true, false,
                                   "goal_fixed_modes", "the predicted residual "},
                      FallbackCase{"goal_fixed_modes_unchecked", ModelCheckFallback::GOAL_FIXED_MODES, false, false,
                                   "goal_fixed_modes", "the predicted residual "},
                      FallbackCase{"raw", ModelCheckFallback::RAW, true, false, "raw", "the predicted residual "},
                      FallbackCase{"model_modes_at_goal", ModelCheckFallback::MODEL_MODES_AT_GOAL, true, false,
                                   "model_modes_at_goal", "the predicted residual "},
                      FallbackCase{"model_modes_along_move", ModelCheckFallback::MODEL_MODES_ALONG_MOVE, true, false,
                                   "model_modes_along_move", "the predicted residual "},
                      FallbackCase{"rough_output_bounded", ModelCheckFallback::GOAL_FIXED_MODES, true, true,
                                   "goal_fixed_modes", "the peak acceleration is "},
                      FallbackCase{"rough_output_bounded_along_move", ModelCheckFallback::MODEL_MODES_ALONG_MOVE,
                                   true, true, "model_modes_along_move", "the peak acceleration is "}),
    [](const ::testing::TestParamInfo<FallbackCase>& info) { return std::string(info.param.name); });

// Per joint, the largest |second| and |third| difference of `command`, its
// ends held.
std::pair<Eigen::ArrayXd, Eigen::ArrayXd> PeakDifferences(const RowMajorMatrixXd& command) {
  // Three held rows at either end make a jump at the start or the end count as well. A command 0,
  // 0, 1 becomes 0 0 0 0 0 1 1 1 1, whose largest second difference is 1 and whose largest third
  // difference is 2.
  RowMajorMatrixXd padded(command.rows() + 6, command.cols());
  padded.topRows(3).rowwise() = command.row(0);
  padded.middleRows(3, command.rows()) = command;
  padded.bottomRows(3).rowwise() = command.row(command.rows() - 1);
  Eigen::ArrayXd second = Eigen::ArrayXd::Zero(command.cols()), third = second;
  // The bound is set by the third difference, which needs four rows. The one second difference
  // this skips lies wholly in the held rows at the end and is zero.
  for (Eigen::Index k = 0; k + 3 < padded.rows(); ++k) {
    second = second.max((padded.row(k + 2) - 2.0 * padded.row(k + 1) + padded.row(k)).transpose().array().abs());
    third = third.max(
        (padded.row(k + 3) - 3.0 * padded.row(k + 2) + 3.0 * padded.row(k + 1) - padded.row(k)).transpose().array().abs());
  }
  // Left in units per sample, not divided by powers of the period. That is enough for comparing
  // two commands at the same period, the way the caller does.
  return {second, third};
}

TEST(ModelCheckTest, TheFallbackAlongTheMoveCoversEveryModeOnItsWayAndIsNeverRougherThanRaw) {
  const runtime::ModalParameterMatrix goal_modes = GoalModesRequest().fixed_modal_params_by_axis->front();
  const fixtures::ConstantModeBundle bundle(6, std::vector<double>(6, goal_modes(0, 0)), goal_modes(0, 1));
  ShaperCore core(fixtures::Ur5Configuration(kDt, bundle.path()));
  ModelCheckOptions options;
  options.fallback = ModelCheckFallback::MODEL_MODES_ALONG_MOVE;
  ModelCheck check(core, Ur5Model(), options);
  const ProcessTrajectoryRequest request = SteppedWeightRequest();
  const CheckedTrajectory checked = check.ProcessTrajectory(request);
  const ModelCheckDiagnostics& d = checked.diagnostics;
  // An assertion rather than an expectation, because what follows reads the modes and the delay of
  // this particular fallback.
  ASSERT_EQ(d.output, "model_modes_along_move") << d.fallback_reason;

  // A convex combination of delayed copies: no sharper anywhere than raw.
  const auto [raw_second, raw_third] = PeakDifferences(request.position_rad);
  const auto [second, third] = PeakDifferences(checked.trajectory.positions);
  // Differences are linear, so the output's are weighted means of raw's at delayed samples, with
  // positive weights that sum to one. Weights 0.25, 0.5 and 0.25 on values of at most 4 cannot
  // exceed 4. The 1e-9 allows for rounding alone.
  EXPECT_TRUE((second <= raw_second * (1.0 + 1e-9)).all()) << second.transpose() << " | " << raw_second.transpose();
  EXPECT_TRUE((third <= raw_third * (1.0 + 1e-9)).all()) << third.transpose() << " | " << raw_third.transpose();

  // Every axis shaped for one set of ZVDs that lies within a step of every
  // mode the model has at the start, midway and at the goal.
  ASSERT_EQ(d.fallback_modes_by_axis.size(), 6u);
  const runtime::ModalParameterMatrix& zvds = d.fallback_modes_by_axis.front();
  for (const runtime::ModalParameterMatrix& axis : d.fallback_modes_by_axis) EXPECT_EQ(axis, zvds);
  const runtime::ModelFeedforward model_arm(Ur5Model(), 0.0);
  const Eigen::Index rows = request.position_rad.rows();
  for (const Eigen::Index row : {Eigen::Index{0}, rows / 2, rows - 1}) {
    const runtime::ModalParameterMatrix modes = model_arm.ModesAt(request.position_rad.row(row).transpose());
    for (Eigen::Index r = 0; r < modes.rows(); ++r) {
      // The distance is the logarithm of a frequency ratio, so too high and too low count alike.
      // With a step of 1.2, a mode at 10 needs a ZVD between about 8.33 and 12.
      const double nearest = (zvds.col(0).array() / modes(r, 0)).log().abs().minCoeff();
      EXPECT_LE(nearest, std::log(options.along_move.band_step)) << "mode " << r << " at row " << row;
    }
  }
  // The delay: how much longer than raw the returned command is, to the
  // rounding of each ZVD's taps to samples.
  ASSERT_TRUE(d.fallback_delay_s.has_value());
  const double lengthened_s = static_cast<double>(checked.trajectory.positions.rows() - rows) * kDt;
  // The allowance is one sample per ZVD plus one more: five ZVDs would allow 6 samples, or 12 ms.
  EXPECT_NEAR(lengthened_s, *d.fallback_delay_s, static_cast<double>(zvds.rows() + 1) * kDt);
  // More ZVDs than the goal has modes, which shows that the band was filled along the way and not
  // just at the goal.
  EXPECT_GT(zvds.rows(), GoalModesRequest().fixed_modal_params_by_axis->front().rows());
}

// An arm-model file of the UR5 (or of the robot `urdf`) with `Ur5Model`'s
// joints.
nlohmann::json ArmModelDocument(const std::string& urdf) {
  // The joint count and names come from the URDF itself, so the document agrees with its own
  // robot. It may have at most six joints, because the stiffness and damping lists below hold six
  // values and the first n are taken.
  const util::Dynamics dynamics(urdf);
  const auto n = dynamics.joint_count();
  nlohmann::json zeros = nlohmann::json::array(), ones = nlohmann::json::array();
  for (std::size_t j = 0; j < n; ++j) {
    zeros.push_back({0.0, 0.0, 0.0});
    ones.push_back({1.0, 1.0, 1.0});
  }
  const std::vector<double> k = {700, 1400, 800, 600, 1000, 100}, d = {1.9, 4.4, 2.1, 1.0, 1.3, 0.1};
  // Braced pairs that start with a string become JSON objects, other lists arrays. `poses_rad`
  // uses an explicit array so that its single pose stays a list of one pose. Scales of one and
  // offsets of zero leave the bodies as the URDF describes them.
  return {{"format", "vantrel_arm_model"},
          {"format_version", 1},
          {"urdf", {{"path", urdf}, {"sha256", util::FileSha256(urdf)}, {"joint_names", dynamics.joint_names()}}},
          {"tool_frame", "tool0"},
          {"joints",
           {{"stiffness_nm_rad", std::vector<double>(k.begin(), k.begin() + static_cast<long>(n))},
            {"hardening_rad2", std::vector<double>(n, 0.0)},
            {"damping_nms_rad", std::vector<double>(d.begin(), d.begin() + static_cast<long>(n))}}},
          {"bodies",
           {{"mass_scale", std::vector<double>(n, 1.0)},
            {"com_offset_m", zeros},
            {"inertia_scale", ones},
            {"added_mass_kg", 0.0},
            {"added_mass_offset_m", {0.0, 0.0, 0.0}}}},
          {"payload_range_kg", {0.0, 3.0}},
          {"identified_payloads_kg", {1.5}},
          {"poses_rad", nlohmann::json::array({std::vector<double>(n, 0.1)})},
          {"structure", {{"name", "test"}}},
          {"standard_deviations", nlohmann::json::object()},
          {"fit", nlohmann::json::object()},
          {"created", {{"by", "test"}, {"on", "2026-12-16"}}}};
}

// The example bundle with `document` as its arm model, named in its
// manifest as a calibration names it; none: a bundle without one.
class BundleWithArmModel {
 public:
  // As a calibration writes it: the arm model's file and the ranks each
  // axis is shaped for; `name` is the manifest's file name for it.
  explicit BundleWithArmModel(const std::optional<nlohmann::json>& document, const std::string& name = "arm_model.json") {
    // The manifest has to be edited before the bundle is written, since the files go to disk as
    // they stand at that call.
    vantrel::testing::ShaperBundleFiles files = vantrel::testing::ExampleSixAxisShaperBundle();
    if (document) {
      files.manifest["metadata"]["arm_model"] = name;
      files.manifest["metadata"]["mode_ranks_by_axis"] = nlohmann::json::array();
      // Each push appends a list holding rank 0, giving six such lists, one per axis.
      for (int axis = 0; axis < 6; ++axis) files.manifest["metadata"]["mode_ranks_by_axis"].push_back({0});
      vantrel::testing::WriteShaperBundle(directory_.path(), files);
      // The temporary stream closes at the end of the statement, so the file is complete before a
      // reader opens it. A name such as `../outside.json` puts it beside the bundle's directory,
      // so the file really exists where the manifest points.
      std::ofstream(directory_.path() / name) << document->dump();
    } else {
      vantrel::testing::WriteShaperBundle(directory_.path(), files);
    }
  }
  fs::path path() const { return directory_.path(); }

 private:
  vantrel::testing::TemporaryDirectory directory_;
};

TEST(ModelCheckTest, TheBundlesArmModelIsTheOneItsManifestNames) {
  const BundleWithArmModel bundle(ArmModelDocument(fixtures::Ur5Urdf()));
  ShaperCore core(fixtures::Ur5Configuration(kDt, bundle.path()));
  const ModelCheck check = ModelCheck::FromBundle(core);
  EXPECT_EQ(check.model().joints.stiffness_nm_rad, Ur5Model().joints.stiffness_nm_rad);
  EXPECT_TRUE(check.model().payload_range_kg == Ur5Model().payload_range_kg);
}

// The fault: the check read the manifest's file name on its own and took
// "../outside.json", which the session's own reader refuses.
TEST(ModelCheckTest, ABundleNamingAnArmModelOutsideItIsRefused) {
  const BundleWithArmModel bundle(ArmModelDocument(fixtures::Ur5Urdf()), "../outside.json");
  // The session is built outside the `try`, so the refusal is expected from `FromBundle` and not
  // from the constructor.
  ShaperCore core(fixtures::Ur5Configuration(kDt, bundle.path()));
  try {
    ModelCheck::FromBundle(core);
    FAIL() << "an arm model outside the bundle was read";
  } catch (const native::Error& error) {
    // The field is the JSON pointer of the manifest entry, so the error leads to the name at fault
    // rather than to the file it points to.
    EXPECT_EQ(error.field.value_or(""), "/metadata/arm_model") << error.what();
  }
  // The file lies outside the bundle's own directory and is therefore removed by hand.
  fs::remove(bundle.path() / "../outside.json");
}

struct RefusalCase {
  const char* name;
  // Builds a check on the session it is given and, where the fault shows only in a request, also
  // runs one; it has to throw.
  std::function<void(ShaperCore&)> call;
  const char* field;
};

class ModelCheckRefusalTest : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(ModelCheckRefusalTest, IsRefusedNamingTheArgumentBeforeTheSessionChanges) {
  const RefusalCase& c = GetParam();
  BackendConfiguration configuration = fixtures::Ur5Configuration(kDt);
  // Inside the usual model range but outside the narrowed one of the first case. It also differs
  // from the 4 kg a refused request carries, so a payload applied too early would show.
  configuration.tcp_payload_mass_kg = 1.0;
  ShaperCore core(configuration);
  try {
    c.call(core);
    // Records the failure without leaving the test, so the state of the session is still examined
    // afterwards.
    ADD_FAILURE() << "expected a refusal naming " << c.field;
  } catch (const native::Error& error) {
    EXPECT_EQ(error.field, std::string(c.field)) << error.what();
  }
  EXPECT_EQ(core.Configuration().tcp_payload_mass_kg, 1.0);
  // No effective modes means that no trajectory was shaped, so the refusal came before the session
  // did any work.
  EXPECT_FALSE(core.LastEffectiveModalParamsByAxis().has_value());
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, ModelCheckRefusalTest,
    ::testing::Values(
        RefusalCase{"session_payload_outside_the_models_range",
                    [](ShaperCore& core) {
                      util::ArmModel model = Ur5Model();
                      // The session's 1 kg lies above 0.5 kg, so constructing the check is enough
                      // to be refused.
                      model.payload_range_kg = std::make_pair(0.0, 0.5);
                      ModelCheck check(core, model);
                    },
                    "tcp_payload_mass_kg"},
        RefusalCase{"request_payload_outside_the_models_range",
                    [](ShaperCore& core) {
                      ModelCheck check(core, Ur5Model());
                      ProcessTrajectoryRequest request = GoalModesRequest();
                      // The constructor accepts the session's 1 kg; the override in the request is
                      // what leaves the range of 0 to 3 kg.
                      request.tcp_payload_mass_kg = 4.0;
                      check.ProcessTrajectory(request);
                    },
                    "tcp_payload_mass_kg"},
        RefusalCase{"model_of_another_urdf",
                    [](ShaperCore& core) {
                      util::ArmModel model = Ur5Model();
                      model.urdf_sha256 = std::string(64, '0');
                      ModelCheck check(core, model);
                    },
                    "arm_model.urdf_sha256"},
        RefusalCase{"file_of_another_urdf",
                    [](ShaperCore& core) {
                      // The document matches its own URDF, digest included. It is refused because
                      // the session was configured for the UR5.
                      const BundleWithArmModel bundle(ArmModelDocument(fixtures::CartesianUrdf()));
                      ModelCheck::FromFile(core, bundle.path() / "arm_model.json");
                    },
                    "urdf.sha256"},
        RefusalCase{"bundle_without_an_arm_model",
                    [](ShaperCore& core) { ModelCheck::FromBundle(core); }, "model_directory"},
        RefusalCase{"stiffness_of_another_joint_count",
                    [](ShaperCore& core) {
                      util::ArmModel model = Ur5Model();
                      model.joints.stiffness_nm_rad = Vec({700, 1400, 800});
                      ModelCheck check(core, model);
                    },
                    "stiffness_nm_rad"},
        // The fault: the session shaped first, then the check raised
        // "the integration diverged", and the session was left changed.
        RefusalCase{"model_whose_simulation_diverges",
                    [](ShaperCore& core) {
                      util::ArmModel model = Ur5Model();
                      // The last joint goes from 100 to 1e7, which raises its natural frequency
                      // about 316 times, as the square root of the stiffness.
                      model.joints.stiffness_nm_rad[5] = 1e7;
                      ModelCheck check(core, model);
                      check.ProcessTrajectory(GoalModesRequest());
                    },
                    "joints.stiffness_nm_rad"},
        RefusalCase{"hold_of_1e4_s",
                    [](ShaperCore& core) {
                      ModelCheckOptions options;
                      // At 2 ms this hold would be five million samples to simulate.
                      options.hold_s = 1e4;
                      ModelCheck check(core, Ur5Model(), options);
                    },
                    "hold_s"},
        RefusalCase{"band_margin_of_1e12",
                    [](ShaperCore& core) {
                      ModelCheckOptions options;
                      options.along_move.band_margin = 1e12;
                      ModelCheck check(core, Ur5Model(), options);
                    },
                    "along_move_band_margin"},
        RefusalCase{"hold_not_positive",
                    [](ShaperCore& core) {
                      ModelCheckOptions options;
                      options.hold_s = 0.0;
                      ModelCheck check(core, Ur5Model(), options);
                    },
                    "hold_s"},
        RefusalCase{"residual_ratio_above_one",
                    [](ShaperCore& core) {
                      ModelCheckOptions options;
                      // A ratio above one would let through an output worse than raw: 1.4 mm
                      // against raw's 1 mm would pass.
                      options.max_residual_ratio_to_raw = 1.5;
                      ModelCheck check(core, Ur5Model(), options);
                    },
                    "max_residual_ratio_to_raw"},
        RefusalCase{"one_pose_along_the_move",
                    [](ShaperCore& core) {
                      ModelCheckOptions options;
                      // A single pose cannot stand for both the start and the goal.
                      options.along_move.poses = 1;
                      ModelCheck check(core, Ur5Model(), options);
                    },
                    "along_move_poses"},
        RefusalCase{"band_step_of_one",
                    [](ShaperCore& core) {
                      ModelCheckOptions options;
                      // The step is a frequency ratio, so at 1 the band would not advance from one
                      // ZVD to the next.
                      options.along_move.band_step = 1.0;
                      ModelCheck check(core, Ur5Model(), options);
                    },
                    "along_move_band_step"},
        RefusalCase{"jerk_bound_below_raws",
                    [](ShaperCore& core) {
                      ModelCheckOptions options;
                      // Raw's ratio to itself is 1, so a bound of 0.5 would refuse even the raw
                      // command.
                      options.max_peak_jerk_ratio = 0.5;
                      ModelCheck check(core, Ur5Model(), options);
                    },
                    "max_peak_jerk_ratio"}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vantrel::control::shaper::backend
