/*
 * Reads an arm model from JSON and returns it only once it agrees with the URDF it was identified
 * with. The text goes through a size-limited read, a parse that guards depth and duplicate keys,
 * checks of keys and types, and the value rules of `ValidateArmModel`. After that the URDF's
 * digest is compared, and only on a match is the URDF loaded to compare its joints with the
 * file's. Refusals made through `Reader` name the file and the key at fault, and errors from the
 * other steps are reworded to fit that form where they concern the file's own keys.
 */
#include "vantrel/util/arm_model_file.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vantrel/native/bundle_file.h"
#include "vantrel/native/error_types.h"

namespace vantrel::util {
namespace {

using Json = nlohmann::json;

constexpr const char* kFormat = "vantrel_arm_model";
constexpr int kFormatVersion = 1;
constexpr std::size_t kMaxFileBytes = kMaxArmModelFileBytes;
// Objects and lists nested deeper than a model's own (the fit's rows are
// three deep) are refused: a reader that recurses runs out of stack on them.
constexpr int kMaxDepth = kMaxArmModelFileDepth;
// Each of these must be present at the top level. For some, such as `structure`, `fit` and
// `created`, presence is all that is checked here; their content does not reach the model.
const std::vector<std::string> kKeys = {"format",           "format_version",         "urdf",      "tool_frame",
                                        "joints",           "bodies",                 "payload_range_kg",
                                        "identified_payloads_kg", "poses_rad",        "structure",
                                        "standard_deviations",    "fit",              "created"};
// Keys a file may leave out: files written before them stay readable.
const std::vector<std::string> kOptionalKeys = {"default_payload_kg", "effects"};

// Turns JSON values into checked numbers, vectors and matrices, and fails with the file's path and
// the dotted key. It owns nothing but the path: `Object` returns a reference into the caller's
// document, which therefore has to outlive it.
class Reader {
 public:
  explicit Reader(std::string path) : path_(std::move(path)) {}

  // An empty key marks a fault of the file as a whole, which is reported under `path`.
  [[noreturn]] void Fail(const std::string& reason, const std::string& key) const {
    throw native::InvalidArgumentError(path_ + ": " + reason, key.empty() ? "path" : key);
  }

  // Checks the keys both ways: every one in `members` must be there, and none may occur outside
  // `members` and `optional`. The key itself must already be known to exist in `parent`, since
  // `at` would otherwise throw the JSON library's error instead of this reader's. `prefix`
  // completes the name in messages, as "effects." does for "effects.servo".
  const Json& Object(const Json& parent, const std::string& key, const std::vector<std::string>& members,
                     const std::string& prefix = "", const std::vector<std::string>& optional = {}) const {
    const std::string name = prefix + key;
    const Json& value = parent.at(key);
    if (!value.is_object()) Fail(name + " must be an object", name);
    for (const std::string& member : members) {
      if (!value.contains(member)) Fail("missing key '" + name + "." + member + "'", name + "." + member);
    }
    for (const auto& item : value.items()) {
      if (std::find(members.begin(), members.end(), item.key()) == members.end() &&
          std::find(optional.begin(), optional.end(), item.key()) == optional.end()) {
        Fail("unknown key '" + name + "." + item.key() + "'", name + "." + item.key());
      }
    }
    return value;
  }

  // Integers pass as well as decimals, so 3 reads as 3.0. The type is tested first because
  // get<double> throws on a text.
  double Scalar(const Json& value, const std::string& key) const {
    if (!value.is_number() || !std::isfinite(value.get<double>())) Fail(key + " must be a finite number", key);
    return value.get<double>();
  }

