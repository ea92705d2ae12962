// What the backend is for, measured on a simulated UR5: a quintic
// rest-to-rest move shaped through `ProcessTrajectory` with the six-axis
// example bundle leaves far less residual vibration in every joint's modes
// than the raw command, and with the aligned tail under limits it still
// leaves less while the output keeps every limit at the native rate. The
// modes are the ones the session reports it used, simulated here exactly
// (zero-order hold through the matrix exponential, sample by sample).

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "backend_test_support.h"
#include "vantrel/control/shaper/backend/shaper_core.h"
#include "vantrel/testing/zoh_mode_simulation.h"

namespace vantrel::control::shaper::backend {
namespace {

using native::RowMajorMatrixXd;
using testing::Vec;

constexpr double kDt = 0.004;
constexpr double kMoveS = 0.9;
constexpr double kRestBeforeS = 0.1;
constexpr double kRestAfterS = 0.2;
// How long after the end of the longest output the residual is measured.
constexpr double kSettleS = 0.6;

RowMajorMatrixXd Ur5Move() {
  const Eigen::VectorXd from = Vec({0.0, -1.6, 1.5, -1.5, -1.6, 0.0});
  const Eigen::VectorXd to = from + Vec({0.9, 0.5, -0.6, 0.7, 0.8, 1.0});
  return fixtures::QuinticMove(from, to, kMoveS, kDt, kRestBeforeS, kRestAfterS);
}

// Per sample, the modes of each axis as the session used them; a command
// longer than the sequence keeps its last entry.
using ModeSequence = std::vector<std::vector<runtime::ModalParameterMatrix>>;

// The amplitude of the free oscillation of every mode of `axis` about the
// final command, `total_samples` samples after the start of `command` (held
// once it runs out), each mode discretised exactly with the modes of each
// sample in turn. The largest over the modes.
double ResidualAmplitude(const Eigen::VectorXd& command, const ModeSequence& modes, std::size_t axis,
                         Eigen::Index total_samples) {
  const Eigen::Index mode_count = modes.front()[axis].rows();
  double largest = 0.0;
  for (Eigen::Index m = 0; m < mode_count; ++m) {
    std::map<std::pair<double, double>, vantrel::testing::ZohMode> discretised;
    Eigen::Vector2d state(command[0], 0.0);
    const vantrel::testing::ZohMode* mode = nullptr;
    for (Eigen::Index k = 0; k < total_samples; ++k) {
      const auto& used = modes[std::min<std::size_t>(static_cast<std::size_t>(k), modes.size() - 1)][axis];
      const std::pair<double, double> key(used(m, 0), used(m, 1));
      auto found = discretised.find(key);
      if (found == discretised.end()) {
        found = discretised.emplace(key, vantrel::testing::DiscretiseModeExactly(key.first, key.second, kDt)).first;
      }
      mode = &found->second;
      state = mode->phi * state + mode->gamma * command[std::min(k, command.size() - 1)];
    }
    const double zeta = mode->damping_ratio;
    const double error = state[0] - command[command.size() - 1];
    const double damped_rad_s = mode->frequency_rad_s * std::sqrt(1.0 - zeta * zeta);
    largest = std::max(largest,
                       std::hypot(error, (state[1] + zeta * mode->frequency_rad_s * error) / damped_rad_s));
  }
  return largest;
}

std::string Reduction(double raw, double shaped) {
  char text[64];
  std::snprintf(text, sizeof text, "%.3g -> %.3g", raw, shaped);
  return text;
}

// Velocity, acceleration and jerk boxes this much above what the raw command
// itself needs at the native rate.
constexpr double kLimitMargin = 1.2;

ResidualSwitchLimits LimitsAboveTheRawCommand(const RowMajorMatrixXd& raw) {
  const RowMajorMatrixXd velocity = fixtures::Differences(raw, kDt);
  const RowMajorMatrixXd acceleration = fixtures::Differences(velocity, kDt);
  const RowMajorMatrixXd jerk = fixtures::Differences(acceleration, kDt);
  ResidualSwitchLimits limits;
  limits.max_velocity_rad_s = kLimitMargin * velocity.cwiseAbs().colwise().maxCoeff().transpose();
  limits.max_acceleration_rad_s2 = kLimitMargin * acceleration.cwiseAbs().colwise().maxCoeff().transpose();
  limits.max_jerk_rad_s3 = kLimitMargin * jerk.cwiseAbs().colwise().maxCoeff().transpose();
  limits.search_resolution_s = 0.02;
  limits.max_qp_attempts = 12;
  limits.search_policy = ResidualSwitchSearchPolicy::SHORTEST_FEASIBLE;
  return limits;
}

struct ShapedMove {
  native::ShapedTrajectory output;
  ModeSequence modes;
  std::optional<ResidualSwitchSearchDiagnostics> diagnostics;
};

ShapedMove Shape(std::optional<ResidualShapingStrategy> strategy, std::optional<ResidualSwitchLimits> limits,
                 ModalInferenceStrategy modes = ModalInferenceStrategy::FIXED, bool per_axis = false) {
  BackendConfiguration configuration = fixtures::Ur5Configuration(kDt);
  if (per_axis) {
    configuration.shared_impulse_policy = runtime::SharedImpulsePolicy::PER_AXIS;
    configuration.shared_impulse_shapes_all_joints = false;
  }
  ShaperCore core(configuration);
  ProcessTrajectoryRequest request;
  request.modal_inference_strategy = modes;
  request.position_rad = Ur5Move();
  request.residual_shaping_strategy = strategy;
  request.residual_switch_limits = std::move(limits);
  request.residual_transition_margin_s = 0.1;
  ShapedMove move;
  move.output = core.ProcessTrajectory(request);
  move.modes = core.LastEffectiveModalParamsSequence();
  move.diagnostics = core.LastResidualSwitchDiagnostics();
  return move;
}

class EndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    raw_ = new RowMajorMatrixXd(Ur5Move());
    plain_ = new ShapedMove(Shape(std::nullopt, std::nullopt));
    adaptive_per_axis_ = new ShapedMove(Shape(std::nullopt, std::nullopt, ModalInferenceStrategy::ADAPTIVE, true));
    limits_ = new ResidualSwitchLimits(LimitsAboveTheRawCommand(*raw_));
    ResidualSwitchLimits command_space = *limits_;
    command_space.modal_config.reset();
    // A command-space segment cancels nothing of what the raw command
    // excited: judged against plain shaping it is declined, so its splice
    // and limits are checked with the comparison off.
    command_space.max_residual_ratio_to_plain_shaping = std::numeric_limits<double>::infinity();
    command_space_ = new ShapedMove(Shape(ResidualShapingStrategy::ALIGNED_TAIL, command_space));
    // The modal switch solved on the native grid: on a coarser one its jerk
    // certificate cannot meet a box this close to the raw command's jerk.
    ResidualSwitchLimits modal = *limits_;
    modal.modal_config = ResidualSwitchModalConfig(1e5, 0.5, 1.0 / kDt);
    modal_aware_ = new ShapedMove(Shape(ResidualShapingStrategy::ALIGNED_TAIL, modal));
  }
  static void TearDownTestSuite() {
    delete raw_;
    delete plain_;
    delete adaptive_per_axis_;
    delete limits_;
    delete command_space_;
    delete modal_aware_;
  }

