#include "feature_naming.h"

#include "vantrel/control/model/model_constants.h"

namespace vantrel::control::model::detail {
namespace {

std::optional<std::string_view> BaseJointDigits(std::string_view name) noexcept {
  const std::string_view prefix = SHAPER_FEATURE_BASE_PREFIX;
  const std::string_view suffix = SHAPER_FEATURE_BASE_SUFFIX;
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

}  // namespace

bool IsBaseJointFeatureName(std::string_view name) noexcept { return BaseJointDigits(name).has_value(); }

std::optional<std::int64_t> BaseJointFeatureIndex(std::string_view name, std::int64_t ceiling) noexcept {
  const std::optional<std::string_view> digits = BaseJointDigits(name);
  if (!digits) {
    return std::nullopt;
  }
  std::int64_t index = 0;
  for (const char c : *digits) {
    if (index > (ceiling - (c - '0')) / 10) {
      return ceiling;
    }
    index = index * 10 + (c - '0');
  }
  return index;
}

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
  return std::nullopt;
}

}  // namespace vantrel::control::model::detail
