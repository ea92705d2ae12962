// A pose mode source in place of the networks: the service applies its
// per-axis rules (the threshold, the mode-count latch, validation and the
// fallback) to a source's modes as to a network's; and the arm model's
// source gives each axis the model's modes of its ranks.

#include <gtest/gtest.h>

#include <cstddef>
#include <utility>
#include <vector>

#include "shaping_test_support.h"
#include "test_support.h"
#include "vantrel/control/runtime/arm_model_mode_source.h"
#include "vantrel/control/runtime/modal_inference_service.h"
#include "vantrel/testing/expect_error.h"
#include "vantrel/util/arm_model_modes.h"

namespace vantrel::control::runtime {
namespace {

using testing::Modes;
using testing::SameModalMatrix;

/// Gives the modes of its script, one entry per call, whatever the state.
class ScriptedSource final : public PoseModeSource {
 public:
  explicit ScriptedSource(std::vector<AxisModalParams> script) : script_(std::move(script)) {}
  // Each call takes the next entry, and at() throws std::out_of_range once the script is used up,
  // so a service that asks more often than a test scripted fails there instead of reading past the
  // end.
  AxisModalParams ModesAt(const RobotState&) override { return script_.at(calls_++); }
  std::size_t calls() const { return calls_; }

 private:
  std::vector<AxisModalParams> script_;
  std::size_t calls_ = 0;
};

// Each state is the same zero vector of length two, so results that differ between states come
// from the source's script or from what the service held from earlier states, not from the pose.
ModalInferenceRequest AdaptiveRequest(std::size_t states) {
  ModalInferenceRequest request;
  request.strategy = control::shaper::ModalInferenceStrategy::ADAPTIVE;
  request.states.assign(states, RobotState{Eigen::VectorXd::Zero(2), std::nullopt});
  return request;
}

TEST(PoseModeSource, ItsModesPassTheAxisRulesAsANetworksWould) {
  const ModalParameterMatrix two = Modes({{10.0, 0.05}, {30.0, 0.02}});
  const ModalParameterMatrix one = Modes({{20.0, 0.04}});
  const ModalParameterMatrix overdamped = Modes({{12.0, 1.2}, {31.0, 0.02}});
  // The outer list is per state and the inner one per axis. The service is handed a pointer to
  // this local, so the source is declared first and outlives it.
  ScriptedSource source({{two, one}, {overdamped, Modes({{21.0, 0.04}, {50.0, 0.01}})}, {two, one}});
  ModalInferenceService service(2, 0.5, SharedImpulsePolicy::PER_AXIS);
  service.SetPoseModeSource(&source);

  // One call resolves all three states in order, which is why state 1 can fall back to the modes
  // state 0 left behind. Results are indexed [state][axis].
  const ModalInferenceResult result = service.Resolve(AdaptiveRequest(3));
  ASSERT_EQ(result.axis_params.size(), 3U);
  EXPECT_TRUE(SameModalMatrix(result.axis_params[0][0], two));
  EXPECT_TRUE(SameModalMatrix(result.axis_params[0][1], one));
  // An overdamped mode is no valid ZVD mode: axis 0 falls back to what it
  // held and keeps it; axis 1 keeps the one mode its first proposal latched.
  EXPECT_TRUE(SameModalMatrix(result.axis_params[1][0], two));
  // The script proposes two modes here, but state 0 latched a count of one: {50, 0.01} is cut,
  // while the new value {21, 0.04} still replaces the earlier {20, 0.04}.
  EXPECT_TRUE(SameModalMatrix(result.axis_params[1][1], Modes({{21.0, 0.04}})));
  EXPECT_TRUE(SameModalMatrix(result.axis_params[2][0], two));
  // A source's modes carry no network estimate of the mode count, so each order probability reads
  // exactly 1.
  ASSERT_TRUE(result.order_probabilities);
  EXPECT_TRUE((result.order_probabilities->array() == 1.0).all());
}

TEST(PoseModeSource, AThresholdOfOneKeepsEachAxisToItsFirstMode) {
  ScriptedSource source({{Modes({{10.0, 0.05}, {30.0, 0.02}})}});
  // A threshold of 0.5 lets a proposal of two modes through whole, as in the test above; at 1.0
  // the second row goes, although a source's probabilities are 1, and the first remains.
  ModalInferenceService service(1, 1.0, SharedImpulsePolicy::PER_AXIS);
  service.SetPoseModeSource(&source);
  EXPECT_TRUE(SameModalMatrix(service.Resolve(AdaptiveRequest(1)).axis_params[0][0], Modes({{10.0, 0.05}})));
}

TEST(PoseModeSource, PoseModesLeaveTheServicesStateAlone) {
  const ModalParameterMatrix overdamped = Modes({{12.0, 1.2}});
  // Two rows against the single row of the first proposal: had InferPoseModes latched a count of
  // one, {40, 0.02} would be missing from the Resolve below.
  const ModalParameterMatrix fine = Modes({{11.0, 0.03}, {40.0, 0.02}});
  // InferPoseModes consumes the first entry and Resolve the second, since both ask the same
  // source.
  ScriptedSource source({{overdamped}, {fine}});
  ModalInferenceService service(1, 0.5, SharedImpulsePolicy::PER_AXIS);
  service.SetPoseModeSource(&source);
  const std::vector<AxisModalParams> poses = service.InferPoseModes({RobotState{Eigen::VectorXd::Zero(2), std::nullopt}});
  // The damping ratio of 1.2 comes back untouched, whereas Resolve would replace such a mode by
  // its fallback.
  EXPECT_TRUE(SameModalMatrix(poses[0][0], overdamped));
  // Nothing latched: the next proposal sets the count and passes whole.
  EXPECT_TRUE(SameModalMatrix(service.Resolve(AdaptiveRequest(1)).axis_params[0][0], fine));
}

TEST(PoseModeSource, ASourceOfAnotherAxisCountIsRefused) {
  // One axis of modes for a service of two. Setting the source succeeds; the mismatch shows when
  // Resolve first asks it for modes.
  ScriptedSource source({{Modes({{10.0, 0.05}})}});
  ModalInferenceService service(2, 0.5, SharedImpulsePolicy::PER_AXIS);
  service.SetPoseModeSource(&source);
  EXPECT_THROW(service.Resolve(AdaptiveRequest(1)), native::InvalidShapeError);
}

util::ArmModel Ur5Model() {
  util::ArmModel model;
  model.urdf_path = vantrel::testing::ExampleRobotUrdf("ur_description/urdf/ur5_robot.urdf");
  model.joints.stiffness_nm_rad = (Eigen::VectorXd(6) << 700, 1400, 800, 600, 1000, 100).finished();
  model.joints.damping_nms_rad = (Eigen::VectorXd(6) << 1.9, 4.4, 2.1, 1.0, 1.3, 0.1).finished();
  model.joints.hardening_rad2 = (Eigen::VectorXd(6) << 0, 100, 200, 0, 0, 0).finished();
  // The refusal test below relies on this range: 3.5 kg lies outside it, and the message prints
  // both ends.
  model.payload_range_kg = std::make_pair(0.0, 3.0);
  return model;
}

TEST(ArmModelModeSource, EachAxisGetsTheModelsModesOfItsRanksInTheirOrder) {
  const util::ArmModel model = Ur5Model();
  // Ranks need not ascend within an axis, and axes may share one: axis 2 takes row 3 before row 0,
  // and rank 0 also serves axis 0.
  const std::vector<std::vector<std::size_t>> ranks = {{0, 2}, {1}, {3, 0}, {4}, {5}, {2, 4}};
  ArmModelModeSource source(model, ranks, 1.5);
  // Built from the same model and payload as the source, so the rows can be compared exactly,
  // without a tolerance.
  const util::ArmModelModes reference(model, 1.5);
  util::ArmModelModesWorkspace workspace(reference);
  const Eigen::VectorXd pose = (Eigen::VectorXd(6) << -0.8, -1.9, 1.9, -1.6, -1.57, 0.0).finished();
  const AxisModalParams modes = source.ModesAt(RobotState{pose, std::nullopt});
  const native::RowMajorMatrixXd all = reference.ModesAt(pose, workspace);
  ASSERT_EQ(modes.size(), ranks.size());
  for (std::size_t axis = 0; axis < ranks.size(); ++axis) {
    ASSERT_EQ(modes[axis].rows(), static_cast<Eigen::Index>(ranks[axis].size()));
    for (std::size_t k = 0; k < ranks[axis].size(); ++k) {
      EXPECT_EQ(modes[axis].row(static_cast<Eigen::Index>(k)), all.row(static_cast<Eigen::Index>(ranks[axis][k])));
    }
  }
  // Ranked lowest first; the arm's dampers leave every mode underdamped.
  for (Eigen::Index r = 1; r < all.rows(); ++r) EXPECT_GE(all(r, 0), all(r - 1, 0));
  // Column 1 holds the damping ratios, column 0 the frequencies.
  EXPECT_TRUE((all.col(1).array() > 0.0 && all.col(1).array() < 0.2).all());
}

TEST(ArmModelModeSource, BadRanksPayloadsAndPosesAreRefusedByName) {
  const util::ArmModel model = Ur5Model();
  // Ranks must be distinct only within an axis, so rank 0 for all six axes is valid and leaves the
  // payload or the pose as the sole fault below.
  const std::vector<std::vector<std::size_t>> good(6, std::vector<std::size_t>{0});
  // The model has six modes, ranks 0 to 5, so 6 is the first rank too high.
  vantrel::testing::ExpectInvalidArgument(
      [&] { ArmModelModeSource(model, {{0}, {6}, {0}, {0}, {0}, {0}}, 1.0); },
      "mode_ranks_by_axis must give 1 to 4 distinct ranks below 6 for each axis; axis 1 gives [6]",
      "mode_ranks_by_axis");
  vantrel::testing::ExpectInvalidArgument(
      [&] { ArmModelModeSource(model, {{0, 0}}, 1.0); },
      "mode_ranks_by_axis must give 1 to 4 distinct ranks below 6 for each axis; axis 0 gives [0, 0]",
      "mode_ranks_by_axis");
  vantrel::testing::ExpectInvalidArgument(
      [&] { ArmModelModeSource(model, good, 3.5); },
      "tcp_payload_mass_kg 3.5 kg lies outside the payload range the arm model was identified for, [0, 3] kg",
      "tcp_payload_mass_kg");
  // A payload of 0 kg, the lower end of the range, is accepted. The pose is checked only when
  // modes are asked for, here with five angles for six joints.
  ArmModelModeSource source(model, good, 0.0);
  vantrel::testing::ExpectInvalidArgument(
      [&] { source.ModesAt(RobotState{Eigen::VectorXd::Zero(5), std::nullopt}); },
      "joint_angles must hold 6 finite angles, one per joint of the arm model", "joint_angles");
}

}  // namespace
}  // namespace vantrel::control::runtime
