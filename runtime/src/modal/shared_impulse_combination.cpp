// The shared-impulse half of ModalInferenceService: which modes stand for
// all axes, and the latch that keeps the shared rows stable.

#include <string>
#include <utility>
#include <vector>

#include "modal_inference_state.h"
#include "vantrel/control/runtime/modal_inference_service.h"
#include "vantrel/native/error_types.h"
#include "vantrel/native/shape_refusal.h"

namespace vantrel::control::runtime {
namespace {

using SharedModes = std::pair<ModalParameterMatrix, ModalParameterMatrix>;

// Damping has no lower bound here, unlike in OutsideStabiliserBand: a mode with too little damping
// is still picked, then StabilizeSharedModes raises its damping to the minimum and freezes the
// row. A NaN in either value fails its comparison, so such a mode is not operational.
bool IsOperational(double frequency_rad_s, double damping) {
  return frequency_rad_s >= MIN_OPERATIONAL_COMBINED_WN_RAD_PER_S && damping <= MAX_OPERATIONAL_COMBINED_ZETA;
}

// Decides when a shared row is clamped and frozen. A NaN makes its comparisons false, so by itself
// it counts as inside the band.
bool OutsideStabiliserBand(double frequency_rad_s, double damping) {
  return frequency_rad_s < MIN_OPERATIONAL_COMBINED_WN_RAD_PER_S || damping < MIN_OPERATIONAL_COMBINED_ZETA ||
         damping > MAX_OPERATIONAL_COMBINED_ZETA;
}

// Written as comparisons so that a NaN passes through unclamped.
double ClampFrequency(double frequency_rad_s) {
  return frequency_rad_s < MIN_OPERATIONAL_COMBINED_WN_RAD_PER_S ? MIN_OPERATIONAL_COMBINED_WN_RAD_PER_S
                                                                 : frequency_rad_s;
}
double ClampDamping(double damping) {
  if (damping < MIN_OPERATIONAL_COMBINED_ZETA) return MIN_OPERATIONAL_COMBINED_ZETA;
  return damping > MAX_OPERATIONAL_COMBINED_ZETA ? MAX_OPERATIONAL_COMBINED_ZETA : damping;
}

// The modes of one axis as shared rows, each from its own row.
SharedModes WholeAxis(const AxisModalParams& axis_params, std::size_t axis) {
  const ModalParameterMatrix& params = axis_params[axis];
  ModalParameterMatrix sources(params.rows(), 2);
  for (Eigen::Index r = 0; r < params.rows(); ++r) {
    sources(r, 0) = static_cast<double>(axis);
    sources(r, 1) = static_cast<double>(r);
  }
  return {params, std::move(sources)};
}

void CheckAxisCount(const AxisModalParams& axis_params, std::size_t num_axes) {
  if (axis_params.size() != num_axes) {
    throw native::InvalidShapeError(
        native::LengthRefusal("axis_params length must match num_axes", num_axes, axis_params.size()));
  }
}

// Exact equality is enough for the sources built here, as they are whole indices converted to
// double.
bool SameSource(const ModalParameterMatrix& sources, Eigen::Index row, const ModalParameterMatrix& latched,
                Eigen::Index latched_row) {
  return sources(row, 0) == latched(latched_row, 0) && sources(row, 1) == latched(latched_row, 1);
}

}  // namespace

// Collects (axis, row) pairs first, because the number of shared rows is known only once the axes
// are scanned, then copies the rows. They come out axis by axis in ascending row order. If axis 0
// has no operational mode and axis 1 has rows 0 and 2 operational, the sources are (0, 0), (1, 0),
// (1, 2).
std::pair<ModalParameterMatrix, ModalParameterMatrix> ModalInferenceService::CombineOperationalModes(
    const AxisModalParams& axis_params) {
  for (const ModalParameterMatrix& params : axis_params) {
    // At least one row is needed because the fallback below picks row 0 without testing that it
    // exists.
    if (params.rows() < 1 || params.cols() != 2) {
      throw native::InvalidShapeError("axis modal parameters must be nonempty [modes, 2]");
    }
  }
  std::vector<std::pair<std::size_t, Eigen::Index>> picked;
  for (std::size_t axis = 0; axis < axis_params.size(); ++axis) {
    const ModalParameterMatrix& params = axis_params[axis];
    const std::size_t before = picked.size();
    for (Eigen::Index r = 0; r < params.rows(); ++r) {
      if (IsOperational(params(r, 0), params(r, 1))) picked.emplace_back(axis, r);
    }
    // Every axis is represented, operational or not: the shared impulse
    // must not ignore an axis.
    if (picked.size() == before) picked.emplace_back(axis, 0);
  }
  const auto rows = static_cast<Eigen::Index>(picked.size());
  SharedModes combined{ModalParameterMatrix(rows, 2), ModalParameterMatrix(rows, 2)};
  for (Eigen::Index i = 0; i < rows; ++i) {
    const auto [axis, row] = picked[static_cast<std::size_t>(i)];
    combined.first.row(i) = axis_params[axis].row(row);
    combined.second(i, 0) = static_cast<double>(axis);
    combined.second(i, 1) = static_cast<double>(row);
  }
  return combined;
}

// Keeps the shared rows the same in number, order and source from call to call. The first call
// latches its input; later calls look up each latched source among the new rows and take its new
// parameters, while new rows whose source is not latched are dropped. A row that leaves the band
// or loses its source is frozen, and this method never thaws it.
std::pair<ModalParameterMatrix, ModalParameterMatrix> ModalInferenceService::StabilizeSharedModes(
    const ModalParameterMatrix& shared_params, const ModalParameterMatrix& sources) {
  if (shared_params.rows() < 1 || shared_params.cols() != 2 || sources.rows() != shared_params.rows() ||
      sources.cols() != 2) {
    throw native::InvalidShapeError("shared parameters and sources must match nonempty [modes, 2]");
  }
  const SharedModalLatch& latch = impl_->shared;
  // Worked on copies and installed at the end: a failing call leaves the
  // latch as it was.
  ModalParameterMatrix latched_params;
  ModalParameterMatrix latched_sources;
  std::vector<bool> frozen;
  ModalParameterMatrix output;
  if (!latch.mode_count) {
    latched_params = shared_params;
    latched_sources = sources;
    frozen.assign(static_cast<std::size_t>(shared_params.rows()), false);
    output = shared_params;
  } else {
    const std::size_t count = *latch.mode_count;
    // The row indexing below takes the latched matrices and the frozen flags to have equal
    // lengths, so a partly filled latch is refused here.
    if (!latch.params || !latch.sources || latch.frozen_rows.size() != count ||
        static_cast<std::size_t>(latch.params->rows()) != count ||
        static_cast<std::size_t>(latch.sources->rows()) != count) {
      throw native::Error(native::ErrorCode::ModelState, "shared modal latch state is incomplete");
    }
    latched_params = *latch.params;
    latched_sources = *latch.sources;
    frozen = latch.frozen_rows;
    output = latched_params;
    for (Eigen::Index i = 0; i < output.rows(); ++i) {
      Eigen::Index match = 0;
      while (match < sources.rows() && !SameSource(sources, match, latched_sources, i)) ++match;
      if (match < sources.rows()) {
        output.row(i) = shared_params.row(match);
      } else {
        // The mode was not selected this time. If MAX_DELAY_AXIS moves from axis 1 to axis 2, no
        // (1, r) source is found and each latched row freezes at its last parameters.
        frozen[static_cast<std::size_t>(i)] = true;
      }
    }
  }

  for (Eigen::Index i = 0; i < output.rows(); ++i) {
    // Frozen wins over a match found above: the new parameters are replaced by the latched ones,
    // which were clamped if the band check froze the row.
    if (frozen[static_cast<std::size_t>(i)]) {
      output.row(i) = latched_params.row(i);
      continue;
    }
    // Either value out of range freezes the whole row, but only the offending value is changed;
    // the other keeps what this call delivered.
    if (OutsideStabiliserBand(output(i, 0), output(i, 1))) {
      output(i, 0) = ClampFrequency(output(i, 0));
      output(i, 1) = ClampDamping(output(i, 1));
      frozen[static_cast<std::size_t>(i)] = true;
    }
    // A row frozen just now gets here too, so the clamped values are what later calls repeat.
    latched_params.row(i) = output.row(i);
  }

  SharedModalLatch& installed = impl_->shared;
  installed.mode_count = static_cast<std::size_t>(latched_params.rows());
  installed.params = std::move(latched_params);
  // Copied, not moved, because the return statement still needs latched_sources.
  installed.sources = latched_sources;
  installed.frozen_rows = std::move(frozen);
  installed.last_valid_shared_params = output;
  return {std::move(output), std::move(latched_sources)};
}

std::pair<ModalParameterMatrix, ModalParameterMatrix> ModalInferenceService::SharedParamsWithSourcesForAxes(
    const AxisModalParams& axis_params) {
  CheckAxisCount(axis_params, impl_->num_axes);
  SharedModes selected;
  switch (impl_->policy) {
    case SharedImpulsePolicy::AXIS0:
      selected = WholeAxis(axis_params, 0);
      break;
    case SharedImpulsePolicy::MAX_DELAY_AXIS: {
      if (!impl_->delay_evaluator) throw native::InvalidArgumentError("max_delay_axis requires a delay evaluator");
      std::size_t longest = 0;
      std::size_t longest_delay = impl_->delay_evaluator(axis_params[0]);
      for (std::size_t axis = 1; axis < axis_params.size(); ++axis) {
        const std::size_t delay = impl_->delay_evaluator(axis_params[axis]);
        // Strictly greater, so a tie goes to the lowest axis: delays 4, 7, 7 select axis 1.
        if (delay > longest_delay) {
          longest = axis;
          longest_delay = delay;
        }
      }
      selected = WholeAxis(axis_params, longest);
      break;
    }
    case SharedImpulsePolicy::COMBINE_ALL_MODES:
      selected = CombineOperationalModes(axis_params);
      break;
    default:
      throw native::InvalidArgumentError("shared provenance is unavailable for per_axis policy");
  }
  return StabilizeSharedModes(selected.first, selected.second);
}

AxisModalParams ModalInferenceService::SharedParamsForAxes(const AxisModalParams& axis_params) {
  CheckAxisCount(axis_params, impl_->num_axes);
  // Returns before the latch is touched; the call below would throw for PER_AXIS.
  if (impl_->policy == SharedImpulsePolicy::PER_AXIS) return axis_params;
  return AxisModalParams(impl_->num_axes, SharedParamsWithSourcesForAxes(axis_params).first);
}

std::optional<ModalParameterMatrix> ModalInferenceService::last_valid_shared_params() const {
  return impl_->shared.last_valid_shared_params;
}

}  // namespace vantrel::control::runtime
