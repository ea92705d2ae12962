#pragma once

// A window runtime whose "shaper" is a pure delay of k samples (optionally
// slowed down by a stretch factor), so that every row a window stream
// produces is known in closed form: shaped row i is the raw command at
// sample (i − k) / stretch, linearly interpolated, with the first command
// held before it and the last one after it. It also records what the
// windowing code asked of it, can be told to fail or to take time, and
// serves task space with a trajectory made straight from the command.

#include <gtest/gtest.h>

#include <Eigen/Core>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "vantrel/control/shaper/blending.h"
#include "vantrel/control/shaper/shaper_window_runtime.h"
#include "vantrel/control/shaper/task_space_window_runtime.h"
#include "vantrel/native/row_major_matrix.h"

namespace vantrel::control::shaper::fakes {

using native::RowMajorMatrixXd;

class DelayWindowRuntime final : public ShaperWindowRuntime, public TaskSpaceWindowRuntime {
 public:
  DelayWindowRuntime(double sample_time_s, std::size_t joints, std::size_t delay_samples, double stretch = 1.0)
      : dt_(sample_time_s), joints_(joints), delay_(delay_samples), stretch_(stretch) {}

  // --- Settings a test changes --------------------------------------------------------
  bool require_zero_acceleration = false;
  /// ProcessWindow call (0-based) that throws std::runtime_error "window shaping exploded".
  std::optional<std::size_t> fail_window_call;
  /// ShapeTailChunk call (0-based) that throws.
  std::optional<std::size_t> fail_tail_call;
  /// Wall time each ProcessWindow call takes, by call; the last entry repeats.
  std::vector<double> window_compute_s;
  /// Rows GenerateStates adds to (or drops from) the command.
  Eigen::Index extra_state_rows = 0;
  /// Tail support the runtime reports instead of the delay.
  std::optional<std::vector<std::size_t>> tail_support_override;
  /// What RemainingTailSamples reports, one entry per call, before zeros.
  std::vector<std::vector<std::size_t>> remaining_tail;

  // --- What the windowing code asked -----------------------------------------------------
  std::size_t resets = 0;
  std::size_t window_calls = 0;
  std::size_t tail_chunk_calls = 0;
  std::size_t finalize_calls = 0;
  mutable std::size_t remaining_tail_calls = 0;
  std::size_t fixed_snapshot_calls = 0;
  std::size_t residual_snapshot_calls = 0;
  std::vector<double> window_weights;
  std::vector<std::vector<runtime::ModalParameterMatrix>> window_modes;
  std::vector<bool> task_requests_reset_on_start;
  std::size_t task_calls = 0;

  // --- Closed forms ------------------------------------------------------------------------
  /// Row i of the delayed (stretched) branch of `raw` [N, J] for an input
  /// that holds raw row N − 1 after its end.
  Eigen::RowVectorXd DelayedRow(const RowMajorMatrixXd& raw, double i) const {
    const double u = std::max(0.0, (i - static_cast<double>(delay_)) / stretch_);
    const auto last = static_cast<double>(raw.rows() - 1);
    if (u >= last) return raw.row(raw.rows() - 1);
    const auto low = static_cast<Eigen::Index>(std::floor(u));
    const double f = u - static_cast<double>(low);
    return (1.0 - f) * raw.row(low) + f * raw.row(low + 1);
  }

  /// The tail rows a whole stream ends with: how far the last input shows
  /// in the output.
  std::size_t TailRows(std::size_t command_rows) const {
    const double u_last = static_cast<double>(command_rows - 1);
    return static_cast<std::size_t>(std::ceil(u_last * stretch_ + static_cast<double>(delay_))) + 1 - command_rows;
  }

  // --- ShaperWindowRuntime ----------------------------------------------------------------
  double SampleTimeS() const override { return dt_; }
  std::size_t NumJoints() const override { return joints_; }
  bool RequireZeroAccelerationRegion() const override { return require_zero_acceleration; }
  void Reset() override {
    ++resets;
    inputs_ = RowMajorMatrixXd(0, static_cast<Eigen::Index>(joints_));
    last_shaped_.reset();
    weight_ = 1.0;
  }
  RowMajorMatrixXd GenerateStates(const RowMajorMatrixXd& command) override {
    RowMajorMatrixXd states = RowMajorMatrixXd::Zero(command.rows() + extra_state_rows, command.cols());
    const Eigen::Index rows = std::min(states.rows(), command.rows());
    states.topRows(rows) = command.topRows(rows);
    return states;
  }
  std::vector<runtime::ModalParameterMatrix> SelectFixedModalSnapshot(const RowMajorMatrixXd&, const RowMajorMatrixXd&,
                                                                      const RowMajorMatrixXd&) override {
    ++fixed_snapshot_calls;
    return Modes(6.0);
  }
  std::vector<runtime::ModalParameterMatrix> SelectResidualModalSnapshot(
      const RowMajorMatrixXd&, const RowMajorMatrixXd&, const RowMajorMatrixXd&, std::size_t,
      ModalInferenceStrategy strategy, const std::vector<runtime::ModalParameterMatrix>& fixed_snapshot) override {
    ++residual_snapshot_calls;
    if (strategy == ModalInferenceStrategy::FIXED && !fixed_snapshot.empty()) return fixed_snapshot;
    return Modes(7.0);
  }
  RowMajorMatrixXd ResidualPathValues(const RowMajorMatrixXd& values) const override { return values; }

