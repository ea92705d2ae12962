#include "vantrel/control/runtime/orientation_alignment.h"

#include <gtest/gtest.h>

#include <Eigen/Core>
#include <cmath>
#include <string>
#include <vector>

#include "shaping_test_support.h"
#include "task_space_test_support.h"
#include "vantrel/control/runtime/impulse_shaper.h"
#include "vantrel/control/shaper/blending.h"
#include "vantrel/testing/matrix_values.h"
#include "vantrel/util/smootherstep.h"

namespace vantrel::control::runtime {
namespace {

using testing::DistanceUpToSign;
using testing::RzXyzw;
using vantrel::testing::Vec;

// Orientations that turn about z at `rad_per_s`, sampled at `times_s`: the
// raw orientation of any moment t is then simply Rz(rad_per_s · t).
native::RowMajorMatrixXd TurningAboutZ(const Eigen::VectorXd& times_s, double rad_per_s) {
  native::RowMajorMatrixXd orientations(times_s.size(), 4);
  for (Eigen::Index i = 0; i < times_s.size(); ++i) orientations.row(i) = RzXyzw(rad_per_s * times_s[i]).transpose();
  return orientations;
}

void ExpectRowsAreRz(const native::RowMajorMatrixXd& orientations, const std::vector<double>& angles_rad,
                     double tolerance) {
  ASSERT_EQ(orientations.rows(), static_cast<Eigen::Index>(angles_rad.size()));
  for (std::size_t i = 0; i < angles_rad.size(); ++i) {
    EXPECT_LT(DistanceUpToSign(orientations.row(static_cast<Eigen::Index>(i)).transpose(), RzXyzw(angles_rad[i])),
              tolerance)
        << "shaped sample " << i << " expected Rz(" << angles_rad[i] << ")";
  }
}

native::RowMajorMatrixXd AlongX(const std::vector<double>& x_m) {
  native::RowMajorMatrixXd positions = native::RowMajorMatrixXd::Zero(static_cast<Eigen::Index>(x_m.size()), 3);
  for (std::size_t i = 0; i < x_m.size(); ++i) positions(static_cast<Eigen::Index>(i), 0) = x_m[i];
  return positions;
}

// A raw move along x at uneven speed, and a shaped branch that lags it and
// has not arrived: each shaped sample takes the orientation of the moment the
// raw move had come as far, whatever the shaped sample's own time.
TEST(AlignOrientationsToTranslationPath, LaggingBranchFollowsAbsoluteProgress) {
  const Eigen::VectorXd raw_time = Vec({0.0, 1.0, 2.0, 3.0, 4.0});
  const double turn_rad_s = 0.3;
  const native::RowMajorMatrixXd orientations = AlignOrientationsToTranslationPath(
      AlongX({0.0, 0.1, 0.2, 0.6, 1.0}), TurningAboutZ(raw_time, turn_rad_s), raw_time,
      AlongX({0.0, 0.05, 0.4, 0.5}), Vec({0.0, 1.0, 2.0, 3.0}));
  // 0.05 m was reached at 0.5 s, 0.4 m at 2.5 s and 0.5 m (half the raw
  // path) at 2.75 s.
  ExpectRowsAreRz(orientations, {0.0, 0.5 * turn_rad_s, 2.5 * turn_rad_s, 2.75 * turn_rad_s}, 1e-15);
}

// The raw path turns a right angle; the shaped path cuts the corner and so is
// shorter, but ends where the raw path ends. Raw orientation turns in
// proportion to raw path length (uniform steps, uniform time).
native::RowMajorMatrixXd RightAngleRaw() {
  native::RowMajorMatrixXd raw(9, 3);
  for (int i = 0; i < 9; ++i) {
    raw.row(i) = i <= 4 ? Eigen::RowVector3d(0.25 * i, 0, 0) : Eigen::RowVector3d(1, 0.25 * (i - 4), 0);
  }
  return raw;
}

native::RowMajorMatrixXd CutCorner(double end_offset_m) {
  native::RowMajorMatrixXd shaped(7, 3);
  shaped << 0, 0, 0, 0.4, 0, 0, 0.75, 0, 0, 1, 0.25, 0, 1, 0.6, 0, 1, 1, 0, 1, 1, 0;
  shaped(6, 0) += end_offset_m;  // at rest, the last sample repeats
  shaped(5, 0) += end_offset_m;
  return shaped;
}

struct EndCase {
  std::string name;
  double end_offset_m;
  bool arrived;
};

class CornerCuttingBranch : public ::testing::TestWithParam<EndCase> {};

TEST_P(CornerCuttingBranch, ArrivedBranchEndsOnTheFinalRawOrientation) {
  const native::RowMajorMatrixXd raw = RightAngleRaw();
  const Eigen::VectorXd raw_time = Eigen::VectorXd::LinSpaced(9, 0.0, 8.0);
  const double turn_rad_per_m = 0.6;  // raw length 2 m, one step 0.25 m per second
  const native::RowMajorMatrixXd shaped = CutCorner(GetParam().end_offset_m);
  const Eigen::VectorXd shaped_time = Eigen::VectorXd::LinSpaced(7, 0.0, 6.0);
  const native::RowMajorMatrixXd orientations =
      AlignOrientationsToTranslationPath(raw, TurningAboutZ(raw_time, 0.25 * turn_rad_per_m), raw_time, shaped,
                                         shaped_time);

  const Eigen::VectorXd shaped_path = shaper::JointPathCoordinate(shaped);
  const double shaped_length = shaped_path[6];
  ASSERT_LT(shaped_length, 1.9) << "the fixture must cut the corner";
  std::vector<double> expected_rad;
  for (Eigen::Index i = 0; i < 7; ++i) {
    const double progress_m = GetParam().arrived ? shaped_path[i] / shaped_length * 2.0 : shaped_path[i];
    expected_rad.push_back(turn_rad_per_m * progress_m);
  }
  ExpectRowsAreRz(orientations, expected_rad, 1e-14);
  if (GetParam().arrived) {
    EXPECT_LT(DistanceUpToSign(orientations.row(6).transpose(), RzXyzw(2.0 * turn_rad_per_m)), 1e-15);
  }
}

INSTANTIATE_TEST_SUITE_P(Ends, CornerCuttingBranch,
                         ::testing::Values(EndCase{"ExactlyAtTheRawEnd", 0.0, true},
                                           EndCase{"WithinRoundingOfTheRawEnd", 4e-10, true},
                                           EndCase{"StillShortOfTheRawEnd", -1e-6, false}),
                         [](const auto& info) { return info.param.name; });

// A right-angle move timed by smootherstep legs, ZVD-shaped per axis with its
// tail flushed as a finished move is: the shaped corner is cut, the end is
// reached to rounding, and the last orientation is the final raw one.
TEST(AlignOrientationsToTranslationPath, FlushedZvdBranchEndsOnTheFinalRawOrientation) {
  const double dt = 0.01;
  const int leg = 100;
  const int count = 2 * leg + 20;
  native::RowMajorMatrixXd raw(count, 3);
  Eigen::VectorXd raw_time(count);
  for (int i = 0; i < count; ++i) {
    const double first = util::Smootherstep(static_cast<double>(i) / leg);
    const double second = util::Smootherstep(static_cast<double>(i - leg) / leg);
    raw.row(i) << 0.4 * first, 0.4 * second, 0.2;
    raw_time[i] = i * dt;
  }
  // The tool turns while it moves and holds still with it.
  const native::RowMajorMatrixXd raw_orientations = TurningAboutZ(raw_time.cwiseMin(raw_time[2 * leg]), 0.5);

  const ModalParameterMatrix modes = testing::Modes({{2.0 * M_PI * 2.0, 0.05}});
  std::vector<ShapedSignal> axes;
  std::vector<std::vector<ShapedSample>> tails;
  for (int axis = 0; axis < 3; ++axis) {
    ImpulseShaper shaper(dt);
    axes.push_back(shaper.ShapeTrajectory(raw.col(axis), modes, true));
    tails.push_back(shaper.Finalize());
  }
  const Eigen::Index tail = static_cast<Eigen::Index>(tails[0].size());
  ASSERT_GT(tail, 0);
  native::RowMajorMatrixXd shaped(count + tail, 3);
  for (int axis = 0; axis < 3; ++axis) {
    shaped.col(axis).head(count) = axes[static_cast<std::size_t>(axis)].positions;
    for (Eigen::Index k = 0; k < tail; ++k) {
      shaped(count + k, axis) = tails[static_cast<std::size_t>(axis)][static_cast<std::size_t>(k)].position;
    }
  }
  const Eigen::VectorXd shaped_time = Eigen::VectorXd::LinSpaced(count + tail, 0.0, (count + tail - 1) * dt);
  ASSERT_LT(shaper::JointPathCoordinate(shaped)[count + tail - 1],
            shaper::JointPathCoordinate(raw)[count - 1] - 1e-3);
  ASSERT_LT((shaped.bottomRows(1) - raw.bottomRows(1)).norm(), 1e-12);

  const native::RowMajorMatrixXd orientations =
      AlignOrientationsToTranslationPath(raw, raw_orientations, raw_time, shaped, shaped_time);
  EXPECT_LT(DistanceUpToSign(orientations.bottomRows(1).transpose(), raw_orientations.bottomRows(1).transpose()),
            1e-12);
  EXPECT_LT(DistanceUpToSign(orientations.row(0).transpose(), raw_orientations.row(0).transpose()), 1e-15);
}

// Within a pause of the raw path no progress is made: progress reached
// during it maps to the moment the pause began, and progress beyond it is
// spread from there to the next raw sample that moves.
TEST(AlignOrientationsToTranslationPath, PauseInTheRawPathMapsToItsStart) {
  const Eigen::VectorXd raw_time = Vec({0.0, 1.0, 2.0, 3.0, 4.0});
  const native::RowMajorMatrixXd orientations = AlignOrientationsToTranslationPath(
      AlongX({0.0, 0.5, 0.5, 0.5, 1.0}), TurningAboutZ(raw_time, 0.2), raw_time, AlongX({0.0, 0.5, 0.75}),
      Vec({0.0, 1.0, 2.0}));
  ExpectRowsAreRz(orientations, {0.0, 0.2 * 1.0, 0.2 * 2.5}, 1e-15);
}

struct StillCase {
  std::string name;
  native::RowMajorMatrixXd raw_positions;
};

class StillRawPath : public ::testing::TestWithParam<StillCase> {};

// Without raw motion there is no progress to follow: the shaped sample's own
// time, clamped to the raw time span, picks the orientation.
TEST_P(StillRawPath, FallsBackToTime) {
  const Eigen::Index raw_count = GetParam().raw_positions.rows();
  const Eigen::VectorXd raw_time = Eigen::VectorXd::LinSpaced(raw_count, 1.0, 1.0 + (raw_count - 1));
  const native::RowMajorMatrixXd orientations =
      AlignOrientationsToTranslationPath(GetParam().raw_positions, TurningAboutZ(raw_time, 0.4), raw_time,
                                         AlongX({0.3, 0.2, 0.1}), Vec({-2.0, 1.5, 50.0}));
  const double last_s = raw_time[raw_count - 1];
  ExpectRowsAreRz(orientations, {0.4 * 1.0, 0.4 * std::min(1.5, last_s), 0.4 * last_s}, 1e-15);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, StillRawPath,
    ::testing::Values(StillCase{"OneSample", AlongX({0.7})},
                      StillCase{"ThreeSamplesInOnePlace", AlongX({0.7, 0.7, 0.7 + 1e-13})}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vantrel::control::runtime
