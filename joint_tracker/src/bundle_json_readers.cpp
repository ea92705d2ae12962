/*
 * Reads a bundle's JSON file and takes typed, checked values out of it. ReadJsonFile yields the
 * parsed document; the field readers each look a key up through RequireJsonField, test the JSON
 * type before converting, then test the range or finiteness. Every refusal raised here is a
 * std::runtime_error that starts with the path the caller passed, so the message leads back to the
 * file.
 */
#include "bundle_json_readers.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <system_error>

#include "vantrel/native/bundle_file.h"

namespace vantrel::joint_tracker::detail::bundle_json {

namespace {

// Being noreturn, it lets ReadIntegerField end in a call to it without a return statement.
[[noreturn]] void Fail(const std::string& path, const std::string& key, const char* rule) {
  throw std::runtime_error(path + " field " + key + " " + rule);
}

}  // namespace

Json ReadJsonFile(const std::filesystem::path& path) {
  namespace bundle_file = native::bundle_file;
  const std::string text_path = path.string();
  const bundle_file::FileText file = bundle_file::ReadRegularFile(path);
  if (file.refusal == bundle_file::Refusal::kMissing) {
    throw std::runtime_error(text_path + " does not exist.");
  }
  if (file.refusal == bundle_file::Refusal::kTooLarge) {
    throw std::runtime_error(text_path + " is larger than the " + std::to_string(bundle_file::kMaxBundleFileBytes) +
                             " bytes a bundle file may hold.");
  }
  // Catches the refusals not named above, so it has to come after them; the reader's reason is
  // added when there is one.
  if (file.refusal != bundle_file::Refusal::kNone) {
    throw std::runtime_error(text_path + " could not be opened." + (file.reason.empty() ? "" : " " + file.reason + "."));
  }
  try {
    return Json::parse(file.text);
  } catch (const Json::exception& error) {
    // Syntax errors and numbers beyond the double range alike.
    throw std::runtime_error(text_path + " is not valid JSON: " + error.what());
  }
}

// The reference points into `value` and is valid only while that document lives and is unchanged.
// A value that is not an object is reported as missing the field.
const Json& RequireJsonField(const Json& value, const std::string& key, const std::string& path) {
  if (!value.is_object()) {
    throw std::runtime_error(path + " is missing required field " + key + ".");
  }
  const auto member = value.find(key);
  if (member == value.end()) {
    throw std::runtime_error(path + " is missing required field " + key + ".");
  }
  return *member;
}

std::int32_t ReadIntegerField(const Json& value, const std::string& key, const std::string& path) {
  const Json& field = RequireJsonField(value, key, path);
  // Tested first because is_number_integer also holds for unsigned numbers, and one above the
  // signed 64-bit range would not survive the signed read below. 3000000000 is refused here, being
  // above 2147483647.
  if (field.is_number_unsigned()) {
    const auto number = field.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
      Fail(path, key, "must be a 32-bit integer.");
    }
    return static_cast<std::int32_t>(number);
  }
  // Negative integers arrive here. A number written as 1.0 is stored as floating point, so it
  // falls through to the last refusal.
  if (field.is_number_integer()) {
    const auto number = field.get<std::int64_t>();
    if (number < std::numeric_limits<std::int32_t>::min() || number > std::numeric_limits<std::int32_t>::max()) {
      Fail(path, key, "must be a 32-bit integer.");
    }
    return static_cast<std::int32_t>(number);
  }
  Fail(path, key, "must be an integer.");
}

std::string ReadStringField(const Json& value, const std::string& key, const std::string& path) {
  const Json& field = RequireJsonField(value, key, path);
  if (!field.is_string()) {
    Fail(path, key, "must be a string.");
  }
  return field.get<std::string>();
}

double ReadFiniteNumberField(const Json& value, const std::string& key, const std::string& path) {
  const Json& field = RequireJsonField(value, key, path);
  if (!field.is_number()) {
    Fail(path, key, "must be numeric.");
  }
  // Integers are accepted too and converted; beyond 2^53 they may be rounded.
  const double number = field.get<double>();
  if (!std::isfinite(number)) {
    Fail(path, key, "must be finite.");
  }
  return number;
}

std::vector<double> ReadNumericArrayField(const Json& value, const std::string& key, const std::string& path) {
  const Json& field = RequireJsonField(value, key, path);
  // An empty array is refused, so a returned vector has at least one element.
  if (!field.is_array() || field.empty()) {
    Fail(path, key, "must be a nonempty numeric array.");
  }
  std::vector<double> numbers;
  numbers.reserve(field.size());
  for (const Json& element : field) {
    if (!element.is_number()) {
      Fail(path, key, "must contain only numeric values.");
    }
    // Elements are checked in order and the first bad one throws, so no partly filled vector is
    // returned.
    const double number = element.get<double>();
    if (!std::isfinite(number)) {
      Fail(path, key, "must contain only finite values.");
    }
    numbers.push_back(number);
  }
  return numbers;
}

}  // namespace vantrel::joint_tracker::detail::bundle_json
