/*
 * Converts between trajectories of joint samples and the plain columns and rows of numbers that
 * calculations work on. Positions are read out one joint at a time and cut into fixed-length
 * segments; rows of commands go back into a trajectory, with velocities and accelerations derived
 * by finite differences.
 */
#include "vantrel/joint_tracker/detail/trajectory_columns.h"

#include <algorithm>
#include <stdexcept>

namespace vantrel::joint_tracker::detail {

std::vector<double> ExtractAxisColumn(const JointTrajectory& trajectory, std::uint64_t joint) {
  std::vector<double> column;
  column.reserve(trajectory.sample_count());
  for (const JointSample& sample : trajectory.samples()) {
    // at() throws std::out_of_range when a sample has no such joint.
    column.push_back(sample.positions_rad.at(joint));
  }
  return column;
}

std::vector<double> ExtractReferenceSegment(const std::vector<double>& series, std::uint64_t start,
                                            std::uint64_t count) {
  // This also rejects an empty series, which keeps back() below valid.
  if (start >= series.size()) {
    throw std::invalid_argument("Reference segment start is out of range.");
  }
  if (count == 0) {
    throw std::invalid_argument("Reference segment must not be empty.");
  }
  // Prefilled with the last value, so a segment running past the end holds it: {1, 2, 3} from
  // start 1 with count 4 gives {2, 3, 3, 3}.
  std::vector<double> segment(count, series.back());
  const std::uint64_t available = std::min<std::uint64_t>(count, series.size() - start);
  std::copy(series.begin() + static_cast<std::ptrdiff_t>(start),
            series.begin() + static_cast<std::ptrdiff_t>(start + available), segment.begin());
  return segment;
}

Rows FiniteDifferenceRows(const Rows& rows, double sample_time_s) {
  Rows differences(rows.size());
  if (rows.empty()) {
    return differences;
  }
  const std::size_t count = rows.size();
  const std::size_t columns = rows.front().size();
  for (std::size_t k = 0; k < count; ++k) {
    differences[k].assign(columns, 0.0);
    // A single row has no neighbour to difference against and stays zero.
    if (count == 1) {
      continue;
    }
    for (std::size_t c = 0; c < columns; ++c) {
      if (k == 0) {
        differences[k][c] = (rows[1][c] - rows[0][c]) / sample_time_s;
      } else if (k + 1 == count) {
        differences[k][c] = (rows[k][c] - rows[k - 1][c]) / sample_time_s;
      } else {
        // Central difference inside, one-sided at the ends: 0, 1, 4 at 0.5 s give 2, 4, 6.
        differences[k][c] = (rows[k + 1][c] - rows[k - 1][c]) / (2.0 * sample_time_s);
      }
    }
  }
  return differences;
}

JointTrajectory BuildCommandTrajectory(const JointTrajectory& reference, const Rows& commands, double sample_time_s) {
  const Rows velocities = FiniteDifferenceRows(commands, sample_time_s);
  // Differencing the velocities again gives the accelerations: 2, 4, 6 at 0.5 s become 4, 4, 4.
  const Rows accelerations = FiniteDifferenceRows(velocities, sample_time_s);
  std::vector<JointSample> samples(commands.size());
  for (std::size_t k = 0; k < commands.size(); ++k) {
    samples[k].positions_rad = commands[k];
    samples[k].velocities_rad_s = velocities[k];
    samples[k].accelerations_rad_s2 = accelerations[k];
    // The reference needs at least as many samples as there are command rows; at() throws
    // otherwise.
    samples[k].time_s = reference.samples().at(k).time_s;
  }
  return JointTrajectory(std::move(samples));
}

std::map<std::int32_t, JointAxisRuntimeModel> IndexModelsByAxis(const std::vector<JointAxisRuntimeModel>& models) {
  std::map<std::int32_t, JointAxisRuntimeModel> index;
  for (const JointAxisRuntimeModel& model : models) {
    // emplace leaves an existing key alone, so the first model listed for an axis wins.
    index.emplace(model.axis, model);
  }
  return index;
}

}  // namespace vantrel::joint_tracker::detail
