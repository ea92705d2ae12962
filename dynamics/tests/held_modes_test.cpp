// The held modes a shaping session walks along a path: within their stated
// tolerances of the exact modes at every sample of a move, solved at few of
// them; and never held across a jump, a forgotten workspace or a pose that
// is not one.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <optional>
#include <string>

#include "test_support.h"
#include "vantrel/native/error_types.h"
#include "vantrel/util/arm_model_modes.h"

namespace vantrel::util {
namespace {

ArmModel Ur5Model(bool hardening) {
  ArmModel model;
  model.urdf_path = vantrel::testing::ExampleRobotUrdf("ur_description/urdf/ur5_robot.urdf");
  model.joints.stiffness_nm_rad = (Eigen::VectorXd(6) << 700, 1400, 800, 600, 1000, 100).finished();
  model.joints.damping_nms_rad = (Eigen::VectorXd(6) << 1.9, 4.4, 2.1, 1.0, 1.3, 0.1).finished();
  if (hardening) model.joints.hardening_rad2 = (Eigen::VectorXd(6) << 0, 300, 500, 100, 0, 0).finished();
  model.payload_range_kg = std::make_pair(0.0, 3.0);
  return model;
}

// A quintic rest-to-rest move at 1 kHz.
Eigen::VectorXd QuinticPose(const Eigen::VectorXd& start, const Eigen::VectorXd& goal, double s) {
  return start + (s * s * s * (10.0 + s * (-15.0 + 6.0 * s))) * (goal - start);
}

struct Walk {
  std::string name;
  bool hardening;
  double payload_kg;
  Eigen::VectorXd start, goal;
  int samples;
};

class HeldModesAlongAMove : public ::testing::TestWithParam<Walk> {};

// Faults caught: a reach that grows past what the modes' rate of change
// allows (a frequency off by more than the tolerance somewhere on the
// move), a damping ratio held from another rank, and a hold that never
// holds (every sample solved: the cost the hold exists to save).
TEST_P(HeldModesAlongAMove, StayWithinTheirTolerancesOfTheExactModes) {
  const Walk& walk = GetParam();
  const ArmModelModes modes(Ur5Model(walk.hardening), walk.payload_kg);
  ArmModelModesWorkspace held_ws(modes);
  ArmModelModesWorkspace exact_ws(modes);
  int solved = 0;
  native::RowMajorMatrixXd previous;
  double worst_frequency = 0.0, worst_damping = 0.0;
  for (int k = 0; k < walk.samples; ++k) {
    const Eigen::VectorXd pose = QuinticPose(walk.start, walk.goal, static_cast<double>(k) / (walk.samples - 1));
    const native::RowMajorMatrixXd held = modes.HeldModesAt(pose, held_ws);
    const native::RowMajorMatrixXd exact = modes.ModesAt(pose, exact_ws);
    if (k == 0 || held != previous) ++solved;
    previous = held;
    for (Eigen::Index r = 0; r < exact.rows(); ++r) {
      const double frequency = std::abs(held(r, 0) / exact(r, 0) - 1.0);
      worst_frequency = std::max(worst_frequency, frequency);
      double damping = std::abs(held(r, 1) - exact(r, 1));
      // Past a crossing a held rank may carry its neighbour's damping, the
      // neighbour then within twice the tolerance in frequency.
      for (const Eigen::Index other : {r - 1, r + 1}) {
        if (other < 0 || other >= exact.rows()) continue;
        if (std::abs(exact(other, 0) / exact(r, 0) - 1.0) <= 2.0 * kHeldModesFrequencyTolerance) {
          damping = std::min(damping, std::abs(held(r, 1) - exact(other, 1)));
        }
      }
      worst_damping = std::max(worst_damping, damping);
    }
  }
  std::printf("%s: solved %d of %d, frequencies within %.3g, damping within %.3g\n", walk.name.c_str(), solved,
              walk.samples, worst_frequency, worst_damping);
  EXPECT_LE(worst_frequency, kHeldModesFrequencyTolerance);
  EXPECT_LE(worst_damping, kHeldModesDampingTolerance);
  EXPECT_LT(solved, 3 * walk.samples / 4) << "solved " << solved << " of " << walk.samples << " samples";
}

Eigen::VectorXd Pose(std::initializer_list<double> angles) {
  Eigen::VectorXd pose(static_cast<Eigen::Index>(angles.size()));
  Eigen::Index j = 0;
  for (const double angle : angles) pose[j++] = angle;
  return pose;
}

INSTANTIATE_TEST_SUITE_P(
    Moves, HeldModesAlongAMove,
    ::testing::Values(
        // The shaping benchmark's short stop-to-stop moves.
        Walk{"short_linear_springs", false, 1.5, Pose({-0.5, -1.9, 1.8, -1.9, -1.9, -0.5}),
             Pose({-0.3, -1.78, 1.68, -1.74, -1.74, -0.3}), 1500},
        // Across the workspace in two seconds, the elbow folding.
        Walk{"long_hardening_loaded", true, 3.0, Pose({-0.8, -1.9, 1.9, -1.6, -1.57, 0.0}),
             Pose({0.9, -1.1, 1.2, -1.8, -1.2, 0.8}), 2000},
        Walk{"long_hardening_empty", true, 0.0, Pose({1.2, -0.6, -2.0, 0.5, 1.0, -1.0}),
             Pose({0.1, -1.8, -0.9, 1.6, 0.2, 0.4}), 2000}),
    [](const ::testing::TestParamInfo<Walk>& info) { return info.param.name; });

// Faults caught: modes held across a jump (a far pose answered with the
// last pose's modes), past `Forget`, or for a pose that is not finite
// (NaN's distance compared as within reach).
TEST(HeldModes, AJumpAForgottenWorkspaceAndABadPoseAreNotHeld) {
  const ArmModelModes modes(Ur5Model(true), 1.5);
  ArmModelModesWorkspace held_ws(modes);
  const Eigen::VectorXd here = Pose({-0.8, -1.9, 1.9, -1.6, -1.57, 0.0});
  const auto exact_at = [&](const Eigen::VectorXd& pose) {
    ArmModelModesWorkspace fresh(modes);
    return modes.ModesAt(pose, fresh);
  };
  const auto near = [](const native::RowMajorMatrixXd& a, const native::RowMajorMatrixXd& b) {
    return ((a - b).array() / b.array()).abs().maxCoeff() < 1e-11;
  };
  EXPECT_TRUE(near(modes.HeldModesAt(here, held_ws), exact_at(here)));
  Eigen::VectorXd step = here;
  step[2] += 0.5 * kHeldModesFirstReachRad;
  EXPECT_EQ(modes.HeldModesAt(step, held_ws), modes.HeldModesAt(here, held_ws)) << "a step within reach is held";

  Eigen::VectorXd far = here;
  far[1] += 0.3;
  EXPECT_TRUE(near(modes.HeldModesAt(far, held_ws), exact_at(far)));

  held_ws.Forget();
  EXPECT_TRUE(near(modes.HeldModesAt(step, held_ws), exact_at(step)));

  Eigen::VectorXd bad = step;
  bad[0] = std::nan("");
  try {
    modes.HeldModesAt(bad, held_ws);
    ADD_FAILURE() << "a pose that is not finite was answered";
  } catch (const native::InvalidArgumentError& error) {
    EXPECT_EQ(error.field, std::optional<std::string>("command_rad"));
  }
  EXPECT_THROW(modes.HeldModesAt(Eigen::VectorXd::Zero(5), held_ws), native::InvalidArgumentError);
}

}  // namespace
}  // namespace vantrel::util
