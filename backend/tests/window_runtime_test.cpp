// The session as the runtime of a window stream: windows and tails add up to
// the whole trajectory, tail chunks to the whole tail, and the modal
// snapshots follow their strategy.

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "backend_test_support.h"
#include "vantrel/control/shaper/backend/backend_input_checks.h"
#include "vantrel/control/shaper/backend/shaper_core.h"
#include "vantrel/testing/expect_error.h"

namespace vantrel::control::shaper::backend {
namespace {

using native::ErrorCode;
using native::RowMajorMatrixXd;
using testing::Rows;
using testing::Vec;

// Drives a shaping session by hand, window by window, and checks its rows against a second session
// that gets the whole trajectory in one call. The command is differentiated once, cut into slices
// and shaped in order; the session remembers where the last window ended, so a tail has to follow
// the last window. The other tests cover a session that has shaped nothing yet, refused input, and
// the choice between modes the caller gives and modes the session infers.
constexpr double kDt = 0.004;

const Eigen::VectorXd& Home() { return fixtures::Ur5Home(); }

RowMajorMatrixXd Move() {
  return fixtures::QuinticMove(Home(), Home() + Vec({0.3, -0.2, 0.25, 0.1, -0.15, 0.2}), 0.5, kDt, 0.02, 0.0);
}

// One row per axis with the frequency first: axis a gets 25 + 4a rad/s, so the six run from 25 to
// 45.
std::vector<runtime::ModalParameterMatrix> FixedModes() {
  std::vector<runtime::ModalParameterMatrix> modes;
  for (int a = 0; a < 6; ++a) modes.push_back(Rows({{25.0 + 4.0 * a, 0.06}}));
  return modes;
}

// Cuts the half-open range [from, from + rows) out of all four sources, so stop_index is one past
// the last row and equals the next window's start_index. The caller keeps from + rows within the
// source.
window::TrajectoryWindow Window(const RowMajorMatrixXd& command, const RowMajorMatrixXd& velocity,
                                const RowMajorMatrixXd& acceleration, const Eigen::VectorXd& time, Eigen::Index from,
                                Eigen::Index rows) {
  window::TrajectoryWindow window;
  window.command = command.middleRows(from, rows);
  window.command_velocity = velocity.middleRows(from, rows);
  window.command_acceleration = acceleration.middleRows(from, rows);
  window.time_s = time.segment(from, rows);
  window.start_index = static_cast<std::size_t>(from);
  window.stop_index = static_cast<std::size_t>(from + rows);
  return window;
}

void ExpectSameRows(const native::ShapedTrajectory& actual, const native::ShapedTrajectory& expected) {
  // A wrong row count leaves this helper here, before the subtractions, which need operands of
  // equal size.
  ASSERT_EQ(actual.positions.rows(), expected.positions.rows());
  EXPECT_LE((actual.positions - expected.positions).cwiseAbs().maxCoeff(), 1e-12);
  // The tolerance loosens a thousandfold with each derivative: one difference over 0.004 s already
  // magnifies rounding error 250 times.
  EXPECT_LE((actual.velocities - expected.velocities).cwiseAbs().maxCoeff(), 1e-9);
  EXPECT_LE((actual.accelerations - expected.accelerations).cwiseAbs().maxCoeff(), 1e-6);
  EXPECT_LE((actual.time - expected.time).cwiseAbs().maxCoeff(), 1e-12);
}

// Joins the parts in the order given, without sorting or checking their times. It starts from zero
// rows but six columns, so that the first part is stacked like the later ones.
native::ShapedTrajectory Concatenate(const std::vector<native::ShapedTrajectory>& parts) {
  native::ShapedTrajectory whole{RowMajorMatrixXd(0, 6), RowMajorMatrixXd(0, 6), RowMajorMatrixXd(0, 6),
                                 Eigen::VectorXd(0)};
  for (const auto& part : parts) {
    whole.positions = fixtures::Stacked(whole.positions, part.positions);
    whole.velocities = fixtures::Stacked(whole.velocities, part.velocities);
    whole.accelerations = fixtures::Stacked(whole.accelerations, part.accelerations);
    // The joined times need a vector of their own, because resizing whole.time in place would lose
    // the values still to be copied.
    Eigen::VectorXd time(whole.time.size() + part.time.size());
    time << whole.time, part.time;
    whole.time = time;
  }
  return whole;
}

// Weight 1 and fixed modes: windows of 17 rows shaped in turn, then the
// tail, give ProcessTrajectory's rows with its tail; the tail in chunks of
// 4 gives the same tail.
TEST(WindowRuntime, WindowsAndTailAddUpToTheWholeTrajectory) {
  const RowMajorMatrixXd move = Move();
  ShaperCore whole_core(fixtures::Ur5Configuration(kDt));
  ProcessTrajectoryRequest request;
  request.position_rad = move;
  // Without a residual strategy the reference is plain shaping, which is what the windows below
  // are compared with.
  request.residual_shaping_strategy.reset();
  request.fixed_modal_params_by_axis = FixedModes();
  const native::ShapedTrajectory whole = whole_core.ProcessTrajectory(request);

  // Differentiated over the whole move and sliced afterwards, so a row's derivatives do not depend
  // on where a window happens to be cut.
  const RowMajorMatrixXd velocity = SampleGradient(move, kDt);
  const RowMajorMatrixXd acceleration = SampleGradient(velocity, kDt);
  const Eigen::VectorXd time = testing::UniformTimes(0.0, kDt, move.rows());
  // Each pass shapes the same windows in a new session, because the tail of one pass would
  // otherwise be the history of the next.
  for (const bool chunked : {false, true}) {
    ShaperCore core(fixtures::Ur5Configuration(kDt));
    std::vector<native::ShapedTrajectory> parts;
    for (Eigen::Index from = 0; from < move.rows(); from += 17) {
      // The last window takes what is left: a move of 130 rows would give seven windows of 17 and
      // one of 11.
      const Eigen::Index rows = std::min<Eigen::Index>(17, move.rows() - from);
      parts.push_back(core.ProcessWindow(Window(move, velocity, acceleration, time, from, rows), 1.0, std::nullopt,
                                         FixedModes(), ModalInferenceStrategy::FIXED));
    }
    const Eigen::VectorXd held = parts.back().positions.bottomRows(1).transpose();
    // Home() is only the answer for a session without history; after a window the session must
    // report the last shaped row, exactly.
    EXPECT_EQ(core.LastShapedPosition(Home()), held);
    const double end_s = time[time.size() - 1];
    if (!chunked) {
      parts.push_back(core.FinalizeTail(held, end_s, 0));
    } else {
      const std::vector<std::size_t> support = core.TailSupportSamples();
      const auto tail_rows = static_cast<std::size_t>(whole.positions.rows() - move.rows());
      // The longest support over the axes is the length of the tail. The chunk loop below relies
      // on it to cover the tail completely.
      ASSERT_EQ(*std::max_element(support.begin(), support.end()), tail_rows);
      for (std::size_t done = 0; done < tail_rows; done += 4) {
        const std::size_t count = std::min<std::size_t>(4, tail_rows - done);
        // The time passed is that of the sample before the chunk. The second chunk (done = 4)
        // starts at index move.rows() + 4 and gets end_s + 0.016, so its first row lies at end_s +
        // 0.020.
        parts.push_back(core.ShapeTailChunk(held, end_s + static_cast<double>(done) * kDt,
                                            static_cast<std::size_t>(move.rows()) + done, count, support));
      }
    }
    ExpectSameRows(Concatenate(parts), whole);
    // Both ways of finishing must also leave the session at the same place, the last row of the
    // tail.
    EXPECT_EQ(core.LastShapedPosition(Home()), whole.positions.bottomRows(1).transpose());
  }
}

TEST(WindowRuntime, TailsOfAnUnseededSessionAndChunksOfAnyLength) {
  ShaperCore core(fixtures::Ur5Configuration(kDt));
  // Nothing has been shaped, so there is nothing to run out: the tail has no rows but keeps its
  // six columns, and can still be stacked.
  const native::ShapedTrajectory none = core.FinalizeTail(Home(), 1.0, 7);
  EXPECT_EQ(none.positions.rows(), 0);
  EXPECT_EQ(none.positions.cols(), 6);
  // Twice Home() differs from the position given to FinalizeTail above, which shows that the
  // answer is the argument and not something that call left behind.
  EXPECT_EQ(core.LastShapedPosition(Home() * 2.0), Home() * 2.0);
  EXPECT_EQ(core.ShapeTailChunk(Home(), 1.0, 0, 0, {}).positions.rows(), 0);

  // A mode of 2000 rad/s is one sample of delay at this period; a chunk of
  // three still takes three rows from its shaper, holding the input.
  std::vector<runtime::ModalParameterMatrix> fast(6, Rows({{2000.0, 0.06}}));
  window::TrajectoryWindow window = Window(Move(), RowMajorMatrixXd::Zero(Move().rows(), 6),
                                           RowMajorMatrixXd::Zero(Move().rows(), 6),
                                           testing::UniformTimes(0.0, kDt, Move().rows()), 0, 30);
  // This window gives the session its history. The period, 2π/2000 s or about 3.1 ms, is shorter
  // than the 4 ms sample, hence a support of one sample on every axis.
  core.ProcessWindow(window, 1.0, std::nullopt, fast, ModalInferenceStrategy::FIXED);
  ASSERT_EQ(core.TailSupportSamples(), std::vector<std::size_t>(6, 1));
  const Eigen::VectorXd held = window.command.bottomRows(1).transpose();
  const native::ShapedTrajectory chunk = core.ShapeTailChunk(held, 2.0, 30, 3, {1, 1, 1, 1, 1, 1});
  ASSERT_EQ(chunk.positions.rows(), 3);
  // Only the last two rows are held to the input: with a support of one sample, the first row may
  // still carry part of the sample before the chunk.
  EXPECT_LE((chunk.positions.bottomRows(2) - held.transpose().replicate(2, 1)).cwiseAbs().maxCoeff(), 1e-12);
  EXPECT_EQ(chunk.time, Vec({2.0 + kDt, 2.0 + 2 * kDt, 2.0 + 3 * kDt}));
  // The session has six joints, so a position of five is refused by its shape before any tail is
  // returned.
  testing::ExpectNativeError([&] { core.FinalizeTail(held.head(5), 0.0, 0); },
                             {ErrorCode::InvalidShape, "held_position length must match num_joints. Expected shape (6,); got (5,).", "held_position",
                              std::nullopt});
}

TEST(WindowRuntime, WindowsAreCheckedAsTrajectories) {
  ShaperCore core(fixtures::Ur5Configuration(kDt));
  window::TrajectoryWindow window = Window(Move(), RowMajorMatrixXd::Zero(Move().rows(), 6),
                                           RowMajorMatrixXd::Zero(Move().rows(), 6),
                                           testing::UniformTimes(0.0, kDt, Move().rows()), 0, 10);
  // Here modes given together with ADAPTIVE are an error, whereas SelectResidualModalSnapshot
  // accepts the same pair and ignores the modes.
  testing::ExpectInvalidArgument(
      [&] { core.ProcessWindow(window, 1.0, std::nullopt, FixedModes(), ModalInferenceStrategy::ADAPTIVE); },
      "fixed_modal_params_by_axis requires fixed modal inference", "fixed_modal_params_by_axis");
  // Two equal neighbouring times are enough to be refused; time need not run backwards.
  window.time_s[4] = window.time_s[3];
  testing::ExpectInvalidArgument(
      [&] { core.ProcessWindow(window, 1.0, std::nullopt, {}, ModalInferenceStrategy::FIXED); },
      "time_s must be strictly increasing", "time_s");
  // Neither refused window may leave a trace: the session still answers with the fallback, as one
  // that has shaped nothing.
  EXPECT_EQ(core.LastShapedPosition(Home()), Home());
}

TEST(WindowRuntime, ModalSnapshotsFollowTheirStrategy) {
  ShaperCore core(fixtures::Ur5Configuration(kDt));
  const RowMajorMatrixXd states = Move();
  const RowMajorMatrixXd velocity = SampleGradient(states, kDt);
  const RowMajorMatrixXd acceleration = SampleGradient(velocity, kDt);
  const auto attach = static_cast<std::size_t>(states.rows() - 10);

  // Given modes win only under FIXED.
  EXPECT_EQ(core.SelectResidualModalSnapshot(states, velocity, acceleration, attach, ModalInferenceStrategy::FIXED,
                                             FixedModes()),
            FixedModes());
  const auto inferred = core.SelectResidualModalSnapshot(states, velocity, acceleration, attach,
                                                         ModalInferenceStrategy::ADAPTIVE, FixedModes());
  EXPECT_NE(inferred, FixedModes());
  // FIXED without given modes falls back to inference at the attach index. A new session gets the
  // same result as the used one, so earlier calls do not influence it.
  ShaperCore fresh(fixtures::Ur5Configuration(kDt));
  EXPECT_EQ(fresh.SelectResidualModalSnapshot(states, velocity, acceleration, attach, ModalInferenceStrategy::FIXED,
                                              {}),
            inferred);
  // The number of rows is one past the last valid index, the smallest value that has to be
  // refused.
  testing::ExpectInvalidArgument(
      [&] {
        core.SelectResidualModalSnapshot(states, velocity, acceleration, static_cast<std::size_t>(states.rows()),
                                         ModalInferenceStrategy::ADAPTIVE, {});
      },
      "attach_index must identify one source state", "attach_index");

  // The fixed snapshot is what a fixed trajectory of those states is shaped
  // with (under the per-axis policy, which passes each axis's modes on).
  BackendConfiguration per_axis = fixtures::Ur5Configuration(kDt);
  per_axis.shared_impulse_policy = runtime::SharedImpulsePolicy::PER_AXIS;
  per_axis.shared_impulse_shapes_all_joints = false;
  // Two sessions, so that the snapshot cannot simply read back modes that the shaped trajectory
  // has stored.
  ShaperCore snapshot(per_axis);
  ShaperCore shaped(per_axis);
  const auto fixed = snapshot.SelectFixedModalSnapshot(states, velocity, acceleration);
  ProcessTrajectoryRequest request;
  request.position_rad = states;
  request.residual_shaping_strategy.reset();
  shaped.ProcessTrajectory(request);
  // The effective modes are dereferenced here, which is why the trajectory has to be processed
  // first.
  EXPECT_EQ(fixed, *shaped.LastEffectiveModalParamsByAxis());
  // The empty states are reported although the velocities and accelerations passed along have a
  // different number of rows.
  testing::ExpectNativeError([&] { snapshot.SelectFixedModalSnapshot(RowMajorMatrixXd(0, 6), velocity, acceleration); },
                             {ErrorCode::InvalidShape, "states must be shaped [N, num_joints]. Expected shape (N, 6) with N >= 1; got (0, 6).", "states",
                              std::nullopt});
}

}  // namespace
}  // namespace vantrel::control::shaper::backend