  // The caller states the length, so a per-joint list with an entry too many or too few stops
  // here, before anything indexes it by joint.
  Eigen::VectorXd Numbers(const Json& value, const std::string& key, std::size_t length) const {
    if (!value.is_array() || value.size() != length) {
      Fail(key + " must be a list of " + std::to_string(length) + " finite numbers", key);
    }
    Eigen::VectorXd numbers(static_cast<Eigen::Index>(length));
    for (std::size_t i = 0; i < length; ++i) {
      if (!value[i].is_number() || !std::isfinite(value[i].get<double>())) {
        Fail(key + " must be a list of " + std::to_string(length) + " finite numbers", key);
      }
      numbers[static_cast<Eigen::Index>(i)] = value[i].get<double>();
    }
    return numbers;
  }

  native::RowMajorMatrixXd Rows(const Json& value, const std::string& key, std::size_t rows) const {
    if (!value.is_array() || value.size() != rows) {
      Fail(key + " must be a list of " + std::to_string(rows) + " lists of 3 finite numbers", key);
    }
    native::RowMajorMatrixXd matrix(static_cast<Eigen::Index>(rows), 3);
    // Numbers returns a column, which Eigen transposes when it is assigned to a row. A fault
    // inside a row is reported under the matrix's key, without the row's index.
    for (std::size_t i = 0; i < rows; ++i) matrix.row(static_cast<Eigen::Index>(i)) = Numbers(value[i], key, 3);
    return matrix;
  }

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// nlohmann_json keeps the last of two equal keys; a file that says a thing
// twice is refused instead.
struct DuplicateKeyGuard {
  // One set of names for each object still open, the innermost last. A name may therefore recur in
  // different objects but not within one: {"a": {"x": 1}, "b": {"x": 2}} passes and {"x": 1, "x":
  // 2} is refused.
  std::vector<std::set<std::string>> open;
  bool operator()(int depth, Json::parse_event_t event, Json& parsed) {
    // `depth` counts the containers already open, so the outermost object arrives with 0. Exactly
    // kMaxDepth levels get through, and the start of the next one throws before its content is
    // read.
    if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
        depth >= kMaxDepth) {
      throw std::runtime_error("nested deeper than " + std::to_string(kMaxDepth) + " levels");
    }
    if (event == Json::parse_event_t::object_start) open.emplace_back();
    if (event == Json::parse_event_t::object_end) open.pop_back();
    if (event == Json::parse_event_t::key && !open.back().insert(parsed.get<std::string>()).second) {
      throw std::runtime_error("duplicate object key '" + parsed.get<std::string>() + "'");
    }
    // Returning true keeps the value; false would make the parser drop it without an error.
    return true;
  }
};

// The number of names sets the length of every per-joint list in the file, and their order says
// which entry belongs to which joint. Whether the URDF has these joints is settled at the end of
// `ReadArmModelFile`.
std::vector<std::string> JointNames(const Reader& reader, const Json& urdf) {
  const Json& names = urdf.at("joint_names");
  if (!names.is_array() || names.empty()) reader.Fail("urdf.joint_names must be a list of names", "urdf.joint_names");
  std::vector<std::string> result;
  for (const Json& name : names) {
    if (!name.is_string() || name.get<std::string>().empty()) {
      reader.Fail("urdf.joint_names must be a list of names", "urdf.joint_names");
    }
    result.push_back(name.get<std::string>());
  }
  return result;
}

std::string Short(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

// Writes names for a message: a and b become ['a', 'b'], and an empty list becomes [].
std::string Listed(const std::vector<std::string>& names) {
  std::string text = "[";
  for (std::size_t i = 0; i < names.size(); ++i) text += (i ? ", '" : "'") + names[i] + "'";
  return text + "]";
}

// The optional `urdf.held_joints`: joint name → a finite position, none of
// them a joint the model calibrates. Whether each is a joint of the URDF,
// within its limits, is the load's to say (after the digest).
std::map<std::string, double> HeldJoints(const Reader& reader, const Json& urdf, const std::vector<std::string>& names) {
  std::map<std::string, double> held;
  // Leaving the key out means that no joint is held. An object without entries is refused below,
  // so there is one way to say so.
  if (!urdf.contains("held_joints")) return held;
  const Json& value = urdf["held_joints"];
  if (!value.is_object() || value.empty()) {
    reader.Fail("urdf.held_joints must be an object of at least one joint name and its position", "urdf.held_joints");
  }
  for (const auto& item : value.items()) {
    if (!item.value().is_number() || !std::isfinite(item.value().get<double>())) {
      reader.Fail("urdf.held_joints." + item.key() + " must be a finite number", "urdf.held_joints");
    }
    // A held joint does not move, so it cannot also be one of the joints that the per-joint lists
    // describe.
    if (std::find(names.begin(), names.end(), item.key()) != names.end()) {
      reader.Fail("urdf.held_joints holds '" + item.key() + "', which urdf.joint_names calibrates",
                  "urdf.held_joints");
    }
    held.emplace(item.key(), item.value().get<double>());
  }
  return held;
}

// The optional `effects`: at least one of its members, each whole.
void ReadEffects(const Reader& reader, const Json& document, std::size_t n, ArmModel& model) {
  ElasticJoints& joints = model.joints;
  const Json& effects = document["effects"];
  if (!effects.is_object() || effects.empty()) {
    reader.Fail("effects must be an object of at least one of 'servo', 'friction', 'soft_zone'", "effects");
  }
  // Looks for unknown names before any effect is read, so a misspelt effect is refused instead of
  // being left out of the model unnoticed.
  for (const auto& item : effects.items()) {
    if (item.key() != "servo" && item.key() != "friction" && item.key() != "soft_zone") {
      reader.Fail("unknown key 'effects." + item.key() + "'", "effects." + item.key());
    }
  }
  if (effects.contains("servo")) {
    // `Object` has confirmed that every member exists, which the [] lookups below depend on: on a
    // const JSON value, [] with an absent key is undefined behaviour.
    const Json& servo =
        reader.Object(effects, "servo", {"bandwidth_hz", "damping_ratio", "rotor_inertia_kgm2", "integral_ratio"},
                      "effects.");
    // The values are matched by position, and all four have the same type. A swapped pair would
    // compile and exchange their meaning, so keep this order in step with the struct.
    joints.servo = MotorServos{reader.Numbers(servo["bandwidth_hz"], "effects.servo.bandwidth_hz", n),
                               reader.Numbers(servo["damping_ratio"], "effects.servo.damping_ratio", n),
                               reader.Numbers(servo["rotor_inertia_kgm2"], "effects.servo.rotor_inertia_kgm2", n),
                               reader.Numbers(servo["integral_ratio"], "effects.servo.integral_ratio", n)};
  }
  if (effects.contains("friction")) {
    const Json& friction =
        reader.Object(effects, "friction", {"coulomb_nm", "viscous_nms_rad", "sign_velocity_rad_s"}, "effects.",
                      {"coulomb_nm_per_kg"});
    joints.friction = LinkFriction{
        reader.Numbers(friction["coulomb_nm"], "effects.friction.coulomb_nm", n),
        reader.Numbers(friction["viscous_nms_rad"], "effects.friction.viscous_nms_rad", n),
        reader.Scalar(friction["sign_velocity_rad_s"], "effects.friction.sign_velocity_rad_s")};
    // Optional: files without it state friction the same at every payload.
    if (friction.contains("coulomb_nm_per_kg")) {
      // Kept on the model, apart from the friction itself, because it takes effect only once a
      // payload is known: `ArmModelJoints` multiplies the two and adds the product to coulomb_nm.
      model.coulomb_nm_per_kg =
          reader.Numbers(friction["coulomb_nm_per_kg"], "effects.friction.coulomb_nm_per_kg", n);
    }
  }
  if (effects.contains("soft_zone")) {
    const Json& soft_zone = reader.Object(effects, "soft_zone", {"ratio", "width_rad"}, "effects.");
    joints.soft_zone = SoftZone{reader.Numbers(soft_zone["ratio"], "effects.soft_zone.ratio", n),
                                reader.Numbers(soft_zone["width_rad"], "effects.soft_zone.width_rad", n)};
  }
}

}  // namespace

// The SHA-256 of the file's raw bytes as 64 lower-case hex digits, so even a changed space or line
// ending gives another digest. A missing or unreadable file throws NotFound; one of the wrong kind
// or size throws an invalid-argument error. Both name `urdf_path`, which `ReadArmModelFile`
// replaces with its own key.
std::string FileSha256(const std::string& path) {
  namespace bundle_file = native::bundle_file;
  const bundle_file::FileText file = bundle_file::ReadRegularFile(path, kMaxUrdfBytes);
  switch (file.refusal) {
    case bundle_file::Refusal::kNone:
      break;
    case bundle_file::Refusal::kMissing:
      throw native::Error(native::ErrorCode::NotFound, path + " cannot be read", "urdf_path");
    case bundle_file::Refusal::kNotRegularFile:
      throw native::InvalidArgumentError(path + " cannot be read (it is not a regular file)", "urdf_path");
    case bundle_file::Refusal::kTooLarge:
      throw native::InvalidArgumentError(
          path + " cannot be read (it holds more bytes than a URDF's " + std::to_string(kMaxUrdfBytes) + ")",
          "urdf_path");
    case bundle_file::Refusal::kUnreadable:
      throw native::Error(native::ErrorCode::NotFound, path + " cannot be read (" + file.reason + ")", "urdf_path");
  }
  const std::string& bytes = file.text;
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  // EVP_Digest returns 1 on success and sets `length` to the bytes written, 32 for SHA-256. The
  // buffer has room for the longest digest OpenSSL knows, so the loop below must go by `length`
  // and not by the array's size.
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
    throw native::Error(native::ErrorCode::ModelState, "SHA-256 of " + path + " failed", "urdf_path");
  }
  std::string hex;
  char pair[3];
  for (unsigned int i = 0; i < length; ++i) {
    // The padding keeps a leading zero: byte 10 gives "0a". Without it the text would be shorter
    // and could not match a digest written in full.
    std::snprintf(pair, sizeof pair, "%02x", digest[i]);
    hex += pair;
  }
  return hex;
}

ArmModel ReadArmModelFile(const std::string& path, const std::optional<std::string>& urdf_path) {
  namespace bundle_file = native::bundle_file;
  const Reader reader(path);
  // Regular files only, opened without blocking: a FIFO or /dev/stdin
  // would hold the caller, a device never end.
  const bundle_file::FileText file = bundle_file::ReadRegularFile(path, kMaxFileBytes);
  switch (file.refusal) {
    case bundle_file::Refusal::kNone:
      break;
    case bundle_file::Refusal::kMissing:
      throw native::Error(native::ErrorCode::NotFound, path + ": cannot be read", "path", path);
    case bundle_file::Refusal::kNotRegularFile:
      // `Fail` does not return, so this case and the next need no break.
      reader.Fail("is not a regular file", "");
    case bundle_file::Refusal::kTooLarge:
      reader.Fail("holds more bytes than an arm model's " + std::to_string(kMaxFileBytes), "");
    case bundle_file::Refusal::kUnreadable:
      throw native::Error(native::ErrorCode::NotFound, path + ": cannot be read (" + file.reason + ")", "path", path);
  }
  const std::string& text = file.text;
  // JSON allows no byte-order mark; the calibration's reader refuses one too.
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) reader.Fail("is not a whole JSON arm model (it starts with a byte-order mark)", "");
  Json document;
  try {
    document = Json::parse(text, DuplicateKeyGuard{});
  } catch (const std::exception& error) {
    // Catches the parser's syntax errors and the exceptions that the guard throws from inside the
    // parse, so both come out as one kind of refusal with the reason in brackets.
    reader.Fail(std::string("is not a whole JSON arm model (") + error.what() + ")", "");
  }
  if (!document.is_object()) reader.Fail("is not a JSON object", "");
  for (const std::string& key : kKeys) {
    if (!document.contains(key)) reader.Fail("missing key '" + key + "'", key);
  }
  for (const auto& item : document.items()) {
    if (std::find(kKeys.begin(), kKeys.end(), item.key()) == kKeys.end() &&
        std::find(kOptionalKeys.begin(), kOptionalKeys.end(), item.key()) == kOptionalKeys.end()) {
      reader.Fail("unknown key '" + item.key() + "'", item.key());
    }
  }
  // A format that is not a text compares unequal and is refused in the same way.
  if (document["format"] != kFormat) reader.Fail(std::string("format is not '") + kFormat + "'", "format");
  const Json& version = document["format_version"];
  // Only a JSON integer will do: 1 passes, while 1.0 and "1" are refused. The integer test also
  // has to come before `get`, which throws on a text.
  if (!version.is_number_integer() || version.get<long long>() != kFormatVersion) {
    reader.Fail("format_version " + version.dump() + " is not supported (this reader reads " +
                    std::to_string(kFormatVersion) + ")",
                "format_version");
  }
  const Json& urdf = reader.Object(document, "urdf", {"path", "sha256", "joint_names"}, "", {"held_joints"});
  const std::vector<std::string> names = JointNames(reader, urdf);
  if (!urdf["path"].is_string() || urdf["path"].get<std::string>().empty() || !urdf["sha256"].is_string()) {
    reader.Fail("urdf.path and urdf.sha256 must be texts", "urdf");
  }
  const std::map<std::string, double> held = HeldJoints(reader, urdf, names);
  const Json& tool_frame = document["tool_frame"];
  if (!tool_frame.is_string() || tool_frame.get<std::string>().empty()) {
    reader.Fail("tool_frame must be the name of a link of the URDF", "tool_frame");
  }
  const std::size_t n = names.size();
  const Json& joints = reader.Object(document, "joints", {"stiffness_nm_rad", "hardening_rad2", "damping_nms_rad"});
  const Json& bodies = reader.Object(document, "bodies",
                                     {"mass_scale", "com_offset_m", "inertia_scale", "added_mass_kg",
                                      "added_mass_offset_m"});
  ArmModel model;
  // A path given by the caller replaces the one in the file, for a URDF that now lies elsewhere.
  // The digest stays the file's, so another path is accepted only if it leads to the same bytes.
  model.urdf_path = urdf_path ? *urdf_path : urdf["path"].get<std::string>();
  model.urdf_sha256 = urdf["sha256"].get<std::string>();
  model.selection = JointSelection{held, tool_frame.get<std::string>()};
  model.joints.stiffness_nm_rad = reader.Numbers(joints["stiffness_nm_rad"], "joints.stiffness_nm_rad", n);
  model.joints.damping_nms_rad = reader.Numbers(joints["damping_nms_rad"], "joints.damping_nms_rad", n);
  model.joints.hardening_rad2 = reader.Numbers(joints["hardening_rad2"], "joints.hardening_rad2", n);
  // Springs without hardening are stored as an absent value and not as a list of zeros. The
  // tolerance of 0.0 makes the test exact: [0, 0, 0] is dropped, while a single 1e-9 keeps the
  // whole list.
  if (model.joints.hardening_rad2->isZero(0.0)) model.joints.hardening_rad2.reset();
  model.mass_scale = reader.Numbers(bodies["mass_scale"], "bodies.mass_scale", n);
  model.com_offset_m = reader.Rows(bodies["com_offset_m"], "bodies.com_offset_m", n);
  model.inertia_scale = reader.Rows(bodies["inertia_scale"], "bodies.inertia_scale", n);
  model.added_mass_kg = reader.Scalar(bodies["added_mass_kg"], "bodies.added_mass_kg");
  model.added_mass_offset_m = reader.Numbers(bodies["added_mass_offset_m"], "bodies.added_mass_offset_m", 3);
  const Eigen::VectorXd range = reader.Numbers(document["payload_range_kg"], "payload_range_kg", 2);
  model.payload_range_kg = std::make_pair(range[0], range[1]);
  if (document.contains("default_payload_kg")) {
    model.default_payload_kg = reader.Scalar(document["default_payload_kg"], "default_payload_kg");
  }
  if (document.contains("effects")) ReadEffects(reader, document, n, model);
  const Json& poses = document["poses_rad"];
  if (!poses.is_array() || poses.empty()) reader.Fail("poses_rad must be a list of poses", "poses_rad");
  const ArmModelBound& pose_bound = ArmModelBoundOf("poses_rad");
  for (std::size_t k = 0; k < poses.size(); ++k) {
    const std::string key = "poses_rad[" + std::to_string(k) + "]";
    const Eigen::VectorXd pose = reader.Numbers(poses[k], key, n);
    // The smallest and the largest entry stand for the whole pose. Both exist because `JointNames`
    // refuses an empty list, so n is at least 1. The poses are checked here but not stored in the
    // model.
    if (!(pose.minCoeff() >= pose_bound.lowest && pose.maxCoeff() <= pose_bound.highest)) {
      reader.Fail(key + " must lie in [" + Short(pose_bound.lowest) + ", " + Short(pose_bound.highest) + "]",
                  "poses_rad");
    }
  }
  try {
    // Runs before the URDF is touched, with the number of names in the file as the joint count;
    // that number is compared with the URDF's joints further down.
    ValidateArmModel(model, n);
  } catch (const native::Error& error) {
    // Named by the file's key, which the bounds table maps the field to.
    std::string key = error.field.value_or("joints");
    for (const ArmModelBound& bound : kArmModelBounds) {
      if (key == bound.field) key = bound.file_key;
    }
    reader.Fail(error.what(), key);
  }
  std::string digest;
  try {
    digest = FileSha256(model.urdf_path);
  } catch (const native::Error& error) {
    const std::string what = error.what();
    // Keeps only the bracketed reason, because the new sentence already gives the path: "arm.urdf
    // cannot be read (it is not a regular file)" contributes " (it is not a regular file)". A
    // missing file has no such part and adds nothing.
    const std::size_t detail = what.find(" (");
    reader.Fail("refers to the URDF " + model.urdf_path + ", which cannot be read" +
                    (detail == std::string::npos ? std::string() : what.substr(detail)),
                "urdf.path");
  }
  // The digests are compared as texts, so the file has to state its own in the lower-case hex that
  // `FileSha256` writes. The optional was filled above, which makes the dereference valid.
  if (digest != *model.urdf_sha256) {
    reader.Fail("was identified with another URDF than " + model.urdf_path + " (its digest differs)", "urdf.sha256");
  }
  // The held joints and the tool as the load checks them, named by the
  // file's keys; the joints left to move must be the file's.
  std::vector<std::string> found;
  try {
    // Loaded without a payload and only for its joint names; the dynamics are discarded at the end
    // of the statement. Coming after the digest check, a failure here concerns the file's choice
    // of joints or tool, or the URDF it was identified with.
    found = Dynamics(model.urdf_path, std::nullopt, 0.0, Eigen::Vector3d::Zero(), model.selection).joint_names();
  } catch (const native::InvalidArgumentError& error) {
    const std::string field = error.field.value_or("");
    if (field == "held_joints") reader.Fail(error.what(), "urdf.held_joints");
    if (field == "tool_frame") reader.Fail(error.what(), "tool_frame");
    // A refusal that concerns neither the held joints nor the tool has no key in this file, so it
    // goes on to the caller as the load worded it.
    throw;
  }
  // Order counts as well as spelling: ['a', 'b'] does not match ['b', 'a'], since entry k of each
  // per-joint list would then be applied to the wrong joint.
  if (found != names) {
    reader.Fail("names the joints " + Listed(names) + ", the URDF " + model.urdf_path + " " + Listed(found),
                "urdf.joint_names");
  }
  return model;
}

}  // namespace vantrel::util
