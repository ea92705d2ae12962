/*
 * Checks that one session shaping several axes together behaves like independent references: an
 * ImpulseShaper per axis, a direct convolution, or a twin session fed the same rows. TestCommand
 * supplies the command rows, each row is paired with a mode matrix, ShapeTrajectory turns them
 * into positions, velocities, accelerations and delays, and Finalize yields the tail after the
 * last row. The session carries held inputs, the delay in use, a cached impulse and counters from
 * call to call, so the order of calls matters in each test. Error tests hand one of two equal
 * sessions a bad call, then use ExpectSameFuture to show that nothing observable in its shaping
 * state moved.
 */
#include "vantrel/control/runtime/shared_axis_shaper_session.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "shaping_test_support.h"
#include "vantrel/control/runtime/impulse_shaper.h"

namespace vantrel::control::runtime::testing {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kT = 0.01;

// The delays noted here depend on kT. A single mode needs one damped period, rounded up to whole
// samples: 2π / (20·√(1 − 0.05²)) is about 0.3146 s, or 31.46 samples, hence 32. For two modes the
// delays add: the 60 rad/s mode takes 10.69 samples, rounded to 11, and 32 + 11 = 43. Changing kT
// or a mode changes the capacities, row indices and expected delays used further down.
const ModalParameterMatrix kSlowMode = Modes({{20.0, 0.05}});               // delay 32
const ModalParameterMatrix kFastMode = Modes({{150.0, 0.1}});               // delay 5
const ModalParameterMatrix kTwoModes = Modes({{20.0, 0.05}, {60.0, 0.2}});  // delay 43

// Every axis gets a different signal, so results swapped or mixed between axes would show. Axis a
// is sin((1 + 0.7a)t) + 0.1a·t²; at t = 1 s, axis 2 is sin(2.4) + 0.2. Row 0 is zero on all axes,
// which is why tests that need a non-zero start reverse the rows.
native::RowMajorMatrixXd TestCommand(Eigen::Index rows, Eigen::Index axes) {
  native::RowMajorMatrixXd command(rows, axes);
  for (Eigen::Index i = 0; i < rows; ++i) {
    for (Eigen::Index a = 0; a < axes; ++a) {
      const double t = static_cast<double>(i) * kT;
      command(i, a) = std::sin((1.0 + 0.7 * static_cast<double>(a)) * t) + 0.1 * static_cast<double>(a) * t * t;
    }
  }
  return command;
}

// Modes that lengthen, shorten and lengthen the shared delay again.
std::vector<ModalParameterMatrix> ChangingModes(Eigen::Index rows) {
  std::vector<ModalParameterMatrix> modes;
  for (Eigen::Index i = 0; i < rows; ++i) {
    // Blocks of 37 rows: 0–36 have delay 32, 37–73 delay 5, 74–110 delay 43, 111–147 delay 5, and
    // then the cycle repeats. A block of 37 is longer than the delay of 32 but shorter than 43, so
    // the longest impulse still reaches into the block before it when its own block ends.
    const Eigen::Index phase = (i / 37) % 4;
    modes.push_back(phase == 0 ? kSlowMode : phase == 1 ? kFastMode : phase == 2 ? kTwoModes : kFastMode);
  }
  return modes;
}

// The parameter is the history capacity, handed unchanged to the session and to the reference
// shapers; nullopt sets no fixed capacity.
class SessionAgainstSeparateShapers : public ::testing::TestWithParam<std::optional<std::int64_t>> {};

// Per axis, the session is an ImpulseShaper driven with the same inputs and
// modes: through delays that grow and shrink, across calls, and in the tail.
TEST_P(SessionAgainstSeparateShapers, AgreeSampleBySample) {
  const Eigen::Index axes = 3;
  const Eigen::Index rows = 300;
  const native::RowMajorMatrixXd command = TestCommand(rows, axes);
  const std::vector<ModalParameterMatrix> modes = ChangingModes(rows);

  SharedAxisShaperSession session(axes, kT, GetParam());
  // Row 131 lies inside the block 111–147, so the modes are the same on both sides of the cut. The
  // first rows of the second call still look back into rows of the first, which fails unless the
  // session keeps its history between calls.
  const Eigen::Index split = 131;
  const SharedAxisShapingResult first =
      session.ShapeTrajectory(command.topRows(split), {modes.begin(), modes.begin() + split});
  const SharedAxisShapingResult second =
      session.ShapeTrajectory(command.bottomRows(rows - split), {modes.begin() + split, modes.end()});
  // The tail must be taken after both trajectory calls, since it continues from the last row and
  // the delay in use there.
  const SharedAxisShapingResult tail = session.Finalize();

  // Each axis gets a new shaper, driven from row 0 in order because its output depends on all it
  // has seen. The comparisons are exact, not within a tolerance: the session must do the same
  // arithmetic as the single shaper, and regrouping a sum could already break this. ASSERT stops
  // at the first differing sample, as later ones would mostly repeat the same failure.
  for (Eigen::Index a = 0; a < axes; ++a) {
    ImpulseShaper shaper(kT, GetParam());
    for (Eigen::Index i = 0; i < rows; ++i) {
      const ShapedSample expected = shaper.ShapeSample(command(i, a), modes[static_cast<std::size_t>(i)]);
      const SharedAxisShapingResult& part = i < split ? first : second;
      // Results are indexed from the start of their own call, so row 131 of the command is row 0
      // of the second result.
      const Eigen::Index row = i < split ? i : i - split;
      ASSERT_EQ(part.positions(row, a), expected.position) << "axis " << a << " sample " << i;
      ASSERT_EQ(part.velocities(row, a), expected.velocity) << "axis " << a << " sample " << i;
      ASSERT_EQ(part.accelerations(row, a), expected.acceleration) << "axis " << a << " sample " << i;
      EXPECT_EQ(part.delay_samples[row], shaper.delay_samples());
    }
    const std::vector<ShapedSample> expected_tail = shaper.Finalize();
    // The row counts must agree before the loop below indexes expected_tail by tail rows.
    ASSERT_EQ(tail.positions.rows(), static_cast<Eigen::Index>(expected_tail.size()));
    for (Eigen::Index j = 0; j < tail.positions.rows(); ++j) {
      const ShapedSample& e = expected_tail[static_cast<std::size_t>(j)];
      EXPECT_EQ(tail.positions(j, a), e.position);
      EXPECT_EQ(tail.velocities(j, a), e.velocity);
      EXPECT_EQ(tail.accelerations(j, a), e.acceleration);
      EXPECT_EQ(tail.delay_samples[j], shaper.delay_samples());
    }
  }
  // One set of modes per row serves all axes, so their delays must be equal whatever the value is.
  // The held inputs are a column vector with one entry per axis, hence the transpose of the last
  // command row.
  EXPECT_EQ(session.delay_samples_by_axis(), SampleCountVector::Constant(axes, session.delay_samples_by_axis()[0]));
  EXPECT_EQ(session.held_inputs(), command.row(rows - 1).transpose());
}

// A capacity of 43 is exactly the longest delay in ChangingModes, so it tests that the limit
// itself is still accepted; 100 leaves slack.
INSTANTIATE_TEST_SUITE_P(Capacities, SessionAgainstSeparateShapers,
                         ::testing::Values(std::nullopt, std::optional<std::int64_t>(43),
                                           std::optional<std::int64_t>(100)),
                         [](const ::testing::TestParamInfo<std::optional<std::int64_t>>& info) {
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names and needs them to be distinct, so the empty optional gets a
                           // word of its own.
                           return info.param ? "Capacity" + std::to_string(*info.param) : std::string("Growing");
                         });

// Constant modes: every axis is the direct convolution of its command with
// the first row held before the start, and the acceleration of a t² axis is 2.
TEST(SharedAxisShaperSession, ConstantModesGiveTheDirectConvolutionPerAxis) {
  const Eigen::Index rows = 200;
  native::RowMajorMatrixXd command = TestCommand(rows, 2);
  // Axis 1 is replaced by (i·T)², whose second difference over T² is 2 at every sample once the
  // start is out of reach.
  for (Eigen::Index i = 0; i < rows; ++i) command(i, 1) = std::pow(static_cast<double>(i) * kT, 2);
  SharedAxisShaperSession session(2, kT);

  const SharedAxisShapingResult shaped =
      session.ShapeTrajectory(command, std::vector<ModalParameterMatrix>(rows, kSlowMode));

  const Eigen::VectorXd h = ImpulseShaper(kT).ComputeZvdShaper(kSlowMode).impulse;
  for (Eigen::Index a = 0; a < 2; ++a) {
    const Eigen::VectorXd expected = ConvolveHoldingFirst(command.col(a), h);
    EXPECT_LT((shaped.positions.col(a) - expected).cwiseAbs().maxCoeff(), 1e-12);
  }
  // Row 34 is the delay of 32 plus the two earlier samples a second difference needs, so from
  // there on the held first row no longer bends the result. The tolerance follows from the one for
  // positions: an error of 1e-12 divided by T² = 1e-4 is 1e-8.
  for (Eigen::Index i = 34; i < rows; ++i) EXPECT_NEAR(shaped.accelerations(i, 1), 2.0, 1e-8) << i;
  const ImpulseShaperDiagnostics d = session.diagnostics();
  // The impulse is looked up once per row, not once per axis: 200 rows give one build and 199
  // hits. Shaped samples are counted per axis, so the same call adds 200 · 2 = 400.
  EXPECT_EQ(d.impulse_computations, 1);
  EXPECT_EQ(d.impulse_reuse_hits, rows - 1);
  EXPECT_EQ(d.shaped_samples, rows * 2);
}

TEST(SharedAxisShaperSession, FirstRowSeedsAtRest) {
  SharedAxisShaperSession session(3, kT);
  // Before the first row there is nothing to hold, and the vector is empty rather than three
  // zeros.
  EXPECT_EQ(session.held_inputs().size(), 0);
  native::RowMajorMatrixXd row(1, 3);
  row << 1.0, -2.0, 0.5;
  const SharedAxisShapingResult shaped = session.ShapeTrajectory(row, {kSlowMode});
  // With the first row held as the past, every tap multiplies the same value, so the output is the
  // row times the sum of the taps. Using the computed sum rather than 1 keeps its rounding out of
  // the tight tolerance.
  const double tap_sum = ImpulseShaper(kT).ComputeZvdShaper(kSlowMode).impulse.sum();
  EXPECT_LT((shaped.positions - row * tap_sum).cwiseAbs().maxCoeff(), 1e-15);
  // Exact zeros: the past equals the first row, so there is no step from zero to differentiate,
  // even though the row itself is not zero.
  EXPECT_EQ(shaped.velocities, native::RowMajorMatrixXd::Zero(1, 3));
  EXPECT_EQ(shaped.accelerations, native::RowMajorMatrixXd::Zero(1, 3));
  EXPECT_EQ(session.held_inputs(), row.row(0).transpose());
  EXPECT_EQ(session.delay_samples_by_axis(), SampleCountVector::Constant(3, 32));
}

// Command values are not checked: a NaN stays in its own axis.
TEST(SharedAxisShaperSession, NaNReachesOnlyItsOwnAxis) {
  native::RowMajorMatrixXd command = TestCommand(60, 3);
  // The fast mode looks back 5 samples, so a NaN at row 20 affects the positions of rows 20 to 25
  // and is gone at row 26. A running sum updated from row to row would fail here, because it would
  // keep the NaN for good.
  command(20, 1) = kNaN;
  SharedAxisShaperSession session(3, kT);
  const SharedAxisShapingResult shaped =
      session.ShapeTrajectory(command, std::vector<ModalParameterMatrix>(60, kFastMode));
  EXPECT_TRUE(shaped.positions.col(0).allFinite());
  EXPECT_TRUE(shaped.positions.col(2).allFinite());
  EXPECT_TRUE(shaped.accelerations.col(2).allFinite());
  EXPECT_TRUE(std::isnan(shaped.positions(25, 1)));
  EXPECT_TRUE(std::isfinite(shaped.positions(26, 1)));
}

TEST(SharedAxisShaperSession, ResetForgetsThePastButKeepsCacheAndCounts) {
  const native::RowMajorMatrixXd command = TestCommand(50, 2);
  const std::vector<ModalParameterMatrix> modes(50, kSlowMode);
  SharedAxisShaperSession used(2, kT);
  // The rows are reversed so that the past to be forgotten differs from the one the next command
  // builds; a leftover sample would then change the outputs compared below.
  used.ShapeTrajectory(command.colwise().reverse(), modes);
  used.ResetState();
  EXPECT_EQ(used.held_inputs().size(), 0);
  EXPECT_EQ(used.delay_samples_by_axis(), SampleCountVector::Zero(2));
  EXPECT_EQ(used.Finalize().positions.rows(), 0);

  SharedAxisShaperSession fresh(2, kT);
  const SharedAxisShapingResult a = used.ShapeTrajectory(command, modes);
  const SharedAxisShapingResult b = fresh.ShapeTrajectory(command, modes);
  EXPECT_EQ(a.positions, b.positions);
  EXPECT_EQ(a.velocities, b.velocities);
  EXPECT_EQ(a.accelerations, b.accelerations);
  // Both runs use the same mode, so the impulse built before the reset serves the run after it.
  // The samples of both runs are counted: 2 · 50 rows · 2 axes = 200.
  EXPECT_EQ(used.diagnostics().impulse_computations, 1);
  EXPECT_EQ(used.diagnostics().shaped_samples, 200);
}

// --- Errors ----------------------------------------------------------------------

struct ConstructionCase {
  const char* label;
  std::int64_t axis_count;
  double sample_time_s;
  std::optional<std::int64_t> max_delay_samples;
  // Code, message, argument name and the remaining details of the expected error.
  ExpectedNativeError error;
};

class RefusedSessionConstruction : public ::testing::TestWithParam<ConstructionCase> {};

// Cases with several bad arguments fix the order of the checks. With axis count 0, a NaN period
// and capacity −1 the axis count is reported; with a valid axis count the period is; the capacity
// comes last.
TEST_P(RefusedSessionConstruction, NamesTheArgument) {
  const ConstructionCase& c = GetParam();
  ExpectNativeError([&] { SharedAxisShaperSession(c.axis_count, c.sample_time_s, c.max_delay_samples); }, c.error);
}

// The unaddressable cases must be refused by arithmetic that does not itself overflow. Six axes
// times a quarter of the int64 maximum is about 1.5 times that maximum. The largest axis count is
// refused even without a capacity, and the error still names max_delay_samples.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedSessionConstruction,
    ::testing::Values(
        ConstructionCase{"NoAxesBeforePeriod", 0, kNaN, -1,
                         {native::ErrorCode::InvalidArgument, "axis_count must be positive", "axis_count", {}}},
        ConstructionCase{"NegativeAxes", -3, kT, std::nullopt,
                         {native::ErrorCode::InvalidArgument, "axis_count must be positive", "axis_count", {}}},
        ConstructionCase{"NaNPeriod", 2, kNaN, -1,
                         {native::ErrorCode::InvalidArgument, "Sampling time must be positive", "sample_time_s", {}}},
        ConstructionCase{"ZeroPeriod", 2, 0.0, std::nullopt,
                         {native::ErrorCode::InvalidArgument, "Sampling time must be positive", "sample_time_s", {}}},
        ConstructionCase{"NegativeCapacity", 2, kT, -1,
                         {native::ErrorCode::InvalidArgument, "max_delay_samples must be non-negative",
                          "max_delay_samples", {}}},
        ConstructionCase{"UnaddressableRing", 6, kT, std::numeric_limits<std::int64_t>::max() / 4,
                         {native::ErrorCode::InvalidArgument,
                          "axis_count and max_delay_samples are too large to hold the history",
                          "max_delay_samples", {}}},
        ConstructionCase{"UnaddressableAxes", std::numeric_limits<std::int64_t>::max(), kT, std::nullopt,
                         {native::ErrorCode::InvalidArgument,
                          "axis_count and max_delay_samples are too large to hold the history",
                          "max_delay_samples", {}}}),
    [](const ::testing::TestParamInfo<ConstructionCase>& info) { return info.param.label; });

