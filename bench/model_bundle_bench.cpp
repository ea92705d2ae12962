// Loading the six-axis example bundle, and the cost of one inference call
// for six axes (one feature row each), alone and as part of a sequence.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>

#include "vantrel/control/model/model_bundle.h"

namespace vantrel::bench {
namespace {

using control::model::ModelBundle;
using control::model::ModelWorkspace;
using control::model::RowMajorMatrixXf;

const std::filesystem::path kExampleBundle = std::filesystem::path(VANTREL_SOURCE_DIR) / "examples" /
                                             "shaper_bundle_6axis";

RowMajorMatrixXf PoseFeatures(std::mt19937& engine) {
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  RowMajorMatrixXf features(6, 3);
  for (int a = 0; a < 6; ++a) {
    features.row(a) << -90.0f + 180.0f * unit(engine), 1500.0f * unit(engine), 2.0f * unit(engine);
  }
  return features;
}

void BM_LoadExampleBundle(benchmark::State& state) {
  for (auto _ : state) {
    ModelBundle bundle = ModelBundle::Load(kExampleBundle);
    benchmark::DoNotOptimize(bundle);
  }
}
BENCHMARK(BM_LoadExampleBundle)->Unit(benchmark::kMicrosecond);

void BM_InferBatchSixAxes(benchmark::State& state) {
  const ModelBundle bundle = ModelBundle::Load(kExampleBundle);
  ModelWorkspace workspace(bundle);
  std::mt19937 engine(1);
  const RowMajorMatrixXf features = PoseFeatures(engine);
  for (auto _ : state) {
    auto outputs = bundle.InferBatch(features, workspace);
    benchmark::DoNotOptimize(outputs);
  }
}
BENCHMARK(BM_InferBatchSixAxes);

// Per sample of a sequence, as the modal inference service calls it.
void BM_InferSequenceSixAxes(benchmark::State& state) {
  const ModelBundle bundle = ModelBundle::Load(kExampleBundle);
  ModelWorkspace workspace(bundle);
  std::mt19937 engine(2);
  std::vector<RowMajorMatrixXf> sequence;
  for (int i = 0; i < state.range(0); ++i) {
    sequence.push_back(PoseFeatures(engine));
  }
  for (auto _ : state) {
    auto outputs = bundle.InferSequence(sequence, workspace);
    benchmark::DoNotOptimize(outputs);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_InferSequenceSixAxes)->Arg(1000);

}  // namespace
}  // namespace vantrel::bench
BENCHMARK_MAIN();
