#pragma once

#include <cstdint>
#include <vector>

namespace vantrel::joint_tracker::detail {

/// A dense row-major matrix of doubles: the storage of the tracker's
/// linear-systems toolkit, independent of the linear-algebra library the
/// optimisers use for factorisations.
///
/// Element (r, c) lives at data[r · cols + c]. Element access checks only the
/// flat index against the element count (std::out_of_range past the end); a
/// column index past `cols` that still falls inside the data is not caught.
struct Matrix {
  std::uint64_t rows = 0;
  std::uint64_t cols = 0;
  std::vector<double> data;  ///< rows · cols elements, row-major

  Matrix() = default;
  /// A rows × cols matrix of zeros.
  Matrix(std::uint64_t rows_count, std::uint64_t cols_count)
      : rows(rows_count), cols(cols_count), data(rows_count * cols_count, 0.0) {}

  /// @throws std::out_of_range when r · cols + c is not below the element count.
  double& operator()(std::uint64_t r, std::uint64_t c) { return data.at(r * cols + c); }
  const double& operator()(std::uint64_t r, std::uint64_t c) const { return data.at(r * cols + c); }
};

/// A single-input single-output linear model ẋ = A x + B u, y = C x + D u, or
/// its discrete form x⁺ = A x + B u. A model of order n ≥ 1 has A n×n, B n×1,
/// C 1×n and D 1×1.
struct StateSpaceModel {
  Matrix A;
  Matrix B;
  Matrix C;
  Matrix D;

  StateSpaceModel() = default;
  StateSpaceModel(const StateSpaceModel&) = default;
  StateSpaceModel(StateSpaceModel&&) noexcept = default;
  StateSpaceModel& operator=(const StateSpaceModel&) = default;
  StateSpaceModel& operator=(StateSpaceModel&&) noexcept = default;
  ~StateSpaceModel();
};

}  // namespace vantrel::joint_tracker::detail
