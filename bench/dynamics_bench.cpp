// The dynamics library's queries on the UR5 against the same pinocchio calls
// made directly (the wrapper's overhead: argument checks, the conversion of
// the joint vector, fresh row-major results), batch queries against a loop
// of single queries, and inverse kinematics per solve and per iteration.
//
//   build/bench/vantrel_dynamics_bench --benchmark_filter=Ur5

#include <benchmark/benchmark.h>

#include <Eigen/Geometry>
#include <pinocchio/algorithm/crba.hpp>
#include <pinocchio/algorithm/frames.hpp>
#include <pinocchio/algorithm/jacobian.hpp>
#include <pinocchio/algorithm/kinematics.hpp>
#include <pinocchio/multibody/data.hpp>
#include <pinocchio/multibody/model.hpp>
#include <pinocchio/parsers/urdf.hpp>
#include <random>
#include <string>
#include <vector>

#include "vantrel/util/dynamics.h"

namespace vantrel::bench {
namespace {

const std::string kUr5Urdf = std::string(VANTREL_EXAMPLE_ROBOTS_DIR) + "/ur_description/urdf/ur5_robot.urdf";
constexpr std::size_t kStates = 256;

// The same joint vectors for every benchmark, inside the UR5's limits.
util::RowMajorMatrixXd Ur5States(std::size_t count) {
  const util::Dynamics dynamics(kUr5Urdf);
  const auto [lower, upper] = dynamics.joint_limits();
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  util::RowMajorMatrixXd states(static_cast<Eigen::Index>(count), lower.size());
  for (Eigen::Index r = 0; r < states.rows(); ++r) {
    for (Eigen::Index c = 0; c < states.cols(); ++c) states(r, c) = lower[c] + unit(rng) * (upper[c] - lower[c]);
  }
  return states;
}

struct Wrapper {
  util::Dynamics dynamics{kUr5Urdf};
  util::DynamicsWorkspace ws{dynamics.model()};
  std::vector<Eigen::VectorXd> states;

  Wrapper() {
    const util::RowMajorMatrixXd rows = Ur5States(kStates);
    for (Eigen::Index r = 0; r < rows.rows(); ++r) states.emplace_back(rows.row(r).transpose());
  }
};

// The UR5 has no continuous joint: a public joint vector is a pinocchio
// configuration as it stands.
struct Direct {
  pinocchio::Model model;
  pinocchio::Data data;
  pinocchio::FrameIndex tcp;
  std::vector<Eigen::VectorXd> states;

  Direct() : model(Load()), data(model), tcp(model.getFrameId("tool0", pinocchio::BODY)) {
    const util::RowMajorMatrixXd rows = Ur5States(kStates);
    for (Eigen::Index r = 0; r < rows.rows(); ++r) states.emplace_back(rows.row(r).transpose());
  }

