/*
 * Turns the JSON files of a bundle into checked values. ReadArtifactJson loads and parses a whole
 * file, RequireObjectRoot and RequireExactKeys settle its shape, and the typed readers then fetch
 * single members. Those readers use `at`, so the key check has to run first: an absent key would
 * otherwise surface as the JSON library's own exception, without path or pointer.
 * ReadLenientStringList and ToInt64 are given no path, so their callers must add the file context
 * to an error. No state outlives a call except the key sets of a DuplicateKeyGuard, which belong
 * to one parse.
 */
#include "artifact_json.h"

#include <cfloat>
#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>

#include "vantrel/control/model/model_constants.h"
#include "vantrel/native/bundle_file.h"
#include "vantrel/native/error_types.h"

namespace vantrel::control::model::detail {
namespace fs = std::filesystem;

namespace {

// Doubles at or above this magnitude round to infinity as float32: it is the
// midpoint between FLT_MAX and 2^128, and the tie goes to the even neighbour,
// infinity. Everything below rounds to a finite float.
constexpr double kFloat32RoundingLimit = static_cast<double>(FLT_MAX) + 0x1p103;

// 2^63 is exact as a double, while the largest int64, 2^63 - 1, is not and would round up to it.
// Range tests therefore use this value as an exclusive upper bound.
constexpr double kInt64Bound = 0x1p63;

// Compares the four characters directly, so the result does not depend on the locale, and bytes of
// a multibyte UTF-8 character never match.
bool IsTrimmed(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Narrows the half-open range [begin, end) from both sides. For " \tv_deg " (8 characters) begin
// stops at 2 and end at 7, leaving "v_deg". For text that is all blanks begin reaches end, and
// substr at the size gives an empty string rather than an exception.
std::string Trim(const std::string& text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && IsTrimmed(text[begin])) {
    ++begin;
  }
  while (end > begin && IsTrimmed(text[end - 1])) {
    --end;
  }
  return text.substr(begin, end - begin);
}

void AppendTrimmed(std::vector<std::string>& list, const std::string& piece) {
  std::string trimmed = Trim(piece);
  if (!trimmed.empty()) {
    list.push_back(std::move(trimmed));
  }
}

// The compact text the JSON library's dump() gives, produced without
// recursion: dump() recurses once per nesting level, and a file of a few
// megabytes of '[' would overflow the stack.
std::string CompactText(const Json& value) {
  // One container whose opening bracket is written and whose closing one is not. The pointer and
  // iterator refer into the caller's value, which must stay unchanged while the text is built.
  struct Frame {
    const Json* container;
    Json::const_iterator next;
    bool first;
  };
  std::string out;
  std::vector<Frame> open;
  // Scalars and empty containers have nothing below them, so dump() cannot recurse deeply here. A
  // nonempty container only gets its opening bracket now; the loop below writes its contents and
  // closes it.
  const auto emit = [&](const Json& v) {
    if (v.is_structured() && !v.empty()) {
      out += v.is_array() ? '[' : '{';
      open.push_back({&v, v.cbegin(), true});
    } else {
      out += v.dump();
    }
  };
  // For {"a":[1,2]} this writes "{" and opens one frame. The loop adds "a": and "[" with a second
  // frame, then 1, a comma and 2, then "]" and "}" as the frames are popped.
  emit(value);
  while (!open.empty()) {
    Frame& frame = open.back();
    if (frame.next == frame.container->cend()) {
      out += frame.container->is_array() ? ']' : '}';
      open.pop_back();
      continue;
    }
    if (!frame.first) {
      out += ',';
    }
    frame.first = false;
    // Advances the frame before the child is emitted, so that once the child's own frame is
    // popped, this one resumes at the following element.
    const Json::const_iterator element = frame.next++;
    if (frame.container->is_object()) {
      // Wrapping the key in a Json string lets dump() add the quotes and escapes.
      out += Json(element.key()).dump();
      out += ':';
    }
    emit(*element);  // may grow `open`: `frame` is not used after this
  }
  return out;
}

// `ending` follows the key directly and so brings its own leading blank. `field` is passed
// separately because an element failure points deeper than the key, for example to "/names/2"
// while the message names only the key.
[[noreturn]] void ThrowFieldError(const fs::path& path, const char* key, const std::string& ending,
                                  std::string field) {
  throw native::ArtifactError(path.string() + " field " + key + ending, std::move(field), ArtifactContext(path));
}

// A JSON integer of at least `minimum`, else `refusal` ends the message.
std::int64_t ReadIntegerAtLeast(const Json& object, const char* key, const fs::path& path, const std::string& prefix,
                                std::int64_t minimum, const char* refusal) {
  const Json& value = object.at(key);
  // True for signed and unsigned storage alike and false for floats, so ToInt64 below sees
  // integers only and cannot throw its type error.
  if (!value.is_number_integer()) {
    ThrowFieldError(path, key, " must be an integer", prefix + "/" + key);
  }
  // An unsigned value beyond the signed range would turn negative if
  // narrowed; it is refused as below the minimum without being narrowed.
  const std::optional<std::int64_t> number = ToInt64(value);
  if (!number || *number < minimum) {
    ThrowFieldError(path, key, refusal, prefix + "/" + key);
  }
  return *number;
}

}  // namespace

// Looks at the last path component only, so the directory has no influence. Callers append the
// result unconditionally, since it is empty for other names.
std::string ArtifactRemediationHint(const fs::path& path) {
  const fs::path name = path.filename();
  if (name == MODEL_BUNDLE_FILENAME || name == SHAPER_CORE_ARTIFACT_FILENAME) {
    return kRemediationHint;
  }
  return {};
}

std::string ArtifactContext(const fs::path& path) { return "artifact=" + path.string(); }

// Keeps a stack with one key set per object still open, so keys are compared within their own
// object only: {"a":{"a":1}} passes, {"a":1,"a":2} throws at the second "a". Array and value
// events change nothing.
bool DuplicateKeyGuard::operator()(int /*depth*/, Json::parse_event_t event, Json& parsed) {
  switch (event) {
    case Json::parse_event_t::object_start:
      open_objects_.emplace_back();
      break;
    case Json::parse_event_t::object_end:
      open_objects_.pop_back();
      break;
    case Json::parse_event_t::key: {
      // Throwing rather than returning false: a discarded key leaves the
      // library's callback parser with corner cases of its own.
      const std::string& key = parsed.get_ref<const std::string&>();
      // Key events arrive only between the start and end of an object, so the stack is not empty
      // here.
      if (!open_objects_.back().insert(key).second) {
        throw std::runtime_error("duplicate object key '" + key + "'");
      }
      break;
    }
    default:
      break;
  }
  return true;
}

Json ReadArtifactJson(const fs::path& path, bool strict) {
  namespace bundle_file = native::bundle_file;
  const std::string text = path.string();
  const bundle_file::FileText file = bundle_file::ReadRegularFile(path);
  if (file.refusal == bundle_file::Refusal::kMissing) {
    throw native::NotFoundError(text + " does not exist" + ArtifactRemediationHint(path), path.filename().string(),
                                ArtifactContext(path));
  }
  if (file.refusal == bundle_file::Refusal::kTooLarge) {
    throw native::ArtifactError(text + " is larger than the " + std::to_string(bundle_file::kMaxBundleFileBytes) +
                                    " bytes a bundle file may hold",
                                "/", ArtifactContext(path));
  }
  // Takes every refusal not handled above, so a further enumerator would also be reported as a
  // file that could not be opened.
  if (file.refusal != bundle_file::Refusal::kNone) {
    const std::string reason = file.reason.empty() ? std::string() : " (" + file.reason + ")";
    throw native::NotFoundError(text + " could not be opened" + ArtifactRemediationHint(path) + reason,
                                path.filename().string(), ArtifactContext(path));
  }
  try {
    if (strict) {
      // The parser holds its callback in a std::function, which would copy the guard; std::ref
      // makes it call this one, which must therefore outlive the parse.
      DuplicateKeyGuard guard;
      return Json::parse(file.text, std::ref(guard), /*allow_exceptions=*/true, /*ignore_comments=*/false);
    }
    return Json::parse(file.text, nullptr, /*allow_exceptions=*/true, /*ignore_comments=*/false);
  } catch (const std::exception& error) {
    // Receives the parser's own errors and the guard's runtime_error alike, so a repeated key is
    // reported as "is not valid JSON: duplicate object key '<key>'".
    throw native::ArtifactError(text + " is not valid JSON: " + error.what(), "/", ArtifactContext(path));
  }
}

void RequireObjectRoot(const Json& value, const fs::path& path) {
  if (!value.is_object()) {
    throw native::ArtifactError(path.string() + " root must be an object", "/", ArtifactContext(path));
  }
}

std::string ReadManifestModelType(const Json& manifest, const fs::path& path) {
  // `find` on a non-object returns end(), so without this check an array root would pass for a
  // manifest that has no model type.
  RequireObjectRoot(manifest, path);
  const auto type = manifest.find("model_type");
  if (type == manifest.end()) {
    // A `model_type` that is present but empty gives the same result, so callers cannot tell the
    // two cases apart.
    return std::string();
  }
  if (!type->is_string()) {
    throw native::ArtifactError(path.string() + " field model_type must be a string, but is " + type->type_name() + ".",
                                "/model_type", ArtifactContext(path));
  }
  return type->get<std::string>();
}

// Optional keys are those in `permitted` but not in `required`. `required` has to be a subset of
// `permitted`, or the second loop would refuse a key the first one demands.
void RequireExactKeys(const Json& object, const KeySet& required, const KeySet& permitted, const fs::path& path,
                      const std::string& prefix) {
  for (const std::string& key : required) {
    if (!object.is_object() || !object.contains(key)) {
      throw native::ArtifactError(path.string() + " is missing required field " + key + ArtifactRemediationHint(path),
                                  prefix + "/" + key, ArtifactContext(path));
    }
  }
  for (const auto& member : object.items()) {
    if (permitted.count(member.key()) == 0) {
      throw native::ArtifactError(
          path.string() + " contains unknown field " + member.key() + ArtifactRemediationHint(path),
          prefix + "/" + member.key(), ArtifactContext(path));
    }
  }
}

std::vector<std::string> ReadNonemptyStringArray(const Json& object, const char* key, const fs::path& path,
                                                 const std::string& prefix) {
  const Json& value = object.at(key);
  const std::string field = prefix + "/" + key;
  if (!value.is_array() || value.empty()) {
    ThrowFieldError(path, key, " must be a nonempty string array", field);
  }
  std::vector<std::string> strings;
  strings.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    const Json& element = value[i];
    // The type test must come first, because get_ref throws the library's type error on a value
    // that is not a string.
    if (!element.is_string() || element.get_ref<const std::string&>().empty()) {
      ThrowFieldError(path, key, " must contain nonempty strings", field + "/" + std::to_string(i));
    }
    strings.push_back(element.get<std::string>());
  }
  return strings;
}