// Two sessions fed alike until one receives a bad call; they must still
// behave alike afterwards.
void ExpectSameFuture(SharedAxisShaperSession& a, SharedAxisShaperSession& b) {
  // The visible state is compared first, because the calls below change both sessions; counters
  // checked after this helper include its 30 rows. The reversed command starts away from zero, and
  // its first outputs still depend on the rows shaped before, so a difference in hidden history
  // shows as well. Both sessions need the same axis count, as the command is sized from the first.
  EXPECT_EQ(a.held_inputs(), b.held_inputs());
  EXPECT_EQ(a.delay_samples_by_axis(), b.delay_samples_by_axis());
  const native::RowMajorMatrixXd next = TestCommand(30, a.axis_count()).colwise().reverse();
  const std::vector<ModalParameterMatrix> modes(30, kFastMode);
  const SharedAxisShapingResult ra = a.ShapeTrajectory(next, modes);
  const SharedAxisShapingResult rb = b.ShapeTrajectory(next, modes);
  EXPECT_EQ(ra.positions, rb.positions);
  EXPECT_EQ(ra.accelerations, rb.accelerations);
  EXPECT_EQ(a.Finalize().positions, b.Finalize().positions);
}

TEST(SharedAxisShaperSession, MismatchedArgumentsAreRefusedBeforeAnyChange) {
  SharedAxisShaperSession session(2, kT);
  SharedAxisShaperSession twin(2, kT);
  const native::RowMajorMatrixXd command = TestCommand(10, 2);
  session.ShapeTrajectory(command, std::vector<ModalParameterMatrix>(10, kSlowMode));
  twin.ShapeTrajectory(command, std::vector<ModalParameterMatrix>(10, kSlowMode));

  // The four bad calls are, in order, three axes for a session of two, three matrices for four
  // rows, one matrix for no rows, and a negative tail length. An empty command does not excuse a
  // surplus matrix.
  ExpectNativeError([&] { session.ShapeTrajectory(TestCommand(4, 3), std::vector<ModalParameterMatrix>(4, kSlowMode)); },
                    {native::ErrorCode::InvalidShape, "command axis count must match axis_count", "command", {}});
  ExpectNativeError([&] { session.ShapeTrajectory(TestCommand(4, 2), std::vector<ModalParameterMatrix>(3, kSlowMode)); },
                    {native::ErrorCode::InvalidArgument, "shared modal parameter count must match command samples",
                     "shared_modal_parameters_by_sample", {}});
  ExpectNativeError([&] { session.ShapeTrajectory(native::RowMajorMatrixXd(0, 2), {kSlowMode}); },
                    {native::ErrorCode::InvalidArgument, "shared modal parameter count must match command samples",
                     "shared_modal_parameters_by_sample", {}});
  ExpectNativeError([&] { session.Finalize(-2); },
                    {native::ErrorCode::InvalidArgument, "sample_count must be non-negative", "sample_count", {}});

  // No rows with no matrices is a valid call. The result keeps two columns, so callers can append
  // it without a special case.
  const SharedAxisShapingResult empty = session.ShapeTrajectory(native::RowMajorMatrixXd(0, 2), {});
  EXPECT_EQ(empty.positions.rows(), 0);
  EXPECT_EQ(empty.positions.cols(), 2);
  EXPECT_EQ(empty.delay_samples.size(), 0);
  // Equal hit counts show that the refused calls ended before any impulse lookup, and the zero
  // time that the refused Finalize never reached the timed part.
  EXPECT_EQ(session.diagnostics().impulse_reuse_hits, twin.diagnostics().impulse_reuse_hits);
  EXPECT_EQ(session.diagnostics().tail_finalization_time_s, 0.0);
  ExpectSameFuture(session, twin);
}

