#include <cstddef>
#include <vector>

#include "vantrel/control/shaper/residual_alignment_orchestrator.h"
#include "vantrel/native/error_types.h"

namespace vantrel::control::shaper {
namespace {

// Shaped path values closer than this to the last kept one are a plateau,
// not progress along the path.
constexpr double kPathProgress = 1e-12;

}  // namespace

std::optional<double> FindAlignmentAdvance(const Eigen::VectorXd& raw_path_rad, const Eigen::VectorXd& shaped_path_rad,
                                           const Eigen::VectorXd& shaped_time_s, const Eigen::VectorXd& raw_time_s,
                                           std::size_t transition_start_index) {
  if (raw_path_rad.size() != raw_time_s.size() || shaped_path_rad.size() != shaped_time_s.size()) {
    throw native::InvalidArgumentError("paths and times must have matching one-dimensional lengths");
  }
  const auto start = static_cast<Eigen::Index>(transition_start_index);
  if (transition_start_index >= static_cast<std::size_t>(raw_path_rad.size())) {
    throw native::InvalidArgumentError("transition_start_index is outside the raw path");
  }
  if (transition_start_index >= static_cast<std::size_t>(shaped_path_rad.size())) return std::nullopt;

  // The shaped path from the transition start on, made strictly increasing
  // so that time can be read off it by path value.
  std::vector<Eigen::Index> kept{start};
  for (Eigen::Index i = start + 1; i < shaped_path_rad.size(); ++i) {
    if (shaped_path_rad[i] > shaped_path_rad[kept.back()] + kPathProgress) kept.push_back(i);
  }
  if (kept.size() < 2) return std::nullopt;
  const double target = raw_path_rad[start];
  // Written so that a NaN path value is outside every range.
  if (!(target >= shaped_path_rad[kept.front()] && target <= shaped_path_rad[kept.back()])) return std::nullopt;

  std::size_t above = 0;
  while (shaped_path_rad[kept[above]] < target) ++above;
  double time_s = shaped_time_s[kept[above]];
  if (above > 0) {
    const Eigen::Index lo = kept[above - 1];
    const Eigen::Index hi = kept[above];
    const double fraction = (target - shaped_path_rad[lo]) / (shaped_path_rad[hi] - shaped_path_rad[lo]);
    time_s = shaped_time_s[lo] + fraction * (shaped_time_s[hi] - shaped_time_s[lo]);
  }
  const double advance_s = time_s - raw_time_s[start];
  if (advance_s > 0.0) return advance_s;
  return std::nullopt;
}

}  // namespace vantrel::control::shaper
