// The native side of `_shaper_core`'s model, planning and dynamics bindings,
// for bench/compare_planning_bindings.py (bench/run_planning_bindings_comparison.sh
// runs both in one go):
// - UR5 mass matrix, TCP Jacobian and forward kinematics per call, on a
//   workspace reused across calls (what a native caller does) and on a fresh
//   workspace per call (what each binding call does), and the workspace
//   construction alone;
// - one inference of the six-axis example bundle;
// - the copy of a trajectory-QP request that the binding takes before it
//   plans, and the plan itself, for N = 500 samples of six joints.

#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "vantrel/control/model/model_bundle.h"
#include "vantrel/util/dynamics.h"
#include "vantrel/util/trajopt/plan_trajectory_qp.h"

namespace vantrel::bench {
namespace {

const std::string kUr5Urdf = std::string(VANTREL_EXAMPLE_ROBOTS_DIR) + "/ur_description/urdf/ur5_robot.urdf";
const std::filesystem::path kExampleBundle =
    std::filesystem::path(VANTREL_SOURCE_DIR) / "examples" / "shaper_bundle_6axis";

// The joint vector the Python side uses too.
Eigen::VectorXd Ur5Angles() {
  Eigen::VectorXd q(6);
  q << 0.1, -0.8, 0.9, -1.2, 0.4, 0.3;
  return q;
}

template <typename Query>
void ReusedWorkspace(benchmark::State& state, Query query) {
  const util::Dynamics dynamics(kUr5Urdf);
  util::DynamicsWorkspace workspace(dynamics.model());
  const Eigen::VectorXd q = Ur5Angles();
  for (auto _ : state) benchmark::DoNotOptimize(query(dynamics, q, workspace));
}

template <typename Query>
void FreshWorkspace(benchmark::State& state, Query query) {
  const util::Dynamics dynamics(kUr5Urdf);
  const Eigen::VectorXd q = Ur5Angles();
  for (auto _ : state) {
    util::DynamicsWorkspace workspace(dynamics.model());
    benchmark::DoNotOptimize(query(dynamics, q, workspace));
  }
}

const auto kMassMatrix = [](const util::Dynamics& d, const Eigen::VectorXd& q, util::DynamicsWorkspace& ws) {
  return d.GetMassMatrix(q, ws);
};
const auto kJacobian = [](const util::Dynamics& d, const Eigen::VectorXd& q, util::DynamicsWorkspace& ws) {
  return d.GetJacobianMatrix(q, ws);
};
const auto kForwardKinematics = [](const util::Dynamics& d, const Eigen::VectorXd& q, util::DynamicsWorkspace& ws) {
  return d.GetForwardKinematics(q, ws);
};

void BM_Ur5MassMatrixReusedWorkspace(benchmark::State& state) { ReusedWorkspace(state, kMassMatrix); }
void BM_Ur5MassMatrixFreshWorkspace(benchmark::State& state) { FreshWorkspace(state, kMassMatrix); }
void BM_Ur5JacobianReusedWorkspace(benchmark::State& state) { ReusedWorkspace(state, kJacobian); }
void BM_Ur5JacobianFreshWorkspace(benchmark::State& state) { FreshWorkspace(state, kJacobian); }
void BM_Ur5ForwardKinematicsReusedWorkspace(benchmark::State& state) { ReusedWorkspace(state, kForwardKinematics); }
void BM_Ur5ForwardKinematicsFreshWorkspace(benchmark::State& state) { FreshWorkspace(state, kForwardKinematics); }
BENCHMARK(BM_Ur5MassMatrixReusedWorkspace);
BENCHMARK(BM_Ur5MassMatrixFreshWorkspace);
BENCHMARK(BM_Ur5JacobianReusedWorkspace);
BENCHMARK(BM_Ur5JacobianFreshWorkspace);
BENCHMARK(BM_Ur5ForwardKinematicsReusedWorkspace);
BENCHMARK(BM_Ur5ForwardKinematicsFreshWorkspace);

void BM_Ur5WorkspaceConstruction(benchmark::State& state) {
  const util::Dynamics dynamics(kUr5Urdf);
  for (auto _ : state) {
    util::DynamicsWorkspace workspace(dynamics.model());
    benchmark::DoNotOptimize(workspace);
  }
}
BENCHMARK(BM_Ur5WorkspaceConstruction);

// The features the Python side passes: row a is (20 + 10a deg, 600 mm, 1.5).
void BM_InferBatchSixAxes(benchmark::State& state) {
  const auto bundle = control::model::ModelBundle::Load(kExampleBundle);
  control::model::ModelWorkspace workspace(bundle);
  control::model::RowMajorMatrixXf features(6, 3);
  for (int a = 0; a < 6; ++a) features.row(a) << 20.0f + 10.0f * static_cast<float>(a), 600.0f, 1.5f;
  for (auto _ : state) benchmark::DoNotOptimize(bundle.InferBatch(features, workspace));
}
BENCHMARK(BM_InferBatchSixAxes);

constexpr Eigen::Index kSamples = 500;
constexpr int kJoints = 6;
constexpr double kPeriodS = 0.004;

// Tracks a cosine ramp of every joint from rest to rest under position,
// velocity (90 % of the reference's peak, so active) and acceleration boxes.
// compare_planning_bindings.py builds the same request through the bindings.
util::trajopt::TrajectoryQpRequest MakeRequest() {
  using util::timing::JointStateBox;
  const double duration_s = kPeriodS * static_cast<double>(kSamples - 1);
  native::RowMajorMatrixXd positions(kSamples, kJoints);
  Eigen::VectorXd amplitude_rad(kJoints);
  for (int j = 0; j < kJoints; ++j) amplitude_rad[j] = 0.4 + 0.15 * j;
  for (Eigen::Index k = 0; k < kSamples; ++k) {
    const double s = static_cast<double>(k) / static_cast<double>(kSamples - 1);
    positions.row(k) = (amplitude_rad * 0.5 * (1.0 - std::cos(M_PI * s))).transpose();
  }
  const Eigen::VectorXd peak_rad_s = amplitude_rad * 0.5 * M_PI / duration_s;
  const Eigen::VectorXd zero = Eigen::VectorXd::Zero(kJoints);
  const Eigen::VectorXd ones = Eigen::VectorXd::Ones(kJoints);
  util::trajopt::TrajectoryQpRequest request;
  request.q0 = positions.row(0).transpose();
  request.qd0 = zero;
  request.q1 = positions.row(kSamples - 1).transpose();
  request.qd1 = zero;
  request.limits = util::timing::JointStateLimits(JointStateBox(-M_PI * ones, M_PI * ones),
                                                  JointStateBox(-0.9 * peak_rad_s, 0.9 * peak_rad_s),
                                                  JointStateBox(-50.0 * ones, 50.0 * ones));
  request.w_track = 1.0;
  request.w_acc = 1e-4;
  request.w_jerk = 1e-7;
  request.qtraj_ref = util::timing::JointTrajectory(std::move(positions), std::nullopt, std::nullopt, std::nullopt,
                                                    kPeriodS);
  return request;
}

void BM_TrajectoryQpRequestCopyN500(benchmark::State& state) {
  const util::trajopt::TrajectoryQpRequest request = MakeRequest();
  for (auto _ : state) {
    util::trajopt::TrajectoryQpRequest copy = request;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_TrajectoryQpRequestCopyN500)->Unit(benchmark::kMicrosecond);

void BM_PlanTrajectoryQpN500CachedSolver(benchmark::State& state) {
  const util::trajopt::TrajectoryQpRequest request = MakeRequest();
  util::trajopt::TrajectoryQpWorkspace workspace;
  util::trajopt::PlanTrajectoryQp(request, &workspace);
  for (auto _ : state) benchmark::DoNotOptimize(util::trajopt::PlanTrajectoryQp(request, &workspace));
}
BENCHMARK(BM_PlanTrajectoryQpN500CachedSolver)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vantrel::bench

BENCHMARK_MAIN();