std::vector<std::string> ReadUniqueStringArray(const Json& object, const char* key, const fs::path& path,
                                               const std::string& prefix) {
  std::vector<std::string> strings = ReadNonemptyStringArray(object, key, path, prefix);
  std::set<std::string> seen;
  for (std::size_t i = 0; i < strings.size(); ++i) {
    // The pointer names the later occurrence: for ["v_deg","r_mm","v_deg"] it ends in "/2".
    if (!seen.insert(strings[i]).second) {
      ThrowFieldError(path, key, " contains duplicate value " + strings[i],
                      prefix + "/" + key + "/" + std::to_string(i));
    }
  }
  return strings;
}

std::string ReadNonemptyString(const Json& object, const char* key, const fs::path& path,
                               const std::string& prefix) {
  const Json& value = object.at(key);
  if (!value.is_string() || value.get_ref<const std::string&>().empty()) {
    ThrowFieldError(path, key, " must be a nonempty string", prefix + "/" + key);
  }
  return value.get<std::string>();
}

std::int64_t ReadPositiveInteger(const Json& object, const char* key, const fs::path& path,
                                 const std::string& prefix) {
  return ReadIntegerAtLeast(object, key, path, prefix, 1, " must be positive");
}

std::int64_t ReadNonnegativeInteger(const Json& object, const char* key, const fs::path& path,
                                    const std::string& prefix) {
  return ReadIntegerAtLeast(object, key, path, prefix, 0, " must be nonnegative");
}

