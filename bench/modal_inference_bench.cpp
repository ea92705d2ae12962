// The per-sample cost of adaptive shaping for six axes: the UR5 of
// example-robot-data with the synthetic six-axis bundle, robot state to
// network features to modes per axis. Also its parts (the dynamics queries,
// the network, the per-axis rules) and the shared-impulse combination, so
// that the whole can be read against them.
//
//   build/bench/vantrel_modal_inference_bench

#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "vantrel/control/runtime/modal_inference_service.h"
#include "vantrel/util/dynamics.h"

namespace vantrel::bench {
namespace {

using control::model::ModelBundle;
using control::model::ModelWorkspace;
using control::runtime::AxisModalParams;
using control::runtime::ModalFeatureService;
using control::runtime::ModalInferenceRequest;
using control::runtime::ModalInferenceService;
using control::runtime::RobotState;
using control::runtime::SharedImpulsePolicy;

constexpr int kAxes = 6;
constexpr int kPoses = 256;

// Everything a backend owns for modal inference, at fixed addresses.
struct Ur5Modal {
  Ur5Modal()
      : dynamics(std::string(VANTREL_EXAMPLE_ROBOTS_DIR) + "/ur_description/urdf/ur5_robot.urdf"),
        dynamics_workspace(dynamics.model()),
        bundle(ModelBundle::Load(std::filesystem::path(VANTREL_SOURCE_DIR) / "examples" / "shaper_bundle_6axis")),
        model_workspace(bundle),
        features("examples/shaper_bundle_6axis", bundle, dynamics, dynamics_workspace, kAxes, kAxes, 0.0, 0.089159,
                 Eigen::VectorXd::Zero(1)),
        inference(features, bundle, model_workspace, kAxes, 0.5, SharedImpulsePolicy::PER_AXIS) {}

  util::Dynamics dynamics;
  util::DynamicsWorkspace dynamics_workspace;
  ModelBundle bundle;
  ModelWorkspace model_workspace;
  ModalFeatureService features;
  ModalInferenceService inference;
};

// Poses along a joint-space move, as a trajectory would bring them.
std::vector<RobotState> Poses() {
  Eigen::VectorXd start(kAxes);
  Eigen::VectorXd end(kAxes);
  start << 0.0, -1.9, 1.9, -1.6, -1.57, 0.0;
  end << 1.2, -1.1, 1.3, -1.2, -1.2, 0.8;
  std::vector<RobotState> poses;
  for (int i = 0; i < kPoses; ++i) {
    const double s = static_cast<double>(i) / (kPoses - 1);
    poses.push_back({start + s * (end - start), std::nullopt});
  }
  return poses;
}

ModalInferenceRequest AdaptiveRequest(std::vector<RobotState> states) {
  ModalInferenceRequest request;
  request.strategy = control::shaper::ModalInferenceStrategy::ADAPTIVE;
  request.states = std::move(states);
  return request;
}

// Features of one state: forward kinematics twice, the mass matrix.
void BM_FeaturesPerState(benchmark::State& state) {
  Ur5Modal modal;
  const std::vector<RobotState> poses = Poses();
  std::size_t i = 0;
  for (auto _ : state) {
    auto tensor = modal.features.Build({poses[i++ % poses.size()]});
    benchmark::DoNotOptimize(tensor);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FeaturesPerState);

// The per-sample cost of adaptive shaping: one state through features,
// network and the per-axis rules, as sample-by-sample shaping asks for it.
void BM_FeaturesAndInferencePerState(benchmark::State& state) {
  Ur5Modal modal;
  const std::vector<RobotState> poses = Poses();
  ModalInferenceRequest request = AdaptiveRequest({poses[0]});
  std::size_t i = 0;
  for (auto _ : state) {
    request.states[0] = poses[i++ % poses.size()];
    auto result = modal.inference.Resolve(request);
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FeaturesAndInferencePerState);

// The same for a whole block of states at once, per state.
void BM_FeaturesAndInferenceBlock(benchmark::State& state) {
  Ur5Modal modal;
  const std::vector<RobotState> poses = Poses();
  const ModalInferenceRequest request = AdaptiveRequest({poses.begin(), poses.begin() + state.range(0)});
  for (auto _ : state) {
    auto result = modal.inference.Resolve(request);
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_FeaturesAndInferenceBlock)->Arg(16)->Arg(256);

// --- The parts -----------------------------------------------------------

// The dynamics queries the features of one state need.
void BM_DynamicsQueriesPerState(benchmark::State& state) {
  Ur5Modal modal;
  const std::vector<RobotState> poses = Poses();
  Eigen::VectorXd at_base(kAxes);
  std::size_t i = 0;
  for (auto _ : state) {
    const Eigen::VectorXd& q = poses[i++ % poses.size()].joint_angles;
    at_base = q;
    at_base[0] = 0.0;
    auto mass = modal.dynamics.GetMassMatrix(q, modal.dynamics_workspace);
    auto actual = modal.dynamics.GetForwardKinematics(q, modal.dynamics_workspace);
    auto moved = modal.dynamics.GetForwardKinematics(at_base, modal.dynamics_workspace);
    benchmark::DoNotOptimize(mass);
    benchmark::DoNotOptimize(actual);
    benchmark::DoNotOptimize(moved);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DynamicsQueriesPerState);

// The six networks on one state's features.
void BM_NetworkPerState(benchmark::State& state) {
  Ur5Modal modal;
  const auto features = modal.features.Build(Poses());
  std::size_t i = 0;
  for (auto _ : state) {
    auto outputs = modal.bundle.InferBatch(features[i++ % features.size()], modal.model_workspace);
    benchmark::DoNotOptimize(outputs);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NetworkPerState);

// Mode counts and validation of six axes on one state's network outputs.
void BM_AxisRulesPerState(benchmark::State& state) {
  Ur5Modal modal;
  const auto features = modal.features.Build(Poses());
  std::vector<Eigen::VectorXd> orders;
  std::vector<native::RowMajorMatrixXd> modes;
  for (const auto& f : features) {
    const auto [order, mode] = modal.bundle.InferBatch(f, modal.model_workspace);
    orders.push_back(order.col(0).cast<double>());
    modes.push_back(mode.cast<double>());
  }
  std::size_t i = 0;
  for (auto _ : state) {
    const std::size_t k = i++ % orders.size();
    auto params = modal.inference.AxisParamsFromModelOutputs(orders[k], modes[k]);
    benchmark::DoNotOptimize(params);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AxisRulesPerState);

// One shared matrix from the six axes' modes, per sample.
void BM_SharedParamsPerSample(benchmark::State& state) {
  ModalInferenceService service(kAxes, 0.5, static_cast<SharedImpulsePolicy>(state.range(0)));
  service.SetDelayEvaluator([](const control::runtime::ModalParameterMatrix& params) {
    return static_cast<std::size_t>(std::ceil(2.0 * M_PI / (params(0, 0) * 0.002)));
  });
  AxisModalParams axes;
  for (int a = 0; a < kAxes; ++a) {
    control::runtime::ModalParameterMatrix modes(2, 2);
    modes << 15.0 + 5.0 * a, 0.1, 40.0 + 12.0 * a, 0.08;
    axes.push_back(modes);
  }
  for (auto _ : state) {
    auto shared = service.SharedParamsForAxes(axes);
    benchmark::DoNotOptimize(shared);
  }
  state.SetLabel(std::string(ToString(service.policy())));
}
BENCHMARK(BM_SharedParamsPerSample)->Arg(1)->Arg(2)->Arg(3);

}  // namespace
}  // namespace vantrel::bench

BENCHMARK_MAIN();
