// A stream of the model feedforward against the whole trajectory: windows of
// every size (one row, sizes that split the look-ahead, the whole
// reference) give the whole trajectory's command bit for bit, with its
// diagnostics; sample by sample gives the same rows four samples later;
// refused input leaves nothing half-applied.

#include "vantrel/control/runtime/model_feedforward_stream.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "feedforward_stream_scene.h"
#include "vantrel/native/error_types.h"
#include "vantrel/testing/expect_error.h"

namespace vantrel::testing {
namespace {

using control::runtime::ModelFeedforward;
using control::runtime::ModelFeedforwardOptions;
using control::runtime::ModelFeedforwardStream;
using native::RowMajorMatrixXd;

const ModelFeedforward& Feedforward() {
  static const ModelFeedforward feedforward(Ur5Model(), 1.5);
  return feedforward;
}

// Limits that bind: the quintic's own peak velocity on joint 0 is 1.9 rad/s,
// the inverse's jerk thousands of rad/s³.
control::shaper::ResidualSwitchLimits BindingLimits() {
  control::shaper::ResidualSwitchLimits limits;
  limits.max_velocity_rad_s = Eigen::VectorXd::Constant(6, 1.2);
  limits.max_acceleration_rad_s2 = Eigen::VectorXd::Constant(6, 40.0);
  limits.max_jerk_rad_s3 = Eigen::VectorXd::Constant(6, 2000.0);
  limits.position_bounds_rad = std::make_pair(Eigen::VectorXd::Constant(6, -3.0), Eigen::VectorXd::Constant(6, 3.0));
  limits.position_bounds_rad->second[0] = 0.15;  // joint 0 ends near 0.2: the static command there is past it
  return limits;
}

struct WindowCase {
  const char* name;
  Eigen::Index move_rows;  ///< the quintic's rows
  Eigen::Index rest_rows;  ///< rows at rest before and after it
  std::vector<Eigen::Index> pattern;
  bool compensate_linear_hold = true;
};

// Failures name the case, not its bytes.
void PrintTo(const WindowCase& c, std::ostream* os) { *os << c.name; }

class StreamWindows : public ::testing::TestWithParam<WindowCase> {};

TEST_P(StreamWindows, ConcatenatedRowsAreTheWholeTrajectoryBitForBit) {
  const WindowCase& c = GetParam();
  const RowMajorMatrixXd reference = QuinticMove(Ur5Start(), Ur5Goal(), c.move_rows, c.rest_rows);
  ModelFeedforwardOptions options = StreamedOptions();
  options.check_against_raw = false;
  options.inverse.compensate_linear_hold = c.compensate_linear_hold;
  control::shaper::ResidualSwitchLimits limits = BindingLimits();
  limits.position_bounds_rad->second[0] = 3.0;
  options.limits = limits;
  const auto whole = Feedforward().ProcessTrajectory(reference, kSampleTimeS, options);

  ModelFeedforwardStream stream(Feedforward(), kSampleTimeS, options);
  const RowMajorMatrixXd streamed = Streamed(stream, reference, c.pattern);
  ASSERT_EQ(streamed.rows(), whole.command_rad.rows());
  EXPECT_TRUE(BitwiseEqual(streamed, whole.command_rad));

  const auto d = stream.Diagnostics();
  EXPECT_TRUE(d.finished);
  EXPECT_EQ(d.look_ahead_samples, whole.diagnostics.look_ahead_samples);
  EXPECT_EQ(d.reference_rows, reference.rows());
  EXPECT_EQ(d.command_rows, whole.command_rad.rows());
  EXPECT_EQ(d.settle_delay_s, whole.diagnostics.settle_delay_s);
  EXPECT_EQ(d.peak_velocity_rad_s, whole.diagnostics.peak_velocity_rad_s);
  EXPECT_EQ(d.peak_acceleration_rad_s2, whole.diagnostics.peak_acceleration_rad_s2);
  EXPECT_EQ(d.peak_jerk_rad_s3, whole.diagnostics.peak_jerk_rad_s3);
  ASSERT_EQ(d.limit_excesses.size(), whole.diagnostics.limit_excesses.size());
  for (std::size_t i = 0; i < d.limit_excesses.size(); ++i) {
    const auto& a = d.limit_excesses[i];
    const auto& b = whole.diagnostics.limit_excesses[i];
    EXPECT_EQ(a.quantity + std::to_string(a.joint), b.quantity + std::to_string(b.joint));
    EXPECT_EQ(a.peak, b.peak);
    EXPECT_EQ(a.time_s, b.time_s);
  }
  if (c.move_rows >= 100) {
    EXPECT_FALSE(d.limit_excesses.empty()) << "the limits were meant to bind";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, StreamWindows,
    ::testing::Values(WindowCase{"one_row", 600, 50, {1}}, WindowCase{"two_rows", 600, 50, {2}},
                      WindowCase{"three_rows", 600, 50, {3}}, WindowCase{"the_look_ahead", 600, 50, {4}},
                      WindowCase{"the_look_ahead_and_one", 600, 50, {5}}, WindowCase{"ten_ms", 600, 50, {10}},
                      WindowCase{"hundred_ms", 600, 50, {100}}, WindowCase{"whole", 600, 50, {100000}},
                      WindowCase{"ragged", 600, 50, {3, 1, 4, 1, 5, 9, 2, 6, 5, 35}},
                      WindowCase{"ragged_without_the_hold_correction", 600, 50, {3, 1, 4, 1, 5, 9, 2, 6}, false},
                      WindowCase{"no_rest_at_either_end", 600, 0, {7}},
                      WindowCase{"a_single_row", 1, 0, {1}}, WindowCase{"three_moving_rows", 3, 0, {2}},
                      WindowCase{"six_rows_in_one_window", 4, 1, {6}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ModelFeedforwardStream, SampleBySampleIsTheStreamFourSamplesLate) {
  const RowMajorMatrixXd reference = QuinticMove(Ur5Start(), Ur5Goal(), 300, 20);
  ModelFeedforwardOptions options = StreamedOptions();
  options.check_against_raw = false;
  const RowMajorMatrixXd whole = Feedforward().ProcessTrajectory(reference, kSampleTimeS, options).command_rad;
  ModelFeedforwardStream stream(Feedforward(), kSampleTimeS, options);
  const Eigen::Index lag = stream.look_ahead_samples();
  ASSERT_EQ(lag, 4);
  RowMajorMatrixXd out(reference.rows(), 6);
  for (Eigen::Index k = 0; k < reference.rows(); ++k) out.row(k) = stream.ProcessSample(reference.row(k).transpose()).transpose();
  const RowMajorMatrixXd tail = stream.Finish();

  // Before the look-ahead fills: the static command at the first sample,
  // which the model's arm holds at rest exactly there.
  util::DynamicsWorkspace workspace(Feedforward().arm().dynamics().model());
  for (Eigen::Index k = 0; k < lag; ++k) {
    EXPECT_EQ(out.row(k), out.row(0));
    EXPECT_LT((Feedforward().arm().StaticEquilibrium(out.row(k).transpose(), workspace) - reference.row(0).transpose())
                  .cwiseAbs()
                  .maxCoeff(),
              1e-12);
  }
  EXPECT_TRUE(BitwiseEqual(out.bottomRows(reference.rows() - lag), whole.topRows(reference.rows() - lag)));
  EXPECT_TRUE(BitwiseEqual(tail, whole.bottomRows(whole.rows() - (reference.rows() - lag))));
}

TEST(ModelFeedforwardStream, TheCheckAgainstRawIsReportedAtTheEnd) {
  // A quintic, which the feedforward brings to rest, and a slow ramp, whose
  // corners ask for impulses of acceleration a sampled command cannot
  // carry: the whole trajectory falls back to raw on the ramp, and the
  // stream, whose rows are out, says so with the same figures.
  RowMajorMatrixXd ramp(900, 6);
  for (Eigen::Index k = 0; k < ramp.rows(); ++k) {
    const double s = std::min(static_cast<double>(k) / 600.0, 1.0);
    ramp.row(k) = (Ur5Start() + 0.1 * s * (Ur5Goal() - Ur5Start())).transpose();
  }
  for (const bool corners : {false, true}) {
    const RowMajorMatrixXd reference = corners ? ramp : QuinticMove(Ur5Start(), Ur5Goal(), 300, 50);
    // Raw as the whole trajectory's one fallback: the stream reports the
    // check's reason as the whole trajectory words it.
    ModelFeedforwardOptions options = StreamedOptions();
    options.fallback = control::runtime::FeedforwardFallback::RAW;
    const auto whole = Feedforward().ProcessTrajectory(reference, kSampleTimeS, options);
    ModelFeedforwardStream stream(Feedforward(), kSampleTimeS);
    const RowMajorMatrixXd streamed = Streamed(stream, reference, {7});
    const auto d = stream.Diagnostics();
    ASSERT_TRUE(d.checked);
    EXPECT_EQ(d.raw_residual_m, whole.diagnostics.raw_residual_m);
    EXPECT_EQ(d.predicted_residual_m, whole.diagnostics.predicted_residual_m);
    EXPECT_EQ(whole.diagnostics.output, corners ? "raw" : "feedforward");
    if (corners) {
      EXPECT_EQ(d.check_failure.rfind(whole.diagnostics.fallback_reason, 0), 0u) << d.check_failure;
      EXPECT_NE(d.check_failure.find("no fallback replaces them"), std::string::npos);
    } else {
      EXPECT_TRUE(d.check_failure.empty()) << d.check_failure;
      EXPECT_TRUE(BitwiseEqual(streamed, whole.command_rad));
    }
  }
}

TEST(ModelFeedforwardStream, RefusesWhatNeedsTheWholeReferenceNamingTheOption) {
  ModelFeedforwardOptions shaped;
  shaped.reference_shaping = control::runtime::ReferenceShaping::LOWEST_MODE_AT_GOAL;
  EXPECT_EQ(ThrownField([&] { ModelFeedforwardStream(Feedforward(), kSampleTimeS, shaped); }), "reference_shaping");
  ModelFeedforwardOptions stretched;
  stretched.limits = BindingLimits();
  stretched.limit_policy = control::runtime::LimitPolicy::STRETCH_TIMING;
  EXPECT_EQ(ThrownField([&] { ModelFeedforwardStream(Feedforward(), kSampleTimeS, stretched); }), "limit_policy");
  EXPECT_EQ(ThrownField([&] { ModelFeedforwardStream(Feedforward(), 0.0); }), "sample_time_s");
  ModelFeedforwardOptions settle;
  settle.inverse.max_settle_s = -1.0;
  EXPECT_EQ(ThrownField([&] { ModelFeedforwardStream(Feedforward(), kSampleTimeS, settle); }), "max_settle_s");
}

// Each refusal mid-stream, then the rest of the reference: the stream's rows
// must still be the whole trajectory's, so the refused call took nothing.
TEST(ModelFeedforwardStream, RefusedInputLeavesTheStreamAsItWas) {
  const RowMajorMatrixXd reference = QuinticMove(Ur5Start(), Ur5Goal(), 400, 50);
  ModelFeedforwardOptions options = StreamedOptions();
  options.check_against_raw = false;
  options.limits = BindingLimits();
  options.limits->max_jerk_rad_s3.reset();
  options.limits->max_velocity_rad_s->coeffRef(5) = 0.0;
  options.limits->position_bounds_rad->second[0] = 3.0;
  RowMajorMatrixXd still_five = reference;
  still_five.col(5).setConstant(reference(0, 5));
  const auto whole = Feedforward().ProcessTrajectory(still_five, kSampleTimeS, options);

  ModelFeedforwardStream stream(Feedforward(), kSampleTimeS, options);
  std::vector<RowMajorMatrixXd> parts;
  const auto refused = [&](const RowMajorMatrixXd& window) {
    const auto before = stream.Diagnostics();
    const std::string field = ThrownField([&] { stream.Push(window); });
    const auto after = stream.Diagnostics();
    EXPECT_EQ(after.reference_rows, before.reference_rows);
    EXPECT_EQ(after.command_rows, before.command_rows);
    return field;
  };
  EXPECT_EQ(ThrownField([&] { stream.Finish(); }), "reference_rad");  // no row yet
  parts.push_back(stream.Push(still_five.topRows(100)));
  RowMajorMatrixXd with_nan = still_five.middleRows(100, 10);
  with_nan(7, 2) = kNaN;
  EXPECT_EQ(refused(with_nan), "reference_rad");
  EXPECT_EQ(refused(RowMajorMatrixXd::Zero(3, 5)), "reference_rad");
  EXPECT_EQ(refused(reference.middleRows(100, 300)), "limits.max_velocity_rad_s");  // moves joint 5
  // A window that moves joint 5 from the last row taken, in its first row.
  RowMajorMatrixXd jump = still_five.middleRows(100, 2);
  jump.col(5).setConstant(reference(0, 5) + 1e-3);
  EXPECT_EQ(refused(jump), "limits.max_velocity_rad_s");
  EXPECT_EQ(ThrownField([&] { stream.ProcessSample(Eigen::VectorXd::Constant(6, kNaN)); }), "reference_rad");
  parts.push_back(stream.Push(still_five.bottomRows(still_five.rows() - 100)));
  parts.push_back(stream.Finish());
  EXPECT_EQ(ThrownField([&] { stream.Push(still_five.topRows(1)); }), "(no field)");
  try {
    stream.Push(still_five.topRows(1));
  } catch (const native::Error& error) {
    EXPECT_EQ(error.code, native::ErrorCode::SessionClosed);
  }
  EXPECT_EQ(ThrownField([&] { stream.Finish(); }), "(no field)");
  RowMajorMatrixXd streamed(whole.command_rad.rows(), 6);
  Eigen::Index at = 0;
  for (const auto& part : parts) {
    ASSERT_LE(at + part.rows(), streamed.rows());
    streamed.middleRows(at, part.rows()) = part;
    at += part.rows();
  }
  ASSERT_EQ(at, whole.command_rad.rows());
  EXPECT_TRUE(BitwiseEqual(streamed, whole.command_rad));
}

TEST(ModelFeedforwardStream, ARefusedFinishLeavesTheStreamOpen) {
  const RowMajorMatrixXd reference = QuinticMove(Ur5Start(), Ur5Goal(), 300, 20);
  ModelFeedforwardOptions options = StreamedOptions();
  options.check_against_raw = false;
  options.limits = BindingLimits();  // joint 0's upper bound 0.15 rad: the goal's static command is past it
  ModelFeedforwardStream stream(Feedforward(), kSampleTimeS, options);
  stream.Push(reference);
  EXPECT_EQ(ThrownField([&] { stream.Finish(); }), "limits.position_bounds_rad");
  EXPECT_FALSE(stream.Diagnostics().finished);
  // Back to the start, where the bound holds: the stream goes on and ends.
  const RowMajorMatrixXd back = QuinticMove(Ur5Goal(), Ur5Start(), 300, 20);
  const RowMajorMatrixXd rest = stream.Push(back);
  EXPECT_EQ(rest.rows(), back.rows());
  const RowMajorMatrixXd tail = stream.Finish();
  EXPECT_TRUE(stream.Diagnostics().finished);
  EXPECT_GT(tail.rows(), stream.look_ahead_samples());
  // A damper that cannot settle in the time allowed: refused, still open.
  ModelFeedforwardOptions hurried;
  hurried.check_against_raw = false;
  hurried.inverse.max_settle_s = 0.002;
  ModelFeedforwardStream short_stream(Feedforward(), kSampleTimeS, hurried);
  short_stream.Push(reference);
  EXPECT_EQ(ThrownField([&] { short_stream.Finish(); }), "max_settle_s");
  EXPECT_FALSE(short_stream.Diagnostics().finished);
  EXPECT_EQ(short_stream.Diagnostics().command_rows, reference.rows() - 4);
  EXPECT_EQ(short_stream.Push(reference.bottomRows(1)).rows(), 1);
}

}  // namespace
}  // namespace vantrel::testing