  static Eigen::Index MeasureSamples() {
    return plain_->output.positions.rows() + static_cast<Eigen::Index>(std::llround(kSettleS / kDt));
  }

  static RowMajorMatrixXd* raw_;
  static ShapedMove* plain_;
  static ShapedMove* adaptive_per_axis_;
  static ResidualSwitchLimits* limits_;
  static ShapedMove* command_space_;
  static ShapedMove* modal_aware_;
};

RowMajorMatrixXd* EndToEnd::raw_ = nullptr;
ShapedMove* EndToEnd::plain_ = nullptr;
ShapedMove* EndToEnd::adaptive_per_axis_ = nullptr;
ResidualSwitchLimits* EndToEnd::limits_ = nullptr;
ShapedMove* EndToEnd::command_space_ = nullptr;
ShapedMove* EndToEnd::modal_aware_ = nullptr;

// The shared axis-0 impulse of fixed modes, and every joint shaped for its
// own modes inferred sample by sample.
TEST_F(EndToEnd, PlainShapingLeavesATenthOfTheRawResidualOnEveryAxis) {
  for (const auto& [move, name] : {std::make_pair(plain_, "fixed shared"),
                                   std::make_pair(adaptive_per_axis_, "adaptive per axis")}) {
    ASSERT_EQ(move->modes.size(), static_cast<std::size_t>(raw_->rows()));
    ASSERT_GT(move->output.positions.rows(), raw_->rows());
    for (std::size_t axis = 0; axis < 6; ++axis) {
      const auto j = static_cast<Eigen::Index>(axis);
      const double raw = ResidualAmplitude(raw_->col(j), move->modes, axis, MeasureSamples());
      const double shaped = ResidualAmplitude(move->output.positions.col(j), move->modes, axis, MeasureSamples());
      EXPECT_LT(shaped, 0.1 * raw) << name << " axis " << axis << ": raw " << raw << ", shaped " << shaped;
      RecordProperty(std::string(name) + " axis " + std::to_string(axis), Reduction(raw, shaped));
    }
  }
}

