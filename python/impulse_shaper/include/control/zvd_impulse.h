#pragma once

// Zero-vibration-derivative (ZVD) impulse sequences of one or several modes,
// placed on a sample grid.

#include <Eigen/Dense>

#include <cstddef>
#include <string>
#include <vector>

namespace control {

/// An impulse kept as its non-zero taps: tap positions in increasing order
/// with their weights, and the length of the dense impulse (delay + 1). A ZVD
/// impulse of one mode has at most six non-zero taps among hundreds.
struct SparseImpulse {
  std::vector<int> positions;
  std::vector<double> weights;
  int length = 1;

  /// The dense taps, zeros included.
  Eigen::VectorXd dense() const;
};

/// Builds the impulse of compute_multi_mode_impulse straight into its
/// non-zero taps, with the same values bit for bit, and keeps its scratch
/// between builds so that modes changing every sample allocate nothing once
/// the sizes have been seen.
class SparseImpulseBuilder {
 public:
  /// Checks `params` and `sample_time` as compute_multi_mode_impulse does
  /// (same exceptions and messages) and builds into `out`, which is only
  /// written on success. Returns the length L.
  int build(const Eigen::Ref<const Eigen::MatrixXd>& params, double sample_time, SparseImpulse& out);

  /// The same without the checks, for a matrix that validate_modal_matrix
  /// has already accepted at this sample time.
  int build_checked(const Eigen::Ref<const Eigen::MatrixXd>& params, double sample_time, SparseImpulse& out);

 private:
  struct Contribution {
    int position;
    int order;
    double value;
  };
  std::vector<Contribution> contributions_;
  SparseImpulse current_;
  SparseImpulse next_;
};

/// Refuses a sample time (seconds) that cannot place impulses on a grid:
/// `label` followed by " must be positive" unless it is above zero (NaN
/// included), then " must be finite, with a normal sample rate 1/Ts" when
/// its rate 1 / sample time is not a normal number. An infinite period puts
/// every impulse at tap 0, so nothing is shaped; past about 4.5e307 s the
/// rate itself underflows, and impulse times become subnormal fractions of a
/// sample.
/// @throws std::invalid_argument with that message.
void check_sample_time(double sample_time, const char* label);

/// Builds the discrete ZVD impulse of the modal matrix `params` at the sample
/// time `sample_time` (seconds).
///
/// `params` holds one mode per row: natural frequency in rad/s, then damping
/// ratio. Each mode's three ZVD impulses (at 0, half and one damped period)
/// are split linearly between their two neighbouring samples, and the modes'
/// kernels are convolved in row order; nothing is renormalised.
///
/// On return `impulse` holds exactly the L taps (tap k weighs the input k
/// samples back) and L = 1 + the delay in samples is returned. What `impulse`
/// and `work` hold on entry does not matter, so a caller may keep both to
/// reuse their storage; `work` is left with unspecified contents.
///
/// Throws std::invalid_argument when `params` does not have exactly 2 columns
/// or has no rows, when check_sample_time("sample_time") refuses
/// `sample_time`, when a row's natural
/// frequency is not positive or its damping ratio not strictly between 0 and
/// 1, or when the modes are so slow that the delay would not fit a 32-bit
/// sample count. All checks run before the first tap is placed.
int compute_multi_mode_impulse(const Eigen::Ref<const Eigen::MatrixXd>& params, std::vector<double>& impulse,
                               std::vector<double>& work, double sample_time);

/// Runs every check of compute_multi_mode_impulse on `params` and
/// `sample_time` without building anything, so that a batch of matrices can be
/// refused before any of them changes state, and returns the delay in samples
/// its impulse will have (L - 1). Same exceptions and messages.
int validate_modal_matrix(const Eigen::Ref<const Eigen::MatrixXd>& params, double sample_time);

/// A refusal `message` as written, followed by the expected and the given
/// shape of a matrix: "<message>. Expected shape <expected>; got (<rows>,
/// <cols>).".
std::string shape_message(const std::string& message, const std::string& expected, Eigen::Index rows,
                          Eigen::Index cols);

/// How the per-sample shaper refuses a modal matrix without two columns.
inline constexpr char kFrfParamsColumnsMessage[] = "frf_params must have shape (m,2)";

/// Refuses a modal matrix `name` without exactly 2 columns (`columns_message`,
/// by default "<name> must have exactly 2 columns") or without rows ("<name>
/// cannot be empty"), each followed by the expected and the given shape.
/// @throws std::invalid_argument with that message.
void check_modal_matrix_shape(const Eigen::Ref<const Eigen::MatrixXd>& params, const std::string& name,
                              const std::string& columns_message = "");

/// Exact equality of two modal matrices, shape and values, as the impulse
/// cache compares its keys: samples under equal matrices share one impulse.
bool same_modal_matrix(const Eigen::Ref<const Eigen::MatrixXd>& a, const Eigen::Ref<const Eigen::MatrixXd>& b);

}  // namespace control
