// The synthetic example bundle in examples/: what the generator writes, and
// plausible modes over the poses of a six-joint arm.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "model_fixtures.h"
#include "vantrel/control/model/model_bundle.h"

namespace vantrel::testing {
namespace {

using control::model::ModelBundle;
using control::model::ModelWorkspace;
using control::model::RowMajorMatrixXf;

constexpr double kPi = 3.14159265358979323846;

// The environment variable wins over the value fixed at build time, so a test binary can be
// pointed at another source tree without a rebuild.
std::filesystem::path ExampleDirectory() {
  const char* source = std::getenv("VANTREL_SOURCE_DIR");
  return std::filesystem::path(source != nullptr ? source : VANTREL_SOURCE_DIR) / "examples" / "shaper_bundle_6axis";
}

std::string ReadFile(const std::filesystem::path& path) {
  // Binary mode keeps line endings as stored, so the comparison is byte for byte.
  std::ifstream stream(path, std::ios::binary);
  std::ostringstream text;
  text << stream.rdbuf();
  return text.str();
}

TEST(ExampleBundle, IsWhatTheGeneratorWrites) {
  TemporaryDirectory dir;
  WriteShaperBundle(dir.path(), ExampleSixAxisShaperBundle());
  for (const char* file : {"model_bundle.json", "shaper_models.native.json"}) {
    SCOPED_TRACE(file);
    // A change to the generator's output fails here until the files under examples are written
    // again.
    EXPECT_EQ(ReadFile(ExampleDirectory() / file), ReadFile(dir.path() / file));
  }
}

TEST(ExampleBundle, GivesPlausibleModesOverTheWorkspace) {
  const ModelBundle bundle = ModelBundle::Load(ExampleDirectory());
  ASSERT_EQ(bundle.axis_count(), 6);
  ASSERT_TRUE(bundle.feature_schema().is_legacy());
  ModelWorkspace workspace(bundle);
  // Upper inertia per axis, scaled by fraction below: axis 3 at 0.5 gets 0.15 * 0.5 = 0.075.
  const double max_inertia_kg_m2[6] = {6.0, 6.0, 1.5, 0.15, 0.15, 0.03};
  // The grid has 7 angles, 7 radii and 5 inertia fractions, so 245 batches of six rows. The steps
  // are exact in binary floating point, so the loops do reach 90, 1500 and 1.0.
  for (double v_deg = -90.0; v_deg <= 90.0; v_deg += 30.0) {
    for (double r_mm = 0.0; r_mm <= 1500.0; r_mm += 250.0) {
      for (double fraction = 0.0; fraction <= 1.0; fraction += 0.25) {
        RowMajorMatrixXf features(6, 3);
        for (int a = 0; a < 6; ++a) {
          // One row per axis, with the columns in the order angle, radius, inertia. The
          // legacy-schema assertion above is what makes this three-column layout valid.
          features.row(a) << static_cast<float>(v_deg), static_cast<float>(r_mm),
              static_cast<float>(fraction * max_inertia_kg_m2[a]);
        }
        const auto [order, modes] = bundle.InferBatch(features, workspace);
        for (int a = 0; a < 6; ++a) {
          // Columns 0 and 2 are angular frequencies, hence the division by two pi. Columns 1 and 3
          // are logarithms of the damping ratio: about -3.91 gives 0.02 and about -3.00 gives
          // 0.05.
          const double f1_hz = modes(a, 0) / (2.0 * kPi);
          const double f2_hz = modes(a, 2) / (2.0 * kPi);
          const double zeta1 = std::exp(modes(a, 1));
          const double zeta2 = std::exp(modes(a, 3));
          EXPECT_GE(f1_hz, 1.0) << a;
          EXPECT_LE(f1_hz, 12.0) << a;
          EXPECT_GE(f2_hz, 2.0 * f1_hz) << a;
          EXPECT_LE(f2_hz, 3.0 * f1_hz) << a;
          EXPECT_GE(zeta1, 0.02) << a;
          EXPECT_LE(zeta1, 0.05) << a;
          EXPECT_GE(zeta2, 0.02) << a;
          EXPECT_LE(zeta2, 0.05) << a;
          EXPECT_GT(order(a, 0), 0.01f) << a;
          EXPECT_LT(order(a, 0), 0.99f) << a;
        }
      }
    }
  }
}

}  // namespace
}  // namespace vantrel::testing