  native::ShapedTrajectory ProcessWindow(const window::TrajectoryWindow& window, double weight,
                                         const std::optional<Eigen::VectorXd>& profile,
                                         const std::vector<runtime::ModalParameterMatrix>& modes,
                                         ModalInferenceStrategy) override {
    const std::size_t call = window_calls++;
    if (!window_compute_s.empty()) {
      const double s = window_compute_s[std::min(call, window_compute_s.size() - 1)];
      std::this_thread::sleep_for(std::chrono::duration<double>(s));
    }
    if (fail_window_call && *fail_window_call == call) throw std::runtime_error("window shaping exploded");
    window_weights.push_back(weight);
    window_modes.push_back(modes);
    weight_ = profile ? (*profile)[profile->size() - 1] : weight;
    native::ShapedTrajectory shaped = Feed(window.command, window.time_s);
    if (profile) {
      shaped.positions = BlendArrays(window.command, shaped.positions, *profile);
    } else {
      shaped.positions = BlendArrays(window.command, shaped.positions, weight);
    }
    last_shaped_ = shaped.positions.row(shaped.positions.rows() - 1).transpose();
    return shaped;
  }

  native::ShapedTrajectory FinalizeTail(const Eigen::VectorXd& held, double end_time_s, std::size_t) override {
    ++finalize_calls;
    const std::size_t rows = inputs_.rows() == 0 ? 0 : TailRows(static_cast<std::size_t>(inputs_.rows()));
    native::ShapedTrajectory tail = Hold(held, end_time_s, rows);
    if (tail.positions.rows() > 0) last_shaped_ = tail.positions.row(tail.positions.rows() - 1).transpose();
    return tail;
  }

  native::ShapedTrajectory ShapeTailChunk(const Eigen::VectorXd& held, double end_time_s, std::size_t,
                                          std::size_t count, const std::vector<std::size_t>&) override {
    const std::size_t call = tail_chunk_calls++;
    if (fail_tail_call && *fail_tail_call == call) throw std::runtime_error("tail shaping exploded");
    native::ShapedTrajectory tail = Hold(held, end_time_s, count);
    if (tail.positions.rows() > 0) last_shaped_ = tail.positions.row(tail.positions.rows() - 1).transpose();
    return tail;
  }

  Eigen::VectorXd LastShapedPosition(const Eigen::VectorXd& fallback) const override {
    return last_shaped_.value_or(fallback);
  }

  std::vector<std::size_t> TailSupportSamples() const override {
    if (tail_support_override) return *tail_support_override;
    const std::size_t rows = inputs_.rows() == 0 ? 0 : TailRows(static_cast<std::size_t>(inputs_.rows()));
    return std::vector<std::size_t>(joints_, rows);
  }

  std::vector<std::size_t> RemainingTailSamples() const override {
    ++remaining_tail_calls;
    if (remaining_tail_calls <= remaining_tail.size()) return remaining_tail[remaining_tail_calls - 1];
    return std::vector<std::size_t>(joints_, 0);
  }

  double CurrentVibrationShapingWeight() const override { return weight_; }