struct FailingRowCase {
  const char* label;
  // Takes the place of the modes at row 5 of 8, between rows that are valid.
  ModalParameterMatrix bad_modes;
  ExpectedNativeError error;
  std::int64_t builds_after;  // the failed build counts; a hit would not
};

// Runs one bad row in a trajectory that is otherwise valid, so the call fails midway instead of at
// its entry checks.
class FailingRow : public ::testing::TestWithParam<FailingRowCase> {};

// A row that fails leaves the session as the rows before it left it; a delay
// beyond the capacity also leaves the cache holding the previous impulse.
TEST_P(FailingRow, KeepsTheStateOfTheRowsBeforeIt) {
  const FailingRowCase& c = GetParam();
  const native::RowMajorMatrixXd command = TestCommand(8, 2);
  // Rows 0–4 use the fast mode, whose delay of 5 fits the capacity of 10. They are shaped before
  // row 5 fails, giving 5 rows · 2 axes = 10 samples; rows 6 and 7 are never reached. The caller
  // gets no result for the first five rows, yet the session has advanced past them.
  std::vector<ModalParameterMatrix> modes(8, kFastMode);
  modes[5] = c.bad_modes;
  SharedAxisShaperSession session(2, kT, 10);
  ExpectNativeError([&] { session.ShapeTrajectory(command, modes); }, c.error);
  EXPECT_EQ(session.diagnostics().impulse_computations, c.builds_after);
  EXPECT_EQ(session.diagnostics().shaped_samples, 10);

  // The twin sees only the five good rows, which is the state the failed call has to leave behind.
  SharedAxisShaperSession twin(2, kT, 10);
  twin.ShapeTrajectory(command.topRows(5), std::vector<ModalParameterMatrix>(5, kFastMode));
  ExpectSameFuture(session, twin);
  // The fast mode shaped again is still served from the cache.
  EXPECT_EQ(session.diagnostics().impulse_computations, c.builds_after);
}