// `out` is written only when the result is kOk. The type test also keeps get<double> from
// throwing, which would end the program in a noexcept function.
Float32Conversion ToFiniteFloat32(const Json& value, float& out) noexcept {
  if (!value.is_number()) {
    return Float32Conversion::kNotNumeric;
  }
  const double v = value.get<double>();
  const double magnitude = std::fabs(v);
  if (!(magnitude < kFloat32RoundingLimit)) {  // also NaN
    return Float32Conversion::kNotFinite;
  }
  // Between FLT_MAX and the limit the nearest float is FLT_MAX itself.
  if (magnitude > static_cast<double>(FLT_MAX)) {
    // Casting a double beyond the float range is undefined behaviour in C++, so the nearest float
    // is assigned by hand with the sign kept.
    out = v > 0 ? FLT_MAX : -FLT_MAX;
  } else {
    // Tiny magnitudes are not refused: 1e-60 becomes zero and still counts as kOk.
    out = static_cast<float>(v);
  }
  return Float32Conversion::kOk;
}

// Call it with a failure only; any value other than kNotNumeric, kOk included, gets the "finite
// float32" text.
void ThrowFloat32Failure(Float32Conversion failure, const fs::path& path, const std::string& pointer) {
  const char* ending =
      failure == Float32Conversion::kNotNumeric ? " value must be numeric" : " value must be finite float32";
  throw native::ArtifactError(path.string() + ending, pointer, ArtifactContext(path));
}

