#pragma once

// Draining joint-space window streams in tests, and what every stream owes
// its reader: contiguous global indices from 0, each sample once. Include
// only from suites that link the window library.

#include <gtest/gtest.h>

#include <Eigen/Core>
#include <cstddef>
#include <vector>

#include "vantrel/control/window/trajectory_window_handle.h"
#include "vantrel/native/row_major_matrix.h"

namespace vantrel::testing {

/// Every window `handle` still yields, one `PrefillWindows(1)` at a time,
/// in the order popped.
inline std::vector<control::window::ShapedTrajectoryWindow> DrainWindows(control::window::TrajectoryWindowHandle& handle) {
  std::vector<control::window::ShapedTrajectoryWindow> windows;
  while (handle.HasNext()) {
    handle.PrefillWindows(std::size_t{1});
    while (auto window = handle.PopWindow()) windows.push_back(std::move(*window));
  }
  return windows;
}

/// The windows' rows one after another, after checking that their indices
/// run from 0 without gap or overlap and match their row counts.
inline control::window::ShapedTrajectoryWindow JoinWindows(
    const std::vector<control::window::ShapedTrajectoryWindow>& windows) {
  control::window::ShapedTrajectoryWindow joined;
  Eigen::Index rows = 0;
  Eigen::Index columns = windows.empty() ? 0 : windows.front().positions.cols();
  for (const auto& window : windows) {
    EXPECT_EQ(window.start_index, static_cast<std::size_t>(rows)) << "gap or overlap before this window";
    EXPECT_EQ(window.stop_index - window.start_index, static_cast<std::size_t>(window.positions.rows()));
    rows += window.positions.rows();
  }
  joined.positions.resize(rows, columns);
  joined.velocities.resize(rows, columns);
  joined.accelerations.resize(rows, columns);
  joined.time_s.resize(rows);
  Eigen::Index row = 0;
  for (const auto& window : windows) {
    const Eigen::Index count = window.positions.rows();
    joined.positions.middleRows(row, count) = window.positions;
    joined.velocities.middleRows(row, count) = window.velocities;
    joined.accelerations.middleRows(row, count) = window.accelerations;
    joined.time_s.segment(row, count) = window.time_s;
    row += count;
  }
  joined.stop_index = static_cast<std::size_t>(rows);
  return joined;
}

}  // namespace vantrel::testing
