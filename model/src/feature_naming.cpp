/*
 * Recognises network input features by name, extracts the joint index of base-joint names and
 * gives the unit a known name must carry. The indexed families share one match of prefix, digits
 * and suffix; base-joint names may have leading zeros, mass-matrix and gravity names may not. No
 * state is kept between calls.
 */
#include "feature_naming.h"

#include "vantrel/control/model/model_constants.h"

namespace vantrel::control::model::detail {
namespace {

// The digit run of a name that is `prefix`, one or more ASCII digits,
// `suffix`; empty for any other name.
std::optional<std::string_view> IndexDigits(std::string_view name, std::string_view prefix,
                                            std::string_view suffix) noexcept {
  // The strict size test leaves room for at least one digit and keeps the later subtraction from
  // wrapping: "j_rad" has five characters, no more than prefix and suffix together, and is
  // refused.
  if (name.size() <= prefix.size() + suffix.size() || name.substr(0, prefix.size()) != prefix ||
      name.substr(name.size() - suffix.size()) != suffix) {
    return std::nullopt;
  }
  const std::string_view digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  for (const char c : digits) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
  }
  return digits;
}

std::optional<std::string_view> BaseJointDigits(std::string_view name) noexcept {
  return IndexDigits(name, SHAPER_FEATURE_BASE_PREFIX, SHAPER_FEATURE_BASE_SUFFIX);
}

// Joint-space features take their index as the strict reader takes a base
// joint's: one spelling per joint, so "m01_kg_m2" is no name of the family.
bool IsJointIndexName(std::string_view name, std::string_view prefix, std::string_view suffix) noexcept {
  const std::optional<std::string_view> digits = IndexDigits(name, prefix, suffix);
  return digits && (digits->size() == 1 || digits->front() != '0');
}

}  // namespace

bool IsBaseJointFeatureName(std::string_view name) noexcept { return BaseJointDigits(name).has_value(); }

bool IsMassMatrixFeatureName(std::string_view name) noexcept {
  return IsJointIndexName(name, SHAPER_FEATURE_MASS_MATRIX_PREFIX, SHAPER_FEATURE_MASS_MATRIX_SUFFIX);
}

bool IsGravityFeatureName(std::string_view name) noexcept {
  return IsJointIndexName(name, SHAPER_FEATURE_GRAVITY_PREFIX, SHAPER_FEATURE_GRAVITY_SUFFIX);
}

std::optional<std::int64_t> BaseJointFeatureIndex(std::string_view name, std::int64_t ceiling) noexcept {
  const std::optional<std::string_view> digits = BaseJointDigits(name);
  if (!digits) {
    return std::nullopt;
  }
  std::int64_t index = 0;
  for (const char c : *digits) {
    // Tested before multiplying, so that index * 10 cannot overflow near a large ceiling. With
    // ceiling 25, "j27_rad" reaches index 2 and digit 7; 2 exceeds (25 - 7) / 10 = 1, so 25 is
    // returned, while "j25_rad" passes with 2 against 2.
    if (index > (ceiling - (c - '0')) / 10) {
      return ceiling;
    }
    index = index * 10 + (c - '0');
  }
  return index;
}

// Writes the index without leading zeros, so "j07_rad", read as 7, comes back as "j7_rad".
std::string BaseJointFeatureName(std::int64_t index) {
  return std::string(SHAPER_FEATURE_BASE_PREFIX) + std::to_string(index) + std::string(SHAPER_FEATURE_BASE_SUFFIX);
}

std::optional<std::string_view> ExpectedFeatureUnit(std::string_view name) noexcept {
  if (IsBaseJointFeatureName(name)) {
    return "rad";
  }
  if (name == "v_deg") {
    return "deg";
  }
  if (name == "r_mm") {
    return "mm";
  }
  if (name == "inertia") {
    return "kg_m2";
  }
  if (name == "payload_kg") {
    return "kg";
  }
  if (IsMassMatrixFeatureName(name)) {
    return "kg_m2";
  }
  if (IsGravityFeatureName(name)) {
    return "n_m";
  }
  return std::nullopt;
}

}  // namespace vantrel::control::model::detail
