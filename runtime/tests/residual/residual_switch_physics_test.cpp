// What the residual switch is for, measured on a simulated arm: a fast
// six-joint rest-to-rest move, ZVD-shaped for each joint's dominant mode,
// aligned and switched under velocity, acceleration and jerk limits, leaves
// less residual vibration than the raw command, with either candidate
// source; the output starts on the raw command, ends on the blended branch
// and keeps every limit at the native rate. The modes are simulated here
// exactly (zero-order hold through the matrix exponential), independently
// of the modal switch solver's own cascades.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "residual_switch_test_support.h"
#include "vantrel/control/runtime/impulse_shaper.h"
#include "vantrel/control/shaper/blending.h"
#include "vantrel/control/shaper/residual_alignment_orchestrator.h"
#include "vantrel/control/shaper/residual_switch_planner.h"
#include "vantrel/testing/zoh_mode_simulation.h"
#include "vantrel/util/timing/resampling.h"

namespace vantrel::control::shaper {
namespace {

using native::RowMajorMatrixXd;
using util::timing::JointStateBox;
using util::timing::JointStateLimits;
using util::timing::JointTrajectory;

constexpr double kDt = 0.004;
constexpr Eigen::Index kJoints = 6;
constexpr double kDamping = 0.05;
constexpr double kHorizonS = 0.5;

// Rest, a smootherstep speed-up over `kRampS`, a cruise over `kCruiseS`, the
// mirrored slow-down and rest again, every joint along its own span: the
// speed-up leaves each mode ringing through the cruise, and the braking
// adds its own ringing.
constexpr double kRestS = 0.1;
constexpr double kRampS = 0.16;
constexpr double kCruiseS = 0.3;
constexpr double kSettleS = 1.6;

JointTrajectory SpeedUpCruiseSlowDown() {
  const Eigen::VectorXd from = Eigen::VectorXd::LinSpaced(kJoints, -0.3, 0.4);
  const Eigen::VectorXd span = Eigen::VectorXd::LinSpaced(kJoints, 0.8, -0.5);
  const auto count = static_cast<Eigen::Index>(std::llround((2.0 * kRestS + 2.0 * kRampS + kCruiseS + kSettleS) / kDt));
  // Progress along the move (distance in units of the cruise speed), its rate
  // and its curvature.
  const auto profile = [](double t, double& distance, double& speed, double& acceleration) {
    const auto ramp_up = [](double x, double& d, double& v, double& a) {
      d = kRampS * x * x * x * x * (2.5 + x * (-3.0 + x));
      v = x * x * x * (10.0 + x * (-15.0 + 6.0 * x));
      a = 30.0 * x * x * (1.0 - x) * (1.0 - x) / kRampS;
    };
    const double t1 = kRestS, t2 = t1 + kRampS, t3 = t2 + kCruiseS, t4 = t3 + kRampS;
    double d = 0.0, v = 0.0, a = 0.0;
    if (t <= t1) {
      distance = speed = acceleration = 0.0;
    } else if (t < t2) {
      ramp_up((t - t1) / kRampS, distance, speed, acceleration);
    } else if (t < t3) {
      distance = 0.5 * kRampS + (t - t2);
      speed = 1.0;
      acceleration = 0.0;
    } else if (t < t4) {
      ramp_up((t4 - t) / kRampS, d, v, a);  // the mirror image of the speed-up
      distance = kRampS + kCruiseS - d;
      speed = v;
      acceleration = -a;
    } else {
      distance = kRampS + kCruiseS;
      speed = acceleration = 0.0;
    }
  };
  RowMajorMatrixXd p(count, kJoints), v(count, kJoints), a(count, kJoints);
  for (Eigen::Index k = 0; k < count; ++k) {
    double distance = 0.0, speed = 0.0, acceleration = 0.0;
    profile(static_cast<double>(k) * kDt, distance, speed, acceleration);
    const double scale = 1.0 / (kRampS + kCruiseS);
    p.row(k) = (from + span * distance * scale).transpose();
    v.row(k) = (span * speed * scale).transpose();
    a.row(k) = (span * acceleration * scale).transpose();
  }
  return JointTrajectory(std::move(p), std::move(v), std::move(a), testing::UniformTimes(0.0, kDt, count));
}

double FrequencyRadS(Eigen::Index joint) { return 2.0 * M_PI * (2.5 + 0.3 * static_cast<double>(joint)); }

RowMajorMatrixXd ModeOf(Eigen::Index joint) {
  RowMajorMatrixXd mode(1, 2);
  mode << FrequencyRadS(joint), kDamping;
  return mode;
}

// The raw move, the ZVD-shaped branch and the aligned output around the
// planner, built the way the backend builds them.
class AlignedSwitch {
 public:
  AlignedSwitch()
      : raw_(SpeedUpCruiseSlowDown()),
        shaped_(Shape(raw_)) {
    const ResidualAlignmentOrchestrator orchestrator(kDt, kJoints, kJoints, ResidualPathScope::ALL_JOINTS, false);
    target_ = *orchestrator.DetectTarget(orchestrator.PathValues(raw_.velocities()),
                                         orchestrator.PathValues(raw_.accelerations()), 0.06, std::nullopt, false);
    advance_s_ = *FindAlignmentAdvance(JointPathCoordinate(raw_.positions), JointPathCoordinate(shaped_.positions),
                                       shaped_.time, raw_.time, target_.transition_start_index);
    const double last_s = raw_.time[raw_.time.size() - 1];
    count_ = 0;
    while (count_ < raw_.sample_count() && raw_.time[count_] <= last_s - advance_s_ + 1e-12) ++count_;
    const Eigen::VectorXd queries =
        (raw_.time.head(count_).array() + advance_s_).cwiseMin(shaped_.time[shaped_.time.size() - 1]);
    const JointTrajectory shifted = util::timing::SampleTrajectoryAtTimes(shaped_, queries, true);
    const Eigen::VectorXd profile =
        orchestrator.WeightProfile(static_cast<std::size_t>(raw_.sample_count()), target_.target_index,
                                   target_.transition_start_index, 1.0)
            .head(count_);
    aligned_positions_ = BlendArrays(raw_.positions.topRows(count_), shifted.positions, profile);
    aligned_velocities_ = BlendArrays(raw_.velocities().topRows(count_), shifted.velocities(), profile);
    aligned_accelerations_ = BlendArrays(raw_.accelerations().topRows(count_), shifted.accelerations(), profile);
  }

