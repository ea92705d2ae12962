// The arm model's own modes in the shaping stack (adaptive_mode_source
// ARM_MODEL) beside the networks' inference it replaces, on the UR5 of
// example-robot-data at 1 kHz. The networks are the six-axis example
// bundle's; the model is a UR5 with the default stiffness, springs that
// stiffen with load and corrected bodies, written as an arm-model file into
// a copy of that bundle, two ranks per axis. Both run in the same benchmark,
// alternately, and each figure comes with the ratio of the model's to the
// networks'.
//
// - BM_ModesPerSample: one pose after another along ten seconds of moves,
//   each through ShaperCore::InferFittedModes (the joint box, the service's
//   rules, then the features and the networks, or the model's modes: held
//   from the last solve while the pose stays within its reach, else the
//   equilibrium from the last pose and its 12 x 12 eigenproblem).
//   Counters: the mean microseconds of each source per pose and their
//   ratio.
// - BM_ShapeTrajectory: the ten seconds of six-joint moves shaped whole
//   (ProcessTrajectory, ADAPTIVE, accrued phase, a shaper per axis): how
//   many times faster than real time each source shapes, and the ratio of
//   the model's time to the networks'.
//
//   build/bench/vantrel_arm_model_modes_bench

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "ur5_moves.h"
#include "vantrel/control/shaper/backend/shaper_core.h"
#include "vantrel/util/arm_model_file.h"
#include "vantrel/util/dynamics.h"

