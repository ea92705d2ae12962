#pragma once

#include <Eigen/Core>

namespace vantrel::native {

/// The matrix layout of every sampled signal in the shaping stack: one row
/// per sample, one column per joint or axis. Row-major, so that one sample's
/// joint vector is contiguous and the per-sample loops vectorise over joints.
using RowMajorMatrixXd = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

}  // namespace vantrel::native
