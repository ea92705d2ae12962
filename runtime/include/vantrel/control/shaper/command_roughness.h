#pragma once

#include <Eigen/Core>

#include "vantrel/native/row_major_matrix.h"

namespace vantrel::control::shaper {

/// How rough a sampled command is: per joint, its largest |acceleration|
/// (rad/s²) and |jerk| (rad/s³) by second and third differences at the
/// sample time, the command held at its first row before it and at its last
/// past it, so that a move that starts or stops abruptly shows its step. What
/// the checks of a command against raw compare (the shaping's check, the
/// feedforward's smoothing), so that both judge alike.
struct CommandRoughness {
  Eigen::VectorXd acceleration_rad_s2;
  Eigen::VectorXd jerk_rad_s3;
};

/// The roughness of `command` over the differences ending at rows
/// [`from`, `to`) (rows before 0 or past the last are the held ends; `to`
/// of −1: every difference, the held end's included). Pure: any thread.
CommandRoughness MeasureRoughness(const native::RowMajorMatrixXd& command, double sample_time_s,
                                  Eigen::Index from = 0, Eigen::Index to = -1);

}  // namespace vantrel::control::shaper
