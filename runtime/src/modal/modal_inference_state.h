#pragma once

// The state of a ModalInferenceService, shared by the sources of its
// per-axis resolution and of its shared-impulse combination.

#include <cstddef>
#include <optional>
#include <vector>

#include "vantrel/control/runtime/modal_inference_service.h"

namespace vantrel::control::runtime {

/// What the service has learnt about one axis since the last reset.
struct AxisModalHistory {
  std::optional<ModalParameterMatrix> last_valid;  ///< the last parameters that passed validation
  std::optional<ModalParameterMatrix> held;        ///< the parameters the axis delivers
  bool fallback_latched = false;                   ///< set once the axis has fallen back
  std::optional<std::size_t> mode_count;           ///< latched by the first proposal
};

/// The shared rows since the last reset: complete when the count, both
/// matrices and one frozen flag per row are present together.
struct SharedModalLatch {
  std::optional<ModalParameterMatrix> last_valid_shared_params;
  std::optional<std::size_t> mode_count;
  std::optional<ModalParameterMatrix> params;
  std::optional<ModalParameterMatrix> sources;  ///< (axis, mode row) of each shared row
  std::vector<bool> frozen_rows;
};

struct ModalInferenceService::Impl {
  ModalFeatureService* feature_service = nullptr;
  const control::model::ModelBundle* bundle = nullptr;
  control::model::ModelWorkspace* workspace = nullptr;
  /// Where inferred modes come from in place of the networks; null: the
  /// networks.
  PoseModeSource* pose_mode_source = nullptr;
  /// The bundle's modes per axis; empty without a bundle.
  std::vector<std::size_t> bundle_mode_counts;
  std::size_t num_axes = 0;
  double probability_threshold = 0.0;
  SharedImpulsePolicy policy = SharedImpulsePolicy::PER_AXIS;
  DelayEvaluator delay_evaluator;

  std::vector<AxisModalHistory> axes;
  // Scratch of AxisParamsFromModelOutputs: `axes` as the call found them.
  std::vector<AxisModalHistory> axes_before_outputs;
  std::optional<AxisModalParams> stream_snapshot;
  SharedModalLatch shared;
};

}  // namespace vantrel::control::runtime
