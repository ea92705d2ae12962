// libFuzzer target over every reader of a model bundle directory.
//
// An input is up to three files separated by NUL bytes (JSON text never
// holds a raw NUL): "model_bundle.json", "shaper_models.native.json" and
// "joint_controller_models.json"; an empty or missing part leaves that file
// out. Each input is written to a private directory and read through the
// public loaders and the joint tracker's bundle reader; a loaded shaper
// bundle is also run and its domain asked about a few payloads, and a
// loaded controller model's impulse response measured as the tracker would.
// Errors are the expected outcome of most inputs: only crashes, hangs, leaks
// and undefined behaviour are findings.

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <string_view>

#include "vantrel/control/model/joint_controller_model.h"
#include "vantrel/control/model/model_bundle.h"
#include "vantrel/control/model/model_loader.h"
#include "vantrel/control/model/shaper_runtime_feature_schema.h"
#include "vantrel/joint_tracker/detail/joint_controller_bundle.h"
#include "vantrel/joint_tracker/detail/transfer_function.h"

namespace {

namespace fs = std::filesystem;
using namespace vantrel::control::model;

const char* const kFiles[] = {"model_bundle.json", "shaper_models.native.json", "joint_controller_models.json"};

fs::path BundleDirectory() {
  std::string pattern = (fs::temp_directory_path() / "vantrel-fuzz-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    std::abort();
  }
  static const std::string created = pattern;
  std::atexit([] {
    std::error_code ignored;
    fs::remove_all(created, ignored);
  });
  return pattern;
}

template <typename Read>
void Attempt(Read&& read) {
  try {
    read();
  } catch (const std::exception&) {
    // A refused artifact: what the readers are for.
  }
}

void RunInference(const ModelBundle& bundle) {
  ModelWorkspace workspace(bundle);
  const auto columns = static_cast<Eigen::Index>(bundle.feature_schema().input_feature_count);
  RowMajorMatrixXf features(bundle.axis_count(), columns);
  const float values[] = {0.0f, 1.0f, -250.0f, 1e30f, std::numeric_limits<float>::quiet_NaN(),
                          -std::numeric_limits<float>::infinity()};
  for (Eigen::Index i = 0; i < features.size(); ++i) {
    features.data()[i] = values[static_cast<std::size_t>(i) % (sizeof(values) / sizeof(values[0]))];
  }
  bundle.InferBatch(features, workspace);
  bundle.InferSequence({features, features}, workspace);
  if (const auto& domain = bundle.domain()) {
    for (const double mass_kg : {0.0, 1.0, std::numeric_limits<double>::quiet_NaN()}) {
      domain->ContainsPayloadKg(mass_kg);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fs::path directory = BundleDirectory();
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  for (std::size_t part = 0; part < 3; ++part) {
    std::string_view text = rest;
    if (part < 2) {
      const std::size_t nul = rest.find('\0');
      text = rest.substr(0, nul);
      rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
    }
    const fs::path file = directory / kFiles[part];
    if (text.empty()) {
      fs::remove(file);
    } else {
      std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    }
  }
  Attempt([&] { LoadShaperRuntimeFeatureSchema(directory); });
  Attempt([&] { ModelLoader::Inspect(directory); });
  Attempt([&] { RunInference(ModelBundle::Load(directory)); });
  Attempt([&] { JointControllerModel::Load(directory); });
  Attempt([&] {
    namespace detail = vantrel::joint_tracker::detail;
    for (const detail::JointAxisRuntimeModel& model :
         detail::LoadJointControllerRuntimeModels(directory, {0, 1, 2, 3, 4, 5}, false)) {
      detail::EstimateImpulseHorizon(detail::RealizeTransferFunction(model.numerator, model.denominator), 0.004, 25,
                                     1e-5, 20, 5000);
    }
  });
  return 0;
}
