// Every refusal of the task-space command and orientation functions: message
// and field, one row per rule.

#include <gtest/gtest.h>

#include <Eigen/Core>
#include <functional>
#include <limits>
#include <optional>
#include <string>

#include "vantrel/control/runtime/orientation_alignment.h"
#include "vantrel/control/runtime/quaternion_slerp.h"
#include "vantrel/control/runtime/task_space_command.h"
#include "vantrel/testing/expect_error.h"

namespace vantrel::control::runtime {
namespace {

// NaN makes <, <= and > all false, so an order check written that way would let it through;
// finiteness needs its own test.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

using Matrix = native::RowMajorMatrixXd;

// The default makes every entry finite and nonzero, and four entries of 0.5 form a unit
// quaternion: sqrt(4 · 0.25) = 1. A row of seven is therefore a valid command, and a case can
// spoil one entry or the shape without adding a second fault.
Matrix Filled(Eigen::Index rows, Eigen::Index cols, double value = 0.5) { return Matrix::Constant(rows, cols, value); }

// Takes the matrix by value and returns the changed copy, so a case can spoil one entry within a
// single expression. The indices must lie inside the matrix.
Matrix With(Matrix matrix, Eigen::Index row, Eigen::Index col, double value) {
  matrix(row, col) = value;
  return matrix;
}

// Each row is the identity rotation (0, 0, 0, 1), with w in the last column. Zero rows still give
// a matrix of four columns, so the empty-sequence case meets the column rule and fails on the
// sample count.
Matrix Quaternions(Eigen::Index rows) {
  Matrix q = Matrix::Zero(rows, 4);
  q.col(3).setOnes();
  return q;
}

// Yields 0, 1, ..., count − 1: Times(3) is (0, 1, 2). Times(1) is (0), because LinSpaced returns
// its upper bound for a single entry, and Times(0) is empty.
Eigen::VectorXd Times(Eigen::Index count) {
  return Eigen::VectorXd::LinSpaced(count, 0.0, static_cast<double>(count - 1));
}

// Works on a copy. Times(3) with entry 1 set to 5 becomes (0, 5, 2) and falls at the last step;
// with entry 2 set to 0.5 it becomes (0, 1, 0.5). Both stay finite, so the order rule is the one
// they break.
Eigen::VectorXd WithEntry(Eigen::VectorXd vector, Eigen::Index index, double value) {
  vector[index] = value;
  return vector;
}

// A raw path of three samples along x and a shaped one of two.
Matrix RawPath() {
  // Only x moves, by 0.5 a sample; y and z keep these zeros. The three rows match Quaternions(3)
  // and Times(3).
  Matrix p = Matrix::Zero(3, 3);
  p.col(0) << 0.0, 0.5, 1.0;
  return p;
}
// topRows is a view into the temporary RawPath(). The Matrix return type copies the two rows out
// before that temporary ends; with auto as return type the view would dangle.
Matrix ShapedPath() { return RawPath().topRows(2); }

// Fixes the order raw path, raw orientations, raw times, shaped path, shaped times. The valid
// inputs have 3 raw and 2 shaped samples, and each length mismatch case changes just one of the
// vectors or matrices.
Matrix Align(const Matrix& raw, const Matrix& orientations, const Eigen::VectorXd& raw_time, const Matrix& shaped,
             const Eigen::VectorXd& shaped_time) {
  return AlignOrientationsToTranslationPath(raw, orientations, raw_time, shaped, shaped_time);
}

// One row of the table below. The name becomes part of the test's name, so it must be unique and
// hold only letters, digits or underscores. The call returns nothing, since a refusal shows as an
// exception and not as a result.
struct ErrorCase {
  std::string name;
  std::function<void()> call;
  std::string message;
  std::string field;
};

class TaskSpaceArgumentErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(TaskSpaceArgumentErrors, NameTheArgument) {
  vantrel::testing::ExpectInvalidArgument(GetParam().call, GetParam().message, GetParam().field);
}

// A valid partner in the pair cases, so the other argument or the fraction is at fault. The
// lambdas can read it without a capture because it has static storage.
const Eigen::Vector4d kUnit(0.0, 0.0, 0.0, 1.0);

// Where two rules could apply, the inputs settle which one is tested. A NaN sample time is refused
// even though times are given, and the empty sequence comes with no sample times, so the lengths
// agree and emptiness remains. The squares of 1e308 exceed the range of double, and that
// overflowing norm is refused with the message for a zero norm.
INSTANTIATE_TEST_SUITE_P(
    Rules, TaskSpaceArgumentErrors,
    ::testing::Values(
        // Time vectors.
        ErrorCase{"ZeroSampleTime", [] { NormalizeTaskTimeVector(std::nullopt, 3, 0.0); },
                  "sample_time_s must be finite and positive", "sample_time_s"},
        ErrorCase{"NaNSampleTimeWithTimesGiven", [] { NormalizeTaskTimeVector(Times(3), 3, kNaN); },
                  "sample_time_s must be finite and positive", "sample_time_s"},
        ErrorCase{"TimesOfAnotherLength", [] { NormalizeTaskTimeVector(Times(2), 3, 0.01); },
                  "time_vector length mismatch", "time_s"},
        ErrorCase{"InfiniteTime", [] { NormalizeTaskTimeVector(WithEntry(Times(3), 2, kInf), 3, 0.01); },
                  "time_vector must be finite", "time_s"},
        ErrorCase{"TimeGoingBack", [] { NormalizeTaskTimeVector(WithEntry(Times(3), 1, 5.0), 3, 0.01); },
                  "time_vector must be nondecreasing", "time_s"},
        // Quaternion sequences.
        ErrorCase{"QuaternionsOfThreeColumns", [] { NormalizeQuaternionSequence(Filled(2, 3)); },
                  "orientations must be a finite matrix shaped (N, 4)", "orientations_xyzw"},
        ErrorCase{"QuaternionWithNaN", [] { NormalizeQuaternionSequence(With(Quaternions(2), 1, 0, kNaN)); },
                  "orientations must be a finite matrix shaped (N, 4)", "orientations_xyzw"},
        ErrorCase{"ZeroQuaternion", [] { NormalizeQuaternionSequence(Filled(2, 4, 0.0)); },
                  "orientation quaternions must have nonzero norm", "orientations_xyzw"},
        ErrorCase{"QuaternionWhoseNormOverflows", [] { NormalizeQuaternionSequence(Filled(1, 4, 1e308)); },
                  "orientation quaternions must have nonzero norm", "orientations_xyzw"},
        // Commands.
        ErrorCase{"EmptyCommand", [] { NormalizeTaskSpaceCommand(Filled(0, 3)); },
                  "task command must be shaped (N, 3) or (N, 7). Expected shape (N, 3) or (N, 7) with N >= 1; got (0, 3).",
                  "command"},
        ErrorCase{"CommandOfFourColumns", [] { NormalizeTaskSpaceCommand(Filled(2, 4)); },
                  "task command must be shaped (N, 3) or (N, 7). Expected shape (N, 3) or (N, 7) with N >= 1; got (2, 4).",
                  "command"},
        ErrorCase{"CommandWithInfinity", [] { NormalizeTaskSpaceCommand(With(Filled(2, 7), 1, 1, -kInf)); },
                  "task command must contain only finite values", "command"},
        ErrorCase{"CommandWithZeroQuaternion",
                  [] {
                    Matrix command = Filled(2, 7);
                    // Row 1, columns 3 to 6: the quaternion of the second sample. The first keeps
                    // its norm of 1, so checking the first row alone would miss the fault.
                    command.block(1, 3, 1, 4).setZero();
                    // The expected field is orientations_xyzw although the argument is a whole
                    // command: the error names the orientation part, as it does for a bare
                    // quaternion sequence.
                    NormalizeTaskSpaceCommand(command);
                  },
                  "orientation quaternions must have nonzero norm", "orientations_xyzw"},
        // Pair interpolation.
        ErrorCase{"PairWithThreeEntries", [] { SlerpQuaternionPair(Eigen::Vector3d(0, 0, 1), kUnit, 0.5); },
                  "SLERP inputs must be finite quaternions and a finite fraction", "quaternion"},
        ErrorCase{"PairWithNaN", [] { SlerpQuaternionPair(kUnit, Eigen::Vector4d(0, kNaN, 0, 1), 0.5); },
                  "SLERP inputs must be finite quaternions and a finite fraction", "quaternion"},
        ErrorCase{"InfiniteFraction", [] { SlerpQuaternionPair(kUnit, kUnit, kInf); },
                  "SLERP inputs must be finite quaternions and a finite fraction", "quaternion"},
        ErrorCase{"PairWithZeroQuaternion", [] { SlerpQuaternionPair(kUnit, Eigen::Vector4d::Zero(), 0.5); },
                  "orientation quaternions must have nonzero norm", "orientations_xyzw"},
        // (1 − f)·q + f·q cancels to zero in floating point for f = 1e308.
        ErrorCase{"LinearBlendCancelling", [] { SlerpQuaternionPair(kUnit, kUnit, 1e308); },
                  "SLERP produced a zero quaternion", "quaternion"},
        // Sequence interpolation.
        ErrorCase{"SequenceOfThreeColumns", [] { SlerpQuaternionSequence(Times(2), Filled(2, 3), Times(1)); },
                  "orientations must be a finite matrix shaped (N, 4)", "orientations_xyzw"},
        ErrorCase{"SampleTimesOfAnotherLength", [] { SlerpQuaternionSequence(Times(3), Quaternions(2), Times(1)); },
                  "sample_times length mismatch", "sample_times_s"},
        ErrorCase{"EmptySequence", [] { SlerpQuaternionSequence(Times(0), Quaternions(0), Times(1)); },
                  "quaternion sequence must contain at least one sample", "quaternions_xyzw"},
        ErrorCase{"NaNSampleTime",
                  [] { SlerpQuaternionSequence(WithEntry(Times(2), 0, kNaN), Quaternions(2), Times(1)); },
                  "SLERP times must be finite", "time_s"},
        ErrorCase{"InfiniteQueryTime",
                  [] { SlerpQuaternionSequence(Times(2), Quaternions(2), WithEntry(Times(3), 1, kInf)); },
                  "SLERP times must be finite", "time_s"},
        ErrorCase{"SampleTimesGoingBack",
                  [] { SlerpQuaternionSequence(WithEntry(Times(3), 2, 0.5), Quaternions(3), Times(1)); },
                  "sample_times must be nondecreasing", "sample_times_s"},
        // Alignment to a translation path.
        ErrorCase{"EmptyRawPath", [] { Align(Filled(0, 3), Quaternions(0), Times(0), ShapedPath(), Times(2)); },
                  "raw_positions_m must be a nonempty finite matrix shaped (N, 3)", "raw_positions_m"},
        ErrorCase{"RawPathOfTwoColumns",
                  [] { Align(Filled(3, 2), Quaternions(3), Times(3), ShapedPath(), Times(2)); },
                  "raw_positions_m must be a nonempty finite matrix shaped (N, 3)", "raw_positions_m"},
        ErrorCase{"ShapedPathWithNaN",
                  [] { Align(RawPath(), Quaternions(3), Times(3), With(ShapedPath(), 1, 2, kNaN), Times(2)); },
                  "shaped_positions_m must be a nonempty finite matrix shaped (N, 3)", "shaped_positions_m"},
        ErrorCase{"RawTimesOfAnotherLength",
                  [] { Align(RawPath(), Quaternions(3), Times(4), ShapedPath(), Times(2)); },
                  "raw_time length mismatch", "raw_time_s"},
        ErrorCase{"ShapedTimesOfAnotherLength",
                  [] { Align(RawPath(), Quaternions(3), Times(3), ShapedPath(), Times(3)); },
                  "shaped_time length mismatch", "shaped_time_s"},
        ErrorCase{"RawOrientationsOfFiveColumns",
                  [] { Align(RawPath(), Filled(3, 5), Times(3), ShapedPath(), Times(2)); },
                  "orientations must be a finite matrix shaped (N, 4)", "orientations_xyzw"},
        ErrorCase{"RawOrientationsOfAnotherCount",
                  [] { Align(RawPath(), Quaternions(2), Times(3), ShapedPath(), Times(2)); },
                  "raw orientation sample count mismatch", "raw_orientations_xyzw"},
        ErrorCase{"NaNRawTime",
                  [] { Align(RawPath(), Quaternions(3), WithEntry(Times(3), 1, kNaN), ShapedPath(), Times(2)); },
                  "task-space times must be finite", "time_s"},
        ErrorCase{"InfiniteShapedTime",
                  [] { Align(RawPath(), Quaternions(3), Times(3), ShapedPath(), WithEntry(Times(2), 0, -kInf)); },
                  "task-space times must be finite", "time_s"},
        ErrorCase{"RawTimeGoingBack",
                  [] { Align(RawPath(), Quaternions(3), WithEntry(Times(3), 2, 0.5), ShapedPath(), Times(2)); },
                  "raw_time must be nondecreasing", "raw_time_s"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vantrel::control::runtime