float ReadFiniteFloat32(const Json& value, const fs::path& path, const std::string& pointer) {
  float result = 0.0f;
  const Float32Conversion conversion = ToFiniteFloat32(value, result);
  if (conversion != Float32Conversion::kOk) {
    ThrowFloat32Failure(conversion, path, pointer);
  }
  return result;
}

std::vector<std::string> ReadLenientStringList(const Json& value) {
  std::vector<std::string> list;
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    std::size_t start = 0;
    while (true) {
      const std::size_t stop = text.find(';', start);
      // Without a further ";" `stop` is npos and the count becomes huge, which substr cuts to the
      // text's end. After a trailing ";" `start` equals the size, which substr still accepts.
      // "deg; mm;" thus gives "deg", "mm" and an empty piece that is dropped.
      AppendTrimmed(list, text.substr(start, stop - start));  // to the end when no ";" is left
      if (stop == std::string::npos) {
        break;
      }
      start = stop + 1;
    }
  } else if (value.is_array()) {
    for (const Json& element : value) {
      // String elements are not split, so ["a;b"] stays one name, and a null element is kept as
      // the text "null".
      AppendTrimmed(list, element.is_string() ? element.get_ref<const std::string&>() : CompactText(element));
    }
  }
  return list;
}

std::optional<std::int64_t> ToInt64(const Json& value) {
  // Must precede the final conversion: the library stores nonnegative integers from a file as
  // unsigned, and reading 2^63 directly as signed would wrap to a negative number.
  if (value.is_number_unsigned()) {
    const std::uint64_t u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_float()) {
    const double truncated = std::trunc(value.get<double>());
    // The lower bound is inclusive because -2^63 is itself a valid int64. Truncating first makes
    // 2.9 into 2 and -2.9 into -2.
    if (!(truncated >= -kInt64Bound && truncated < kInt64Bound)) {  // also NaN and infinities
      return std::nullopt;
    }
    return static_cast<std::int64_t>(truncated);
  }
  return value.get<std::int64_t>();  // an integer, or the library's own type error
}

}  // namespace vantrel::control::model::detail
