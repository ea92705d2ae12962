/*
 * Builds shaper and joint-controller bundles in memory as JSON documents and writes them to disk
 * under the names a loader reads. A shaper builder makes its manifest first, assembles each axis
 * from body layers and two heads, then copies the version and feature fields from the manifest
 * into the weights, so the two documents agree until a caller edits one. Random bundles draw from
 * one seeded generator; the others use fixed coefficients. Number spellings that a JSON value
 * would lose travel as marked strings, which the dump turns into bare text.
 */
#include "model_fixtures.h"

#include <cmath>
#include <random>

namespace vantrel::testing {
namespace fs = std::filesystem;

namespace {

constexpr double kPi = 3.14159265358979323846;

// DumpJson searches the dumped text for this prefix, so it may hold no character that JSON
// escapes. An ordinary string in a document must not begin with it, or it would lose its quotes
// too.
constexpr const char* kRawMarker = "@raw:";

Json Matrix(const std::vector<std::vector<double>>& rows) {
  Json matrix = Json::array();
  for (const auto& row : rows) {
    matrix.push_back(row);
  }
  return matrix;
}

// The shape fields come from the rows: {{1, 0, 0}, {0, -1, 0}} gives in_features 3 and
// out_features 2. At least one row is required, because front() reads the first; row lengths and
// the bias length are not checked here.
Json Linear(const char* kind, const std::vector<std::vector<double>>& weight, const std::vector<double>& bias) {
  return Json{{"kind", kind},
              {"in_features", weight.front().size()},
              {"out_features", weight.size()},
              {"weight", Matrix(weight)},
              {"bias", bias}};
}

// The loader tests expect another clamp_max or nan_replacement to be refused as unsupported, so
// these constants can only change together with the loader.
Json OrderHead(const std::vector<std::vector<double>>& weight, const std::vector<double>& bias) {
  Json head = Linear("linear_sigmoid_nan_to_num_clamp", weight, bias);
  head["nan_replacement"] = 0.5;
  head["clamp_min"] = 1e-6;
  head["clamp_max"] = 0.999999;
  return head;
}

Json ModeHead(const std::vector<std::vector<double>>& weight, const std::vector<double>& bias) {
  return Linear("linear", weight, bias);
}

Json Axis(int index, Json layers, Json order_head, Json mode_head) {
  return Json{{"axis", index}, {"layers", std::move(layers)}, {"order_head", std::move(order_head)},
              {"mode_head", std::move(mode_head)}};
}

// The manifest must already hold these keys, since operator[] on a const Json does not create
// missing ones. Later edits to the manifest do not reach the weights.
Json Weights(const Json& manifest, Json axes) {
  return Json{{"schema", "vantrel_shaper_weights"},
              {"version", manifest["native_artifact_schema_version"]},
              {"scalar", "float32"},
              {"layout", "out_features_by_in_features"},
              {"feature_names", manifest["feature_names"]},
              {"feature_units", manifest["feature_units"]},
              {"input_feature_count", manifest["input_feature_count"]},
              {"axes", std::move(axes)}};
}

// Multiples of 1/64 in [-1, 1] from the raw engine output, which the
// standard fixes, unlike its distributions.
class WeightSource {
 public:
  explicit WeightSource(std::uint32_t seed) : engine_(seed) {}
  // The remainder runs from 0 to 128, so 0 gives -1, 64 gives 0 and 128 gives 1. The cast to int
  // comes before the subtraction because an unsigned remainder below 64 would wrap around.
  double Next() { return static_cast<double>(static_cast<int>(engine_() % 129) - 64) / 64.0; }
  std::vector<std::vector<double>> Matrix(int rows, int columns) {
    std::vector<std::vector<double>> m(rows, std::vector<double>(columns));
    for (auto& row : m) {
      for (double& v : row) {
        v = Next();
      }
    }
    return m;
  }
  std::vector<double> Vector(int size) { return Matrix(1, size).front(); }

