// The accrued-phase timing through the session: ADAPTIVE modes at the poses
// the shaped branch reaches, the same rows on every road (a whole
// trajectory, its samples one by one, its windows, a window stream), tails
// that run until every tap holds the end, task-space paths at the poses of
// the shaped tool path, and FIXED modes shaped as the instantaneous timing
// shapes them.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "backend_test_support.h"
#include "vantrel/control/shaper/backend/backend_input_checks.h"
#include "vantrel/control/shaper/backend/shaper_core.h"
#include "vantrel/control/window/trajectory_window.h"

namespace vantrel::control::shaper::backend {
namespace {

using native::RowMajorMatrixXd;
using runtime::AxisModalParams;
using runtime::ImpulseTiming;
using runtime::ModalParameterMatrix;
using runtime::SharedImpulsePolicy;
using testing::Rows;
using testing::Vec;

// Checks the accrued timing mostly by exact equality, on a 2 ms grid. One kind of test sends the
// same command down several roads and compares the rows; the other rebuilds the poses that should
// have driven the inference, feeds them to a reference core with instantaneous timing and compares
// the modes. The helpers below make one move, its derivatives and its cuts, so that the roads
// start from identical numbers. A core carries shaping state from call to call, so each road gets
// a fresh core and its calls must stay in time order.
constexpr double kDt = 0.002;

// Any policy other than PER_AXIS also turns on shaping of all joints, so the two settings cannot
// disagree in these tests.
BackendConfiguration Configuration(ImpulseTiming timing, SharedImpulsePolicy policy = SharedImpulsePolicy::PER_AXIS) {
  BackendConfiguration configuration = fixtures::Ur5Configuration(kDt);
  configuration.impulse_timing = timing;
  configuration.shared_impulse_policy = policy;
  configuration.shared_impulse_shapes_all_joints = policy != SharedImpulsePolicy::PER_AXIS;
  return configuration;
}

// The move takes 0.6 s with 0.02 s and 0.04 s added at its ends: 0.66 s at 2 ms is 330 intervals,
// hence 331 rows. The row counts worked out further down rest on this.
RowMajorMatrixXd Move() {
  const Eigen::VectorXd& home = fixtures::Ur5Home();
  return fixtures::QuinticMove(home, home + Vec({0.9, -0.4, 0.5, 0.2, -0.3, 0.4}), 0.6, kDt, 0.02, 0.04);
}

// Derivatives are taken once over the move passed in and sent along explicitly. A road that sees
// single samples or short windows could not form the same centred differences at its cuts, and
// exact equality would fail there.
ProcessTrajectoryRequest Request(const RowMajorMatrixXd& move, ModalInferenceStrategy strategy) {
  ProcessTrajectoryRequest request;
  request.position_rad = move;
  request.command_velocity_rad_s = SampleGradient(move, kDt);
  request.command_acceleration_rad_s2 = SampleGradient(*request.command_velocity_rad_s, kDt);
  // Without a residual strategy the output is the plain shaped one; an aligned tail would be
  // advanced and shortened, and would no longer match the sample-by-sample rows.
  request.residual_shaping_strategy.reset();
  request.modal_inference_strategy = strategy;
  return request;
}

// Cuts rows [from, from + rows) out of a request that must carry both derivatives, since the
// optionals are dereferenced unchecked. The stop index is exclusive while the last stamp is
// inclusive: from 37 with 37 rows gives indices 37 to 74 and stamps 0.074 s to 0.146 s.
window::TrajectoryWindow Window(const ProcessTrajectoryRequest& whole, Eigen::Index from, Eigen::Index rows) {
  window::TrajectoryWindow window;
  window.command = whole.position_rad.middleRows(from, rows);
  window.command_velocity = whole.command_velocity_rad_s->middleRows(from, rows);
  window.command_acceleration = whole.command_acceleration_rad_s2->middleRows(from, rows);
  window.time_s = Eigen::VectorXd::LinSpaced(rows, static_cast<double>(from) * kDt,
                                             static_cast<double>(from + rows - 1) * kDt);
  window.start_index = static_cast<std::size_t>(from);
  window.stop_index = static_cast<std::size_t>(from + rows);
  return window;
}

// Starts from an empty matrix of six columns, so the parts must come from a six-axis session and
// be given in time order.
RowMajorMatrixXd StackPositions(const std::vector<native::ShapedTrajectory>& parts) {
  RowMajorMatrixXd stacked(0, 6);
  for (const auto& part : parts) stacked = fixtures::Stacked(stacked, part.positions);
  return stacked;
}

class AccruedRoads : public ::testing::TestWithParam<SharedImpulsePolicy> {};

TEST_P(AccruedRoads, AWholeTrajectoryItsSamplesItsWindowsAndAStreamGiveTheSameRows) {
  const BackendConfiguration configuration = Configuration(ImpulseTiming::ACCRUED_PHASE, GetParam());
  const ProcessTrajectoryRequest request = Request(Move(), ModalInferenceStrategy::ADAPTIVE);
  const Eigen::Index rows = request.position_rad.rows();
  ShaperCore whole_core(configuration);
  const native::ShapedTrajectory whole = whole_core.ProcessTrajectory(request);
  // The whole road must add tail rows, or the comparisons of the tail below would have nothing to
  // compare.
  ASSERT_GT(whole.positions.rows(), rows);

  ShaperCore sample_core(configuration);
  // Single samples cover the command's rows and leave the tail out. The assertions stop at the
  // first row that differs, because later rows build on the same state and would differ as a
  // consequence.
  for (Eigen::Index k = 0; k < rows; ++k) {
    ProcessSampleRequest sample;
    sample.command_rad = request.position_rad.row(k).transpose();
    sample.command_velocity_rad_s = request.command_velocity_rad_s->row(k).transpose();
    sample.command_acceleration_rad_s2 = request.command_acceleration_rad_s2->row(k).transpose();
    sample.modal_inference_strategy = ModalInferenceStrategy::ADAPTIVE;
    const ProcessSampleResult result = sample_core.ProcessSample(sample);
    ASSERT_EQ(result.position, whole.positions.row(k).transpose()) << "sample " << k;
    ASSERT_EQ(result.acceleration, whole.accelerations.row(k).transpose()) << "sample " << k;
  }

  ShaperCore window_core(configuration);
  std::vector<native::ShapedTrajectory> parts;
  // With 331 rows this makes eight windows of 37 and a last one of 35, so the final, shorter cut
  // is exercised too.
  for (Eigen::Index from = 0; from < rows; from += 37) {
    parts.push_back(window_core.ProcessWindow(Window(request, from, std::min<Eigen::Index>(37, rows - from)), 1.0,
                                              std::nullopt, {}, ModalInferenceStrategy::ADAPTIVE));
  }
  // Windows carry command rows alone; the tail is asked for separately, holding the last command
  // row from that row's stamp on. It must follow the last window on the same core, whose history
  // it plays out.
  parts.push_back(window_core.FinalizeTail(request.position_rad.bottomRows(1).transpose(),
                                           static_cast<double>(rows - 1) * kDt, 0));
  EXPECT_EQ(StackPositions(parts), whole.positions);

  ShaperCore parent(configuration);
  ShaperWindowRequest stream_request;
  stream_request.command = request.position_rad;
  stream_request.command_dot = request.command_velocity_rad_s;
  stream_request.command_ddot = request.command_acceleration_rad_s2;
  stream_request.residual_shaping_strategy.reset();
  // Windows of 25 samples, a different cut from the 37 above, so agreement does not hang on one
  // window length.
  stream_request.window_s = 0.05;
  stream_request.modal_inference_strategy = ModalInferenceStrategy::ADAPTIVE;
  const std::unique_ptr<window::TrajectoryWindowHandle> stream = parent.CreateWindowedBuffer(stream_request);
  RowMajorMatrixXd streamed(0, 6);
  // Prefilling one window at a time and popping until nothing is ready drains the stream in order;
  // the stream's own tail arrives through the same loop.
  while (stream->HasNext()) {
    stream->PrefillWindows(1);
    while (std::optional<window::ShapedTrajectoryWindow> next = stream->PopWindow()) {
      streamed = fixtures::Stacked(streamed, next->positions);
    }
  }
  EXPECT_EQ(streamed, whole.positions);
}

// Covers separate impulses for each axis as well as two shared policies, which also switch on
// shaping of all joints.
INSTANTIATE_TEST_SUITE_P(Policies, AccruedRoads,
                         ::testing::Values(SharedImpulsePolicy::PER_AXIS, SharedImpulsePolicy::AXIS0,
                                           SharedImpulsePolicy::COMBINE_ALL_MODES));

// Puts fitted modes into the layout of the recorded effective parameters, one row per mode with
// frequency first and damping second, so that the two compare directly. A different number of
// modes shows up as a different number of rows.
ModalParameterMatrix AsMatrix(const runtime::FittedAxisModes& fitted) {
  ModalParameterMatrix modes(static_cast<Eigen::Index>(fitted.modes.size()), 2);
  for (std::size_t m = 0; m < fitted.modes.size(); ++m) {
    modes.row(static_cast<Eigen::Index>(m)) << fitted.modes[m].natural_frequency_rad_s, fitted.modes[m].damping_ratio;
  }
  return modes;
}

// The modes of row k are the network's at the pose the shaped branch
// reached on row k − 1 (row 0: the command's first pose), inferred in the
// same order, so that the mode-count latch sees the same poses.
TEST(AccruedPhase, AdaptiveModesAreThoseOfThePosesTheShapedBranchReached) {
  const ProcessTrajectoryRequest request = Request(Move(), ModalInferenceStrategy::ADAPTIVE);
  ProcessTrajectoryRequest without_tail = request;
  // Leaves out the tail so that the recorded sequence has one entry per command row, which the
  // size check below relies on.
  without_tail.finalize_tail = false;
  ShaperCore core(Configuration(ImpulseTiming::ACCRUED_PHASE));
  const native::ShapedTrajectory shaped = core.ProcessTrajectory(without_tail);
  const std::vector<AxisModalParams> effective = core.LastEffectiveModalParamsSequence();
  const Eigen::Index rows = request.position_rad.rows();
  ASSERT_EQ(static_cast<Eigen::Index>(effective.size()), rows);

  std::vector<runtime::RobotState> poses(static_cast<std::size_t>(rows));
  poses[0].joint_angles = request.position_rad.row(0).transpose();
  // Shifted by one row: the pose for row 5 is shaped row 4. Using row k itself would be circular,
  // as its modes are needed before it can be shaped.
  for (Eigen::Index k = 1; k < rows; ++k) {
    poses[static_cast<std::size_t>(k)].joint_angles = shaped.positions.row(k - 1).transpose();
  }
  // A fresh core, so its mode-count latch starts where the tested core's did. Its timing plays no
  // part, as it infers modes from given poses and shapes nothing.
  ShaperCore reference(Configuration(ImpulseTiming::INSTANTANEOUS));
  const auto fitted = reference.InferFittedModeSequence(poses);
  for (Eigen::Index k = 0; k < rows; ++k) {
    for (std::size_t a = 0; a < 6; ++a) {
      const ModalParameterMatrix expected = AsMatrix(fitted[static_cast<std::size_t>(k)][a]);
      ASSERT_EQ(effective[static_cast<std::size_t>(k)][a], expected) << "row " << k << " axis " << a;
    }
  }
  // The shaped branch lags the command, and its modes are not the command's.
  const Eigen::VectorXd halfway = request.position_rad.row(rows / 2).transpose();
  // Asked after the sequence, so that this extra pose cannot disturb the latch during the
  // comparison above. Row 165 lies at 0.33 s, close to the middle of the move, where the command
  // is fast and the shaped branch trails it clearly.
  const auto at_command = reference.InferFittedModes(runtime::RobotState{halfway, std::nullopt});
  // Without this difference the equalities above would also hold for modes inferred along the
  // command, and would prove nothing about the shaped poses.
  EXPECT_NE(AsMatrix(at_command[0]), effective[static_cast<std::size_t>(rows / 2)][0]);
}

// Constant modes accrue phase at a constant rate, so both timings must place the impulses alike.
// The weight of 0.8 brings the blend with the raw command into the comparison as well.
TEST(AccruedPhase, FixedModesShapeBitForBitAsTheInstantaneousTiming) {
  ProcessTrajectoryRequest request = Request(Move(), ModalInferenceStrategy::FIXED);
  request.vibration_shaping_weight = 0.8;
  ShaperCore accrued(Configuration(ImpulseTiming::ACCRUED_PHASE, SharedImpulsePolicy::AXIS0));
  ShaperCore instantaneous(Configuration(ImpulseTiming::INSTANTANEOUS, SharedImpulsePolicy::AXIS0));
  const native::ShapedTrajectory a = accrued.ProcessTrajectory(request);
  const native::ShapedTrajectory b = instantaneous.ProcessTrajectory(request);
  EXPECT_EQ(a.positions, b.positions);
  EXPECT_EQ(a.velocities, b.velocities);
  EXPECT_EQ(a.accelerations, b.accelerations);
  EXPECT_EQ(a.time, b.time);
  // Confirms that the first core really runs with accrued timing, so the equality does not come
  // from two cores with the same setting.
  EXPECT_EQ(accrued.Capabilities().impulse_timing, ImpulseTiming::ACCRUED_PHASE);
}

// Fast fixed modes, then a few samples of slow ones: the taps of the tail
// reach further back than the delay it starts with. The tail runs on until
// no tap reaches before it, and a stream's chunks, asking how far the taps
// still reach once the delay is used up, end at the same row.
TEST(AccruedPhase, TheTailRunsUntilNoTapReachesBeforeIt) {
  const RowMajorMatrixXd move = Move();
  const Eigen::Index rows = move.rows();
  const auto shape = [&](ShaperCore& core) {
    // The first 325 rows use 60 rad/s and the last 6 use 25 rad/s. Half a period is about 52 ms
    // (26 samples) for the fast mode and 126 ms (63 samples) for the slow one, so 12 ms of slow
    // modes are far too short for the shaper to settle on them.
    for (const auto& [from, modes_rad_s] : {std::make_pair(Eigen::Index{0}, 60.0), std::make_pair(rows - 6, 25.0)}) {
      ProcessTrajectoryRequest part = Request(from == 0 ? move.topRows(rows - 6) : move.bottomRows(6),
                                              ModalInferenceStrategy::FIXED);
      part.fixed_modal_params_by_axis = AxisModalParams(6, Rows({{modes_rad_s, 0.05}}));
      // Both parts leave their tail pending; the caller of this lambda plays it out, in one piece
      // or in chunks.
      part.finalize_tail = false;
      // The second part must continue the history of the first. A reset at the cut would drop the
      // fast-mode past that this test depends on.
      part.reset_on_discontinuity = from == 0;
      // Replaces the gradients that Request took over each part alone; the checks below read
      // positions only.
      part.command_velocity_rad_s = RowMajorMatrixXd::Zero(part.position_rad.rows(), 6);
      part.command_acceleration_rad_s2 = RowMajorMatrixXd::Zero(part.position_rad.rows(), 6);
      core.ProcessTrajectory(part);
    }
  };
  const Eigen::VectorXd end = move.bottomRows(1).transpose();
  const double end_s = static_cast<double>(rows - 1) * kDt;
  ShaperCore whole(Configuration(ImpulseTiming::ACCRUED_PHASE));
  shape(whole);
  // Read before the tail is played, since FinalizeTail uses it up. One axis is enough, because all
  // six have the same modes.
  const std::size_t delay_at_end = whole.TailSupportSamples()[0];
  const native::ShapedTrajectory tail = whole.FinalizeTail(end, end_s, 0);
  // Strictly more rows than the starting delay: a tail that stopped once that delay was used up
  // would fail here.
  ASSERT_GT(static_cast<std::size_t>(tail.positions.rows()), delay_at_end);
  EXPECT_LE((tail.positions.bottomRows(1).transpose() - end).cwiseAbs().maxCoeff(), 1e-12);
  EXPECT_EQ(whole.RemainingTailSamples(), std::vector<std::size_t>(6, 0));

  ShaperCore chunked(Configuration(ImpulseTiming::ACCRUED_PHASE));
  shape(chunked);
  std::vector<native::ShapedTrajectory> parts;
  std::vector<std::size_t> support = chunked.TailSupportSamples();
  std::size_t done = 0;
  while (*std::max_element(support.begin(), support.end()) > 0) {
    const std::size_t rows_left = *std::max_element(support.begin(), support.end());
    // Caps a chunk at what is left, so that no row is shaped past the current support: 12 samples
    // left would go out as 5, 5 and 2.
    const std::size_t count = std::min<std::size_t>(5, rows_left);
    // The stamp moves on by the rows already sent, while the held pose stays the end of the
    // command.
    parts.push_back(chunked.ShapeTailChunk(end, end_s + static_cast<double>(done) * kDt, 0, count, support));
    done += count;
    // The counts are unsigned, so an axis with less left than the chunk is set to 0 instead of
    // wrapping around to a huge number.
    for (std::size_t& delay : support) delay = delay > count ? delay - count : 0;
    // Once the starting delay is used up on all axes, the core is asked again. A non-zero answer
    // keeps the loop going for the rows the slow modes still need; zeros end it.
    if (*std::max_element(support.begin(), support.end()) == 0) support = chunked.RemainingTailSamples();
  }
  EXPECT_EQ(StackPositions(parts), tail.positions);
}

// Three axes of the example network, whose modes follow the pose.
class ExampleBundleAxes {
 public:
  // Keeps the first axes' weights and sets the manifest's count to match, as the two describe the
  // same network. The argument must not exceed the number of axes in the example bundle, or the
  // erase would start past the end.
  explicit ExampleBundleAxes(int axes) {
    vantrel::testing::ShaperBundleFiles files = vantrel::testing::ExampleSixAxisShaperBundle();
    auto& weights = files.weights["axes"];
    weights.erase(weights.begin() + axes, weights.end());
    files.manifest["num_axes"] = axes;
    vantrel::testing::WriteShaperBundle(directory_.path(), files);
  }
  std::filesystem::path path() const { return directory_.path(); }

