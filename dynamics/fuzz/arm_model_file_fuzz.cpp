// libFuzzer target over the arm-model file's reader: an input is the text of
// one arm-model file, in which "@URDF_PATH@" and "@URDF_SHA256@" stand for
// the UR5's URDF (VANTREL_FUZZ_URDF, as the shared table of files writes
// them), so that mutations reach past the digest to the parameters. A file
// that reads is loaded and asked its modes at its first pose and payload:
// every accepted model must give finite ones or be refused naming a key.
// Refusals are the expected outcome of most inputs; crashes, hangs, leaks,
// undefined behaviour and a NaN mode of an accepted model are findings.

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>

#include "vantrel/testing/temporary_directory.h"
#include "vantrel/util/arm_model_file.h"
#include "vantrel/util/arm_model_modes.h"

namespace {

namespace fs = std::filesystem;

void Replace(std::string& text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const vantrel::testing::TemporaryDirectory scratch;
  static const fs::path file = scratch.path() / "arm_model.json";
  static const char* const urdf = std::getenv("VANTREL_FUZZ_URDF");
  static const std::string digest = urdf ? vantrel::util::FileSha256(urdf) : std::string();
  std::string text(reinterpret_cast<const char*>(data), size);
  if (urdf) {
    Replace(text, "@URDF_PATH@", urdf);
    Replace(text, "@URDF_SHA256@", digest);
  }
  std::ofstream(file, std::ios::binary | std::ios::trunc).write(text.data(), static_cast<std::streamsize>(text.size()));
  vantrel::util::ArmModel model;
  try {
    model = vantrel::util::ReadArmModelFile(file.string());
  } catch (const std::exception&) {
    return 0;  // a refused file: what the reader is for
  }
  try {
    const double payload_kg = model.payload_range_kg ? model.payload_range_kg->first : 0.0;
    const vantrel::util::ArmModelModes modes(model, payload_kg);
    vantrel::util::ArmModelModesWorkspace workspace(modes);
    const auto at_rest = modes.ModesAt(Eigen::VectorXd::Zero(static_cast<Eigen::Index>(modes.joint_count())), workspace);
    if (!at_rest.allFinite()) std::abort();  // an accepted model that gives NaN
  } catch (const std::exception&) {
    // A pose without equilibrium: refused, not NaN.
  }
  return 0;
}
