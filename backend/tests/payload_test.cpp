// The TCP payload as a network feature and the payload range a bundle was
// calibrated for: modes that follow the session's payload, set at
// construction, by a request or by the setter; a payload outside the
// bundle's range refused on each road with the session left as it was.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "backend_test_support.h"
#include "vantrel/control/shaper/backend/shaper_core.h"
#include "vantrel/testing/expect_error.h"

namespace vantrel::control::shaper::backend {
namespace {

using native::RowMajorMatrixXd;
using testing::Vec;

constexpr double kDt = 0.004;
constexpr double kZeta = 0.05;
constexpr double kJ0Reference = 0.1;

// The first mode of axis a at base angle j0 and payload m: linear in both,
// so that the expected modes are written down without the network.
double FirstModeRadS(std::size_t axis, double j0_rad, double payload_kg) {
  return 20.0 + 2.0 * static_cast<double>(axis) + 6.0 * j0_rad + 4.0 * payload_kg;
}

// Six axes over the features ("j0_rad", "payload_kg") with no hidden layer:
// mode 1 of axis a is FirstModeRadS (axes at and above the base-joint count
// see the reference angle 0.1), damping ratio 0.05; the order logit −8 keeps
// every axis at its first mode. `domain`, when given, becomes the
// manifest's.
class PayloadBundle {
 public:
  explicit PayloadBundle(std::optional<vantrel::testing::Json> domain = std::nullopt) {
    vantrel::testing::RandomBundleOptions options;
    options.features = {{"j0_rad", "payload_kg"}, {"rad", "kg"}, 1, {kJ0Reference}};
    options.axes = 6;
    options.hidden_widths = {};
    vantrel::testing::ShaperBundleFiles files = vantrel::testing::RandomShaperBundle(options);
    for (std::size_t a = 0; a < 6; ++a) {
      auto& axis = files.weights["axes"][a];
      axis["order_head"]["weight"] = {{0.0, 0.0}};
      axis["order_head"]["bias"] = {-8.0};
      axis["mode_head"]["weight"] = {{6.0, 4.0}, {0.0, 0.0}, {0.0, 0.0}, {0.0, 0.0}};
      axis["mode_head"]["bias"] = {FirstModeRadS(a, 0.0, 0.0), std::log(kZeta), 80.0, std::log(kZeta)};
    }
    if (domain) files.manifest["domain"] = *domain;
    vantrel::testing::WriteShaperBundle(directory_.path(), files);
  }

  std::filesystem::path path() const { return directory_.path(); }

