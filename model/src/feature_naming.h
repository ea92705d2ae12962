#pragma once

// The naming rules of network input features, shared by the strict manifest
// reader and the lenient schema reader. Base-joint names are recognised by
// hand: a pattern engine that recurses per character would let a long name
// from a file overflow the stack.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#pragma GCC visibility push(hidden)

namespace vantrel::control::model::detail {

/// True when `name` is "j", one or more ASCII digits, "_rad" (the whole name).
bool IsBaseJointFeatureName(std::string_view name) noexcept;

/// The joint index of a base-joint feature name, or empty when the name is
/// not one. Indices beyond `ceiling` are reported as `ceiling`, so that any
/// number of digits is read without overflow.
std::optional<std::int64_t> BaseJointFeatureIndex(std::string_view name, std::int64_t ceiling) noexcept;

/// "j<index>_rad".
std::string BaseJointFeatureName(std::int64_t index);

/// True when `name` is "m<k>_kg_m2" (a mass-matrix diagonal entry) or
/// "g<k>_n_m" (a gravity torque), k being one or more ASCII digits without a
/// leading zero. Whether joint k exists is the runtime's question: a bundle
/// does not know the robot it will serve.
bool IsMassMatrixFeatureName(std::string_view name) noexcept;
bool IsGravityFeatureName(std::string_view name) noexcept;

/// The unit a feature of this name must carry: "rad" for a base-joint angle,
/// "deg" for "v_deg", "mm" for "r_mm", "kg_m2" for "inertia", "kg" for
/// "payload_kg", "kg_m2" for "m<k>_kg_m2", "n_m" for "g<k>_n_m"; empty for a
/// feature this system cannot compute.
std::optional<std::string_view> ExpectedFeatureUnit(std::string_view name) noexcept;

}  // namespace vantrel::control::model::detail

#pragma GCC visibility pop