// In each case the count is 2: one build for the fast mode and one attempt for the bad row. The
// slow mode is valid in itself and fails only because its delay of 32 exceeds 10, whereas the
// other two are refused for their shape or their damping of 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, FailingRow,
    ::testing::Values(
        FailingRowCase{"DelayBeyondCapacity", kSlowMode,
                       {native::ErrorCode::InvalidArgument, "computed ZVD delay exceeds fixed shaper history capacity",
                        "shared_modal_parameters_by_sample", {}},
                       2},
        FailingRowCase{"BadShape", ModalParameterMatrix::Constant(2, 3, 1.0),
                       {native::ErrorCode::InvalidShape, "params_array must have shape (m, 2)", "params_array", {}}, 2},
        FailingRowCase{"BadDamping", Modes({{20.0, 0.0}}),
                       {native::ErrorCode::InvalidArgument, "Damping ratio must be between 0 and 1",
                        "modal_parameters", {}},
                       2}),
    [](const ::testing::TestParamInfo<FailingRowCase>& info) { return info.param.label; });

// --- Tail ----------------------------------------------------------------------

// One matrix for every row is the list of its copies: the same bits,
// delays, counts and state, whether the session starts afresh or continues
// with other modes in use; a wrong axis count is refused first.
TEST(SharedAxisShaperSession, FixedModesAreTheListOfTheirCopies) {
  const native::RowMajorMatrixXd command = TestCommand(200, 3);
  SharedAxisShaperSession fixed(3, kT);
  SharedAxisShaperSession listed(3, kT);
  // The passes cover a fresh start, a change of modes with history from the pass before, and a
  // repeat of the modes in use. The builds should stand at 1, 2 and 2 afterwards.
  for (const ModalParameterMatrix& modes : {kSlowMode, kTwoModes, kTwoModes}) {
    const SharedAxisShapingResult a = fixed.ShapeTrajectoryWithFixedModes(command, modes);
    const SharedAxisShapingResult b = listed.ShapeTrajectory(command, std::vector<ModalParameterMatrix>(200, modes));
    EXPECT_EQ(a.positions, b.positions);
    EXPECT_EQ(a.velocities, b.velocities);
    EXPECT_EQ(a.accelerations, b.accelerations);
    EXPECT_EQ(a.delay_samples, b.delay_samples);
    EXPECT_EQ(fixed.diagnostics().impulse_computations, listed.diagnostics().impulse_computations);
    EXPECT_EQ(fixed.diagnostics().impulse_reuse_hits, listed.diagnostics().impulse_reuse_hits);
    EXPECT_EQ(fixed.diagnostics().shaped_samples, listed.diagnostics().shaped_samples);
  }
  // Neither the empty call nor the refused one is given to the listed session, so the final
  // comparison also shows that both left the state alone.
  EXPECT_EQ(fixed.ShapeTrajectoryWithFixedModes(native::RowMajorMatrixXd(0, 3), kFastMode).positions.rows(), 0);
  ExpectNativeError([&] { fixed.ShapeTrajectoryWithFixedModes(TestCommand(4, 2), kFastMode); },
                    {native::ErrorCode::InvalidShape, "command axis count must match axis_count", "command", {}});
  ExpectSameFuture(fixed, listed);
}