 private:
  vantrel::testing::TemporaryDirectory directory_;
};

BackendConfiguration PerAxisConfiguration(const std::filesystem::path& bundle, double payload_kg) {
  BackendConfiguration configuration = fixtures::Ur5Configuration(kDt, bundle);
  configuration.shared_impulse_policy = runtime::SharedImpulsePolicy::PER_AXIS;
  configuration.shared_impulse_shapes_all_joints = false;
  configuration.tcp_payload_mass_kg = payload_kg;
  return configuration;
}

const Eigen::VectorXd& Home() { return fixtures::Ur5Home(); }

RowMajorMatrixXd WholeMove() {
  return fixtures::QuinticMove(Home(), Home() + Vec({0.6, -0.2, 0.25, 0.1, -0.15, 0.2}), 0.4, kDt, 0.02, 0.02);
}
constexpr Eigen::Index kSplitRow = 60;

ProcessTrajectoryRequest Request(const RowMajorMatrixXd& positions, ModalInferenceStrategy strategy) {
  ProcessTrajectoryRequest request;
  request.position_rad = positions;
  request.residual_shaping_strategy.reset();
  request.modal_inference_strategy = strategy;
  return request;
}

// Rows [first, last) of the move shaped one sample at a time, as one fixed
// stream: it keeps the modes of its first sample until modal inference
// restarts, so a restart shows in every later row.
RowMajorMatrixXd ShapeSamples(ShaperCore& core, Eigen::Index first, Eigen::Index last) {
  const RowMajorMatrixXd move = WholeMove();
  RowMajorMatrixXd shaped(last - first, move.cols());
  for (Eigen::Index k = first; k < last; ++k) {
    shaped.row(k - first) =
        core.ShapeSample(move.row(k).transpose(), std::nullopt, std::nullopt, ModalInferenceStrategy::FIXED)
            .position.transpose();
  }
  return shaped;
}

void ExpectFirstModes(const ShaperCore& core, double j0_rad, double payload_kg) {
  const auto modes = core.LastEffectiveModalParamsByAxis();
  ASSERT_TRUE(modes.has_value());
  ASSERT_EQ(modes->size(), 6u);
  for (std::size_t a = 0; a < 6; ++a) {
    const double own_j0 = a == 0 ? j0_rad : kJ0Reference;
    ASSERT_EQ((*modes)[a].rows(), 1) << "axis " << a;
    // Single precision network: a few ulps of a float near 30.
    EXPECT_NEAR((*modes)[a](0, 0), FirstModeRadS(a, own_j0, payload_kg), 2e-5) << "axis " << a;
    EXPECT_NEAR((*modes)[a](0, 1), kZeta, 1e-7) << "axis " << a;
  }
}

void ExpectPayloadColumn(ShaperCore& core, double payload_kg) {
  const runtime::ModalFeatureTensor tensor = core.BuildShaperFeatureTensor({{Home(), std::nullopt}});
  ASSERT_EQ(tensor.size(), 1u);
  for (Eigen::Index a = 0; a < 6; ++a) EXPECT_EQ(tensor[0](a, 1), static_cast<float>(payload_kg)) << "axis " << a;
}

TEST(PayloadFeature, ModesFollowTheConfiguredPayloadAndARequestsPayload) {
  const PayloadBundle bundle;
  ShaperCore core(PerAxisConfiguration(bundle.path(), 0.5));
  ExpectPayloadColumn(core, 0.5);
  const RowMajorMatrixXd move = WholeMove();
  const native::ShapedTrajectory light = core.ProcessTrajectory(Request(move, ModalInferenceStrategy::ADAPTIVE));
  ExpectFirstModes(core, move(move.rows() - 1, 0), 0.5);

  ProcessTrajectoryRequest heavier = Request(move, ModalInferenceStrategy::ADAPTIVE);
  heavier.tcp_payload_mass_kg = 2.0;
  const native::ShapedTrajectory heavy = core.ProcessTrajectory(heavier);
  EXPECT_EQ(core.Configuration().tcp_payload_mass_kg, 2.0);
  ExpectFirstModes(core, move(move.rows() - 1, 0), 2.0);
  ExpectPayloadColumn(core, 2.0);
  // Other modes, other shaping (and another tail: compared where both run).
  EXPECT_GT((heavy.positions.topRows(move.rows()) - light.positions.topRows(move.rows())).cwiseAbs().maxCoeff(),
            1e-6);

  // The request started afresh (it does not continue the move before it):
  // a new session at that payload shapes it to the bit.
  ShaperCore fresh(PerAxisConfiguration(bundle.path(), 2.0));
  EXPECT_EQ(fresh.ProcessTrajectory(Request(move, ModalInferenceStrategy::ADAPTIVE)).positions, heavy.positions);

  core.SetTcpPayloadMassKg(1.0);
  ExpectPayloadColumn(core, 1.0);
  core.ProcessTrajectory(Request(move, ModalInferenceStrategy::ADAPTIVE));
  ExpectFirstModes(core, move(move.rows() - 1, 0), 1.0);
}

// --- The calibrated payload range ------------------------------------------------

const char* const kOutsideFour =
    "tcp_payload_mass_kg 4 kg lies outside the payload range the bundle was calibrated for, [0.5, 3] kg";
const char* const kOutsideQuarter =
    "tcp_payload_mass_kg 0.25 kg lies outside the payload range the bundle was calibrated for, [0.5, 3] kg";
const char* const kNotAMass = "tcp_payload_mass_kg must be finite and nonnegative";

vantrel::testing::Json RangeDomain() { return {{"payload_kg", {0.5, 3.0}}}; }

struct ConstructionCase {
  const char* name;
  bool bounded;
  double payload_kg;
  const char* refusal;  ///< null: accepted
};

void PrintTo(const ConstructionCase& c, std::ostream* os) { *os << c.name; }

class PayloadAtConstruction : public ::testing::TestWithParam<ConstructionCase> {};

TEST_P(PayloadAtConstruction, IsRefusedOutsideTheBundlesRange) {
  const ConstructionCase& c = GetParam();
  const PayloadBundle bundle(c.bounded ? std::optional(RangeDomain()) : std::nullopt);
  const BackendConfiguration configuration = PerAxisConfiguration(bundle.path(), c.payload_kg);
  if (c.refusal == nullptr) {
    const ShaperCore core(configuration);
    EXPECT_EQ(core.Configuration().tcp_payload_mass_kg, c.payload_kg);
  } else {
    testing::ExpectInvalidArgument([&] { ShaperCore core(configuration); }, c.refusal, "tcp_payload_mass_kg");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Payloads, PayloadAtConstruction,
    ::testing::Values(ConstructionCase{"Above", true, 4.0, kOutsideFour},
                      ConstructionCase{"Below", true, 0.25, kOutsideQuarter},
                      // The default payload is no exception.
                      ConstructionCase{"NoPayloadBelowTheRange", true, 0.0,
                                       "tcp_payload_mass_kg 0 kg lies outside the payload range the bundle was "
                                       "calibrated for, [0.5, 3] kg"},
                      ConstructionCase{"LowerBound", true, 0.5, nullptr},
                      ConstructionCase{"UpperBound", true, 3.0, nullptr},
                      ConstructionCase{"WithoutDomainAnyPayload", false, 40.0, nullptr}),
    [](const ::testing::TestParamInfo<ConstructionCase>& info) { return std::string(info.param.name); });

// A change of payload that the session refuses, on one of its two roads.
struct ChangeCase {
  const char* name;
  std::function<void(ShaperCore&)> change;
  const char* refusal;
};

void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.name; }

class RefusedPayloadChange : public ::testing::TestWithParam<ChangeCase> {};

// Halfway through a sample stream the session is asked for a payload it must
// refuse: afterwards it still has its payload and shapes the rest of the
// stream exactly as a new session does that never saw the refused call (a
// restarted modal inference would take the modes of the next sample, a
// reset would start the shapers empty, a new payload would move the modes).
TEST_P(RefusedPayloadChange, LeavesTheSessionAsItWas) {
  const PayloadBundle bundle(RangeDomain());
  ShaperCore core(PerAxisConfiguration(bundle.path(), 1.0));
  ShaperCore reference(PerAxisConfiguration(bundle.path(), 1.0));
  const Eigen::Index rows = WholeMove().rows();
  EXPECT_EQ(ShapeSamples(core, 0, kSplitRow), ShapeSamples(reference, 0, kSplitRow));

  testing::ExpectInvalidArgument([&] { GetParam().change(core); }, GetParam().refusal, "tcp_payload_mass_kg");

  EXPECT_EQ(core.Configuration().tcp_payload_mass_kg, 1.0);
  ExpectPayloadColumn(core, 1.0);
  EXPECT_EQ(ShapeSamples(core, kSplitRow, rows), ShapeSamples(reference, kSplitRow, rows));
}

ProcessTrajectoryRequest WithPayload(double payload_kg) {
  ProcessTrajectoryRequest request = Request(WholeMove(), ModalInferenceStrategy::FIXED);
  request.tcp_payload_mass_kg = payload_kg;
  return request;
}

INSTANTIATE_TEST_SUITE_P(
    Roads, RefusedPayloadChange,
    ::testing::Values(ChangeCase{"Setter", [](ShaperCore& c) { c.SetTcpPayloadMassKg(4.0); }, kOutsideFour},
                      ChangeCase{"SetterBelow", [](ShaperCore& c) { c.SetTcpPayloadMassKg(0.25); }, kOutsideQuarter},
                      ChangeCase{"Request", [](ShaperCore& c) { c.ProcessTrajectory(WithPayload(4.0)); }, kOutsideFour},
                      // Today's check of the mass itself comes first.
                      ChangeCase{"RequestNaN", [](ShaperCore& c) { c.ProcessTrajectory(WithPayload(std::nan(""))); },
                                 kNotAMass}),
    [](const ::testing::TestParamInfo<ChangeCase>& info) { return std::string(info.param.name); });

TEST(PayloadDomain, TheSetterTakesTheBoundsOfTheRange) {
  const PayloadBundle bundle(RangeDomain());
  ShaperCore core(PerAxisConfiguration(bundle.path(), 1.0));
  for (const double payload_kg : {3.0, 0.5}) {
    core.SetTcpPayloadMassKg(payload_kg);
    EXPECT_EQ(core.Configuration().tcp_payload_mass_kg, payload_kg);
  }
}

}  // namespace
}  // namespace vantrel::control::shaper::backend
