// What every strict bundle read shares: missing and unopenable files, text
// that is not JSON, keys repeated at any depth, the root kind.

#include <gtest/gtest.h>
#include <gmock/gmock.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <vector>

#include "model_fixtures.h"
#include "remediation_hint.h"
#include "vantrel/control/model/joint_controller_model.h"
#include "vantrel/control/model/model_bundle.h"
#include "vantrel/control/model/model_loader.h"

namespace vantrel::testing {
namespace {

using control::model::ModelBundle;
using native::ErrorCode;

TEST(ArtifactReading, MissingBundleDirectoryReportsTheManifestWithRemediation) {
  TemporaryDirectory dir;
  const std::filesystem::path manifest = dir.path() / "absent" / "model_bundle.json";
  ExpectNativeError([&] { ModelBundle::Load(dir.path() / "absent"); },
                    {ErrorCode::NotFound, manifest.string() + " does not exist" + kRemediationHint, "model_bundle.json",
                     "artifact=" + manifest.string()});
}

// Root may open any regular file, so the file that cannot be opened is a
// socket: it exists, but open() refuses it.
TEST(ArtifactReading, UnopenableManifestIsNotFoundWithRemediation) {
  TemporaryDirectory dir;
  const std::string manifest = (dir.path() / "model_bundle.json").string();
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(manifest.size(), sizeof(address.sun_path));
  std::strcpy(address.sun_path, manifest.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  ExpectNativeError([&] { ModelBundle::Load(dir.path()); },
                    {ErrorCode::NotFound, manifest + " could not be opened" + kRemediationHint, "model_bundle.json",
                     "artifact=" + manifest});
  close(fd);
}

// A manifest that is no regular file is never opened, by any loader: a FIFO
// or a device such as /dev/stdin would block the reader or never end.
struct NotRegular {
  const char* name;
  std::function<void(const std::filesystem::path&)> make;
};

void PrintTo(const NotRegular& c, std::ostream* os) { *os << c.name; }

class ManifestNotARegularFile : public ::testing::TestWithParam<NotRegular> {};

TEST_P(ManifestNotARegularFile, IsRefusedUnopenedByEveryLoader) {
  TemporaryDirectory dir;
  const std::filesystem::path manifest = dir.path() / "model_bundle.json";
  GetParam().make(manifest);
  const std::vector<std::function<void()>> loads = {
      [&] { ModelBundle::Load(dir.path()); }, [&] { control::model::ModelLoader::Load(dir.path()); },
      [&] { control::model::JointControllerModel::Load(dir.path()); }};
  for (const auto& load : loads) {
    ExpectNativeError(load, {ErrorCode::NotFound, manifest.string() + " could not be opened" + kRemediationHint,
                             "model_bundle.json", "artifact=" + manifest.string()});
  }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ManifestNotARegularFile,
    ::testing::Values(NotRegular{"Directory", [](const auto& p) { std::filesystem::create_directory(p); }},
                      NotRegular{"LinkToADevice",
                                 [](const auto& p) { std::filesystem::create_symlink("/dev/null", p); }}),
    [](const ::testing::TestParamInfo<NotRegular>& info) { return std::string(info.param.name); });

// A status query that fails for another reason than absence names the file
// and the system's reason, as a file that could not be opened.
TEST(ArtifactReading, AManifestWhoseStatusCannotBeQueriedIsNotFoundWithTheReason) {
  TemporaryDirectory dir;
  const std::filesystem::path directory = dir.path() / std::string(300, 'a');
  const std::string manifest = (directory / "model_bundle.json").string();
  ExpectNativeError([&] { ModelBundle::Load(directory); },
                    {ErrorCode::NotFound, manifest + " could not be opened" + kRemediationHint + " (File name too long)",
                     "model_bundle.json", "artifact=" + manifest});
}

struct InvalidText {
  const char* name;
  std::string text;
};

void PrintTo(const InvalidText& c, std::ostream* os) { *os << c.name; }

class NotJson : public ::testing::TestWithParam<InvalidText> {};

TEST_P(NotJson, IsAnArtifactErrorWithTheParsersText) {
  TemporaryDirectory dir;
  WriteText(dir.path() / "model_bundle.json", GetParam().text);
  const std::string manifest = (dir.path() / "model_bundle.json").string();
  try {
    ModelBundle::Load(dir.path());
    FAIL() << "loaded";
  } catch (const native::ArtifactError& error) {
    const std::string prefix = manifest + " is not valid JSON: ";
    EXPECT_THAT(error.what(), ::testing::StartsWith(prefix));
    EXPECT_GT(std::strlen(error.what()), prefix.size());
    EXPECT_EQ(error.field, "/");
    EXPECT_EQ(error.artifact, "artifact=" + manifest);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, NotJson,
    ::testing::Values(InvalidText{"Empty", ""}, InvalidText{"WhitespaceOnly", " \n\t "},
                      InvalidText{"Comment", "{\"schema_version\": 1} // manifest"},
                      InvalidText{"TwoValues", "{} {}"}, InvalidText{"TrailingComma", "{\"a\": 1,}"},
                      InvalidText{"Truncated", "{\"a\": [1, 2"},
                      // Out of double range: refused by the parser, so no
                      // infinity ever reaches a reader.
                      InvalidText{"NumberOverflow", "{\"a\": 1e400}"},
                      InvalidText{"InvalidUtf8", "{\"a\": \"\xff\"}"}),
    [](const ::testing::TestParamInfo<InvalidText>& info) { return std::string(info.param.name); });

// A key repeated in any object of either bundle file is refused, whatever
// the object: the table holds every object of a valid bundle.
struct RepeatedKey {
  std::string file;
  std::string pointer;  ///< of the object whose first key is written twice
};

void PrintTo(const RepeatedKey& c, std::ostream* os) { *os << c.file << c.pointer; }

std::string DumpRepeatingFirstKey(const Json& value, const std::string& pointer, const std::string& target) {
  if (value.is_object()) {
    std::string out = "{";
    const auto member = [&](const std::string& key, const Json& v) {
      if (out.size() > 1) {
        out += ",";
      }
      out += Json(key).dump() + ":" + DumpRepeatingFirstKey(v, pointer + "/" + key, target);
    };
    if (pointer == target) {
      member(value.begin().key(), value.begin().value());
    }
    for (const auto& [key, v] : value.items()) {
      member(key, v);
    }
    return out + "}";
  }
  if (value.is_array()) {
    std::string out = "[";
    for (std::size_t i = 0; i < value.size(); ++i) {
      out += (i > 0 ? "," : "") + DumpRepeatingFirstKey(value[i], pointer + "/" + std::to_string(i), target);
    }
    return out + "]";
  }
  return value.dump();
}

void CollectObjects(const Json& value, const std::string& pointer, const std::string& file,
                    std::vector<RepeatedKey>& out) {
  if (value.is_object() && !value.empty()) {
    out.push_back({file, pointer});
  }
  if (value.is_structured()) {
    for (const auto& [key, v] : value.items()) {
      CollectObjects(v, pointer + "/" + key, file, out);
    }
  }
}

ShaperBundleFiles BundleWithNestedMetadata() {
  ShaperBundleFiles files = HandCheckableShaperBundle();
  // The same key in sibling and nested objects is not a repetition.
  files.manifest["metadata"] = {{"a", {{"a", 1}}}, {"b", {{"a", 2}}}};
  return files;
}

std::vector<RepeatedKey> EveryObjectOfABundle() {
  const ShaperBundleFiles files = BundleWithNestedMetadata();
  std::vector<RepeatedKey> objects;
  CollectObjects(files.manifest, "", "model_bundle.json", objects);
  CollectObjects(files.weights, "", "shaper_models.native.json", objects);
  return objects;
}

class RepeatedKeys : public ::testing::TestWithParam<RepeatedKey> {};

TEST(ArtifactReading, SameKeyInSiblingAndNestedObjectsLoads) {
  TemporaryDirectory dir;
  WriteShaperBundle(dir.path(), BundleWithNestedMetadata());
  EXPECT_EQ(ModelBundle::Load(dir.path()).axis_count(), 2);
}

TEST_P(RepeatedKeys, AreRefusedAtEveryDepth) {
  const RepeatedKey& c = GetParam();
  const ShaperBundleFiles files = BundleWithNestedMetadata();
  const Json& document = c.file == "model_bundle.json" ? files.manifest : files.weights;
  TemporaryDirectory dir;
  WriteShaperBundle(dir.path(), files);
  WriteText(dir.path() / c.file, DumpRepeatingFirstKey(document, "", c.pointer));
  const std::string path = (dir.path() / c.file).string();
  const std::string key = document[Json::json_pointer(c.pointer)].begin().key();
  ExpectNativeError([&] { ModelBundle::Load(dir.path()); },
                    {ErrorCode::Artifact, path + " is not valid JSON: duplicate object key '" + key + "'", "/",
                     "artifact=" + path});
}

INSTANTIATE_TEST_SUITE_P(EveryObject, RepeatedKeys, ::testing::ValuesIn(EveryObjectOfABundle()),
                         [](const ::testing::TestParamInfo<RepeatedKey>& info) {
                           std::string name = info.param.file.substr(0, info.param.file.find('.')) +
                                              info.param.pointer;
                           for (char& c : name) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) {
                               c = '_';
                             }
                           }
                           return name;
                         });

// The metadata is never read, but a deeply nested value must neither crash
// the strict parse nor its release.
TEST(ArtifactReading, DeeplyNestedMetadataLoads) {
  ShaperBundleFiles files = HandCheckableShaperBundle();
  constexpr int kDepth = 500000;
  files.manifest["metadata"] = RawJson(std::string(kDepth, '[') + std::string(kDepth, ']'));
  TemporaryDirectory dir;
  WriteShaperBundle(dir.path(), files);
  EXPECT_EQ(ModelBundle::Load(dir.path()).axis_count(), 2);
}

}  // namespace
}  // namespace vantrel::testing
