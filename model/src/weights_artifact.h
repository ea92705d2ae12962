#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "artifact_json.h"
#include "vantrel/control/model/shaper_net.h"
#include "vantrel/control/model/shaper_runtime_feature_schema.h"

#pragma GCC visibility push(hidden)

namespace vantrel::control::model::detail {

/// Reads the per-axis networks of the weights artifact `root` (already read
/// strictly from `path`) and checks them against the manifest's schema and
/// axis count: an object root, format tag, version, numeric encoding,
/// repeated feature metadata, axis order, layer chaining, operators, finite
/// float32 numbers, head widths 1 and 4.
///
/// Every weight matrix is allocated once, at its final size, and only after
/// the file has shown that many numbers. Errors name `path` first and carry
/// the JSON pointer of the offending value as field.
std::vector<ShaperNet> ReadShaperNetworks(const Json& root, const std::filesystem::path& path,
                                          const ShaperRuntimeFeatureSchema& schema, std::int64_t axis_count);

/// The network of element `index` of `axes`; head widths are not restricted.
ShaperNet ReadShaperNetAxis(const Json& axis, const std::filesystem::path& path, std::int64_t index,
                            std::int64_t input_feature_count);

/// A head object at `pointer` whose input width must be `width`: the order
/// head ("linear_sigmoid_nan_to_num_clamp", with its post-processing
/// constants) when `order_head`, else the mode head ("linear").
ShaperLinearHead ReadShaperLinearHead(const Json& head, const std::filesystem::path& path, const std::string& pointer,
                                      std::int64_t width, bool order_head);

}  // namespace vantrel::control::model::detail

#pragma GCC visibility pop
