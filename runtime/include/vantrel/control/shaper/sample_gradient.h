#pragma once

#include "vantrel/native/row_major_matrix.h"

namespace vantrel::control::shaper {

/// The derivative rule for derived velocities and accelerations at period
/// `dt`: zeros for at most one row; both rows (X₁ − X₀)/dt for two; from
/// three rows the forward difference at row 0, central differences
/// (Xᵢ₊₁ − Xᵢ₋₁)/(2·dt) inside and the backward difference at the last row.
///
/// The residual steps also take a shaped branch's states from it: the
/// shapers report backward differences, which lag the shaped positions by
/// half a sample (velocities) and a whole one (accelerations), and a switch
/// segment pinned to such states cannot meet the positions that follow it.
/// `dt` is trusted (a validated period). Pure: any thread.
native::RowMajorMatrixXd SampleGradient(const native::RowMajorMatrixXd& values, double dt);

}  // namespace vantrel::control::shaper
