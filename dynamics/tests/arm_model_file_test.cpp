// The arm-model file's strict reader: a whole file reads into the model it
// states, and each way a file can be broken, or belong to another URDF, is
// refused naming the file and its key.

#include "vantrel/util/arm_model_file.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include "test_support.h"
#include "vantrel/native/error_types.h"

namespace vantrel::testing {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

std::string Ur5Urdf() { return ExampleRobotUrdf("ur_description/urdf/ur5_robot.urdf"); }
// The Panda as example-robot-data ships it: 7 arm joints, 2 prismatic
// fingers, no tool0.
std::string PandaUrdf() { return ExampleRobotUrdf("panda_description/urdf/panda.urdf"); }

Json WholeDocument() {
  const util::Dynamics dynamics(Ur5Urdf());
  Json rows = Json::array();
  for (int j = 0; j < 6; ++j) rows.push_back({0.001 * j, 0.0, -0.002});
  return {{"format", "vantrel_arm_model"},
          {"format_version", 1},
          {"urdf", {{"path", Ur5Urdf()}, {"sha256", util::FileSha256(Ur5Urdf())}, {"joint_names", dynamics.joint_names()}}},
          {"tool_frame", "tool0"},
          {"joints",
           {{"stiffness_nm_rad", {700, 1400, 800, 600, 1000, 100}},
            {"hardening_rad2", {0, 80, 100, 0, 0, 0}},
            {"damping_nms_rad", {1.9, 4.4, 2.1, 1.0, 1.3, 0.1}}}},
          {"bodies",
           {{"mass_scale", {1, 0.9, 1.1, 1, 1, 1.05}},
            {"com_offset_m", rows},
            {"inertia_scale", Json::array({{1, 1, 1}, {1.1, 1, 0.9}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}})},
            {"added_mass_kg", 0.05},
            {"added_mass_offset_m", {0.05, 0.0, 0.0}}}},
          {"payload_range_kg", {0.0, 3.0}},
          {"identified_payloads_kg", {1.5}},
          {"poses_rad", Json::array({{-0.8, -1.9, 1.9, -1.6, -1.57, 0.0}})},
          {"structure", {{"name", "test"}}},
          {"standard_deviations", Json::object()},
          {"fit", Json::object()},
          {"created", {{"by", "test"}, {"on", "2026-12-16"}}}};
}

class ArmModelFileTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& text) {
    // ctest runs each case in a process of its own, at once: a name per case.
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(test->test_suite_name()) + "_" + test->name();
    for (char& ch : name) ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    const fs::path path = fs::path(::testing::TempDir()) / (name + "_" + std::to_string(++count_) + ".json");
    std::ofstream(path) << text;
    written_.push_back(path);
    return path.string();
  }
  // The files a case wrote, and what it made beside them (a FIFO, a folder,
  // a sparse 1 GiB file): the temporary folder is shared by every run.
  void TearDown() override {
    std::error_code ignored;
    for (const fs::path& path : written_) {
      for (const char* kind : {"", ".fifo", ".folder", ".sparse_gib"}) fs::remove_all(path.string() + kind, ignored);
    }
  }
  int count_ = 0;
  std::vector<fs::path> written_;
};

TEST_F(ArmModelFileTest, AWholeFileReadsIntoTheModelItStates) {
  const util::ArmModel model = util::ReadArmModelFile(Write(WholeDocument().dump()));
  EXPECT_EQ(model.urdf_path, Ur5Urdf());
  EXPECT_DOUBLE_EQ(model.joints.stiffness_nm_rad[1], 1400.0);
  ASSERT_TRUE(model.joints.hardening_rad2.has_value());
  EXPECT_DOUBLE_EQ((*model.joints.hardening_rad2)[2], 100.0);
  EXPECT_DOUBLE_EQ(model.inertia_scale(1, 2), 0.9);
  EXPECT_DOUBLE_EQ(model.com_offset_m(3, 0), 0.003);
  EXPECT_DOUBLE_EQ(model.added_mass_kg, 0.05);
  ASSERT_TRUE(model.payload_range_kg.has_value());
  EXPECT_DOUBLE_EQ(model.payload_range_kg->second, 3.0);
}

struct Breakage {
  const char* name;
  std::function<std::string(Json)> text;
  const char* field;
  const char* message;
};

class ArmModelFileRefusal : public ArmModelFileTest, public ::testing::WithParamInterface<Breakage> {};