  // --- TaskSpaceWindowRuntime --------------------------------------------------------------
  /// Positions are the command's translation, orientations its quaternion,
  /// joints the translation repeated; no inverse kinematics.
  window::TaskSpaceShapedTrajectory ProcessTaskSpaceTrajectory(const TaskSpaceWindowRequest& request) override {
    ++task_calls;
    task_requests_reset_on_start.push_back(request.reset_on_start);
    const RowMajorMatrixXd& command = request.command;
    const Eigen::Index rows = command.rows();
    window::TaskSpaceShapedTrajectory trajectory;
    trajectory.positions = command.leftCols(3);
    if (command.cols() == 7) trajectory.orientations = command.rightCols(4);
    trajectory.velocities = RowMajorMatrixXd::Zero(rows, 3);
    trajectory.accelerations = RowMajorMatrixXd::Zero(rows, 3);
    trajectory.joint_positions = RowMajorMatrixXd::Zero(rows, static_cast<Eigen::Index>(joints_));
    trajectory.joint_positions.col(0) = command.col(0);
    trajectory.joint_velocities = RowMajorMatrixXd::Zero(rows, static_cast<Eigen::Index>(joints_));
    trajectory.joint_accelerations = RowMajorMatrixXd::Zero(rows, static_cast<Eigen::Index>(joints_));
    trajectory.time_s = request.time_vector.value_or(Eigen::VectorXd::LinSpaced(rows, 0.0, static_cast<double>(rows - 1)) * dt_);
    return trajectory;
  }
  window::TaskSpaceShapedTrajectory ProcessTaskSpaceTrajectoryWithSolver(const TaskSpaceWindowRequest& request,
                                                                         runtime::TaskSpaceIkSolver&) override {
    return ProcessTaskSpaceTrajectory(request);
  }

 private:
  std::vector<runtime::ModalParameterMatrix> Modes(double frequency_rad_s) const {
    runtime::ModalParameterMatrix mode(1, 2);
    mode << frequency_rad_s, 0.05;
    return std::vector<runtime::ModalParameterMatrix>(joints_, mode);
  }

  // Appends `rows` to the inputs and returns the delayed rows of those
  // samples (velocities and accelerations: backward differences).
  native::ShapedTrajectory Feed(const RowMajorMatrixXd& rows, const Eigen::VectorXd& time) {
    const Eigen::Index first = inputs_.rows();
    RowMajorMatrixXd grown(first + rows.rows(), rows.cols());
    grown.topRows(first) = inputs_;
    grown.bottomRows(rows.rows()) = rows;
    inputs_ = grown;
    native::ShapedTrajectory shaped;
    shaped.positions.resize(rows.rows(), rows.cols());
    for (Eigen::Index r = 0; r < rows.rows(); ++r) {
      shaped.positions.row(r) = DelayedRow(inputs_, static_cast<double>(first + r));
    }
    shaped.velocities = RowMajorMatrixXd::Zero(rows.rows(), rows.cols());
    shaped.accelerations = RowMajorMatrixXd::Zero(rows.rows(), rows.cols());
    shaped.time = time;
    return shaped;
  }

  // `count` rows after the last input while the input holds its last row,
  // as real shapers do; `held` only fills a runtime that never had input.
  native::ShapedTrajectory Hold(const Eigen::VectorXd& held, double end_time_s, std::size_t count) {
    RowMajorMatrixXd rows(static_cast<Eigen::Index>(count), static_cast<Eigen::Index>(joints_));
    if (inputs_.rows() > 0) {
      rows.rowwise() = inputs_.row(inputs_.rows() - 1);
    } else {
      rows.rowwise() = held.transpose();
    }
    Eigen::VectorXd time(static_cast<Eigen::Index>(count));
    for (Eigen::Index k = 0; k < time.size(); ++k) time[k] = end_time_s + static_cast<double>(k + 1) * dt_;
    if (count == 0) return native::ShapedTrajectory{rows, rows, rows, time};
    // The tail's rows are the delayed branch of the inputs so far; the held
    // rows fed here never reach the output before the tail ends.
    const Eigen::Index first = inputs_.rows();
    native::ShapedTrajectory shaped;
    shaped.positions.resize(rows.rows(), rows.cols());
    RowMajorMatrixXd extended(first + rows.rows(), rows.cols());
    extended.topRows(first) = inputs_;
    extended.bottomRows(rows.rows()) = rows;
    for (Eigen::Index r = 0; r < rows.rows(); ++r) {
      shaped.positions.row(r) = DelayedRow(extended, static_cast<double>(first + r));
    }
    inputs_ = extended;
    shaped.velocities = RowMajorMatrixXd::Zero(rows.rows(), rows.cols());
    shaped.accelerations = RowMajorMatrixXd::Zero(rows.rows(), rows.cols());
    shaped.time = time;
    return shaped;
  }

  double dt_;
  std::size_t joints_;
  std::size_t delay_;
  double stretch_;
  RowMajorMatrixXd inputs_ = RowMajorMatrixXd(0, static_cast<Eigen::Index>(joints_));
  std::optional<Eigen::VectorXd> last_shaped_;
  double weight_ = 1.0;
};

}  // namespace vantrel::control::shaper::fakes
