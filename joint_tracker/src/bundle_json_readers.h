#pragma once

// Strict readers of the joint-controller bundle's JSON files. Every message
// begins with the path of the file being read, as plain text.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vantrel::joint_tracker::detail::bundle_json {

using Json = nlohmann::json;

/// The one JSON value of an existing, readable regular file (symbolic links
/// followed); a directory, FIFO, device or socket is never opened.
/// @throws std::runtime_error " does not exist.", " could not be opened."
///   (followed by the system's reason, " File name too long.", when the
///   status query, the open or a read failed), " is larger than the
///   268435456 bytes a bundle file may hold." (refused before it is read),
///   " is not valid JSON: " followed by the parser's message.
Json ReadJsonFile(const std::filesystem::path& path);

/// The member `key` of `value`; " is missing required field <key>." also when
/// `value` is not an object.
const Json& RequireJsonField(const Json& value, const std::string& key, const std::string& path);

/// A JSON integer that fits 32 bits: " field <key> must be an integer." (a
/// float such as 1.0 included), " field <key> must be a 32-bit integer.".
std::int32_t ReadIntegerField(const Json& value, const std::string& key, const std::string& path);

/// " field <key> must be a string."
std::string ReadStringField(const Json& value, const std::string& key, const std::string& path);

/// A finite number, not a boolean: " field <key> must be numeric.", " field
/// <key> must be finite.".
double ReadFiniteNumberField(const Json& value, const std::string& key, const std::string& path);

/// A nonempty array of finite numbers: " field <key> must be a nonempty
/// numeric array.", " must contain only numeric values.", " must contain only
/// finite values.", element by element.
std::vector<double> ReadNumericArrayField(const Json& value, const std::string& key, const std::string& path);

}  // namespace vantrel::joint_tracker::detail::bundle_json
