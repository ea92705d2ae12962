// Window-by-window optimisation with carried state: pinning, bounds,
// cross-fades, all-or-nothing windows and derivatives across windows.

#include "vantrel/joint_tracker/detail/streaming_optimizer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "test_support.h"
#include "vantrel/joint_tracker/detail/trajectory_columns.h"
#include "vantrel/testing/expect_error.h"

namespace vantrel::joint_tracker {
namespace {

using detail::JointAxisRuntimeModel;
using detail::FullTrajectoryOptimizationResult;
using detail::StreamingOptimizerState;
using testing::Lag;
using testing::Mode;
using testing::Model;
using testing::SmoothMove;
using vantrel::testing::ExpectStdError;

// Runs OptimizeStreamingWindow() over successive cuts of a smooth reference and checks both the
// commands and the state it carries from call to call. CreateStreamingOptimizerState() prepares
// that state from the models, Window() cuts the reference, and WindowLength() says how long a cut
// must be for the state's axes. A call emits its apply count of samples and updates the state, so
// a continuous motion needs the next window to start that many rows later. Several tests copy the
// state or build a second one to compare two runs from the same history.
constexpr double kDt = 0.01;

// The reference rows [first, first + count), held at the last row past the end.
JointTrajectory Window(const std::vector<std::vector<double>>& rows, std::size_t first, std::size_t count) {
  std::vector<std::vector<double>> window;
  // The index is clamped to the last row: with 120 rows, first = 118 and count = 4 give rows 118,
  // 119, 119, 119.
  for (std::size_t k = 0; k < count; ++k) window.push_back(rows[std::min(first + k, rows.size() - 1)]);
  std::vector<JointSample> samples(count);
  for (std::size_t k = 0; k < count; ++k) {
    samples[k].positions_rad = window[k];
    // Times count from the start of the whole reference, not of the window, and run on through the
    // held rows.
    samples[k].time_s = static_cast<double>(first + k) * kDt;
  }
  return JointTrajectory(std::move(samples));
}

// The longest of the apply count and all axis horizons, so that one shared window covers the joint
// that looks furthest ahead.
std::size_t WindowLength(const StreamingOptimizerState& state) {
  std::size_t length = static_cast<std::size_t>(state.apply_samples);
  for (const auto& axis : state.axes) {
    length = std::max(length, static_cast<std::size_t>(axis.horizon_samples));
  }
  return length;
}

class StreamingOptimizer : public ::testing::Test {
 protected:
  std::vector<JointAxisRuntimeModel> models_ = {Model(0, Lag(0.05)), Model(1, Mode(6.0, 0.7)), Model(2, Lag(0.08))};
  // Starts at {0, 0.1, 0.2}, which also become the origins, and rests at {0.3, 0.7, 1.1} from row
  // 40 on.
  std::vector<std::vector<double>> rows_ = SmoothMove(120, 3, 0.3, 40);
  std::vector<double> origins_ = rows_.front();
};

TEST_F(StreamingOptimizer, StateIsPreparedOncePerJoint) {
  // Four joints but three models: joint 3 has none and must still get an axis entry.
  const StreamingOptimizerState state = detail::CreateStreamingOptimizerState(4, models_, {}, kDt);
  ASSERT_EQ(state.axes.size(), 4u);
  EXPECT_FALSE(state.axes[3].modeled);
  EXPECT_EQ(state.axes[3].input_bound, 1e-4);
  int smallest = std::numeric_limits<int>::max();
  for (int j = 0; j < 3; ++j) {
    const auto& axis = state.axes[static_cast<std::size_t>(j)];
    ASSERT_TRUE(axis.modeled);
    // The axis with the shortest impulse response sets the shared apply count. Impulse horizons of
    // 20, 30 and 40 samples, for example, give 15, 22 and 30, so 15 is applied on all joints.
    smallest = std::min(smallest, std::max(1, static_cast<int>(axis.impulse_horizon_samples * 0.75)));
    EXPECT_EQ(axis.state, std::vector<double>(axis.model.A.rows, 0.0));
    EXPECT_TRUE(axis.previous_solution.empty());
  }
  EXPECT_EQ(state.apply_samples, smallest);
  for (int j = 0; j < 3; ++j) {
    const auto& axis = state.axes[static_cast<std::size_t>(j)];
    // The horizon reaches one impulse response past the applied samples: with 15 applied and an
    // impulse horizon of 20 it is 35 samples.
    EXPECT_EQ(axis.horizon_samples, std::max(2, smallest + axis.impulse_horizon_samples));
    EXPECT_EQ(axis.forced_response.rows, static_cast<std::uint64_t>(axis.horizon_samples));
  }
  EXPECT_EQ(state.solve_count, 0u);
}

TEST_F(StreamingOptimizer, WithoutModelsTheReferencePassesThrough) {
  StreamingOptimizerState state = detail::CreateStreamingOptimizerState(3, {}, {}, kDt);
  EXPECT_EQ(state.apply_samples, 1);
  const auto result = detail::OptimizeStreamingWindow(Window(rows_, 5, 3), origins_, 1, &state, {}, kDt);
  // This is the first window on the state, yet the output is row 5 and not the origin: a joint
  // without a model is not pinned.
  EXPECT_EQ(result.trajectory.samples()[0].positions_rad, rows_[5]);
  for (const auto& summary : result.axes) EXPECT_FALSE(summary.modeled);
}

TEST_F(StreamingOptimizer, OnlyTheFirstWindowIsPinnedAtTheOrigin) {
  StreamingOptimizerState state = detail::CreateStreamingOptimizerState(3, models_, {}, kDt);
  const std::size_t length = WindowLength(state);
  const auto apply = static_cast<std::uint64_t>(state.apply_samples);
  // A reference that starts away from its origin: the pin is visible.
  std::vector<std::vector<double>> jumped = rows_;
  // Joint 0 now starts at 0.2 while its origin stays at 0.
  for (auto& row : jumped) row[0] += 0.2;
  const auto first = detail::OptimizeStreamingWindow(Window(jumped, 0, length), origins_, apply, &state, {}, kDt);
  EXPECT_NEAR(first.trajectory.samples()[0].positions_rad[0], origins_[0], 1e-9);
  const auto second =
      detail::OptimizeStreamingWindow(Window(jumped, apply, length), origins_, apply, &state, {}, kDt);
  // A pin repeated in the second window would put this command back on the origin.
  EXPECT_GT(std::abs(second.trajectory.samples()[0].positions_rad[0] - origins_[0]), 1e-3);
  // Counts windows, not joints: two windows of three joints make 2.
  EXPECT_EQ(state.solve_count, 2u);
}

TEST_F(StreamingOptimizer, BoundGrowsWithTheReferenceButNeverShrinks) {
  StreamingOptimizerState state = detail::CreateStreamingOptimizerState(3, models_, {}, kDt);
  const std::size_t length = WindowLength(state);
  // From row 60 on joint 1 rests at 0.7, which is 0.6 from its origin of 0.1, so its bound becomes
  // 1.2.
  detail::OptimizeStreamingWindow(Window(rows_, 60, length), origins_, 1, &state, {}, kDt);
  const double after_large = state.axes[1].input_bound;
  EXPECT_NEAR(after_large, 2.0 * 0.6, 1e-12);  // 2 · the largest deviation of joint 1
  // Going back to row 0 offers no deviation above 0.6, so a bound recomputed from this window
  // alone could come out smaller.
  detail::OptimizeStreamingWindow(Window(rows_, 0, length), origins_, 1, &state, {}, kDt);
  EXPECT_EQ(state.axes[1].input_bound, after_large);
}

TEST_F(StreamingOptimizer, MalformedCallsChangeNothing) {
  StreamingOptimizerState state = detail::CreateStreamingOptimizerState(3, models_, {}, kDt);
  const std::size_t length = WindowLength(state);
  const JointTrajectory window = Window(rows_, 0, length);
  // One row of two joints: an apply count of 1 fits its length, which leaves the joint count as
  // the mismatch.
  const JointTrajectory two_joints = JointTrajectory::FromPositions({{0.0, 0.0}}, kDt);
  struct Case {
    const JointTrajectory* window;
    std::vector<double> origins;
    std::uint64_t apply;
    StreamingOptimizerState* state;
    const char* message;
  };
  const Case cases[] = {
      {&window, origins_, 1, nullptr, "Streaming optimizer state must not be null."},
      {&window, origins_, 0, &state, "Streaming apply_samples must be positive."},
      {&window, origins_, length + 1, &state, "Streaming apply_samples cannot exceed the reference window."},
      {&two_joints, origins_, 1, &state, "Streaming optimizer axis count does not match the reference."},
      {&window, {0.0, 0.1}, 1, &state, "Streaming optimizer axis count does not match the reference."},
  };
  for (const auto& c : cases) {
    ExpectStdError<std::invalid_argument>(
        [&] { detail::OptimizeStreamingWindow(*c.window, c.origins, c.apply, c.state, {}, kDt); }, c.message);
  }
  // An apply count of 1 exceeds an empty window as well, so the expected message also settles
  // which complaint takes precedence.
  const JointTrajectory empty;
  ExpectStdError<std::invalid_argument>(
      [&] { detail::OptimizeStreamingWindow(empty, origins_, 1, &state, {}, kDt); },
      "Streaming reference window must not be empty.");
  EXPECT_EQ(state.solve_count, 0u);
  EXPECT_TRUE(state.axes[0].previous_solution.empty());
}

// A NaN origin on joint 2 of 3 fails that joint's QP after joints 0 and 1
// have been solved: none of them may advance, and the window can be retried.
TEST_F(StreamingOptimizer, AFailedWindowAdvancesNoJoint) {
  StreamingOptimizerState state = detail::CreateStreamingOptimizerState(3, models_, {}, kDt);
  // Does not see the failing call, and so serves as the baseline for both the untouched state and
  // the retry.
  StreamingOptimizerState fresh = detail::CreateStreamingOptimizerState(3, models_, {}, kDt);
  const std::size_t length = WindowLength(state);
  const auto apply = static_cast<std::uint64_t>(state.apply_samples);
  std::vector<double> broken = origins_;
  broken[2] = std::numeric_limits<double>::quiet_NaN();
  EXPECT_THROW(detail::OptimizeStreamingWindow(Window(rows_, 0, length), broken, apply, &state, {}, kDt),
               std::invalid_argument);
  EXPECT_EQ(state.solve_count, 0u);
  for (int j = 0; j < 3; ++j) {
    EXPECT_EQ(state.axes[static_cast<std::size_t>(j)].state, fresh.axes[static_cast<std::size_t>(j)].state) << j;
    EXPECT_TRUE(state.axes[static_cast<std::size_t>(j)].previous_solution.empty()) << j;
    EXPECT_FALSE(state.axes[static_cast<std::size_t>(j)].has_emitted) << j;
  }
  // The retry equals a first attempt on a fresh state, twice over.
  for (int window = 0; window < 2; ++window) {
    // The second round starts where the first one's applied samples ended, so it also compares the
    // state carried over from the retry.
    const JointTrajectory reference = Window(rows_, window * apply, length);
    const auto retried = detail::OptimizeStreamingWindow(reference, origins_, apply, &state, {}, kDt);
    const auto clean = detail::OptimizeStreamingWindow(reference, origins_, apply, &fresh, {}, kDt);
    // Compared exactly: equal state and equal input must give identical numbers, so even a tiny
    // leftover of the failed call would show.
    EXPECT_EQ(testing::PositionRows(retried.trajectory), testing::PositionRows(clean.trajectory));
  }
}

TEST_F(StreamingOptimizer, CrossFadeRampIsASmoothstepOverTheOverlap) {
  const std::vector<JointAxisRuntimeModel> lag = {Model(0, Lag(0.05))};
  // A throwaway state supplies the impulse horizon, which is needed to choose a scale that gives
  // exactly three applied samples.
  const int h = detail::CreateStreamingOptimizerState(1, lag, {}, kDt).axes[0].impulse_horizon_samples;
  JointTrackerOptimizerOptions options;
  options.is_command_window_overlap_enabled = true;
  options.window_overlap_scale = 1.0;
  // The product with h is cut to an integer, so aiming at 3.5 still gives 3 if rounding moves it
  // slightly; aiming at 3.0 could drop to 2.
  options.n_apply_scale = 3.5 / h;  // A = 3, so O = 3 and the ramp is (0, 0.5, 1)
  StreamingOptimizerState state = detail::CreateStreamingOptimizerState(1, lag, options, kDt);
  ASSERT_EQ(state.apply_samples, 3);
  JointTrackerOptimizerOptions without_overlap = options;
  without_overlap.is_command_window_overlap_enabled = false;
  const std::vector<std::vector<double>> rows = SmoothMove(80, 1, 0.3, 30);
  const std::size_t length = WindowLength(state);
  for (std::size_t k = 0; k < 4; ++k) {
    // Copied before the calls below, because the blended one replaces it in the state.
    const std::vector<double> previous = state.axes[0].previous_solution;
    // The unblended run works on a copy, so both runs start from the same history and its updates
    // are dropped after this round.
    StreamingOptimizerState raw = state;
    const JointTrajectory reference = Window(rows, 3 * k, length);
    const auto unblended = detail::OptimizeStreamingWindow(reference, {rows[0][0]}, 3, &raw, without_overlap, kDt);
    const auto blended = detail::OptimizeStreamingWindow(reference, {rows[0][0]}, 3, &state, options, kDt);
    const auto command = [&](const FullTrajectoryOptimizationResult& r, std::size_t i) {
      // Taken relative to the origin, as the entries of previous_solution are.
      return r.trajectory.samples()[i].positions_rad[0] - rows[0][0];
    };
    if (k == 0) {
      // Without an earlier solution there is nothing to blend with, so the first window must match
      // exactly.
      for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(command(blended, i), command(unblended, i));
      continue;
    }
    // Entries 0 to 2 were emitted by the window before, so entry 3 is its prediction for this
    // sample. The smoothstep 3t² − 2t³ at t = 0, 0.5 and 1 gives the new solution weights of 0,
    // 0.5 and 1.
    EXPECT_NEAR(command(blended, 0), previous[3], 1e-15) << k;
    EXPECT_NEAR(command(blended, 1), 0.5 * command(unblended, 1) + 0.5 * previous[4], 1e-15) << k;
    EXPECT_NEAR(command(blended, 2), command(unblended, 2), 1e-15) << k;
  }
}

// The cross-fade blends against the previous window's prediction for the
// same sample: after a window that emitted E_prev < A commands, that is entry
// E_prev + i of its solution, not A + i.
TEST_F(StreamingOptimizer, CrossFadeFollowsWhatThePreviousWindowEmitted) {
  JointTrackerOptimizerOptions options;
  options.is_command_window_overlap_enabled = true;
  options.window_overlap_scale = 0.01;  // O = 1: a single weight 0
  StreamingOptimizerState state = detail::CreateStreamingOptimizerState(3, models_, options, kDt);
  // With an apply count of 1, entries E_prev and A would be the same one and the test could not
  // tell them apart.
  ASSERT_GT(state.apply_samples, 2);
  const std::size_t length = WindowLength(state);
  std::vector<double> previous;
  for (std::size_t k = 0; k < 5; ++k) {
    const auto result =
        detail::OptimizeStreamingWindow(Window(rows_, k, length), origins_, 1, &state, options, kDt);
    if (k > 0) {
      // At weight 0 the command is purely the old prediction. One sample was emitted, so that is
      // entry 1, with the origin added back.
      EXPECT_NEAR(result.trajectory.samples()[0].positions_rad[1], origins_[1] + previous[1], 1e-15) << k;
    }
    previous = state.axes[1].previous_solution;
    EXPECT_EQ(state.axes[1].previous_emitted_samples, 1u);
  }
}

// One-sample windows (the sample adapter, pop_sample) report the motion:
// velocities and accelerations continue from the samples emitted before.
TEST_F(StreamingOptimizer, DerivativesContinueAcrossWindows) {
  StreamingOptimizerState state = detail::CreateStreamingOptimizerState(3, models_, {}, kDt);
  const std::size_t length = WindowLength(state);
  std::vector<JointSample> emitted;
  for (std::size_t k = 0; k < 14; ++k) {
    const auto result = detail::OptimizeStreamingWindow(Window(rows_, k, length), origins_, 1, &state, {}, kDt);
    emitted.push_back(result.trajectory.samples()[0]);
  }
  bool moving = false;
  // Starts at 2 because the acceleration there needs two velocities, and these reach back to
  // sample 0.
  for (std::size_t k = 2; k < emitted.size(); ++k) {
    for (std::size_t j = 0; j < 3; ++j) {
      const double v = (emitted[k].positions_rad[j] - emitted[k - 1].positions_rad[j]) / kDt;
      EXPECT_NEAR(emitted[k].velocities_rad_s[j], v, 1e-9) << k;
      const double a = (emitted[k].velocities_rad_s[j] - emitted[k - 1].velocities_rad_s[j]) / kDt;
      // Dividing by 0.01 turns an error of 1e-9 in both velocities into as much as 2e-7, so the
      // tolerance is wider than for the velocity.
      EXPECT_NEAR(emitted[k].accelerations_rad_s2[j], a, 1e-6) << k;
      moving = moving || std::abs(v) > 1e-3;
    }
  }
  EXPECT_TRUE(moving);

  // Longer windows: central differences reach back into the previous window.
  StreamingOptimizerState chunked = detail::CreateStreamingOptimizerState(3, models_, {}, kDt);
  const auto a = detail::OptimizeStreamingWindow(Window(rows_, 0, length), origins_, 4, &chunked, {}, kDt);
  const auto b = detail::OptimizeStreamingWindow(Window(rows_, 4, length), origins_, 4, &chunked, {}, kDt);
  for (std::size_t j = 0; j < 3; ++j) {
    // The last sample of a window has no successor yet, so its velocity is the backward difference
    // from sample 2 to 3.
    const double last = a.trajectory.samples()[3].positions_rad[j];
    EXPECT_NEAR(a.trajectory.samples()[3].velocities_rad_s[j],
                (last - a.trajectory.samples()[2].positions_rad[j]) / kDt, 1e-9);
    // Sample 4 of the motion has neighbours on both sides: sample 5 from its own window and sample
    // 3 from the one before, two steps apart.
    EXPECT_NEAR(b.trajectory.samples()[0].velocities_rad_s[j],
                (b.trajectory.samples()[1].positions_rad[j] - last) / (2.0 * kDt), 1e-9);
  }
}

}  // namespace
}  // namespace vantrel::joint_tracker
