// The inverse on a stream against the whole-trajectory inverse: for each
// kind of spring and window size, the rows concatenated, the settle tail
// and the peak deflection are the whole trajectory's, bit for bit; a tail
// that cannot settle leaves the stream open.

#include "vantrel/util/elastic_arm_inverse_stream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "test_support.h"
#include "vantrel/native/error_types.h"

namespace vantrel::testing {
namespace {

using util::ElasticJointArm;
using util::RowMajorMatrixXd;

constexpr double kSampleTimeS = 0.001;

// Rows 0 to 20 rest at the start pose, rows 20 to 320 move, and later rows hold the goal, so 400
// rows end at rest. A shorter count simply cuts the move off: 100 rows stop at u = 79/300,
// mid-move, and one or two rows never leave the start.
RowMajorMatrixXd Move(Eigen::Index rows) {
  Eigen::VectorXd start(6), goal(6);
  start << -0.8, -1.9, 1.9, -1.6, -1.57, 0.0;
  goal << 0.2, -1.4, 1.4, -1.9, -1.3, 0.6;
  RowMajorMatrixXd move(rows, 6);
  for (Eigen::Index k = 0; k < rows; ++k) {
    const double u = std::clamp((static_cast<double>(k) - 20.0) / 300.0, 0.0, 1.0);
    move.row(k) = (start + u * u * u * (10.0 - 15.0 * u + 6.0 * u * u) * (goal - start)).transpose();
  }
  return move;
}

ElasticJointArm Ur5(double hardening_rad2, double damping_scale) {
  std::optional<Eigen::VectorXd> hardening;
  // Zero leaves the optional empty, so the arm is built with no hardening at all rather than with
  // a vector of zeros.
  if (hardening_rad2 > 0.0) hardening = Eigen::VectorXd::Constant(6, hardening_rad2);
  Eigen::VectorXd stiffness(6), damping(6);
  stiffness << 700, 1400, 800, 600, 1000, 100;
  damping << 1.9, 4.4, 2.1, 1.0, 1.3, 0.1;
  return ElasticJointArm(util::Dynamics(ExampleRobotUrdf("ur_description/urdf/ur5_robot.urdf"), std::nullopt, 1.0),
                         {stiffness, damping_scale * damping, hardening});
}

// `window` is the rows per push. It need not divide `rows`: 400 rows in threes make 133 full
// windows and a last one of a single row.
struct StreamCase {
  const char* name;
  double hardening_rad2, damping_scale;
  Eigen::Index rows, window;
};

// Failures name the case, not its bytes.
void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

class InverseStream : public ::testing::TestWithParam<StreamCase> {};

TEST_P(InverseStream, IsTheWholeTrajectoryInverseBitForBit) {
  const StreamCase& c = GetParam();
  const ElasticJointArm arm = Ur5(c.hardening_rad2, c.damping_scale);
  const RowMajorMatrixXd reference = Move(c.rows);
  util::ElasticArmInverseWorkspace workspace(arm);
  const util::ElasticArmInverse whole = util::InvertElasticArm(arm, reference, kSampleTimeS, {}, workspace);

  util::ElasticArmInverseStream stream(arm, kSampleTimeS);
  RowMajorMatrixXd streamed(whole.command_rad.rows(), 6);
  Eigen::Index out = 0;
  // The ASSERT returns only from this lambda, not from the test. It stops a block that would write
  // beyond `streamed`; `out` then stays behind, and the row count checked after Finish fails.
  const auto append = [&](const RowMajorMatrixXd& rows) {
    ASSERT_LE(out + rows.rows(), streamed.rows());
    streamed.middleRows(out, rows.rows()) = rows;
    out += rows.rows();
  };
  for (Eigen::Index at = 0; at < reference.rows(); at += c.window) {
    const Eigen::Index size = std::min(c.window, reference.rows() - at);
    append(stream.Push(reference.middleRows(at, size)));
    // A row can leave only once its look-ahead has arrived, so the first pushes may return
    // nothing. The two-row case gets its whole command from Finish.
    EXPECT_EQ(out, std::max<Eigen::Index>(0, at + size - util::kElasticArmInverseLookAheadSamples));
  }
  append(stream.Finish());
  // This must hold before the memcmp, which reads all of `streamed`, including rows that would
  // otherwise never have been written.
  ASSERT_EQ(out, whole.command_rad.rows());
  // Both matrices are row-major with six columns, so equal bytes mean equal rows in the same
  // order. No tolerance is allowed, not even a zero of the other sign.
  EXPECT_EQ(std::memcmp(streamed.data(), whole.command_rad.data(), sizeof(double) * streamed.size()), 0);
  EXPECT_EQ(stream.settle_samples(), whole.settle_samples);
  EXPECT_EQ(stream.peak_deflection_rad(), whole.peak_deflection_rad);
}

INSTANTIATE_TEST_SUITE_P(Springs, InverseStream,
                         ::testing::Values(StreamCase{"linear_one_row", 0.0, 1.0, 400, 1},
                                           StreamCase{"hardening_three_rows", 300.0, 1.0, 400, 3},
                                           StreamCase{"undamped_five_rows", 0.0, 0.0, 400, 5},
                                           StreamCase{"little_damping_whole", 100.0, 0.2, 400, 400},
                                           StreamCase{"two_rows_in_one_window", 100.0, 1.0, 2, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

// The 100 rows end while the reference is still moving, and at 1 ms a sample the 2 ms limit leaves
// room for only a couple of tail samples.
TEST(ElasticArmInverseStream, ATailThatCannotSettleLeavesTheStreamOpen) {
  const ElasticJointArm arm = Ur5(0.0, 1.0);
  util::ElasticArmInverseOptions hurried;
  hurried.max_settle_s = 0.002;
  util::ElasticArmInverseStream stream(arm, kSampleTimeS, hurried);
  stream.Push(Move(100));
  try {
    stream.Finish();
    ADD_FAILURE() << "a 2 ms tail was allowed to settle";
  } catch (const native::Error& error) {
    EXPECT_EQ(error.code, native::ErrorCode::NotConverged);
    EXPECT_EQ(error.field.value_or(""), "max_settle_s");
  }
  EXPECT_FALSE(stream.finished());
  // The four rows still held back for the look-ahead are not emitted by the failed Finish.
  EXPECT_EQ(stream.emitted_rows(), 96);
  // One row in gives one row out only if the held rows survived the failure. The pushed row jumps
  // back to the start pose, which does not matter here since only the count is checked.
  EXPECT_EQ(stream.Push(Move(1)).rows(), 1);
}

}  // namespace
}  // namespace vantrel::testing