  static pinocchio::Model Load() {
    pinocchio::Model model;
    pinocchio::urdf::buildModel(kUr5Urdf, model);
    return model;
  }
};

// One wrapped query per iteration, cycling through the states.
template <typename Query>
void RunWrapped(benchmark::State& state, Query query) {
  Wrapper w;
  std::size_t i = 0;
  for (auto _ : state) {
    auto result = query(w, w.states[i++ % kStates]);
    benchmark::DoNotOptimize(result);
  }
}

// A batch of state.range(0) rows per iteration, by the batch query or by a
// loop of single queries: the batch checks the whole batch first and fills
// one result.
template <typename Query>
void RunRows(benchmark::State& state, Query query) {
  Wrapper w;
  const util::RowMajorMatrixXd batch = Ur5States(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) query(w, batch);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

template <typename SingleQuery>
void LoopRows(Wrapper& w, const util::RowMajorMatrixXd& batch, SingleQuery single) {
  for (Eigen::Index r = 0; r < batch.rows(); ++r) {
    auto result = single(w, batch.row(r).transpose());
    benchmark::DoNotOptimize(result);
  }
}

const auto kForwardKinematics = [](Wrapper& w, const Eigen::VectorXd& q) {
  return w.dynamics.GetForwardKinematics(q, w.ws);
};
const auto kJacobian = [](Wrapper& w, const Eigen::VectorXd& q) { return w.dynamics.GetJacobianMatrix(q, w.ws); };
const auto kMassMatrix = [](Wrapper& w, const Eigen::VectorXd& q) { return w.dynamics.GetMassMatrix(q, w.ws); };

void BM_Ur5ForwardKinematicsWrapper(benchmark::State& state) { RunWrapped(state, kForwardKinematics); }
void BM_Ur5JacobianWrapper(benchmark::State& state) { RunWrapped(state, kJacobian); }
void BM_Ur5MassMatrixWrapper(benchmark::State& state) { RunWrapped(state, kMassMatrix); }

void BM_Ur5ForwardKinematicsDirect(benchmark::State& state) {
  Direct d;
  std::size_t i = 0;
  for (auto _ : state) {
    pinocchio::forwardKinematics(d.model, d.data, d.states[i++ % kStates]);
    pinocchio::updateFramePlacements(d.model, d.data);
    const pinocchio::SE3& tcp = d.data.oMf[d.tcp];
    Eigen::Vector3d position = tcp.translation();
    Eigen::Quaterniond orientation(tcp.rotation());
    benchmark::DoNotOptimize(position);
    benchmark::DoNotOptimize(orientation);
  }
}

void BM_Ur5JacobianDirect(benchmark::State& state) {
  Direct d;
  pinocchio::Data::Matrix6x jacobian = pinocchio::Data::Matrix6x::Zero(6, d.model.nv);
  std::size_t i = 0;
  for (auto _ : state) {
    pinocchio::computeJointJacobians(d.model, d.data, d.states[i++ % kStates]);
    pinocchio::updateFramePlacements(d.model, d.data);
    pinocchio::getFrameJacobian(d.model, d.data, d.tcp, pinocchio::LOCAL_WORLD_ALIGNED, jacobian);
    benchmark::DoNotOptimize(jacobian.data());
  }
}

void BM_Ur5MassMatrixDirect(benchmark::State& state) {
  Direct d;
  std::size_t i = 0;
  for (auto _ : state) {
    pinocchio::crba(d.model, d.data, d.states[i++ % kStates], pinocchio::Convention::LOCAL);
    d.data.M.triangularView<Eigen::StrictlyLower>() = d.data.M.transpose();
    benchmark::DoNotOptimize(d.data.M.data());
  }
}

// Solves from a seed 0.2 rad off on every joint to the pose of a state, with
// the callers' defaults; the counter is the mean iteration count, so that the
// time per iteration can be read off.
void BM_Ur5InverseKinematics(benchmark::State& state) {
  Wrapper w;
  const auto [lower, upper] = w.dynamics.joint_limits();
  std::vector<Eigen::VectorXd> targets;
  std::vector<Eigen::VectorXd> seeds;
  for (const Eigen::VectorXd& q : w.states) {
    const auto [position, quaternion] = w.dynamics.GetForwardKinematics(q, w.ws);
    Eigen::VectorXd target(7);
    target << position, quaternion;
    targets.push_back(target);
    seeds.push_back((q.array() + 0.2).matrix().cwiseMin(upper));
  }
  std::size_t i = 0;
  std::size_t iterations = 0;
  for (auto _ : state) {
    const std::size_t k = i++ % kStates;
    auto result = w.dynamics.GetInverseKinematics(targets[k], seeds[k], w.ws);
    iterations += result.second.num_iterations;
    benchmark::DoNotOptimize(result);
  }
  state.counters["iterations_per_solve"] =
      benchmark::Counter(static_cast<double>(iterations), benchmark::Counter::kAvgIterations);
}

void BM_Ur5ForwardKinematicsBatch(benchmark::State& state) {
  RunRows(state, [](Wrapper& w, const util::RowMajorMatrixXd& batch) {
    auto poses = w.dynamics.GetForwardKinematicsBatch(batch, w.ws);
    benchmark::DoNotOptimize(poses);
  });
}

void BM_Ur5ForwardKinematicsLoop(benchmark::State& state) {
  RunRows(state, [](Wrapper& w, const util::RowMajorMatrixXd& batch) { LoopRows(w, batch, kForwardKinematics); });
}

void BM_Ur5MassMatricesBatch(benchmark::State& state) {
  RunRows(state, [](Wrapper& w, const util::RowMajorMatrixXd& batch) {
    auto masses = w.dynamics.GetMassMatricesBatch(batch, w.ws);
    benchmark::DoNotOptimize(masses);
  });
}

void BM_Ur5MassMatricesLoop(benchmark::State& state) {
  RunRows(state, [](Wrapper& w, const util::RowMajorMatrixXd& batch) { LoopRows(w, batch, kMassMatrix); });
}

BENCHMARK(BM_Ur5ForwardKinematicsWrapper);
BENCHMARK(BM_Ur5ForwardKinematicsDirect);
BENCHMARK(BM_Ur5JacobianWrapper);
BENCHMARK(BM_Ur5JacobianDirect);
BENCHMARK(BM_Ur5MassMatrixWrapper);
BENCHMARK(BM_Ur5MassMatrixDirect);
BENCHMARK(BM_Ur5InverseKinematics)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Ur5ForwardKinematicsBatch)->Arg(1000);
BENCHMARK(BM_Ur5ForwardKinematicsLoop)->Arg(1000);
BENCHMARK(BM_Ur5MassMatricesBatch)->Arg(1000);
BENCHMARK(BM_Ur5MassMatricesLoop)->Arg(1000);

}  // namespace
}  // namespace vantrel::bench

BENCHMARK_MAIN();
