#pragma once

// A command's peaks and limit excesses as its rows come out of a stream.

#include <Eigen/Core>
#include <vector>

#include "feedforward/command_limits.h"

namespace vantrel::control::runtime::feedforward {

/// What `MeasurePeaks` and `FindExcesses` find on a whole command, kept up
/// to date row by row: after any split of the command into parts, equal to
/// them on the parts concatenated (the same differences of the same rows,
/// the first row of each peak). Keeps the last three rows, whatever the
/// command's length.
class CommandPeakTracker {
 public:
  CommandPeakTracker(Eigen::Index joints, double sample_time_s);

  /// Takes the next rows of the command, [rows, joints], rad.
  void Add(const native::RowMajorMatrixXd& rows);

  Eigen::Index rows() const { return rows_; }
  /// `MeasurePeaks` of the rows so far.
  CommandPeaks Peaks() const;
  /// `FindExcesses` of the rows so far.
  std::vector<LimitExcess> Excesses(const shaper::ResidualSwitchLimits& limits) const;

 private:
  struct Peak {
    double value = 0.0;
    Eigen::Index row = 0;
  };

  Eigen::Index joints_;
  double sample_time_s_;
  Eigen::Index rows_ = 0;
  // The last four rows, the newest at row 3: every difference's stencil.
  native::RowMajorMatrixXd recent_;
  // [order − 1][joint].
  std::vector<std::vector<Peak>> peaks_;
  std::vector<Peak> lowest_, highest_;
};

}  // namespace vantrel::control::runtime::feedforward
