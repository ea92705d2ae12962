// Asking a directory which model it holds, and loading whichever it is.

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include "model_fixtures.h"
#include "remediation_hint.h"
#include "vantrel/control/model/model_loader.h"

namespace vantrel::testing {
namespace {

using control::model::JointControllerModel;
using control::model::ModelBundle;
using control::model::ModelLoader;
using native::ErrorCode;
using Kind = ModelLoader::LoadedKind;

// The order matches the alternatives of ModelLoader::LoadedModel, whose index is 0 for a
// ModelBundle and 1 for a JointControllerModel in the load tests below. ModelType numbers the two
// the other way round, with JOINT_CONTROLLER at 0, so a cast between the enums would swap the
// kinds.
TEST(ModelLoader, KindsAreNumberedShaperFirst) {
  EXPECT_EQ(static_cast<int>(Kind::SHAPER), 0);
  EXPECT_EQ(static_cast<int>(Kind::JOINT_CONTROLLER), 1);
}

TEST(ModelLoader, InspectReadsTheModelTypeOnly) {
  TemporaryDirectory dir;
  // Not a loadable shaper manifest, but its kind is known.
  WriteJson(dir.path() / "model_bundle.json", {{"model_type", "shaper_nn_v1"}});
  EXPECT_EQ(ModelLoader::Inspect(dir.path()), Kind::SHAPER);
  // The second write replaces the first manifest in the same directory, so Inspect has to read the
  // file again rather than answer from an earlier call.
  WriteJson(dir.path() / "model_bundle.json", {{"model_type", "joint_controller_tf_v1"}});
  EXPECT_EQ(ModelLoader::Inspect(dir.path()), Kind::JOINT_CONTROLLER);
}

class UnsupportedModelType : public ::testing::TestWithParam<Json> {};

TEST_P(UnsupportedModelType, IsNamedWithTheManifest) {
  TemporaryDirectory dir;
  WriteJson(dir.path() / "model_bundle.json", GetParam());
  const std::string manifest = (dir.path() / "model_bundle.json").string();
  // A manifest without the key yields the empty string here, so the expected message then ends
  // right after "model type " with nothing behind it.
  const std::string text = GetParam().value("model_type", std::string());
  const ExpectedNativeError expected{ErrorCode::Unsupported, manifest + " uses unsupported model type " + text,
                                     "/model_type", "artifact=" + manifest};
  ExpectNativeError([&] { ModelLoader::Inspect(dir.path()); }, expected);
  // Load must fail with the very error Inspect gives: the type is settled before a reader for
  // either kind gets to complain about other fields.
  ExpectNativeError([&] { ModelLoader::Load(dir.path()); }, expected);
}

// The cases are an absent type, a known text with one capital letter and a known text with another
// version suffix. The match is therefore exact, with no folding of case and no fallback to a near
// version.
INSTANTIATE_TEST_SUITE_P(Manifests, UnsupportedModelType,
                         ::testing::Values(Json{{"num_axes", 6}}, Json{{"model_type", "Shaper_nn_v1"}},
                                           Json{{"model_type", "shaper_nn_v2"}}));

TEST(ModelLoader, InspectReadsStrictly) {
  TemporaryDirectory dir;
  WriteJointControllerBundle(dir.path(), JointControllerArtifact(2), std::nullopt);
  // The manifest is written as raw text because a Json object cannot hold the same key twice. Both
  // values are equal and valid, so the repetition itself is the reason for refusal.
  WriteText(dir.path() / "model_bundle.json",
            R"({"model_type": "joint_controller_tf_v1", "model_type": "joint_controller_tf_v1"})");
  const std::string manifest = (dir.path() / "model_bundle.json").string();
  ExpectNativeError([&] { ModelLoader::Inspect(dir.path()); },
                    {ErrorCode::Artifact, manifest + " is not valid JSON: duplicate object key 'model_type'", "/",
                     "artifact=" + manifest});
  // The joint-controller reader alone accepts the same manifest.
  EXPECT_EQ(JointControllerModel::Load(dir.path()).axes.size(), 2u);
}

// The joint-controller artifact is present, yet the kind is not guessed from it: without a
// manifest Load stops with NotFound, and the field is the missing file's name instead of a path
// into the JSON.
TEST(ModelLoader, WithoutManifestTheKindIsUnknown) {
  TemporaryDirectory dir;
  WriteJointControllerBundle(dir.path(), JointControllerArtifact(2), std::nullopt);
  const std::string manifest = (dir.path() / "model_bundle.json").string();
  ExpectNativeError([&] { ModelLoader::Load(dir.path()); },
                    {ErrorCode::NotFound, manifest + " does not exist" + kRemediationHint, "model_bundle.json",
                     "artifact=" + manifest});
}

TEST(ModelLoader, ManifestOfWrongJsonTypesNamesTheFileAndTheField) {
  TemporaryDirectory dir;
  const std::string manifest = (dir.path() / "model_bundle.json").string();
  WriteJson(dir.path() / "model_bundle.json", Json::array({"shaper_nn_v1"}));
  ExpectNativeError([&] { ModelLoader::Inspect(dir.path()); },
                    {ErrorCode::Artifact, manifest + " root must be an object", "/", "artifact=" + manifest});
  // A number is a malformed file (Artifact), whereas a missing or unknown type is Unsupported; the
  // value is not converted to text.
  WriteJson(dir.path() / "model_bundle.json", {{"model_type", 1}});
  ExpectNativeError([&] { ModelLoader::Inspect(dir.path()); },
                    {ErrorCode::Artifact, manifest + " field model_type must be a string, but is number.",
                     "/model_type", "artifact=" + manifest});
}

TEST(ModelLoader, LoadsAShaperBundle) {
  TemporaryDirectory dir;
  WriteShaperBundle(dir.path(), HandCheckableShaperBundle());
  ModelLoader::LoadedModel model = ModelLoader::Load(dir.path());
  // The index is asserted first, because std::get on the wrong alternative throws instead of
  // reporting a readable failure.
  ASSERT_EQ(model.index(), 0u);
  EXPECT_EQ(std::get<ModelBundle>(model).axis_count(), 2);
}

TEST(ModelLoader, LoadsAJointControllerBundle) {
  TemporaryDirectory dir;
  WriteJointControllerBundle(dir.path(), JointControllerArtifact(3),
                             JointControllerManifest(3, "joint_controller_models.json"));
  ModelLoader::LoadedModel model = ModelLoader::Load(dir.path());
  ASSERT_EQ(model.index(), 1u);
  EXPECT_EQ(std::get<JointControllerModel>(model).axes.size(), 3u);
}

// The manifest holds a valid type and nothing else, which is enough for Inspect. Load goes on to
// the shaper reader, and that reader's error must arrive with its code, message, field and context
// unchanged.
TEST(ModelLoader, LoadPropagatesTheBundleReadersErrors) {
  TemporaryDirectory dir;
  WriteJson(dir.path() / "model_bundle.json", {{"model_type", "shaper_nn_v1"}});
  const std::string manifest = (dir.path() / "model_bundle.json").string();
  ExpectNativeError([&] { ModelLoader::Load(dir.path()); },
                    {ErrorCode::Artifact, manifest + " is missing required field artifact_filenames" + kRemediationHint,
                     "/artifact_filenames", "artifact=" + manifest});
}

}  // namespace
}  // namespace vantrel::testing