// Finite differences of the output positions, the way a drive sees the
// command: velocities, accelerations and jerks per sample interval, across
// both splices of the switch segment.
TEST_F(EndToEnd, AlignedTailWithLimitsLeavesLessThanRawAndKeepsEveryLimit) {
  for (const auto& [move, source] : {std::make_pair(command_space_, ResidualSwitchCandidateSource::COMMAND_SPACE),
                                     std::make_pair(modal_aware_, ResidualSwitchCandidateSource::MODAL_AWARE)}) {
    const std::string name = source == ResidualSwitchCandidateSource::MODAL_AWARE ? "modal-aware" : "command-space";
    ASSERT_TRUE(move->diagnostics) << name;
    ASSERT_TRUE(move->diagnostics->selected_candidate) << name << ": " << move->diagnostics->fallback_detail.value_or("");
    EXPECT_EQ(move->diagnostics->selected_candidate->source, source);
    EXPECT_LT(move->output.positions.rows(), plain_->output.positions.rows()) << name << " is not aligned";
    for (std::size_t axis = 0; axis < 6; ++axis) {
      const auto j = static_cast<Eigen::Index>(axis);
      const double raw = ResidualAmplitude(raw_->col(j), move->modes, axis, MeasureSamples());
      const double shaped = ResidualAmplitude(move->output.positions.col(j), move->modes, axis, MeasureSamples());
      EXPECT_LT(shaped, raw) << name << " axis " << axis;
      RecordProperty(name + " axis " + std::to_string(axis), Reduction(raw, shaped));
    }
    const RowMajorMatrixXd velocity = fixtures::Differences(move->output.positions, kDt);
    const RowMajorMatrixXd acceleration = fixtures::Differences(velocity, kDt);
    const RowMajorMatrixXd jerk = fixtures::Differences(acceleration, kDt);
    for (const auto& [values, bound, quantity] :
         {std::make_tuple(&velocity, &*limits_->max_velocity_rad_s, "velocity"),
          std::make_tuple(&acceleration, &*limits_->max_acceleration_rad_s2, "acceleration"),
          std::make_tuple(&jerk, &*limits_->max_jerk_rad_s3, "jerk")}) {
      for (Eigen::Index j = 0; j < 6; ++j) {
        Eigen::Index worst = 0;
        const double peak = values->col(j).cwiseAbs().maxCoeff(&worst);
        EXPECT_LE(peak, (*bound)[j] * (1.0 + 1e-5)) << name << ": " << quantity << " of joint " << j << " at row "
                                                    << worst;
      }
    }
  }
}

}  // namespace
}  // namespace vantrel::control::shaper::backend
