/*
 * Pins the texts and numbers of ModelType and checks that ParseModelType inverts ToString and
 * refuses anything but the exact text.
 */
#include <gtest/gtest.h>

#include "vantrel/testing/expect_error.h"
#include "vantrel/control/model/model_type.h"

namespace vantrel::testing {
namespace {

using control::model::ModelType;
using control::model::ParseModelType;
using control::model::ToString;

TEST(ModelType, TextsRoundTrip) {
  EXPECT_EQ(ToString(ModelType::JOINT_CONTROLLER), "joint_controller_tf_v1");
  EXPECT_EQ(ToString(ModelType::SHAPER), "shaper_nn_v1");
  for (const ModelType type : {ModelType::JOINT_CONTROLLER, ModelType::SHAPER}) {
    EXPECT_EQ(ParseModelType(ToString(type)), type);
  }
  EXPECT_EQ(static_cast<int>(ModelType::JOINT_CONTROLLER), 0);
  EXPECT_EQ(static_cast<int>(ModelType::SHAPER), 1);
}

// The value 2 is one past the last enumerator; ToString answers with an empty text, which
// ParseModelType in turn refuses.
TEST(ModelType, ValueNamingNoEnumeratorHasNoText) { EXPECT_TRUE(ToString(static_cast<ModelType>(2)).empty()); }

class ModelTypeTexts : public ::testing::TestWithParam<std::string> {};

TEST_P(ModelTypeTexts, OnlyExactTextsParse) {
  ExpectNativeError([&] { ParseModelType(GetParam()); },
                    {native::ErrorCode::InvalidArgument, "'" + GetParam() + "' is not a valid ModelType", "model_type",
                     std::nullopt});
}

// The near misses differ by case, by a trailing or leading space, or by version, so parsing
// neither trims nor folds.
INSTANTIATE_TEST_SUITE_P(Refused, ModelTypeTexts,
                         ::testing::Values("SHAPER_NN_V1", "shaper_nn_v1 ", " joint_controller_tf_v1", "",
                                           "shaper_nn_v2"));

}  // namespace
}  // namespace vantrel::testing