 private:
  // A member, so the directory object lives as long as the bundle; the test keeps the bundle in
  // scope while its cores run.
  vantrel::testing::TemporaryDirectory directory_;
};

// The gantry's inverse kinematics as a caller's solver: the target's
// position is the joint vector.
class IdentitySolver final : public runtime::TaskSpaceIkSolver {
 public:
  std::size_t JointCount() const override { return 3; }
  // Ignores the second argument, so the result depends on the target alone. The target needs at
  // least three entries; anything after them is dropped.
  runtime::TaskSpaceIkResult Solve(const Eigen::VectorXd& target, const Eigen::VectorXd&) override {
    return runtime::TaskSpaceIkResult{target.head(3), std::nullopt};
  }
};

// On the gantry the pose the shaped tool path reached is the shaped
// translation itself, as joints and as TCP position.
TEST(AccruedPhase, TaskSpaceModesAreThoseOfThePosesTheShapedToolPathReached) {
  const ExampleBundleAxes bundle(3);
  BackendConfiguration configuration = fixtures::CartesianConfiguration(kDt, bundle.path());
  // Each axis is timed by its own modes, so the comparison below can go axis by axis.
  configuration.shared_impulse_policy = SharedImpulsePolicy::PER_AXIS;
  configuration.impulse_timing = ImpulseTiming::ACCRUED_PHASE;
  TaskSpaceWindowRequest request;
  request.command = fixtures::QuinticMove(Vec({0.2, -0.1, 0.4}), Vec({0.6, 0.2, 0.25}), 0.5, kDt, 0.02, 0.02);
  // The identity solver makes the first tool position the joint start as well, so the path begins
  // without a jump in joint space.
  request.initial_joint_angles_rad = request.command.row(0).transpose();
  request.residual_shaping_strategy.reset();
  request.finalize_tail = false;
  request.modal_inference_strategy = ModalInferenceStrategy::ADAPTIVE;
  ShaperCore core(configuration);
  IdentitySolver solver;
  const window::TaskSpaceShapedTrajectory shaped = core.ProcessTaskSpaceTrajectoryWithSolver(request, solver);
  const std::vector<AxisModalParams> effective = core.LastEffectiveModalParamsSequence();
  const Eigen::Index rows = request.command.rows();
  ASSERT_EQ(static_cast<Eigen::Index>(effective.size()), rows);

  std::vector<runtime::RobotState> poses;
  // Row 0 has no shaped row before it and takes the command's first pose. Both the joints and the
  // TCP position are filled in, with the same three numbers.
  poses.push_back(runtime::RobotState{request.command.row(0).transpose(), request.command.row(0).transpose()});
  for (Eigen::Index k = 1; k < rows; ++k) {
    // The same shift by one row as in the joint-space test, read from the shaped tool path instead
    // of shaped joints.
    const Eigen::VectorXd reached = shaped.positions.row(k - 1).transpose();
    poses.push_back(runtime::RobotState{reached, reached});
  }
  // A copy that differs in the timing alone, so the reference infers with the same three-axis
  // network.
  BackendConfiguration plain = configuration;
  plain.impulse_timing = ImpulseTiming::INSTANTANEOUS;
  ShaperCore reference(plain);
  const auto fitted = reference.InferFittedModeSequence(poses);
  for (Eigen::Index k = 0; k < rows; ++k) {
    for (std::size_t a = 0; a < 3; ++a) {
      ASSERT_EQ(effective[static_cast<std::size_t>(k)][a], AsMatrix(fitted[static_cast<std::size_t>(k)][a]))
          << "row " << k << " axis " << a;
    }
  }
}

}  // namespace
}  // namespace vantrel::control::shaper::backend
