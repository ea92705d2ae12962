#pragma once

// The modal matrices of a trajectory, one per sample, stored once per run of
// consecutive equal matrices: modes that hold for many samples cost one
// matrix, and a list that repeats one array is converted and checked once.

#include <Eigen/Dense>

#include <cstddef>
#include <vector>

namespace control {

class ModalSchedule {
 public:
  /// Runs of the matrices of `per_sample`, sample i under per_sample[i].
  static ModalSchedule from(const std::vector<Eigen::MatrixXd>& per_sample);

  /// Appends one sample under the matrix of `rows` x `cols` values (value
  /// (r, c) at values[r * row_stride + c * col_stride]); it extends the last
  /// run when the matrix equals that run's, element by element with == (so a
  /// NaN never does).
  void append(const double* values, Eigen::Index rows, Eigen::Index cols, Eigen::Index row_stride,
              Eigen::Index col_stride);
  void append(const Eigen::Ref<const Eigen::MatrixXd>& matrix) {
    append(matrix.data(), matrix.rows(), matrix.cols(), 1, matrix.outerStride());
  }
  /// Appends one more sample under the last run's matrix.
  void repeat_last() { ++ends_.back(); }
  /// Room for `samples` samples of matrices of `values_per_matrix` values.
  void reserve(std::size_t samples, std::size_t values_per_matrix);

  bool empty() const { return ends_.empty(); }
  std::size_t sample_count() const { return ends_.empty() ? 0 : ends_.back(); }
  std::size_t run_count() const { return ends_.size(); }
  /// Samples [run_begin(r), run_end(r)) are under matrix(r).
  std::size_t run_begin(std::size_t run) const { return run == 0 ? 0 : ends_[run - 1]; }
  std::size_t run_end(std::size_t run) const { return ends_[run]; }
  Eigen::Map<const Eigen::MatrixXd> matrix(std::size_t run) const {
    return {values_.data() + offsets_[run], rows_[run], cols_[run]};
  }

 private:
  std::vector<double> values_;  // run r's matrix column-major from offsets_[r]
  std::vector<std::size_t> offsets_;
  std::vector<Eigen::Index> rows_;
  std::vector<Eigen::Index> cols_;
  std::vector<std::size_t> ends_;
};

}  // namespace control