  // Limits 10 % above what the raw command itself needs, per joint.
  JointStateLimits Limits() const {
    const auto box = [](const RowMajorMatrixXd& values) {
      const Eigen::VectorXd peak = 1.1 * values.cwiseAbs().colwise().maxCoeff().transpose();
      return JointStateBox(-peak, peak);
    };
    return JointStateLimits(std::nullopt, box(raw_.velocities()), box(raw_.accelerations()),
                            box(Differences(raw_.accelerations())));
  }

  ResidualSwitchRequest Request(bool modal_aware) const {
    ResidualSwitchRequest request{raw_.Copy(), shaped_.Copy()};
    request.attach_index = target_.target_index;
    request.latest_start_index = std::min(target_.transition_start_index, target_.target_index - 1);
    request.earliest_start_index = 0;
    request.advance_s = advance_s_;
    request.shaping_weight = 1.0;
    request.state_limits = Limits();
    request.search_resolution_samples = 5;
    request.max_qp_attempts = 10;
    request.raw_command_duration_s = static_cast<double>(raw_.sample_count() - 1) * kDt;
    request.output_stop_index = static_cast<std::size_t>(count_);
    for (Eigen::Index j = 0; j < kJoints; ++j) request.modal_params_by_axis.push_back(ModeOf(j));
    if (modal_aware) request.modal_config = ResidualSwitchModalConfig(1e5, kHorizonS, 1.0 / kDt);
    request.search_policy = ResidualSwitchSearchPolicy::RESIDUAL_OPTIMAL;
    // What a segment does against the raw command: the planner's comparison
    // with plain shaping, which for modes known exactly leaves next to
    // nothing, would decline a command-space segment here.
    request.max_residual_ratio_to_plain_shaping = std::numeric_limits<double>::infinity();
    return request;
  }