 private:
  std::mt19937 engine_;
};

}  // namespace

FeatureSpec FeatureSpec::Legacy() { return {{"v_deg", "r_mm", "inertia"}, {"deg", "mm", "kg_m2"}, 0, {}}; }

FeatureSpec FeatureSpec::BaseJoint() {
  return {{"j0_rad", "j1_rad", "v_deg", "r_mm", "inertia"}, {"rad", "rad", "deg", "mm", "kg_m2"}, 2, {0.25, -0.5}};
}

Json ShaperManifest(const FeatureSpec& features, int axes, int artifact_version) {
  return Json{{"schema_version", 1},
              {"model_type", "shaper_nn_v1"},
              {"num_axes", axes},
              {"output_sensor", "tcp_accelerometer"},
              {"artifact_filenames", {"shaper_models.native.json"}},
              {"native_artifact_schema_version", artifact_version},
              {"native_artifact_filename", "shaper_models.native.json"},
              {"feature_names", features.names},
              {"feature_units", features.units},
              {"input_feature_count", features.names.size()},
              {"base_joint_count", features.base_joint_count},
              {"base_joint_reference_angles", features.reference_angles},
              {"calibration_schema_version", features.base_joint_count > 0 ? 2 : 1}};
}

ShaperBundleFiles RandomShaperBundle(const RandomBundleOptions& options) {
  ShaperBundleFiles files;
  files.manifest = ShaperManifest(options.features, options.axes, options.mode_counts.empty() ? 1 : 2);
  files.manifest["metadata"] = {{"generator", "model test fixtures"}, {"seed", options.seed}};
  // One source feeds all axes in turn, so changing a width or a mode count also changes the
  // weights drawn after it.
  WeightSource source(options.seed);
  Json axes = Json::array();
  for (int a = 0; a < options.axes; ++a) {
    // Holds the output size of the previous stage. Three features with hidden widths 8 and 6 give
    // layers 3 to 8 and 8 to 6, and heads with 6 inputs; without hidden widths the heads read the
    // features directly.
    int width = static_cast<int>(options.features.names.size());
    Json layers = Json::array();
    for (const int out : options.hidden_widths) {
      layers.push_back(Linear("linear_relu", source.Matrix(out, width), source.Vector(out)));
      width = out;
    }
    Json order = OrderHead(source.Matrix(1, width), source.Vector(1));
    // A mode takes two outputs. Counts {3, 1} over three axes repeat as 3, 1, 3 and give widths 6,
    // 2, 6.
    const int mode_width =
        options.mode_counts.empty() ? 4 : 2 * options.mode_counts[static_cast<std::size_t>(a) %
                                                                 options.mode_counts.size()];
    Json mode = ModeHead(source.Matrix(mode_width, width), source.Vector(mode_width));
    axes.push_back(Axis(a, std::move(layers), std::move(order), std::move(mode)));
  }
  files.weights = Weights(files.manifest, std::move(axes));
  return files;
}

// With v_deg 2, r_mm -1 and inertia 1, axis 0 has h = (2, 1) and modes (12, -2, 24, -3.5), and
// axis 1 has order logit 0 and modes (31, -2.5, 62, -3). Only a negative r_mm makes h1 nonzero.
ShaperBundleFiles HandCheckableShaperBundle() {
  ShaperBundleFiles files;
  files.manifest = ShaperManifest(FeatureSpec::Legacy(), 2);
  // Axis 0: h = relu(v_deg, -r_mm); order logit 0; modes (10 + h0, -3 + h1,
  // 20 + 2 h0, -3.5).
  Json axis0 = Axis(0, Json::array({Linear("linear_relu", {{1, 0, 0}, {0, -1, 0}}, {0, 0})}),
                    OrderHead({{0, 0}}, {0}), ModeHead({{1, 0}, {0, 1}, {2, 0}, {0, 0}}, {10, -3, 20, -3.5}));
  // Axis 1, no body: order logit v_deg / 2 - 1; modes (30 + inertia, -2.5,
  // 60 + 2 inertia, -3).
  Json axis1 = Axis(1, Json::array(), OrderHead({{0.5, 0, 0}}, {-1}),
                    ModeHead({{0, 0, 1}, {0, 0, 0}, {0, 0, 2}, {0, 0, 0}}, {30, -2.5, 60, -3}));
  files.weights = Weights(files.manifest, Json::array({axis0, axis1}));
  return files;
}

// The mode heads have 6, 2 and 8 rows, two for each mode, hence artifact version 2. With inertia 2
// and r_mm 5, axis 0 gives (32, -2.5, 64, -3, 95, -3.5).
ShaperBundleFiles HandCheckableMultiModeShaperBundle() {
  ShaperBundleFiles files;
  files.manifest = ShaperManifest(FeatureSpec::Legacy(), 3, 2);
  // Axis 0, no body, three modes: order logit v_deg / 2 - 1; modes
  // (30 + inertia, -2.5, 60 + 2 inertia, -3, 90 + r_mm, -3.5).
  Json axis0 = Axis(0, Json::array(), OrderHead({{0.5, 0, 0}}, {-1}),
                    ModeHead({{0, 0, 1}, {0, 0, 0}, {0, 0, 2}, {0, 0, 0}, {0, 1, 0}, {0, 0, 0}},
                             {30, -2.5, 60, -3, 90, -3.5}));
  // Axis 1, one mode: h = relu(v_deg, -r_mm); order logit 0; mode
  // (10 + h0, -3 + h1).
  Json axis1 = Axis(1, Json::array({Linear("linear_relu", {{1, 0, 0}, {0, -1, 0}}, {0, 0})}),
                    OrderHead({{0, 0}}, {0}), ModeHead({{1, 0}, {0, 1}}, {10, -3}));
  // Axis 2, no body, four modes: order logit 4; modes (20 + v_deg, -3,
  // 45, -3.25, 80, -3.5, 130 + inertia, -3.75).
  Json axis2 = Axis(2, Json::array(), OrderHead({{0, 0, 0}}, {4}),
                    ModeHead({{1, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 1}, {0, 0, 0}},
                             {20, -3, 45, -3.25, 80, -3.5, 130, -3.75}));
  files.weights = Weights(files.manifest, Json::array({axis0, axis1, axis2}));
  return files;
}

ShaperBundleFiles PayloadDomainShaperBundle() {
  RandomBundleOptions options;
  options.features = {{"j0_rad", "j1_rad", "inertia", "payload_kg"}, {"rad", "rad", "kg_m2", "kg"}, 2, {0.25, -0.5}};
  options.axes = 2;
  options.hidden_widths = {5};
  options.seed = 3;
  ShaperBundleFiles files = RandomShaperBundle(options);
  // The domain can be added after the weights are built because Weights does not copy it. The
  // joint limits have one entry for each of the two base joints.
  files.manifest["domain"] = {{"payload_kg", {0.0, 3.0}}, {"joint_lower_rad", {-1.0, -2.0}},
                              {"joint_upper_rad", {1.0, 0.5}}};
  return files;
}

ShaperBundleFiles ExampleSixAxisShaperBundle() {
  ShaperBundleFiles files;
  files.manifest = ShaperManifest(FeatureSpec::Legacy(), 6);
  files.manifest["output_sensor"] = "synthetic_tcp_accelerometer";
  files.manifest["metadata"] = {
      {"synthetic", true},
      {"description",
       "Hand-designed network, not identified on any robot: first mode of a few Hz falling with reach and "
       "joint inertia, second mode at about 2.5 times its frequency, damping ratios of 2.5 to 5 percent."}};
  // Per axis: nominal first-mode frequency (Hz) and the joint inertia (kg m^2)
  // that the inertia feature is scaled by; the wrist axes are lighter and
  // stiffer than the base.
  const double frequency_hz[6] = {2.5, 3.0, 4.0, 6.0, 7.5, 9.0};
  const double inertia_scale[6] = {0.5, 0.4, 2.0, 20.0, 20.0, 100.0};
  const auto round3 = [](double v) { return std::round(v * 1000.0) / 1000.0; };
  Json axes = Json::array();
  for (int a = 0; a < 6; ++a) {
    // At 1 m reach and relative inertia 1 the mode rows below give w1 = 0.85 w and w2 = 2.08 w,
    // which is 2.125 Hz and 5.2 Hz on axis 0.
    const double w = 2.0 * kPi * frequency_hz[a];
    // Hidden units: elevation mapped to [0.05, 0.95], reach in metres,
    // inertia relative to the axis's typical value.
    Json body = Linear("linear_relu", {{0.005, 0, 0}, {0, 0.001, 0}, {0, 0, inertia_scale[a]}}, {0.5, 0, 0});
    Json order = OrderHead({{0.5, 2.5, 0}}, {-2.5});
    // Rows: w1 (rad/s), ln(zeta1), w2 (rad/s), ln(zeta2).
    Json mode = ModeHead({{0, round3(-0.3 * w), round3(-0.1 * w)},
                          {0.3, 0, 0},
                          {0, round3(-0.7 * w), round3(-0.22 * w)},
                          {0, 0.2, 0}},
                         {round3(1.25 * w), -3.369, round3(3.0 * w), -3.689});
    axes.push_back(Axis(a, Json::array({body}), order, mode));
  }
  files.weights = Weights(files.manifest, std::move(axes));
  return files;
}

// Each axis is w^2 / (s^2 + 2 zeta w s + w^2), with coefficients from the highest power down, so
// its gain at zero frequency is 1.
Json JointControllerArtifact(int axes) {
  Json list = Json::array();
  for (int a = 0; a < axes; ++a) {
    const double frequency_hz = 12.0 + 3.0 * a;
    const double w = 2.0 * kPi * frequency_hz;
    const double zeta = 0.6;
    // With zeta 0.6 this is 0.8 w: axis 0 at 12 Hz has w near 75.4 and poles near -45.2 plus and
    // minus 60.3i. Zeta must stay below 1 for the poles to be a complex pair.
    const double damped = w * std::sqrt(1.0 - zeta * zeta);
    list.push_back({{"axis", a},
                    {"selected_pose", a % 3},
                    {"numerator", {w * w}},
                    {"denominator", {1.0, 2.0 * zeta * w, w * w}},
                    {"poles", {{{"real", -zeta * w}, {"imag", damped}}, {{"real", -zeta * w}, {"imag", -damped}}}},
                    {"natural_frequency_rad_s", w},
                    {"natural_frequency_hz", frequency_hz},
                    {"damping_ratio", zeta},
                    {"measured_frequency_min_hz", 0.5},
                    {"measured_frequency_max_hz", 60.0}});
  }
  return Json{{"schema_version", 1},
              {"model_type", "joint_controller_tf_v1"},
              {"num_axes", axes},
              {"output_sensor", "joint_encoder"},
              {"axes", std::move(list)}};
}

Json JointControllerManifest(int axes, const std::string& artifact_filename) {
  return Json{{"schema_version", 1},
              {"model_type", "joint_controller_tf_v1"},
              {"num_axes", axes},
              {"output_sensor", "joint_encoder"},
              {"artifact_filenames", {artifact_filename}}};
}

// A pointer whose last object key does not exist adds that key with a null value instead of
// failing, so a misspelt pointer changes the document quietly.
Json& At(Json& document, const char* pointer) { return document[Json::json_pointer(pointer)]; }

// The text must hold no quote, backslash or control character: the dump would escape them, and
// DumpJson ends the splice at the first quote.
Json RawJson(const std::string& text) { return kRawMarker + text; }

// A dumped "@raw:1e400" loses its quotes and marker and becomes 1e400. Each search resumes where
// the last splice began, so the changed text length does not matter.
std::string DumpJson(const Json& value, int indent) {
  std::string text = value.dump(indent);
  const std::string opening = std::string("\"") + kRawMarker;
  for (std::size_t at = text.find(opening); at != std::string::npos; at = text.find(opening, at)) {
    const std::size_t closing = text.find('"', at + opening.size());
    text.replace(at, closing + 1 - at, text.substr(at + opening.size(), closing - at - opening.size()));
  }
  return text;
}

void WriteJson(const fs::path& file, const Json& value) { WriteText(file, DumpJson(value) + "\n"); }

// The weights file name is fixed and matches the one ShaperManifest states; a test that edits
// native_artifact_filename still gets the file under this name.
void WriteShaperBundle(const fs::path& directory, const ShaperBundleFiles& files) {
  fs::create_directories(directory);
  WriteJson(directory / "model_bundle.json", files.manifest);
  WriteJson(directory / "shaper_models.native.json", files.weights);
}

void WriteJointControllerBundle(const fs::path& directory, const Json& artifact, const std::optional<Json>& manifest) {
  fs::create_directories(directory);
  WriteJson(directory / "joint_controller_models.json", artifact);
  if (manifest) {
    WriteJson(directory / "model_bundle.json", *manifest);
  }
}

}  // namespace vantrel::testing
