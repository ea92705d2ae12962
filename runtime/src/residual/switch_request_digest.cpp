/*
 * Folds a switch request into one 64-bit number by feeding its values, word by word, through a
 * running state. Overloads of `Add` break trajectories, boxes, matrices and options down until
 * only words are left, and each word changes the state that the next one meets. The result
 * therefore depends on the order of the calls as well as on the values. Sizes and marker words go
 * in ahead of variable-length or optional content, so that neighbouring fields cannot run into one
 * another.
 */
#include "switch_request_digest.h"

#include <Eigen/Core>
#include <cstring>
#include <optional>
#include <type_traits>
#include <variant>
#include <vector>

namespace vantrel::control::shaper::detail {
namespace {

// Each word goes through splitmix64's finaliser after it is folded in: a
// bijection of the state for every word, so two requests that differ in one
// value always differ, and a thorough mix, so that several differences do
// not cancel by accident.
class Digest {
 public:
  void Word(std::uint64_t word) {
    std::uint64_t z = state_ ^ word;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    state_ = z ^ (z >> 31);
  }
  void Add(std::size_t count) { Word(static_cast<std::uint64_t>(count)); }
  // Hashes the bit pattern, not a rounded value, so the smallest numeric difference counts. −0
  // compares equal to 0 and is replaced by +0 first, because their bits differ; a NaN fails the
  // comparison and keeps its own bits.
  void Add(double value) {
    const double canonical = value == 0.0 ? 0.0 : value;
    std::uint64_t bits = 0;
    std::memcpy(&bits, &canonical, sizeof(bits));
    Word(bits);
  }
  template <typename Derived>
  void Add(const Eigen::DenseBase<Derived>& values) {
    // The shape goes in first, so a 2×3 and a 3×2 matrix of the same numbers differ. The casts
    // pick the count overload: a signed `Eigen::Index` would convert equally well to `std::size_t`
    // and to `double`. Walking row by row makes the result independent of the storage order.
    Add(static_cast<std::size_t>(values.rows()));
    Add(static_cast<std::size_t>(values.cols()));
    for (Eigen::Index row = 0; row < values.rows(); ++row) {
      for (Eigen::Index col = 0; col < values.cols(); ++col) Add(static_cast<double>(values(row, col)));
    }
  }
  // Absent and present values are told apart by a marker word.
  template <typename T>
  void Add(const std::optional<T>& value) {
    Word(value ? 1 : 0);
    if (value) Add(*value);
  }
  void Add(const util::timing::JointTrajectory& trajectory) {
    Add(trajectory.positions);
    Add(trajectory.time);
    Add(trajectory.velocities());
    Add(trajectory.accelerations());
  }
  void Add(const util::timing::JointStateBox& box) {
    Add(box.lower);
    Add(box.upper);
  }
  void Add(const std::vector<double>& values) {
    Add(values.size());
    for (const double value : values) Add(value);
  }
  void Add(const ResidualSwitchModalConfig::ResidualBound& bound) {
    // The index of the held alternative goes in first, so that two alternatives whose contents
    // fold in alike still differ.
    Word(bound.index());
    std::visit([this](const auto& value) { Add(value); }, bound);
  }
  void Add(const ResidualSwitchModalConfig& config) {
    Add(config.objective_weight);
    Add(config.terminal_horizon_s);
    Add(config.optimization_frequency_hz);
    Add(config.max_terminal_residual_rad);
  }
  std::uint64_t value() const { return state_; }

 private:
  std::uint64_t state_ = 0x6a09e667f3bcc908ULL;
};

}  // namespace

std::uint64_t LeadInRequestDigest(const ResidualSwitchRequest& request) {
  Digest digest;
  digest.Add(request.raw_trajectory);
  digest.Add(request.shaped_trajectory);
  digest.Add(request.attach_index);
  digest.Add(request.latest_start_index);
  digest.Add(request.earliest_start_index);
  digest.Add(request.advance_s);
  digest.Add(request.shaping_weight);
  digest.Add(request.state_limits.q);
  digest.Add(request.state_limits.qd);
  digest.Add(request.state_limits.qdd);
  digest.Add(request.state_limits.qddd);
  digest.Add(request.search_resolution_samples);
  digest.Add(request.max_qp_attempts);
  digest.Add(request.tracking_weight);
  digest.Add(request.acceleration_weight);
  digest.Add(request.jerk_weight);
  digest.Add(request.max_extra_duration_fraction);
  digest.Add(request.raw_command_duration_s);
  digest.Add(request.output_stop_index);
  // The number of axes precedes their matrices, so the end of the list is marked before the next
  // field begins.
  digest.Add(request.modal_params_by_axis.size());
  for (const native::RowMajorMatrixXd& modes : request.modal_params_by_axis) digest.Add(modes);
  digest.Add(request.modal_config);
  digest.Add(request.initial_duration_samples);
  digest.Word(static_cast<std::uint64_t>(request.search_policy));
  digest.Add(request.max_residual_ratio_to_plain_shaping);
  return digest.value();
}

}  // namespace vantrel::control::shaper::detail
