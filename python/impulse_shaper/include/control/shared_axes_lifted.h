#pragma once

// Shaping of a block of several axes that share one ZVD impulse per sample,
// with the shaper's state carried explicitly from block to block.

#include <Eigen/Dense>

#include <vector>

namespace control {

/// Result of one block. Histories are newest first; pass the final_* fields,
/// final_M and buffers_seeded to the next block as its initial state.
struct SharedAxesLiftedResult {
  Eigen::MatrixXd positions;            ///< N x A shaped positions
  Eigen::MatrixXd velocities;           ///< N x A velocities (per second), as computed when each sample was shaped
  Eigen::MatrixXd accelerations;        ///< N x A second differences (per second squared), likewise
  Eigen::MatrixXd final_input_history;  ///< S x A inputs after the block, newest first
  Eigen::MatrixXd final_y_history;      ///< Rf x A positions after the block
  Eigen::MatrixXd final_v_history;      ///< Rf x A velocities after the block
  Eigen::MatrixXd final_a_history;      ///< Rf x A accelerations after the block
  Eigen::VectorXd final_impulse;        ///< impulse of the last sample ([1.0] for an empty block)
  Eigen::VectorXi M_sequence;           ///< delay in samples of each sample
  int final_M = 0;                      ///< delay of the last sample (initial_M for an empty block)
  bool buffers_seeded = false;          ///< true once any block shaped a sample
  double profile_impulse_seconds = 0.0;   ///< time spent building impulses
  double profile_schedule_seconds = 0.0;  ///< time spent moving the input schedule
  double profile_tap_seconds = 0.0;       ///< time spent accumulating taps
  double profile_history_seconds = 0.0;   ///< time spent on output histories and result rows
  double profile_finalize_seconds = 0.0;  ///< time spent writing the final state
};

/// Shapes the N x A block `command` with one impulse per sample, built from
/// `params_sequence[i]` (m x 2: natural frequency in rad/s, damping ratio) at
/// `sample_time` seconds, shared by all A axes. Keeps no state of its own.
///
/// `initial_input_history` (H x A) holds the inputs before the block, newest
/// first; the output histories (Ho x A each) the previous positions, velocities
/// and accelerations; `initial_M` the previous delay. When initial_M + 1 < H
/// the history has a fixed capacity of H inputs and a longer impulse is an
/// error; otherwise the history follows the delay, growing by repeating its
/// oldest input and shrinking by dropping the oldest. An unseeded block's
/// first sample stands for every earlier input.
///
/// Returned accelerations are second differences (y0 - 2 y1 + y2) / Ts^2
/// (backward differences of backward velocities with two history rows, zero
/// with one).
///
/// Throws std::invalid_argument, before computing anything, for
/// "sample_time must be positive", "sample_time must be finite, with a normal
/// sample rate 1/Ts", "initial_M must be non-negative",
/// "command and initial histories must be non-empty 2D arrays" (a command
/// without columns, an input history without rows), "params_sequence length
/// must match command samples", "history axis counts must match command axis
/// count", "output histories must be non-empty", "output history lengths must
/// match", each followed by the expected and the given shape (or length) and
/// the argument it refers to; during the block for an invalid modal
/// matrix and for "computed ZVD delay exceeds fixed shaper history capacity".
/// No argument is ever written.
SharedAxesLiftedResult shapeSharedAxesLifted(const Eigen::MatrixXd& command,
                                             const std::vector<Eigen::MatrixXd>& params_sequence,
                                             const Eigen::MatrixXd& initial_input_history,
                                             const Eigen::MatrixXd& initial_y_history,
                                             const Eigen::MatrixXd& initial_v_history,
                                             const Eigen::MatrixXd& initial_a_history, int initial_M,
                                             bool initial_buffers_seeded, double sample_time);

}  // namespace control
