#pragma once

// Strict reading of the JSON artifacts of a model bundle: every reader of a
// bundle file goes through these so that a bad file is always reported the
// same way, path text first, with the JSON pointer of the offending value as
// the error's field and "artifact=<path>" as its artifact context.
//
// Pointers are built by plain concatenation of the caller's prefix, "/" and
// the key (no escaping); array positions are decimal indices; the root is "/".

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#pragma GCC visibility push(hidden)

namespace vantrel::control::model::detail {

using Json = nlohmann::json;
using KeySet = std::set<std::string>;

/// What the operator should do about a bundle file that is missing or
/// malformed; begins with a blank and is appended without separator.
inline constexpr const char* kRemediationHint =
    " rerun calibration/cloud identification and install the regenerated bundle.";

/// `kRemediationHint` when the file name of `path` is one of the two bundle
/// files the operator regenerates ("model_bundle.json",
/// "shaper_models.native.json"), else empty.
std::string ArtifactRemediationHint(const std::filesystem::path& path);

/// "artifact=" followed by the path text.
std::string ArtifactContext(const std::filesystem::path& path);

/// Reads and parses the whole file as one JSON value (no comments, nothing
/// but whitespace after it). With `strict`, a key repeated within one object
/// is an error; without, its last occurrence wins. Only a regular file is
/// opened (symbolic links followed): a directory, FIFO, device or socket is
/// refused unopened, so that no reader waits forever on one.
///
/// @throws native::NotFoundError "<path> does not exist" / "<path> could not
///   be opened" (+ hint; a failed status query, open or read adds the
///   system's reason in parentheses), field: the file name.
/// @throws native::ArtifactError "<path> is not valid JSON: <parser text>",
///   field "/".
Json ReadArtifactJson(const std::filesystem::path& path, bool strict);

/// Parser callback of a strict read: refuses a key already seen in the same
/// object by throwing std::runtime_error "duplicate object key '<key>'".
/// Keeps every value. One guard serves one parse.
class DuplicateKeyGuard {
 public:
  bool operator()(int depth, Json::parse_event_t event, Json& parsed);

 private:
  std::vector<std::set<std::string>> open_objects_;
};

/// @throws native::ArtifactError "<path> root must be an object", field "/".
void RequireObjectRoot(const Json& value, const std::filesystem::path& path);

/// The `model_type` text of a manifest read without a key set, empty when the
/// key is absent.
/// @throws native::ArtifactError "<path> root must be an object" (field "/");
///   "<path> field model_type must be a string, but is <JSON type>." (field
///   "/model_type").
std::string ReadManifestModelType(const Json& manifest, const std::filesystem::path& path);

/// Requires every key of `required` and nothing outside `permitted`; missing
/// keys are reported before unknown ones, each in byte order. A value that is
/// not an object lacks every key.
///
/// @throws native::ArtifactError "<path> is missing required field <key>" /
///   "<path> contains unknown field <key>" (+ hint), field prefix + "/" + key.
void RequireExactKeys(const Json& object, const KeySet& required, const KeySet& permitted,
                      const std::filesystem::path& path, const std::string& prefix);

// Typed readers of the member `key` of `object`, which must exist. Failures
// are native::ArtifactError "<path> field <key> must ...", field prefix + "/"
// + key (an element's pointer for element failures), no hint.

/// A nonempty array of nonempty strings, in file order.
std::vector<std::string> ReadNonemptyStringArray(const Json& object, const char* key,
                                                 const std::filesystem::path& path, const std::string& prefix);
/// As `ReadNonemptyStringArray`, with no element equal to an earlier one.
std::vector<std::string> ReadUniqueStringArray(const Json& object, const char* key,
                                               const std::filesystem::path& path, const std::string& prefix);
std::string ReadNonemptyString(const Json& object, const char* key, const std::filesystem::path& path,
                               const std::string& prefix);
/// A JSON integer (2.0 is not one) greater than zero; an unsigned value above
/// the signed 64-bit range is refused as not positive.
std::int64_t ReadPositiveInteger(const Json& object, const char* key, const std::filesystem::path& path,
                                 const std::string& prefix);
/// As `ReadPositiveInteger`, zero allowed ("must be nonnegative").
std::int64_t ReadNonnegativeInteger(const Json& object, const char* key, const std::filesystem::path& path,
                                    const std::string& prefix);

/// How a JSON value converts to a finite float32.
enum class Float32Conversion { kOk, kNotNumeric, kNotFinite };

/// Converts a JSON number to the nearest float, refusing values whose
/// rounding leaves the finite float range; never converts out of range.
Float32Conversion ToFiniteFloat32(const Json& value, float& out) noexcept;

/// `ToFiniteFloat32` that throws native::ArtifactError "<path> value must be
/// numeric" / "<path> value must be finite float32" with `pointer` as field.
float ReadFiniteFloat32(const Json& value, const std::filesystem::path& path, const std::string& pointer);

/// [[noreturn]] form of the two errors above, for callers that build the
/// pointer only once a conversion failed.
[[noreturn]] void ThrowFloat32Failure(Float32Conversion failure, const std::filesystem::path& path,
                                      const std::string& pointer);

/// A list of names that never fails on content: a string split at ';', or an
/// array whose strings are taken as they are and whose other elements as
/// their compact JSON text; pieces trimmed of blank, tab, CR and LF, empty
/// pieces dropped. Any other value gives an empty list.
std::vector<std::string> ReadLenientStringList(const Json& value);

/// A JSON number as a signed 64-bit integer, a float truncated toward zero;
/// empty when the value lies outside the signed 64-bit range (or is not
/// finite), so that no conversion is ever out of range.
///
/// @throws nlohmann::json::type_error "type must be number, but is ..." for
///   any other JSON type, as the JSON library's own conversion would.
std::optional<std::int64_t> ToInt64(const Json& value);

}  // namespace vantrel::control::model::detail

#pragma GCC visibility pop