  // Raw command before the segment, the segment, the aligned branch after.
  RowMajorMatrixXd Splice(const ResidualSwitchSolution& solution, RowMajorMatrixXd (*field)(const JointTrajectory&),
                          const RowMajorMatrixXd& aligned) const {
    RowMajorMatrixXd output = aligned;
    const auto start = static_cast<Eigen::Index>(solution.start_index);
    const Eigen::Index length = solution.trajectory.sample_count();
    output.topRows(start) = field(raw_).topRows(start);
    output.middleRows(start, length) = field(solution.trajectory);
    return output;
  }

  static RowMajorMatrixXd Differences(const RowMajorMatrixXd& values) {
    return (values.bottomRows(values.rows() - 1) - values.topRows(values.rows() - 1)) / kDt;
  }

  const JointTrajectory& raw() const { return raw_; }
  const ResidualAlignmentTarget& target() const { return target_; }
  Eigen::Index count() const { return count_; }
  const RowMajorMatrixXd& aligned_positions() const { return aligned_positions_; }
  const RowMajorMatrixXd& aligned_velocities() const { return aligned_velocities_; }
  const RowMajorMatrixXd& aligned_accelerations() const { return aligned_accelerations_; }

 private:
  // Each joint ZVD-shaped for its mode. The shaper reports backward
  // differences as derivatives; shaping the raw velocities and
  // accelerations with the same impulse gives the exact ones instead, so
  // that the branch's states agree with its positions.
  static JointTrajectory Shape(const JointTrajectory& raw) {
    const Eigen::Index count = raw.sample_count();
    RowMajorMatrixXd p(count, kJoints), v(count, kJoints), a(count, kJoints);
    for (Eigen::Index j = 0; j < kJoints; ++j) {
      const auto shape = [j](const Eigen::VectorXd& signal) {
        runtime::ImpulseShaper shaper(kDt);
        return shaper.ShapeTrajectory(signal, ModeOf(j), true).positions;
      };
      p.col(j) = shape(raw.positions.col(j));
      v.col(j) = shape(raw.velocities().col(j));
      a.col(j) = shape(raw.accelerations().col(j));
    }
    return JointTrajectory(std::move(p), std::move(v), std::move(a), raw.time);
  }

  JointTrajectory raw_;
  JointTrajectory shaped_;
  ResidualAlignmentTarget target_;
  double advance_s_ = 0.0;
  Eigen::Index count_ = 0;
  RowMajorMatrixXd aligned_positions_, aligned_velocities_, aligned_accelerations_;
};

RowMajorMatrixXd PositionsOf(const JointTrajectory& t) { return t.positions; }
RowMajorMatrixXd VelocitiesOf(const JointTrajectory& t) { return t.velocities(); }
RowMajorMatrixXd AccelerationsOf(const JointTrajectory& t) { return t.accelerations(); }

// The residual of joint j's mode after `command` stops: the tool-side
// displacement about the final command over `hold_samples` samples of the
// final command held, from rest under the first command.
Eigen::VectorXd TerminalResidual(Eigen::Index joint, const Eigen::VectorXd& command, Eigen::Index hold_samples) {
  const vantrel::testing::ZohMode mode = vantrel::testing::DiscretiseModeExactly(FrequencyRadS(joint), kDamping, kDt);
  const Eigen::MatrixX2d states = vantrel::testing::SimulateModeStates(mode, command, command.size() + hold_samples);
  const Eigen::VectorXd output = vantrel::testing::AbsoluteDisplacement(mode, states);
  return output.tail(hold_samples).array() - command[command.size() - 1];
}

double Rms(const Eigen::VectorXd& values) {
  return std::sqrt(values.squaredNorm() / static_cast<double>(values.size()));
}

struct SwitchedMove {
  explicit SwitchedMove(ResidualSwitchPlanResult result) : plan(std::move(result)) {}
  ResidualSwitchPlanResult plan;
  RowMajorMatrixXd positions, velocities, accelerations;
  double residual_energy = 0.0;  // Σ over joints of the squared residual RMS
};

class ResidualSwitchPhysics : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    scene_ = new AlignedSwitch();
    for (const bool modal_aware : {false, true}) {
      ResidualSwitchPlanner planner(kDt, 4);
      auto* planned = new SwitchedMove(planner.Plan(scene_->Request(modal_aware)));
      (modal_aware ? modal_ : command_space_) = planned;
      SwitchedMove& move = *planned;
      move.positions = scene_->Splice(move.plan.solution, PositionsOf, scene_->aligned_positions());
      move.velocities = scene_->Splice(move.plan.solution, VelocitiesOf, scene_->aligned_velocities());
      move.accelerations = scene_->Splice(move.plan.solution, AccelerationsOf, scene_->aligned_accelerations());
      move.residual_energy = ResidualEnergy(move.positions);
    }
  }
  static void TearDownTestSuite() {
    delete scene_;
    delete command_space_;
    delete modal_;
  }

