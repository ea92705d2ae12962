// The model feedforward's reference shaped for the modes along the whole
// move: every mode the model gives at the move's poses, off by up to the
// band's margin, is left a small share of its vibration by the ZVDs the
// reference was shaped for (judged by the textbook residual of an impulse
// sequence, not by the shaper's code), the reference grows by their delay,
// and bad cover settings are refused naming the argument, on whole
// trajectories and, for the choice itself, on streams.

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "feedforward_stream_scene.h"
#include "vantrel/control/runtime/model_feedforward.h"
#include "vantrel/control/runtime/model_feedforward_stream.h"
#include "vantrel/native/error_types.h"
#include "vantrel/testing/zvd_residual.h"
#include "vantrel/testing/expect_error.h"

namespace vantrel::testing {
namespace {

using control::runtime::ModalParameterMatrix;
using control::runtime::ModelFeedforward;
using control::runtime::ModelFeedforwardOptions;
using control::runtime::ModelFeedforwardStream;
using control::runtime::ReferenceShaping;
using native::RowMajorMatrixXd;
constexpr double kPi = 3.14159265358979323846;

const ModelFeedforward& Feedforward() {
  static const ModelFeedforward feedforward(Ur5Model(), 1.5);
  return feedforward;
}

// The static command that holds the link at `row` (the inverse of a
// reference of that one row).
RowMajorMatrixXd StaticCommand(const RowMajorMatrixXd& row) {
  ModelFeedforwardOptions plain;
  plain.check_against_raw = false;
  return Feedforward().ProcessTrajectory(row, kSampleTimeS, plain).command_rad;
}


struct AlongMoveCase {
  const char* name;
  int poses;
  double band_step;
  double band_margin;
  int ranks;             ///< along_move_ranks: 0 for every rank
  double max_residual;   ///< the worst share of vibration left anywhere in a covered widened band
};

void PrintTo(const AlongMoveCase& c, std::ostream* os) { *os << c.name; }

class ModelFeedforwardAlongMove : public ::testing::TestWithParam<AlongMoveCase> {};

// A ZVD leaves about (pi eps)^2 / 4 of a mode a fraction eps off; every
// frequency of a widened band lies within sqrt(step) of a ZVD: 3.4 % of the
// vibration at a step of 1.25, 0.6 % at 1.1.
TEST_P(ModelFeedforwardAlongMove, EveryModeOfTheMovesPosesWithinTheMarginIsLeftLittleVibration) {
  const AlongMoveCase& c = GetParam();
  const RowMajorMatrixXd reference = QuinticMove(Ur5Start(), Ur5Goal(), 800, 50);
  ModelFeedforwardOptions options;
  options.reference_shaping = ReferenceShaping::MODES_ALONG_MOVE;
  options.along_move.poses = c.poses;
  options.along_move.band_step = c.band_step;
  options.along_move.band_margin = c.band_margin;
  options.along_move_ranks = c.ranks;
  options.check_against_raw = false;
  const auto result = Feedforward().ProcessTrajectory(reference, kSampleTimeS, options);
  const ModalParameterMatrix& zvds = result.diagnostics.shaping_modes;
  ASSERT_EQ(zvds.cols(), 2);
  ASSERT_GT(zvds.rows(), 0);

  // The model's modes at the poses, each in the static equilibrium of the
  // reference's row there (the static command, the inverse of a row at rest).
  const Eigen::Index last = reference.rows() - 1;
  double lowest_covered = 1e300, highest_covered = 0.0;
  for (int p = 0; p < c.poses; ++p) {
    const auto row = static_cast<Eigen::Index>(std::lround(static_cast<double>(last) * p / (c.poses - 1)));
    const RowMajorMatrixXd still = StaticCommand(reference.row(row));
    const ModalParameterMatrix modes = Feedforward().ModesAt(still.row(0).transpose());
    const Eigen::Index ranks = c.ranks > 0 ? c.ranks : modes.rows();
    for (Eigen::Index r = 0; r < ranks; ++r) {
      lowest_covered = std::min(lowest_covered, modes(r, 0) / c.band_margin);
      highest_covered = std::max(highest_covered, modes(r, 0) * c.band_margin);
      for (int k = 0; k <= 20; ++k) {
        const double w = modes(r, 0) * std::pow(c.band_margin, (k - 10) / 10.0);
        double residual = 1.0;
        for (Eigen::Index i = 0; i < zvds.rows(); ++i) residual *= ZvdResidual(w, modes(r, 1), zvds(i, 0), zvds(i, 1));
        EXPECT_LT(residual, c.max_residual) << "pose " << p << " rank " << r << " at " << w << " rad/s";
      }
    }
  }
  // Only the ranks asked for: no ZVD lies outside their widened bands.
  EXPECT_GE(zvds.col(0).minCoeff(), lowest_covered * (1.0 - 1e-9));
  EXPECT_LE(zvds.col(0).maxCoeff(), highest_covered * (1.0 + 1e-9));

  // The inverted reference is the shaped one: longer by the ZVDs' lengths,
  // each rounded up to whole samples.
  double delay_s = 0.0;
  for (Eigen::Index i = 0; i < zvds.rows(); ++i) {
    delay_s += 2.0 * kPi / (zvds(i, 0) * std::sqrt(1.0 - zvds(i, 1) * zvds(i, 1)));
  }
  EXPECT_GE(result.diagnostics.shaping_delay_s, delay_s - 1e-9);
  EXPECT_LE(result.diagnostics.shaping_delay_s, delay_s + static_cast<double>(zvds.rows()) * kSampleTimeS + 1e-9);
  EXPECT_EQ(result.diagnostics.reference_torque_nm.rows(),
            reference.rows() + std::lround(result.diagnostics.shaping_delay_s / kSampleTimeS));
  // It ends where the reference ends, at rest: the last row holds the goal.
  const RowMajorMatrixXd held = StaticCommand(reference.bottomRows(1));
  EXPECT_LT((result.command_rad.bottomRows(1) - held.row(0)).cwiseAbs().maxCoeff(), 1e-9);
}

INSTANTIATE_TEST_SUITE_P(Covers, ModelFeedforwardAlongMove,
                         ::testing::Values(AlongMoveCase{"defaults", 9, 1.25, 1.1, 0, 0.05},
                                           AlongMoveCase{"fine_step", 9, 1.1, 1.1, 0, 0.01},
                                           AlongMoveCase{"wide_margin_lowest_rank", 5, 1.25, 1.2, 1, 0.05},
                                           AlongMoveCase{"lowest_two_ranks", 9, 1.25, 1.1, 2, 0.05}),
                         [](const auto& info) { return std::string(info.param.name); });

struct CoverRefusal {
  const char* name;
  std::function<void(ModelFeedforwardOptions&)> set;
  const char* field;
};

void PrintTo(const CoverRefusal& c, std::ostream* os) { *os << c.name; }

class ModelFeedforwardAlongMoveRefusal : public ::testing::TestWithParam<CoverRefusal> {};

TEST_P(ModelFeedforwardAlongMoveRefusal, IsRefusedNamingTheArgumentBeforeAnythingRuns) {
  ModelFeedforwardOptions options;
  options.reference_shaping = ReferenceShaping::MODES_ALONG_MOVE;
  GetParam().set(options);
  const RowMajorMatrixXd reference = QuinticMove(Ur5Start(), Ur5Goal(), 200, 20);
  EXPECT_EQ(ThrownField([&] { Feedforward().ProcessTrajectory(reference, kSampleTimeS, options); }), GetParam().field);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, ModelFeedforwardAlongMoveRefusal,
    ::testing::Values(
        CoverRefusal{"one_pose", [](ModelFeedforwardOptions& o) { o.along_move.poses = 1; }, "along_move_poses"},
        CoverRefusal{"step_of_one", [](ModelFeedforwardOptions& o) { o.along_move.band_step = 1.0; },
                     "along_move_band_step"},
        CoverRefusal{"step_nan", [](ModelFeedforwardOptions& o) { o.along_move.band_step = std::nan(""); },
                     "along_move_band_step"},
        CoverRefusal{"margin_below_one", [](ModelFeedforwardOptions& o) { o.along_move.band_margin = 0.95; },
                     "along_move_band_margin"},
        CoverRefusal{"margin_infinite", [](ModelFeedforwardOptions& o) { o.along_move.band_margin = INFINITY; },
                     "along_move_band_margin"},
        CoverRefusal{"negative_ranks", [](ModelFeedforwardOptions& o) { o.along_move_ranks = -1; },
                     "along_move_ranks"}),
    [](const auto& info) { return std::string(info.param.name); });

// A stream emits each row four samples after its reference row: it cannot
// wait for the goal's poses before the first row goes out.
TEST(ModelFeedforwardAlongMove, AStreamRefusesItNamingTheOptionAndWhy) {
  ModelFeedforwardOptions options;
  options.reference_shaping = ReferenceShaping::MODES_ALONG_MOVE;
  try {
    ModelFeedforwardStream stream(Feedforward(), kSampleTimeS, options);
    FAIL() << "a stream took modes along the move";
  } catch (const native::Error& error) {
    EXPECT_EQ(error.field.value_or(""), "reference_shaping");
    const std::string message = error.what();
    EXPECT_NE(message.find("a stream cannot shape the reference"), std::string::npos) << message;
    EXPECT_NE(message.find("the poses of the whole move"), std::string::npos) << message;
  }
}

}  // namespace
}  // namespace vantrel::testing
