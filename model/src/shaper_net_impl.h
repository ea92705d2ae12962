#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "vantrel/control/model/model_bundle.h"
#include "vantrel/control/model/model_constants.h"
#include "vantrel/control/model/shaper_net.h"

#pragma GCC visibility push(hidden)

namespace vantrel::control::model {

/// Post-processing of the order head's sigmoid, fixed in the inference code;
/// a weights artifact must declare exactly these (as float32).
inline constexpr float kOrderNanReplacement = 0.5f;
inline constexpr float kOrderClampMin = 1e-6f;
inline constexpr float kOrderClampMax = 0.999999f;

struct ShaperNet::Impl {
  std::int64_t input_feature_count;
  std::vector<ShaperDenseLayer> body_layers;
  ShaperLinearHead order_head;
  ShaperLinearHead mode_head;
};

struct ShaperNetAccess {
  static const ShaperNet::Impl& Of(const ShaperNet& net) { return *net.impl_; }
};

struct ModelBundle::Impl {
  ShaperRuntimeFeatureSchema feature_schema;
  std::vector<ShaperNet> networks;  ///< one per axis, in axis order
  std::int64_t artifact_version = SHAPER_CORE_ARTIFACT_VERSION;
  std::vector<std::int64_t> mode_counts;  ///< per axis: its mode head width / 2
  std::optional<ModelBundleDomain> domain;  ///< the manifest's; absent in most bundles
  std::optional<ModelBundleCalibration> calibrated_with;  ///< the manifest's; absent in most bundles
  std::filesystem::path weights_path;       ///< the artifact the networks came from, for refusals

  std::int64_t max_mode_count() const {
    return mode_counts.empty() ? 0 : *std::max_element(mode_counts.begin(), mode_counts.end());
  }
};

}  // namespace vantrel::control::model

#pragma GCC visibility pop
