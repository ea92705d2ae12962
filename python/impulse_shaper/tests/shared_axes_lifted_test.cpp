/*
 * Checks shapeSharedAxesLifted, which shapes a block of samples for several axes with one modal
 * matrix per sample, and takes and returns its state explicitly: input, position, velocity and
 * acceleration histories, the last delay and a seeded flag. Tests build a block with FreshBlock,
 * alter some fields, call Shape() and look at the result. In them, a block with at most initial_M
 * + 1 input rows has its histories resized as the delay changes, while one with more input rows
 * keeps them at a fixed capacity that the impulse must fit.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "control/impulse_shaper.h"
#include "modal_matrix.h"
#include "control/shared_axes_lifted.h"

namespace control {
namespace {

using testing::Mode;

// Impulse lengths at Ts = 0.1 s: 3 taps, 5 taps, 8 taps.
const Eigen::MatrixXd kThreeTaps = Mode(40.0, 0.05);
const Eigen::MatrixXd kFiveTaps = Mode(20.0, 0.05);
const Eigen::MatrixXd kEightTaps = Mode(10.0, 0.1);

// The full argument list of one call, held by name so that a test can change one part. Columns are
// axes. In the histories row 0 is the newest, so rows 1, 2, 3 run back in time.
struct Block {
  Eigen::MatrixXd command;
  std::vector<Eigen::MatrixXd> params;
  Eigen::MatrixXd input_history;
  Eigen::MatrixXd y_history;
  Eigen::MatrixXd v_history;
  Eigen::MatrixXd a_history;
  int initial_M = 0;
  bool seeded = false;
  double Ts = 0.1;

  SharedAxesLiftedResult Shape() const {
    return shapeSharedAxesLifted(command, params, input_history, y_history, v_history, a_history, initial_M, seeded,
                                 Ts);
  }
};

// Two axes, history rows as given, zeros everywhere.
Block FreshBlock(Eigen::Index samples, const Eigen::MatrixXd& mode, Eigen::Index input_rows, Eigen::Index output_rows,
                 int initial_M) {
  Block block;
  block.command.resize(samples, 2);
  for (Eigen::Index i = 0; i < samples; ++i) {
    block.command(i, 0) = std::sin(0.3 * i) + 0.1 * i;
    block.command(i, 1) = 2.0 - 0.05 * i * i;
  }
  block.params.assign(static_cast<std::size_t>(samples), mode);
  block.input_history = Eigen::MatrixXd::Zero(input_rows, 2);
  block.y_history = Eigen::MatrixXd::Zero(output_rows, 2);
  block.v_history = Eigen::MatrixXd::Zero(output_rows, 2);
  block.a_history = Eigen::MatrixXd::Zero(output_rows, 2);
  block.initial_M = initial_M;
  return block;
}

TEST(SharedAxesLifted, EmptyBlockHandsTheStateBack) {
  Block tracking = FreshBlock(0, kThreeTaps, 2, 2, 4);
  tracking.input_history << 1, 2, 3, 4;
  tracking.y_history << 5, 6, 7, 8;
  tracking.seeded = true;
  const SharedAxesLiftedResult r = tracking.Shape();
  EXPECT_EQ(r.positions.rows(), 0);
  EXPECT_EQ(r.M_sequence.size(), 0);
  EXPECT_TRUE(r.final_input_history == tracking.input_history);
  EXPECT_TRUE(r.final_impulse == Eigen::VectorXd::Ones(1));
  EXPECT_EQ(r.final_M, 4);
  EXPECT_TRUE(r.buffers_seeded);
  // Delay-tracking histories come back with three rows, the oldest repeated.
  Eigen::MatrixXd expected_y(3, 2);
  expected_y << 5, 6, 7, 8, 7, 8;
  EXPECT_TRUE(r.final_y_history == expected_y);

  // Without the seeded flag the stored rows count for nothing and three rows of zeros come back.
  tracking.seeded = false;
  EXPECT_TRUE(tracking.Shape().final_y_history == Eigen::MatrixXd::Zero(3, 2));

  // Six input rows are more than initial_M + 1 = 3, so this block has fixed capacity and its four
  // output rows return unchanged, even though it is not seeded.
  Block fixed = FreshBlock(0, kThreeTaps, 6, 4, 2);
  fixed.y_history.setRandom();
  EXPECT_TRUE(fixed.Shape().final_y_history == fixed.y_history);
}

TEST(SharedAxesLifted, UnseededBlockStartsFromItsFirstSample) {
  Block block = FreshBlock(1, kEightTaps, 1, 3, 0);
  block.input_history.setConstant(100.0);  // ignored: nothing real yet
  const SharedAxesLiftedResult r = block.Shape();
  // The taps sum to 1, so with the first command held as the whole past the output is that
  // command, and with no movement the velocity is 0.
  EXPECT_NEAR(r.positions(0, 0), block.command(0, 0), 1e-12);
  EXPECT_NEAR(r.positions(0, 1), block.command(0, 1), 1e-12);
  EXPECT_EQ(r.velocities.row(0).cwiseAbs().maxCoeff(), 0.0);
  EXPECT_EQ(r.final_y_history.rows(), 8);
  EXPECT_TRUE((r.final_y_history.rowwise() - r.positions.row(0)).cwiseAbs().maxCoeff() == 0.0);
}

TEST(SharedAxesLifted, DelayTrackingKeepsTheNewestCommandRows) {
  const Block block = FreshBlock(12, kEightTaps, 1, 3, 0);
  const SharedAxesLiftedResult r = block.Shape();
  EXPECT_TRUE((r.M_sequence.array() == 7).all());
  ASSERT_EQ(r.final_input_history.rows(), 8);
  for (Eigen::Index k = 0; k < 8; ++k) {
    EXPECT_TRUE(r.final_input_history.row(k) == block.command.row(11 - k)) << "row " << k;
  }
  EXPECT_EQ(r.final_y_history.rows(), 8);
  EXPECT_EQ(r.final_M, 7);
}

TEST(SharedAxesLifted, GrowingDelayRepeatsTheOldestInput) {
  Block block = FreshBlock(1, kFiveTaps, 3, 3, 2);
  block.input_history << 1, -1, 2, -2, 3, -3;
  block.y_history << 10, -10, 20, -20, 30, -30;
  block.v_history = block.y_history;
  block.a_history = block.y_history;
  block.seeded = true;
  const SharedAxesLiftedResult r = block.Shape();
  Eigen::MatrixXd inputs(5, 2);
  // The delay rises from 2 to 4, so five inputs are needed: the new command, the three stored rows
  // and one more copy of the oldest, 3, -3.
  inputs << block.command.row(0), 1, -1, 2, -2, 3, -3, 3, -3;
  EXPECT_TRUE(r.final_input_history == inputs);
  ASSERT_EQ(r.final_y_history.rows(), 5);
  EXPECT_TRUE(r.final_y_history.row(4) == r.final_y_history.row(3));
  EXPECT_TRUE(r.final_y_history.row(3) == (Eigen::RowVector2d(30, -30)));
}

TEST(SharedAxesLifted, ShortHistoryIsBroughtToTheImpulseLength) {
  // Two input rows while the previous and current delay is 7: the taps past
  // the second row read the oldest input rather than past the schedule.
  Block block = FreshBlock(10, kEightTaps, 2, 8, 7);
  block.input_history << 0.5, -0.5, 0.25, -0.25;
  block.seeded = true;
  const SharedAxesLiftedResult r = block.Shape();
  ASSERT_EQ(r.final_input_history.rows(), 8);

  const auto [taps, delay] = ImpulseShaper(0.1).compute_zvd_shaper(kEightTaps);
  auto input = [&](Eigen::Index j, Eigen::Index axis) {
    // Index -1 is the newest history row and everything earlier is the second row: at sample 0,
    // tap 7 asks for input -7 and gets 0.25 on axis 0.
    return j >= 0 ? block.command(j, axis) : j == -1 ? block.input_history(0, axis) : block.input_history(1, axis);
  };
  for (Eigen::Index i = 0; i < 10; ++i) {
    for (Eigen::Index axis = 0; axis < 2; ++axis) {
      double expected = 0.0;
      for (int k = 0; k <= delay; ++k) {
        expected += taps[k] * input(i - k, axis);
      }
      EXPECT_NEAR(r.positions(i, axis), expected, 1e-12) << "sample " << i << " axis " << axis;
    }
  }
}

TEST(SharedAxesLifted, FixedCapacityAcceptsAnImpulseAsLongAsTheHistory) {
  // H rows reach back H - 1 samples, the current input being row 0, so five rows just hold the
  // five taps of delay 4, and four rows are refused rather than the impulse being cut short.
  const Block exact = FreshBlock(4, kFiveTaps, 5, 3, 0);
  EXPECT_EQ(exact.Shape().final_M, 4) << "L = H";
  EXPECT_EQ(exact.Shape().final_input_history.rows(), 5);
  try {
    FreshBlock(4, kFiveTaps, 4, 3, 0).Shape();
    FAIL() << "L = H + 1 accepted";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "computed ZVD delay exceeds fixed shaper history capacity");
  }
}

TEST(SharedAxesLifted, AccelerationsAreSecondDifferences) {
  // A parabola in both axes with second derivatives 2 and -6: past the
  // start-up, a unit-gain filter's output has the same second derivative.
  struct Case {
    Eigen::Index input_rows;
    Eigen::Index output_rows;
    int initial_M;
  };
  // The first case tracks the delay; the other two have fixed capacity, with fewer and with more
  // than three output rows.
  for (const Case c : {Case{1, 3, 0}, Case{6, 2, 0}, Case{6, 5, 0}}) {
    Block block = FreshBlock(40, kThreeTaps, c.input_rows, c.output_rows, c.initial_M);
    for (Eigen::Index i = 0; i < 40; ++i) {
      const double t = block.Ts * static_cast<double>(i);
      block.command(i, 0) = t * t;
      block.command(i, 1) = -3.0 * t * t;
    }
    const SharedAxesLiftedResult r = block.Shape();
    // With a delay of 2, a second difference over samples i to i - 2 draws on inputs back to i -
    // 4, so from sample 6 on the held start no longer matters.
    for (Eigen::Index i = 6; i < 40; ++i) {
      EXPECT_NEAR(r.accelerations(i, 0), 2.0, 1e-9) << "sample " << i << ", " << c.output_rows << " history rows";
      EXPECT_NEAR(r.accelerations(i, 1), -6.0, 1e-9) << "sample " << i << ", " << c.output_rows << " history rows";
    }
  }
}

TEST(SharedAxesLifted, OneHistoryRowGivesNoRates) {
  // Rates need an earlier position, and one output row leaves no place for it, so both stay at 0
  // while the command moves.
  const SharedAxesLiftedResult r = FreshBlock(10, kThreeTaps, 4, 1, 0).Shape();
  EXPECT_EQ(r.velocities.cwiseAbs().maxCoeff(), 0.0);
  EXPECT_EQ(r.accelerations.cwiseAbs().maxCoeff(), 0.0);
}

TEST(SharedAxesLifted, ReturnedRatesKeepWhatWasComputedWhenShaped) {
  const Block block = FreshBlock(10, kThreeTaps, 1, 3, 0);
  const SharedAxesLiftedResult r = block.Shape();
  // The newest history row keeps its backward velocity; the row before it now
  // holds the central difference, while the result keeps the backward one.
  EXPECT_DOUBLE_EQ(r.final_v_history(0, 0), r.velocities(9, 0));
  // Sample 8 can have a central difference only once sample 9 exists: (y9 - y7) / 0.2. The
  // velocity in the result was fixed before that, so the two can differ for the same sample.
  EXPECT_DOUBLE_EQ(r.final_v_history(1, 0), (r.positions(9, 0) - r.positions(7, 0)) / (2 * block.Ts));
  EXPECT_DOUBLE_EQ(r.velocities(8, 0), (r.positions(8, 0) - r.positions(7, 0)) / block.Ts);
}

struct BadBlock {
  std::string name;
  Block block;
  std::string message;
};

class SharedAxesLiftedRefuses : public ::testing::TestWithParam<BadBlock> {};

TEST_P(SharedAxesLiftedRefuses, WithTheArgumentsMessage) {
  try {
    GetParam().block.Shape();
    FAIL() << "no exception";
  } catch (const std::invalid_argument& error) {
    EXPECT_EQ(std::string(error.what()), GetParam().message);
  }
}

// Starts from a block that Shape() accepts, so the change made to it is what the refusal is about.
template <typename Change>
Block Broken(Change change) {
  Block block = FreshBlock(4, kThreeTaps, 1, 3, 0);
  change(block);
  return block;
}

// The last argument names each case; gtest needs these names unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, SharedAxesLiftedRefuses,
    ::testing::Values(
        BadBlock{"NaNSampleTimeFirst", Broken([](Block& b) {
                   // Three faults at once: the message expected shows that the sample time is
                   // checked before the delay and the shapes. NaN also fails every comparison, so
                   // a test for Ts <= 0 alone would miss it.
                   b.Ts = std::nan("");
                   b.initial_M = -1;
                   b.command.resize(4, 0);
                 }),
                 "sample_time must be positive"},
        BadBlock{"ZeroSampleTime", Broken([](Block& b) { b.Ts = 0.0; }), "sample_time must be positive"},
        BadBlock{"NegativeDelay", Broken([](Block& b) { b.initial_M = -1; }), "initial_M must be non-negative"},
        BadBlock{"NoAxes", Broken([](Block& b) { b.command.resize(4, 0); }),
                 "command and initial histories must be non-empty 2D arrays. Expected shape (N, A) with A >= 1 for command; got (4, 0)."},
        BadBlock{"NoInputHistory", Broken([](Block& b) { b.input_history.resize(0, 2); }),
                 "command and initial histories must be non-empty 2D arrays. Expected shape (H, A) with H >= 1 for initial_input_history; got (0, 2)."},
        BadBlock{"ParamsLength", Broken([](Block& b) { b.params.pop_back(); }),
                 "params_sequence length must match command samples. Expected length 4; got 3."},
        BadBlock{"HistoryAxes", Broken([](Block& b) { b.a_history = Eigen::MatrixXd::Zero(3, 3); }),
                 "history axis counts must match command axis count. Expected shape (H, 2) for initial_a_history; got (3, 3)."},
        BadBlock{"EmptyOutputHistories", Broken([](Block& b) {
                   // All three histories are emptied together, so their lengths agree and the
                   // refusal is for being empty rather than for a mismatch.
                   b.y_history.resize(0, 2);
                   b.v_history.resize(0, 2);
                   b.a_history.resize(0, 2);
                 }),
                 "output histories must be non-empty. Expected shape (H, 2) with H >= 1 for initial_y_history; got (0, 2)."},
        BadBlock{"OutputLengths", Broken([](Block& b) { b.v_history = Eigen::MatrixXd::Zero(4, 2); }),
                 "output history lengths must match. Expected shape (3, 2) for initial_v_history; got (4, 2)."},
        BadBlock{"BadModeMidBlock", Broken([](Block& b) { b.params[2] = Mode(40.0, 0.0); }),
                 "Damping ratio must be between 0 and 1"}),
    [](const ::testing::TestParamInfo<BadBlock>& info) { return info.param.name; });

}  // namespace
}  // namespace control
