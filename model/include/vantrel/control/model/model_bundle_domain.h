#pragma once

#include <optional>
#include <utility>
#include <vector>

namespace vantrel::control::model {

/// The region of payloads and poses a shaper bundle was calibrated for, as
/// the optional `domain` of its manifest states it. Outside it the networks
/// extrapolate from what they were fitted to. Every member is optional: an
/// absent member, like a bundle without a domain, bounds nothing.
///
/// A plain record; every domain the manifest reader produces keeps the
/// rules stated with its members.
struct ModelBundleDomain {
  /// [lower, upper] TCP payload mass, kg: finite, 0 ≤ lower ≤ upper.
  std::optional<std::pair<double, double>> payload_kg;
  /// Lowest calibrated angle of each base joint of the feature schema, rad,
  /// in base-joint order: finite, one entry per base joint.
  std::optional<std::vector<double>> joint_lower_rad;
  /// Highest calibrated angle of each base joint, rad, as `joint_lower_rad`;
  /// no entry below its `joint_lower_rad` entry when both are given.
  std::optional<std::vector<double>> joint_upper_rad;

  /// Whether `mass_kg` lies in `payload_kg`, bounds included; true when the
  /// domain bounds no payload. NaN lies in no range.
  bool ContainsPayloadKg(double mass_kg) const noexcept;
};

}  // namespace vantrel::control::model