namespace vantrel::bench {
namespace {

namespace fs = std::filesystem;
using control::runtime::ImpulseTiming;
using control::shaper::ModalInferenceStrategy;
using control::shaper::backend::AdaptiveModeSource;
using control::shaper::backend::ProcessTrajectoryRequest;
using control::shaper::backend::ShaperCore;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// The example bundle with an arm model beside its networks, in a folder of
// this process.
fs::path BundleWithArmModel() {
  const fs::path folder = fs::temp_directory_path() / ("vantrel_arm_model_modes_bench_" + std::to_string(getpid()));
  fs::create_directories(folder);
  for (const char* file : {"model_bundle.json", "shaper_models.native.json"}) {
    fs::copy_file(ur5::Bundle() / file, folder / file, fs::copy_options::overwrite_existing);
  }
  Json manifest = Json::parse(std::ifstream(folder / "model_bundle.json"));
  manifest["metadata"]["arm_model"] = "arm_model.json";
  manifest["metadata"]["mode_ranks_by_axis"] = Json::array({{0, 1}, {0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}});
  std::ofstream(folder / "model_bundle.json") << manifest.dump(2);

  const util::Dynamics dynamics(ur5::Urdf());
  Json offsets = Json::array();
  for (int j = 0; j < ur5::kJoints; ++j) offsets.push_back({0.002 * j, -0.001, 0.003});
  const Json model = {
      {"format", "vantrel_arm_model"},
      {"format_version", 1},
      {"urdf", {{"path", ur5::Urdf()}, {"sha256", util::FileSha256(ur5::Urdf())}, {"joint_names", dynamics.joint_names()}}},
      {"tool_frame", "tool0"},
      {"joints",
       {{"stiffness_nm_rad", {700, 1400, 800, 600, 1000, 100}},
        {"hardening_rad2", {100, 100, 100, 100, 100, 100}},
        {"damping_nms_rad", {1.9, 4.4, 2.1, 1.0, 1.3, 0.1}}}},
      {"bodies",
       {{"mass_scale", {1, 0.9, 1.1, 1.05, 0.95, 1.05}},
        {"com_offset_m", offsets},
        {"inertia_scale", Json::array({{1, 1, 1}, {1.1, 1, 0.9}, {1, 1.1, 1}, {0.9, 1, 1}, {1, 1, 1.1}, {1, 1, 1}})},
        {"added_mass_kg", 0.05},
        {"added_mass_offset_m", {0.05, 0.0, 0.0}}}},
      {"payload_range_kg", {0.0, 3.0}},
      {"identified_payloads_kg", {1.5}},
      {"poses_rad", Json::array({{-0.8, -1.9, 1.9, -1.6, -1.57, 0.0}})},
      {"structure", {{"name", "benchmark"}}},
      {"standard_deviations", Json::object()},
      {"fit", Json::object()},
      {"created", {{"by", "vantrel_arm_model_modes_bench"}, {"on", "2026-12-16"}}}};
  std::ofstream(folder / "arm_model.json") << model.dump(2);
  return folder;
}

// The folder, removed as the program ends: every run left one behind.
struct BundleFolder {
  fs::path path = BundleWithArmModel();
  ~BundleFolder() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

const fs::path& Bundle() {
  static const BundleFolder bundle;
  return bundle.path;
}

ShaperCore Session(AdaptiveModeSource source) {
  control::shaper::backend::BackendConfiguration configuration = ur5::Configuration(true);
  configuration.model_directory = Bundle();
  configuration.impulse_timing = ImpulseTiming::ACCRUED_PHASE;
  configuration.tcp_payload_mass_kg = 1.5;
  configuration.adaptive_mode_source = source;
  return ShaperCore(configuration);
}

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void BM_ModesPerSample(benchmark::State& state) {
  ShaperCore networks = Session(AdaptiveModeSource::NETWORK);
  ShaperCore model = Session(AdaptiveModeSource::ARM_MODEL);
  const native::RowMajorMatrixXd moves = ur5::TenSecondsOfMoves();
  double network_s = 0.0;
  double model_s = 0.0;
  std::int64_t poses = 0;
  for (auto _ : state) {
    for (Eigen::Index k = 0; k < moves.rows(); ++k) {
      const control::runtime::RobotState pose{moves.row(k).transpose(), std::nullopt};
      Clock::time_point start = Clock::now();
      benchmark::DoNotOptimize(networks.InferFittedModes(pose));
      network_s += SecondsSince(start);
      start = Clock::now();
      benchmark::DoNotOptimize(model.InferFittedModes(pose));
      model_s += SecondsSince(start);
    }
    poses += moves.rows();
  }
  state.counters["networks_us"] = 1e6 * network_s / static_cast<double>(poses);
  state.counters["arm_model_us"] = 1e6 * model_s / static_cast<double>(poses);
  state.counters["model_over_networks"] = model_s / network_s;
}
BENCHMARK(BM_ModesPerSample)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ShapeTrajectory(benchmark::State& state) {
  ShaperCore networks = Session(AdaptiveModeSource::NETWORK);
  ShaperCore model = Session(AdaptiveModeSource::ARM_MODEL);
  ProcessTrajectoryRequest request;
  request.position_rad = ur5::TenSecondsOfMoves();
  request.modal_inference_strategy = ModalInferenceStrategy::ADAPTIVE;
  const double playback_s = static_cast<double>(request.position_rad.rows() - 1) * ur5::kDt;
  double network_s = 0.0;
  double model_s = 0.0;
  std::int64_t runs = 0;
  for (auto _ : state) {
    networks.Reset();
    model.Reset();
    Clock::time_point start = Clock::now();
    benchmark::DoNotOptimize(networks.ProcessTrajectory(request));
    network_s += SecondsSince(start);
    start = Clock::now();
    benchmark::DoNotOptimize(model.ProcessTrajectory(request));
    model_s += SecondsSince(start);
    ++runs;
  }
  state.counters["networks_x_real_time"] = playback_s * static_cast<double>(runs) / network_s;
  state.counters["arm_model_x_real_time"] = playback_s * static_cast<double>(runs) / model_s;
  state.counters["model_over_networks"] = model_s / network_s;
}
BENCHMARK(BM_ShapeTrajectory)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace vantrel::bench

BENCHMARK_MAIN();
