#include "vantrel/control/runtime/orientation_alignment.h"

#include <algorithm>
#include <vector>

#include "position_matrix_check.h"
#include "vantrel/control/runtime/quaternion_slerp.h"
#include "vantrel/control/runtime/task_space_command.h"
#include "vantrel/control/shaper/blending.h"
#include "vantrel/native/error_types.h"

namespace vantrel::control::runtime {
namespace {

// Steps and path lengths at or below this count as no motion: they are
// rounding noise of positions given in metres.
constexpr double kMotionEpsilonM = 1e-12;

// A shaped path whose last sample lies this close to the raw path's last
// sample has arrived: a finished ZVD tail reproduces the held end position to
// rounding, whereas a branch that still lags is off by the motion of at least
// one sample period.
constexpr double kSharedEndToleranceM = 1e-9;

// Piecewise-linear map from raw path length to raw time. Only samples that
// move open a knot, so the map is strictly increasing in length and a length
// reached during a pause maps to the moment the pause began.
class PathLengthClock {
 public:
  PathLengthClock(const Eigen::VectorXd& raw_path_m, const Eigen::VectorXd& raw_time_s) {
    lengths_m_.push_back(raw_path_m[0]);
    times_s_.push_back(raw_time_s[0]);
    for (Eigen::Index l = 1; l < raw_path_m.size(); ++l) {
      if (raw_path_m[l] - raw_path_m[l - 1] > kMotionEpsilonM) {
        lengths_m_.push_back(raw_path_m[l]);
        times_s_.push_back(raw_time_s[l]);
      }
    }
  }

  double TimeAt(double length_m) const {
    const double v = std::clamp(length_m, lengths_m_.front(), lengths_m_.back());
    if (v <= lengths_m_.front()) return times_s_.front();
    if (v >= lengths_m_.back()) return times_s_.back();
    const std::size_t k = static_cast<std::size_t>(std::upper_bound(lengths_m_.begin(), lengths_m_.end(), v) -
                                                   lengths_m_.begin());
    const double fraction = (v - lengths_m_[k - 1]) / (lengths_m_[k] - lengths_m_[k - 1]);
    return times_s_[k - 1] + fraction * (times_s_[k] - times_s_[k - 1]);
  }

 private:
  std::vector<double> lengths_m_;
  std::vector<double> times_s_;
};

}  // namespace

native::RowMajorMatrixXd AlignOrientationsToTranslationPath(const native::RowMajorMatrixXd& raw_positions_m,
                                                            const native::RowMajorMatrixXd& raw_orientations_xyzw,
                                                            const Eigen::VectorXd& raw_time_s,
                                                            const native::RowMajorMatrixXd& shaped_positions_m,
                                                            const Eigen::VectorXd& shaped_time_s) {
  ValidatePositionMatrix(raw_positions_m, "raw_positions_m");
  ValidatePositionMatrix(shaped_positions_m, "shaped_positions_m");
  const Eigen::Index raw_count = raw_positions_m.rows();
  const Eigen::Index shaped_count = shaped_positions_m.rows();
  if (raw_time_s.size() != raw_count) throw native::InvalidArgumentError("raw_time length mismatch", "raw_time_s");
  if (shaped_time_s.size() != shaped_count) {
    throw native::InvalidArgumentError("shaped_time length mismatch", "shaped_time_s");
  }
  const native::RowMajorMatrixXd raw_orientations = NormalizeQuaternionSequence(raw_orientations_xyzw);
  if (raw_orientations.rows() != raw_count) {
    throw native::InvalidArgumentError("raw orientation sample count mismatch", "raw_orientations_xyzw");
  }
  if (!raw_time_s.allFinite() || !shaped_time_s.allFinite()) {
    throw native::InvalidArgumentError("task-space times must be finite", "time_s");
  }
  for (Eigen::Index l = 1; l < raw_count; ++l) {
    if (raw_time_s[l - 1] > raw_time_s[l]) {
      throw native::InvalidArgumentError("raw_time must be nondecreasing", "raw_time_s");
    }
  }

  const Eigen::VectorXd raw_path_m = shaper::JointPathCoordinate(raw_positions_m);
  const Eigen::VectorXd shaped_path_m = shaper::JointPathCoordinate(shaped_positions_m);
  const double raw_length_m = raw_path_m[raw_count - 1];
  const double shaped_length_m = shaped_path_m[shaped_count - 1];

  Eigen::VectorXd query_times_s(shaped_count);
  if (raw_count >= 2 && raw_length_m > kMotionEpsilonM) {
    const PathLengthClock clock(raw_path_m, raw_time_s);
    const bool shared_end =
        shaped_length_m > kMotionEpsilonM &&
        (shaped_positions_m.row(shaped_count - 1) - raw_positions_m.row(raw_count - 1)).norm() <= kSharedEndToleranceM;
    // Relative progress is divided before it is scaled, so that the last
    // shaped sample maps to exactly the raw length (x / x is exactly 1).
    for (Eigen::Index i = 0; i < shaped_count; ++i) {
      const double progress_m = shared_end ? shaped_path_m[i] / shaped_length_m * raw_length_m : shaped_path_m[i];
      query_times_s[i] = clock.TimeAt(progress_m);
    }
  } else {
    const double first_s = raw_time_s[0];
    const double last_s = raw_time_s[raw_count - 1];
    for (Eigen::Index i = 0; i < shaped_count; ++i) query_times_s[i] = std::clamp(shaped_time_s[i], first_s, last_s);
  }
  return SlerpQuaternionSequence(raw_time_s, raw_orientations, query_times_s);
}

}  // namespace vantrel::control::runtime
