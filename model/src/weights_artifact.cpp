/*
 * Turns the parsed JSON of a weights artifact into one ShaperNet per axis, throwing at the first
 * value that does not fit. ReadShaperNetworks settles the root against the manifest's claims
 * before it touches an axis, then reads the axes in file order. Within an axis the output width of
 * each body layer becomes the input width demanded of the next, and the last width is demanded of
 * both heads. Body layers and heads go through ReadLinear, which checks the description and leaves
 * the numbers to ReadWeightAndBias. The functions share only constants; path and JSON pointer are
 * passed down so that an error can name its place.
 */
#include "weights_artifact.h"

#include <optional>
#include <string>

#include "model_bundle_manifest.h"
#include "shaper_net_impl.h"
#include "vantrel/control/model/model_constants.h"
#include "vantrel/native/error_types.h"

namespace vantrel::control::model::detail {
namespace fs = std::filesystem;

namespace {

const KeySet kRootKeys = {"axes", "feature_names", "feature_units", "input_feature_count",
                          "layout", "scalar", "schema", "version"};
const KeySet kAxisKeys = {"axis", "layers", "mode_head", "order_head"};
// Used for body layers and for the mode head alike: the two differ in the operator they accept,
// not in their members.
const KeySet kLayerKeys = {"bias", "in_features", "kind", "out_features", "weight"};
// The layer keys plus the three post-processing constants, which ReadShaperLinearHead compares
// once the linear part has been read.
const KeySet kOrderHeadKeys = {"bias", "clamp_max", "clamp_min", "in_features", "kind", "nan_replacement",
                               "out_features", "weight"};

constexpr const char* kBodyOperator = "linear_relu";
constexpr const char* kOrderOperator = "linear_sigmoid_nan_to_num_clamp";
constexpr const char* kModeOperator = "linear";

// Puts the path directly before `suffix`, so each suffix starts with a space. Callers pick the
// class: ArtifactError where the file contradicts itself or the manifest, UnsupportedError where
// it asks for a version, operator, encoding or size that is not accepted here. Being noreturn, it
// lets the code after a failed check rely on the checked condition.
template <typename ErrorClass>
[[noreturn]] void Fail(const fs::path& path, const std::string& suffix, std::string field,
                       std::optional<std::string> context) {
  throw ErrorClass(path.string() + suffix, std::move(field), std::move(context));
}

std::string Index(std::int64_t i) { return std::to_string(i); }

// Reads the numbers of `values` into `out`, or only checks them when `out`
// is null; the pointer of a failing element is built only once it failed.
void ReadFloat32Row(const Json::array_t& values, float* out, const fs::path& path, const std::string& pointer) {
  // Gives the conversion somewhere to write when the row is only being checked.
  float discarded = 0.0f;
  for (std::size_t c = 0; c < values.size(); ++c) {
    const Float32Conversion conversion = ToFiniteFloat32(values[c], out != nullptr ? out[c] : discarded);
    if (conversion != Float32Conversion::kOk) {
      ThrowFloat32Failure(conversion, path, pointer + "/" + std::to_string(c));
    }
  }
}

// Steps shared by body layers and heads: `weight` as out rows of in numbers,
// `bias` as out numbers.
ShaperLinearHead ReadWeightAndBias(const Json& object, const fs::path& path, const std::string& pointer,
                                   std::int64_t in_features, std::int64_t out_features) {
  const Json& weight = object.at("weight");
  // Sizes are compared as signed 64-bit numbers, the type in which the file's counts are read. An
  // out_features of 3 with two rows stops here, before any row is looked at.
  if (!weight.is_array() || static_cast<std::int64_t>(weight.size()) != out_features) {
    Fail<native::ArtifactError>(path, " head weight row count is invalid", pointer + "/weight",
                                ArtifactContext(path));
  }
  const Json::array_t& rows = weight.get_ref<const Json::array_t&>();
  // The array test comes first and also covers the later get_ref calls, which need an element that
  // really is an array.
  const auto row_fits = [&](const Json& row) {
    return row.is_array() && static_cast<std::int64_t>(row.size()) == in_features;
  };
  // The counts come from the file: every row is measured before out × in
  // floats are allocated, so that the allocation never exceeds what the file
  // holds. Rows before a short one are still read first, to report the
  // failures in file order.
  for (std::size_t r = 0; r < rows.size(); ++r) {
    if (!row_fits(rows[r])) {
      // Rows before r have passed row_fits and can be read as arrays. With in_features 3 and row
      // sizes 3, 3, 2, the short row is r = 2; a bad number in row 1 is then reported at
      // /weight/1/<column> instead of the short row at /weight/2.
      for (std::size_t earlier = 0; earlier < r; ++earlier) {
        ReadFloat32Row(rows[earlier].get_ref<const Json::array_t&>(), nullptr, path,
                       pointer + "/weight/" + std::to_string(earlier));
      }
      Fail<native::ArtifactError>(path, " head weight column count is invalid",
                                  pointer + "/weight/" + std::to_string(r), ArtifactContext(path));
    }
  }
  ShaperLinearHead head;
  // From here on every row is known to hold in_features elements, so the loop below fills the
  // matrix completely and cannot write past it.
  head.weight.resize(out_features, in_features);
  for (std::size_t r = 0; r < rows.size(); ++r) {
    // ReadFloat32Row writes consecutive floats from this pointer, so the elements of a matrix row
    // must lie next to each other: this depends on row-major storage of `weight`.
    ReadFloat32Row(rows[r].get_ref<const Json::array_t&>(), head.weight.row(static_cast<Eigen::Index>(r)).data(),
                   path, pointer + "/weight/" + std::to_string(r));
  }
  const Json& bias = object.at("bias");
  if (!bias.is_array() || static_cast<std::int64_t>(bias.size()) != out_features) {
    Fail<native::ArtifactError>(path, " head bias width is invalid", pointer + "/bias", ArtifactContext(path));
  }
  // Sized only after the length check, since the read below writes as many floats as the JSON
  // array has elements.
  head.bias.resize(out_features);
  ReadFloat32Row(bias.get_ref<const Json::array_t&>(), head.bias.data(), path, pointer + "/bias");
  return head;
}

// What a body layer and a head are checked for alike, with their own texts:
// exact keys, the operator, the input width, then the numbers.
struct LinearRules {
  // A reference, so it must be bound to a set that outlives the call; both callers pass the
  // constants above.
  const KeySet& keys;
  const char* kind;
  const char* unsupported_kind;   ///< message suffix, followed by the kind found
  const char* disconnected;       ///< message suffix for an input width off the chain
  std::string operator_context;   ///< context of an unsupported kind, before ";operator="
};

ShaperLinearHead ReadLinear(const Json& object, const fs::path& path, const std::string& pointer,
                            std::int64_t width, const LinearRules& rules) {
  // Done before anything else, so that the later at() calls on this object find their members.
  RequireExactKeys(object, rules.keys, rules.keys, path, pointer);
  const std::string kind = ReadNonemptyString(object, "kind", path, pointer);
  // The kind is settled before widths and numbers: an unknown operator is reported as such even if
  // its shape is wrong too.
  if (kind != rules.kind) {
    Fail<native::UnsupportedError>(path, rules.unsupported_kind + kind, pointer + "/kind",
                                   rules.operator_context + ";operator=" + kind);
  }
  const std::int64_t in_features = ReadPositiveInteger(object, "in_features", path, pointer);
  const std::int64_t out_features = ReadPositiveInteger(object, "out_features", path, pointer);
  // Both widths have been read by now, so a malformed out_features is reported ahead of a broken
  // chain.
  if (in_features != width) {
    Fail<native::ArtifactError>(path, rules.disconnected, pointer + "/in_features", ArtifactContext(path));
  }
  return ReadWeightAndBias(object, path, pointer, in_features, out_features);
}

void CheckFeatureMetadata(const Json& root, const fs::path& path, const ShaperRuntimeFeatureSchema& schema) {
  // Each list is read only once the one before it agrees.
  const bool agrees = ReadUniqueStringArray(root, "feature_names", path, "") == schema.feature_names &&
                      ReadNonemptyStringArray(root, "feature_units", path, "") == schema.feature_units &&
                      ReadPositiveInteger(root, "input_feature_count", path, "") == schema.input_feature_count;
  // One message and one field stand for all three values: a differing unit or count is reported at
  // /feature_names as well.
  if (!agrees) {
    Fail<native::ArtifactError>(path, " feature metadata disagrees with manifest", "/feature_names", std::nullopt);
  }
}

// Version 2 is opt-in in both files: of two that disagree, the one that
// claims it alone is refused, with the words a version-1 reader has for it.
void CheckVersion(std::int64_t version, const fs::path& path, const ManifestClaims& claims) {
  // Equality is enough because the claim is itself one of the two known versions; the tests below
  // only sort out who is to blame for a difference.
  if (version == claims.artifact_version) return;
  if (version != SHAPER_CORE_ARTIFACT_VERSION && version != SHAPER_CORE_MULTI_MODE_ARTIFACT_VERSION) {
    Fail<native::UnsupportedError>(path,
                                   " uses unsupported artifact version; version " + std::to_string(version) +
                                       " is neither " + std::to_string(SHAPER_CORE_ARTIFACT_VERSION) + " nor " +
                                       std::to_string(SHAPER_CORE_MULTI_MODE_ARTIFACT_VERSION),
                                   "/version", std::nullopt);
  }
  // Artifact 2 under claim 1: the artifact is the one refused.
  if (version == SHAPER_CORE_MULTI_MODE_ARTIFACT_VERSION) {
    Fail<native::UnsupportedError>(path, " uses unsupported artifact version", "/version", std::nullopt);
  }
  // What remains is artifact 1 under claim 2, so the error is about the manifest and names its
  // path.
  RefuseManifestArtifactVersion(claims.manifest_path, "");
}

void CheckRoot(const Json& root, const fs::path& path, const ManifestClaims& claims) {
  RequireObjectRoot(root, path);
  RequireExactKeys(root, kRootKeys, kRootKeys, path, "");
  if (ReadNonemptyString(root, "schema", path, "") != "vantrel_shaper_weights") {
    Fail<native::UnsupportedError>(path, " uses unsupported artifact schema", "/schema", std::nullopt);
  }
  // Schema and version are settled before the encoding, feature metadata and axes, so a file of
  // another format is refused for that and not for some detail further in.
  CheckVersion(ReadPositiveInteger(root, "version", path, ""), path, claims);
  // The layout is read only if the scalar agrees; a mismatch in either is reported at /scalar.
  if (ReadNonemptyString(root, "scalar", path, "") != "float32" ||
      ReadNonemptyString(root, "layout", path, "") != "out_features_by_in_features") {
    Fail<native::UnsupportedError>(path, " uses unsupported numeric encoding", "/scalar", std::nullopt);
  }
  CheckFeatureMetadata(root, path, claims.schema);
  const Json& axes = root.at("axes");
  // With the count fixed here and each axis number compared with its position later, the axes are
  // exactly 0 to axis_count - 1.
  if (!axes.is_array() || static_cast<std::int64_t>(axes.size()) != claims.axis_count) {
    Fail<native::ArtifactError>(path, " axis count disagrees with manifest", "/axes", std::nullopt);
  }
}

// The head widths each version allows, checked once the axis has been read.
void CheckHeadWidths(const ShaperNet& network, std::int64_t version, const fs::path& path, std::int64_t index) {
  const std::string pointer = "/axes/" + Index(index);
  if (version == SHAPER_CORE_ARTIFACT_VERSION) {
    // Either head may be the wrong one, so the error points at the axis and not at a head.
    if (network.order_feature_count() != 1 || network.mode_feature_count() != 4) {
      Fail<native::UnsupportedError>(path, " production heads must have widths 1 and 4", pointer, std::nullopt);
    }
    return;
  }
  if (network.order_feature_count() != 1) {
    Fail<native::UnsupportedError>(path, " order head must have width 1", pointer + "/order_head/out_features",
                                   std::nullopt);
  }
  const std::int64_t width = network.mode_feature_count();
  // Width 6 passes as three pairs, 5 fails for being odd and 10 for exceeding 2 * 4. Zero needs no
  // test, since out_features was read as a positive integer.
  if (width % 2 != 0 || width > 2 * SHAPER_CORE_MAX_MODES_PER_AXIS) {
    Fail<native::UnsupportedError>(
        path,
        " mode head must have 2, 4, 6 or 8 outputs, a (wn rad/s, ln zeta) pair for each of 1 to " +
            std::to_string(SHAPER_CORE_MAX_MODES_PER_AXIS) + " modes; it has " + std::to_string(width),
        pointer + "/mode_head/out_features", std::nullopt);
  }
}

}  // namespace

// Reads the linear part first, then, for the order head, holds the file's post-processing
// constants against the built-in ones. They are compared and dropped: the returned head carries
// weight and bias only, so a file cannot choose other values.
ShaperLinearHead ReadShaperLinearHead(const Json& head, const fs::path& path, const std::string& pointer,
                                      std::int64_t width, bool order_head) {
  ShaperLinearHead result =
      ReadLinear(head, path, pointer, width,
                 {order_head ? kOrderHeadKeys : kLayerKeys, order_head ? kOrderOperator : kModeOperator,
                  " unsupported head operator ", " head input width is disconnected", ArtifactContext(path)});
  if (order_head) {
    const float nan_replacement = ReadFiniteFloat32(head.at("nan_replacement"), path, pointer + "/nan_replacement");
    const float clamp_min = ReadFiniteFloat32(head.at("clamp_min"), path, pointer + "/clamp_min");
    const float clamp_max = ReadFiniteFloat32(head.at("clamp_max"), path, pointer + "/clamp_max");
    // An exact comparison, made after the file's numbers have been narrowed to float32. As all
    // three are finite, no NaN can upset it.
    if (nan_replacement != kOrderNanReplacement || clamp_min != kOrderClampMin || clamp_max != kOrderClampMax) {
      Fail<native::UnsupportedError>(path, " unsupported order postprocessing constants", pointer,
                                     ArtifactContext(path) + ";operator=" + kOrderOperator);
    }
  }
  return result;
}

ShaperNet ReadShaperNetAxis(const Json& axis, const fs::path& path, std::int64_t index,
                            std::int64_t input_feature_count) {
  const std::string pointer = "/axes/" + Index(index);
  RequireExactKeys(axis, kAxisKeys, kAxisKeys, path, pointer);
  const Json& axis_number = axis.at("axis");
  // The type test guards ToInt64 from strings and fractions. The second element of `axes` must say
  // 1; a 2 there means a gap or a swap.
  if (!axis_number.is_number_integer() || ToInt64(axis_number) != index) {
    Fail<native::ArtifactError>(path, " axes must be contiguous and ordered", pointer + "/axis",
                                ArtifactContext(path) + ";axis=" + Index(index));
  }
  const Json& layers = axis.at("layers");
  if (!layers.is_array()) {
    Fail<native::ArtifactError>(path, " layers must be an array", pointer + "/layers", ArtifactContext(path));
  }
  // Tested before the reserve and the loop, so an oversized list is refused without reading any of
  // its layers.
  if (layers.size() > static_cast<std::size_t>(SHAPER_CORE_MAX_BODY_LAYERS)) {
    Fail<native::UnsupportedError>(path,
                                   " layers must be at most " + std::to_string(SHAPER_CORE_MAX_BODY_LAYERS) +
                                       " per axis; axis " + Index(index) + " has " + std::to_string(layers.size()),
                                   pointer + "/layers", ArtifactContext(path) + ";axis=" + Index(index));
  }
  std::vector<ShaperDenseLayer> body_layers;
  body_layers.reserve(layers.size());
  // The width the next reader must accept. With 5 features and layers 5 to 8 and 8 to 3 it runs 5,
  // 8, 3, and both heads need in_features 3. With no layers it stays 5 and the heads take the
  // features directly.
  std::int64_t width = input_feature_count;
  for (std::size_t j = 0; j < layers.size(); ++j) {
    const Json& layer = layers[j];
    const std::string layer_pointer = pointer + "/layers/" + std::to_string(j);
    ShaperLinearHead linear =
        ReadLinear(layer, path, layer_pointer, width,
                   {kLayerKeys, kBodyOperator, " unsupported body operator ", " body layer is disconnected",
                    ArtifactContext(path) + ";axis=" + Index(index) + ";layer=" + std::to_string(j)});
    // The rows of `weight` are its out_features. This has to be taken before the matrix is moved
    // away on the next line.
    width = linear.weight.rows();
    body_layers.push_back({ShaperLayerKind::LINEAR_RELU, std::move(linear.weight), std::move(linear.bias)});
  }
  // Both heads get the same width: they branch from the last body layer and do not feed each
  // other.
  ShaperLinearHead order_head = ReadShaperLinearHead(axis.at("order_head"), path, pointer + "/order_head", width,
                                                     /*order_head=*/true);
  ShaperLinearHead mode_head = ReadShaperLinearHead(axis.at("mode_head"), path, pointer + "/mode_head", width,
                                                    /*order_head=*/false);
  return ShaperNet(input_feature_count, std::move(body_layers), std::move(order_head), std::move(mode_head));
}

std::vector<ShaperNet> ReadShaperNetworks(const Json& root, const fs::path& path, const ManifestClaims& claims) {
  // Must come first: it establishes that `axes` exists and is an array of the claimed length, and
  // that the file's version equals the claimed one.
  CheckRoot(root, path, claims);
  const Json& axes = root.at("axes");
  std::vector<ShaperNet> networks;
  networks.reserve(axes.size());  // the file holds exactly this many axes
  for (std::size_t i = 0; i < axes.size(); ++i) {
    const auto index = static_cast<std::int64_t>(i);
    ShaperNet network = ReadShaperNetAxis(axes[i], path, index, claims.schema.input_feature_count);
    // The claimed version can stand in for the file's, as CheckRoot let only equal ones through.
    // Coming after the full read, a width error shows up only for an axis that is otherwise valid,
    // and before the next axis is read.
    CheckHeadWidths(network, claims.artifact_version, path, index);
    networks.push_back(std::move(network));
  }
  return networks;
}

}  // namespace vantrel::control::model::detail
