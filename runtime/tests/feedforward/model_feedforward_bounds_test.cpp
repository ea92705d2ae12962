// Every option of the feedforward at its extremes, and models that fail the
// reference: each refused naming the option (or the model's key and its
// source), before anything is computed or any state changes.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "feedforward_stream_scene.h"
#include "vantrel/native/error_types.h"

namespace vantrel::testing {
namespace {

using control::runtime::ModelFeedforward;
using control::runtime::ModelFeedforwardOptions;
using control::runtime::ModelFeedforwardStream;

struct OptionExtreme {
  const char* name;
  double sample_time_s;
  std::function<void(ModelFeedforwardOptions&)> set;
  const char* field;
};

class FeedforwardOptionExtreme : public ::testing::TestWithParam<OptionExtreme> {};

// The faults: a band step of 1 + 1e-12 shaped nothing without a word, 1.001
// added minutes of delay; a hold of 1e4 s, a sample time of 1e-9 s or a
// stretch of 1e12 took gigabytes; a margin of 1e12 never ended.
TEST_P(FeedforwardOptionExtreme, IsRefusedNamingIt) {
  const OptionExtreme& c = GetParam();
  const ModelFeedforward feedforward(Ur5Model(), 1.0);
  const native::RowMajorMatrixXd reference = QuinticMove(Ur5Start(), Ur5Goal(), 1200, 5);
  ModelFeedforwardOptions options;
  c.set(options);
  for (const bool stream : {false, true}) {
    try {
      if (stream) {
        options.reference_shaping = control::runtime::ReferenceShaping::NONE;
        ModelFeedforwardStream(feedforward, c.sample_time_s, options);
      } else {
        feedforward.ProcessTrajectory(reference, c.sample_time_s, options);
      }
      ADD_FAILURE() << (stream ? "the stream" : "the whole trajectory") << " took it";
    } catch (const native::InvalidArgumentError& error) {
      EXPECT_EQ(error.field.value_or(""), c.field) << error.what();
    }
  }
}

using control::runtime::ReferenceShaping;

INSTANTIATE_TEST_SUITE_P(
    Options, FeedforwardOptionExtreme,
    ::testing::Values(
        OptionExtreme{"sample_time_of_a_nanosecond", 1e-9, [](ModelFeedforwardOptions&) {}, "sample_time_s"},
        OptionExtreme{"sample_time_of_a_second", 1.0, [](ModelFeedforwardOptions&) {}, "sample_time_s"},
        OptionExtreme{"hold_of_1e4_s", kSampleTimeS, [](ModelFeedforwardOptions& o) { o.check_hold_s = 1e4; },
                      "check_hold_s"},
        OptionExtreme{"stretch_of_1e12", kSampleTimeS, [](ModelFeedforwardOptions& o) { o.max_time_stretch = 1e12; },
                      "max_time_stretch"},
        OptionExtreme{"settle_of_1e9_s", kSampleTimeS,
                      [](ModelFeedforwardOptions& o) { o.inverse.max_settle_s = 1e9; }, "max_settle_s"},
        OptionExtreme{"band_step_a_hair_above_1", kSampleTimeS,
                      [](ModelFeedforwardOptions& o) {
                        o.reference_shaping = ReferenceShaping::MODES_ALONG_MOVE;
                        o.along_move.band_step = 1.0 + 1e-12;
                      },
                      "along_move_band_step"},
        OptionExtreme{"band_step_of_1_001", kSampleTimeS,
                      [](ModelFeedforwardOptions& o) {
                        o.reference_shaping = ReferenceShaping::MODES_ALONG_MOVE;
                        o.along_move.band_step = 1.001;
                      },
                      "along_move_band_step"},
        OptionExtreme{"band_margin_of_1e12", kSampleTimeS,
                      [](ModelFeedforwardOptions& o) {
                        o.reference_shaping = ReferenceShaping::MODES_ALONG_MOVE;
                        o.along_move.band_margin = 1e12;
                      },
                      "along_move_band_margin"},
        OptionExtreme{"a_billion_poses", kSampleTimeS,
                      [](ModelFeedforwardOptions& o) {
                        o.reference_shaping = ReferenceShaping::MODES_ALONG_MOVE;
                        o.along_move.poses = 1000000000;
                      },
                      "along_move_poses"},
        // Bounds on the smoothing that no kernel can reach, or that would
        // let it delay a command by minutes; an effort limit no joint holds.
        OptionExtreme{"acceleration_ratio_below_1", kSampleTimeS,
                      [](ModelFeedforwardOptions& o) { o.smoothing.max_acceleration_ratio = 0.5; },
                      "max_acceleration_ratio"},
        OptionExtreme{"jerk_ratio_not_a_number", kSampleTimeS,
                      [](ModelFeedforwardOptions& o) { o.smoothing.max_jerk_ratio = std::nan(""); },
                      "max_jerk_ratio"},
        OptionExtreme{"smoothing_delay_of_a_minute", kSampleTimeS,
                      [](ModelFeedforwardOptions& o) { o.smoothing.max_delay_s = 60.0; }, "max_smoothing_delay_s"},
        OptionExtreme{"effort_limit_of_0", kSampleTimeS,
                      [](ModelFeedforwardOptions& o) { o.max_effort_nm = Eigen::VectorXd::Zero(6); },
                      "max_effort_nm"}),
    [](const auto& info) { return std::string(info.param.name); });

// Springs a hundred thousand times the wrist's: the model's arm rings far
// above what its 0.5 ms step resolves, and its simulation diverges.
util::ArmModel DivergingModel() {
  util::ArmModel model = Ur5Model();
  model.joints.stiffness_nm_rad[5] = 1e7;
  return model;
}

// Springs of 1 N m/rad, the least a file may hold, at the shoulder: they
// cannot carry the arm, which has no static equilibrium.
util::ArmModel SaggingModel() {
  util::ArmModel model = Ur5Model();
  model.joints.stiffness_nm_rad[1] = 1.0;
  return model;
}

struct FailingModel {
  const char* name;
  std::function<util::ArmModel()> model;
  const char* why;
};

class FeedforwardModelFailing : public ::testing::TestWithParam<FailingModel> {};

// The fault: the check raised "the integration diverged" or "no static
// equilibrium", naming neither the model nor its key.
TEST_P(FeedforwardModelFailing, IsRefusedNamingItsSourceAndKey) {
  const ModelFeedforward feedforward(GetParam().model(), 1.0, Eigen::Vector3d::Zero(), "arm_model.json");
  try {
    feedforward.ProcessTrajectory(QuinticMove(Ur5Start(), Ur5Goal(), 1200, 5), kSampleTimeS);
    FAIL() << "checked on a model that cannot play the move";
  } catch (const native::InvalidArgumentError& error) {
    EXPECT_EQ(error.field.value_or(""), "joints.stiffness_nm_rad");
    EXPECT_EQ(std::string(error.what()).rfind("arm_model.json: ", 0), 0u) << error.what();
    EXPECT_NE(std::string(error.what()).find(GetParam().why), std::string::npos) << error.what();
  }
}

INSTANTIATE_TEST_SUITE_P(Models, FeedforwardModelFailing,
                         ::testing::Values(FailingModel{"diverging", DivergingModel, "are too stiff"},
                                           FailingModel{"sagging", SaggingModel, "cannot carry the arm"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The fault: a `Finish` whose check raised left the stream finished, with
// `checked` true, residuals 0 and 0 and no failure, and its last rows never
// given.
TEST(FeedforwardModelFailure, AStreamWhoseCheckRaisesStaysOpenAsItWas) {
  const ModelFeedforward feedforward(DivergingModel(), 1.0, Eigen::Vector3d::Zero(), "arm_model.json");
  ModelFeedforwardStream stream(feedforward, kSampleTimeS, {});
  const native::RowMajorMatrixXd reference = QuinticMove(Ur5Start(), Ur5Goal(), 200, 5);
  stream.Push(reference);
  const auto before = stream.Diagnostics();
  EXPECT_THROW(stream.Finish(), native::InvalidArgumentError);
  const auto after = stream.Diagnostics();
  EXPECT_FALSE(after.finished);
  EXPECT_FALSE(after.checked);
  EXPECT_EQ(after.command_rows, before.command_rows);
  EXPECT_EQ(after.settle_delay_s, before.settle_delay_s);
  // Still open: it takes more rows, and refuses the finish again for the
  // model, not for being finished.
  EXPECT_NO_THROW(stream.Push(reference.bottomRows(1)));
  EXPECT_THROW(stream.Finish(), native::InvalidArgumentError);
}

}  // namespace
}  // namespace vantrel::testing