  static double ResidualEnergy(const RowMajorMatrixXd& positions) {
    double energy = 0.0;
    for (Eigen::Index j = 0; j < kJoints; ++j) {
      const double rms = Rms(TerminalResidual(j, positions.col(j), static_cast<Eigen::Index>(1.0 / kDt)));
      energy += rms * rms;
    }
    return energy;
  }

  static AlignedSwitch* scene_;
  static SwitchedMove* command_space_;
  static SwitchedMove* modal_;
};

AlignedSwitch* ResidualSwitchPhysics::scene_ = nullptr;
SwitchedMove* ResidualSwitchPhysics::command_space_ = nullptr;
SwitchedMove* ResidualSwitchPhysics::modal_ = nullptr;

// The speed-up rings on through the cruise; the command-space switch can
// only hand over to the shaped braking, the modal-aware one also cancels
// that ringing.
TEST_F(ResidualSwitchPhysics, SwitchedMoveLeavesLessResidualThanTheRawCommand) {
  const double raw = ResidualEnergy(scene_->raw().positions);
  EXPECT_LT(command_space_->residual_energy, 0.5 * raw);
  EXPECT_LT(modal_->residual_energy, 0.5 * raw);
  EXPECT_LE(modal_->residual_energy, command_space_->residual_energy);
  RecordProperty("raw_residual_energy", std::to_string(raw));
  RecordProperty("command_space_residual_energy", std::to_string(command_space_->residual_energy));
  RecordProperty("modal_aware_residual_energy", std::to_string(modal_->residual_energy));
}

TEST_F(ResidualSwitchPhysics, OutputStartsOnTheRawCommandAndEndsOnTheBlendedBranch) {
  const JointTrajectory& raw = scene_->raw();
  const auto attach = static_cast<Eigen::Index>(scene_->target().target_index);
  for (const SwitchedMove* move : {command_space_, modal_}) {
    const ResidualSwitchSolution& solution = move->plan.solution;
    const auto start = static_cast<Eigen::Index>(solution.start_index);
    const JointTrajectory& segment = solution.trajectory;
    ASSERT_EQ(start + segment.sample_count() - 1, attach);
    EXPECT_LE((segment.time - raw.time.segment(start, segment.sample_count())).cwiseAbs().maxCoeff(), 1e-12);
    EXPECT_EQ(move->positions.topRows(start), raw.positions.topRows(start));
    const Eigen::Index last = segment.sample_count() - 1;
    EXPECT_LE((segment.positions.row(0) - raw.positions.row(start)).cwiseAbs().maxCoeff(), 1e-6);
    EXPECT_LE((segment.velocities().row(0) - raw.velocities().row(start)).cwiseAbs().maxCoeff(), 1e-5);
    EXPECT_LE((segment.accelerations().row(0) - raw.accelerations().row(start)).cwiseAbs().maxCoeff(), 1e-4);
    EXPECT_LE((segment.positions.row(last) - scene_->aligned_positions().row(attach)).cwiseAbs().maxCoeff(), 1e-6);
    EXPECT_LE((segment.velocities().row(last) - scene_->aligned_velocities().row(attach)).cwiseAbs().maxCoeff(),
              1e-5);
    EXPECT_LE(
        (segment.accelerations().row(last) - scene_->aligned_accelerations().row(attach)).cwiseAbs().maxCoeff(),
        1e-4);
    const Eigen::Index after = scene_->count() - attach - 1;
    EXPECT_EQ(move->positions.bottomRows(after), scene_->aligned_positions().bottomRows(after));
  }
}