TEST(SharedAxisShaperSession, TailCountsAndEmptyTails) {
  SharedAxisShaperSession session(3, kT);
  // Without a shaped row there is no value to hold, so the tail is empty even when four rows are
  // asked for.
  EXPECT_EQ(session.Finalize().positions.rows(), 0);
  EXPECT_EQ(session.Finalize(4).positions.rows(), 0);
  const native::RowMajorMatrixXd command = TestCommand(12, 3);
  session.ShapeTrajectory(command, std::vector<ModalParameterMatrix>(12, kFastMode));
  EXPECT_EQ(session.Finalize(0).positions.rows(), 0);
  EXPECT_EQ(session.diagnostics().tail_samples, 0);

  // An explicit count may exceed the delay: nine rows come back although the delay is 5. Tail
  // samples have their own counter, 9 · 3 = 27, and the shaped count stays at 12 · 3 = 36.
  const SharedAxisShapingResult tail = session.Finalize(9);
  EXPECT_EQ(tail.positions.rows(), 9);
  EXPECT_EQ(tail.delay_samples, SampleCountVector::Constant(9, 5));
  EXPECT_EQ(session.diagnostics().tail_samples, 27);
  EXPECT_EQ(session.diagnostics().shaped_samples, 36);
  // Past the delay the tail has settled at the held row's steady output.
  const double tap_sum = ImpulseShaper(kT).ComputeZvdShaper(kFastMode).impulse.sum();
  // Tail row 8 continues the command as row 20 and looks back to row 15, where every input is
  // already the held row 11. From tail row 4 on, the window contains nothing else.
  EXPECT_LT((tail.positions.row(8) - command.row(11) * tap_sum).cwiseAbs().maxCoeff(), 1e-14);
  EXPECT_LT(tail.velocities.row(8).cwiseAbs().maxCoeff(), 1e-10);

  // A session that never shaped a row still reports its number of columns in an empty tail.
  SharedAxisShaperSession no_delay(2, kT);
  EXPECT_EQ(no_delay.Finalize().positions.cols(), 2);
}

TEST(SharedAxisShaperSession, MovedSessionCarriesItsState) {
  const native::RowMajorMatrixXd command = TestCommand(20, 2);
  const std::vector<ModalParameterMatrix> modes(20, kSlowMode);
  SharedAxisShaperSession original(2, kT);
  SharedAxisShaperSession twin(2, kT);
  original.ShapeTrajectory(command, modes);
  twin.ShapeTrajectory(command, modes);
  // Only the new session is used after the move; the twin stands in for the state the original
  // had.
  SharedAxisShaperSession moved(std::move(original));
  ExpectSameFuture(moved, twin);
  // The target starts with another axis count and period, so the assignment has to replace its
  // settings and not just its history.
  SharedAxisShaperSession assigned(5, 1.0);
  assigned = std::move(moved);
  EXPECT_EQ(assigned.axis_count(), 2);
}

}  // namespace
}  // namespace vantrel::control::runtime::testing