TEST_P(ArmModelFileRefusal, NamesTheFileAndItsKey) {
  const std::string path = Write(GetParam().text(WholeDocument()));
  try {
    util::ReadArmModelFile(path);
    FAIL() << "nothing refused";
  } catch (const native::InvalidArgumentError& error) {
    EXPECT_EQ(error.field.value_or(""), GetParam().field);
    EXPECT_EQ(std::string(error.what()).rfind(path + ": ", 0), 0u) << error.what();
    EXPECT_NE(std::string(error.what()).find(GetParam().message), std::string::npos) << error.what();
  }
}

std::string Edited(Json document, const std::function<void(Json&)>& edit) {
  edit(document);
  return document.dump();
}

INSTANTIATE_TEST_SUITE_P(
    Files, ArmModelFileRefusal,
    ::testing::Values(
        Breakage{"truncated", [](Json d) { const std::string t = d.dump(); return t.substr(0, t.size() / 2); }, "path",
                 "is not a whole JSON arm model"},
        Breakage{"duplicate_key",
                 [](Json d) { std::string t = d.dump(); return t.insert(1, "\"tool_frame\":\"tool0\","); }, "path",
                 "duplicate object key 'tool_frame'"},
        Breakage{"missing_key", [](Json d) { return Edited(d, [](Json& j) { j.erase("fit"); }); }, "fit",
                 "missing key 'fit'"},
        Breakage{"unknown_key", [](Json d) { return Edited(d, [](Json& j) { j["extra"] = 1; }); }, "extra",
                 "unknown key 'extra'"},
        Breakage{"other_version", [](Json d) { return Edited(d, [](Json& j) { j["format_version"] = 2; }); },
                 "format_version", "is not supported"},
        Breakage{"short_stiffness",
                 [](Json d) { return Edited(d, [](Json& j) { j["joints"]["stiffness_nm_rad"].erase(0); }); },
                 "joints.stiffness_nm_rad", "must be a list of 6 finite numbers"},
        Breakage{"negative_stiffness",
                 [](Json d) { return Edited(d, [](Json& j) { j["joints"]["stiffness_nm_rad"][2] = -800; }); },
                 "joints.stiffness_nm_rad", "must be finite and positive"},
        Breakage{"nan_literal",
                 [](Json d) {
                   std::string t = d.dump();
                   const std::string from = "\"added_mass_kg\":0.05";
                   return t.replace(t.find(from), from.size(), "\"added_mass_kg\":NaN");
                 },
                 "path", "is not a whole JSON arm model"},
        Breakage{"unknown_body_key", [](Json d) { return Edited(d, [](Json& j) { j["bodies"]["scale"] = 1; }); },
                 "bodies.scale", "unknown key 'bodies.scale'"},
        Breakage{"inverted_payload_range",
                 [](Json d) { return Edited(d, [](Json& j) { j["payload_range_kg"] = {3.0, 1.0}; }); },
                 "payload_range_kg", "0 <= lower <= upper"},
        Breakage{"another_urdf",
                 [](Json d) { return Edited(d, [](Json& j) { j["urdf"]["sha256"] = std::string(64, '0'); }); },
                 "urdf.sha256", "was identified with another URDF than"},
        Breakage{"other_joint_names",
                 [](Json d) { return Edited(d, [](Json& j) { j["urdf"]["joint_names"][0] = "base_joint"; }); },
                 "urdf.joint_names", "names the joints"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ArmModelFileTest, AnotherUrdfGivenByTheCallerIsRefused) {
  // The same robot's file with one number changed is another URDF.
  std::ifstream in(Ur5Urdf());
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string copy = Write(ReplaceOnce(text, "<robot", "<!-- edited --><robot"));
  const std::string path = Write(WholeDocument().dump());
  EXPECT_NO_THROW(util::ReadArmModelFile(path));
  try {
    util::ReadArmModelFile(path, copy);
    FAIL() << "another URDF accepted";
  } catch (const native::InvalidArgumentError& error) {
    EXPECT_EQ(error.field.value_or(""), "urdf.sha256");
  }
}

// The table of files both readers judge alike (tests/arm_model_files).
const Json& SharedCases() {
  static const Json cases = [] {
    std::ifstream in(std::string(VANTREL_SHARED_ARM_MODEL_FILES) + "/cases.json");
    return Json::parse(in);
  }();
  return cases;
}

std::vector<std::string> SharedCaseNames() {
  std::vector<std::string> names;
  for (const auto& item : SharedCases().items()) names.push_back(item.key());
  return names;
}

// A case's file with its robot's URDF written in: the UR5, or the Panda
// where its row says "urdf": "panda".
std::string SharedCaseText(const std::string& name) {
  std::ifstream in(std::string(VANTREL_SHARED_ARM_MODEL_FILES) + "/" + name + ".json", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const Json& row = SharedCases().at(name);
  const std::string urdf = row.value("urdf", std::string("ur5")) == "panda" ? PandaUrdf() : Ur5Urdf();
  for (const auto& [from, to] : {std::pair<std::string, std::string>{"@URDF_PATH@", urdf},
                                 std::pair<std::string, std::string>{"@URDF_SHA256@", util::FileSha256(urdf)}}) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
      text.replace(at, from.size(), to);
    }
  }
  return text;
}

class SharedArmModelFile : public ArmModelFileTest, public ::testing::WithParamInterface<std::string> {};

// The fault: the two readers disagreed (a key twice, which the calibration
// package read with the second value; format_version 1.0; a byte-order
// mark), and nothing bounded a stiffness or a scale, so accepted files gave
// NaN commands.
TEST_P(SharedArmModelFile, ReadsAsTheCalibrationPackageReadsIt) {
  const Json& expected = SharedCases().at(GetParam());
  const std::string path = Write(SharedCaseText(GetParam()));
  if (expected.at("verdict") == "accepted") {
    const Json file = Json::parse(SharedCaseText(GetParam()));
    EXPECT_EQ(util::ReadArmModelFile(path).joints.stiffness_nm_rad.size(),
              static_cast<Eigen::Index>(file.at("urdf").at("joint_names").size()));
    return;
  }
  try {
    util::ReadArmModelFile(path);
    FAIL() << "accepted";
  } catch (const native::InvalidArgumentError& error) {
    EXPECT_EQ(std::string(error.what()).rfind(path + ": ", 0), 0u) << error.what();
    if (expected.contains("key")) {
      EXPECT_EQ(error.field.value_or(""), expected.at("key").get<std::string>());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Table, SharedArmModelFile, ::testing::ValuesIn(SharedCaseNames()),
                         [](const auto& info) { return info.param; });

// The fault: an effect read into the wrong field, or dropped, so that the
// inverse and the check run on another arm than the file states; a file
// without `effects` must give none.
TEST_F(ArmModelFileTest, TheEffectsReadIntoTheJointsTheyState) {
  const Json file = Json::parse(SharedCaseText("effects_all"));
  const util::ArmModel model = util::ReadArmModelFile(Write(SharedCaseText("effects_all")));
  const auto values = [&](const char* member, const char* key) {
    const std::vector<double> list = file.at("effects").at(member).at(key).get<std::vector<double>>();
    return Eigen::VectorXd(Eigen::Map<const Eigen::VectorXd>(list.data(), static_cast<Eigen::Index>(list.size())));
  };
  ASSERT_TRUE(model.joints.servo && model.joints.friction && model.joints.soft_zone);
  EXPECT_EQ(model.joints.servo->bandwidth_hz, values("servo", "bandwidth_hz"));
  EXPECT_EQ(model.joints.servo->damping_ratio, values("servo", "damping_ratio"));
  EXPECT_EQ(model.joints.servo->rotor_inertia_kgm2, values("servo", "rotor_inertia_kgm2"));
  EXPECT_EQ(model.joints.servo->integral_ratio, values("servo", "integral_ratio"));
  EXPECT_EQ(model.joints.friction->coulomb_nm, values("friction", "coulomb_nm"));
  EXPECT_EQ(model.joints.friction->viscous_nms_rad, values("friction", "viscous_nms_rad"));
  EXPECT_EQ(model.joints.friction->sign_velocity_rad_s,
            file.at("effects").at("friction").at("sign_velocity_rad_s").get<double>());
  EXPECT_EQ(model.joints.soft_zone->ratio, values("soft_zone", "ratio"));
  EXPECT_EQ(model.joints.soft_zone->width_rad, values("soft_zone", "width_rad"));
  const util::ArmModel plain = util::ReadArmModelFile(Write(SharedCaseText("whole")));
  EXPECT_FALSE(plain.joints.servo || plain.joints.friction || plain.joints.soft_zone);
}

struct SpecialFile {
  const char* kind;  // "fifo", "folder", "sparse_gib" or "dev_zero"
  const char* role;  // the arm-model "file", its "urdf.path", or the "urdf_path" argument
};

class UnreadableArmModelFile : public ArmModelFileTest, public ::testing::WithParamInterface<SpecialFile> {
 protected:
  std::string Special() {
    const std::string kind = GetParam().kind;
    if (kind == "dev_zero") return "/dev/zero";
    const fs::path path = Write("") + "." + kind;
    fs::remove_all(path);  // left by an earlier run
    if (kind == "fifo") {
      EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
    }
    if (kind == "folder") fs::create_directory(path);
    if (kind == "sparse_gib") {
      std::ofstream(path).close();
      fs::resize_file(path, std::uintmax_t{1} << 30);
    }
    return path.string();
  }
};

// The fault: a FIFO blocked the reader (and /dev/stdin), the digest read
// /dev/zero until memory ran out and a 1 GiB file whole, naming no file.
// Each is refused for what it is, not for what a read of it gave (a FIFO
// opened without blocking reads as an empty file, /dev/zero as a bounded
// run of zeros).
TEST_P(UnreadableArmModelFile, IsRefusedUnreadNamingTheFile) {
  const std::string special = Special(), role = GetParam().role;
  std::string path = Write(SharedCaseText("whole"));
  std::optional<std::string> urdf_path;
  if (role == "file") path = special;
  if (role == "urdf.path") {
    Json document = Json::parse(SharedCaseText("whole"));
    document["urdf"]["path"] = special;
    path = Write(document.dump());
  }
  if (role == "urdf_path") urdf_path = special;
  try {
    util::ReadArmModelFile(path, urdf_path);
    FAIL() << "read";
  } catch (const native::InvalidArgumentError& error) {
    EXPECT_EQ(std::string(error.what()).rfind(path + ": ", 0), 0u) << error.what();
    EXPECT_EQ(error.field.value_or(""), role == "file" ? "path" : "urdf.path");
    const std::string reason =
        std::string(GetParam().kind) == "sparse_gib" ? "more bytes than" : "is not a regular file";
    EXPECT_NE(std::string(error.what()).find(reason), std::string::npos) << error.what();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Files, UnreadableArmModelFile,
    ::testing::ValuesIn([] {
      std::vector<SpecialFile> cases;
      for (const char* kind : {"fifo", "folder", "sparse_gib", "dev_zero"}) {
        for (const char* role : {"file", "urdf.path", "urdf_path"}) cases.push_back({kind, role});
      }
      return cases;
    }()),
    [](const auto& info) {
      const std::string role = info.param.role;
      return std::string(info.param.kind) + "_as_" + (role == "urdf.path" ? "the_files_urdf" : role);
    });

// The fault: the file's size unbounded, so that a 1 GiB file was read whole.
// A file of zeros is refused either way, for what it holds; a whole model
// padded with blanks past the bound is then accepted.
TEST_F(ArmModelFileTest, AWholeModelPaddedPastTheSizeBoundIsRefusedUnread) {
  std::string text = SharedCaseText("whole");
  text.append(util::kMaxArmModelFileBytes + 1 - text.size(), ' ');
  const std::string path = Write(text);
  try {
    util::ReadArmModelFile(path);
    FAIL() << "read";
  } catch (const native::InvalidArgumentError& error) {
    EXPECT_EQ(std::string(error.what()),
              path + ": holds more bytes than an arm model's " + std::to_string(util::kMaxArmModelFileBytes));
    EXPECT_EQ(error.field.value_or(""), "path");
  }
}

TEST(ArmModelPayload, APayloadOutsideTheModelsRangeIsRefusedBeforeAnythingIsBuilt) {
  util::ArmModel model;
  model.payload_range_kg = std::make_pair(0.0, 3.0);
  try {
    util::CheckArmModelPayload(model, 4.0);
    FAIL();
  } catch (const native::InvalidArgumentError& error) {
    EXPECT_EQ(error.field.value_or(""), "payload_kg");
    EXPECT_STREQ(error.what(),
                 "payload_kg 4 kg lies outside the payload range the arm model was identified for, [0, 3] kg");
  }
  EXPECT_NO_THROW(util::CheckArmModelPayload(model, 3.0));
}

// The fault that survived every test: a range's lower end ignored (every
// range tested started at 0).
TEST(ArmModelPayload, ARangeThatDoesNotStartAtZeroRefusesALighterPayload) {
  util::ArmModel model;
  model.payload_range_kg = std::make_pair(0.5, 3.0);
  EXPECT_THROW(util::CheckArmModelPayload(model, 0.2), native::InvalidArgumentError);
  EXPECT_NO_THROW(util::CheckArmModelPayload(model, 0.5));
}

}  // namespace
}  // namespace vantrel::testing