// Finite differences of the spliced positions, the way a drive sees the
// command: velocities, accelerations and jerks per sample interval, across
// both splices.
TEST_F(ResidualSwitchPhysics, OutputKeepsEveryLimitAtTheNativeRate) {
  const JointStateLimits limits = scene_->Limits();
  for (const SwitchedMove* move : {command_space_, modal_}) {
    const RowMajorMatrixXd velocity = AlignedSwitch::Differences(move->positions);
    const RowMajorMatrixXd acceleration = AlignedSwitch::Differences(velocity);
    const RowMajorMatrixXd jerk = AlignedSwitch::Differences(acceleration);
    for (const auto& [values, box, name] : {std::make_tuple(&velocity, &*limits.qd, "velocity"),
                                            std::make_tuple(&acceleration, &*limits.qdd, "acceleration"),
                                            std::make_tuple(&jerk, &*limits.qddd, "jerk")}) {
      for (Eigen::Index j = 0; j < kJoints; ++j) {
        EXPECT_LE(values->col(j).cwiseAbs().maxCoeff(), box->upper[j] * (1.0 + 1e-5)) << name << " of joint " << j;
      }
    }
  }
}

// The modal solve's native-rate terminal residuals against this test's own
// simulation of the same modes, watched from where the output comes to rest
// (its trailing samples at the final command) to the horizon after it ends.
TEST_F(ResidualSwitchPhysics, ModalSolveResidualsMatchTheSimulatedModes) {
  const ResidualSwitchCandidateDiagnostics& selected = *modal_->plan.diagnostics.selected_candidate;
  ASSERT_TRUE(selected.terminal_rms_residual_by_axis_rad && selected.terminal_peak_residual_by_axis_rad);
  const auto horizon = static_cast<Eigen::Index>(std::ceil(kHorizonS / kDt));
  for (Eigen::Index j = 0; j < kJoints; ++j) {
    const Eigen::VectorXd command = modal_->positions.col(j);
    const Eigen::Index samples = command.size();
    Eigen::Index rest = samples - 1;
    while (rest > 0 && std::abs(command[rest - 1] - command[samples - 1]) <= 1e-9) --rest;
    const vantrel::testing::ZohMode mode = vantrel::testing::DiscretiseModeExactly(FrequencyRadS(j), kDamping, kDt);
    const Eigen::VectorXd output = vantrel::testing::AbsoluteDisplacement(
        mode, vantrel::testing::SimulateModeStates(mode, command, samples + horizon));
    const Eigen::VectorXd residual = output.tail(samples + horizon - rest).array() - command[samples - 1];
    const auto axis = static_cast<std::size_t>(j);
    EXPECT_NEAR(selected.terminal_rms_residual_by_axis_rad->at(axis), Rms(residual), 0.1 * Rms(residual))
        << "joint " << j;
    EXPECT_NEAR(selected.terminal_peak_residual_by_axis_rad->at(axis), residual.cwiseAbs().maxCoeff(),
                0.1 * residual.cwiseAbs().maxCoeff())
        << "joint " << j;
  }
}

}  // namespace
}  // namespace vantrel::control::shaper
