#pragma once

// What the joint tracker suites share: the SciPy reference file, conversions
// between the tracker's matrices and Eigen, and models by transfer function.

#include <gtest/gtest.h>

#include <Eigen/Core>
#include <cmath>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "model_fixtures.h"
#include "vantrel/joint_tracker/detail/joint_controller_bundle.h"
#include "vantrel/joint_tracker/detail/transfer_function.h"
#include "vantrel/joint_tracker/joint_tracker_config.h"
#include "vantrel/joint_tracker/detail/matrix.h"
#include "vantrel/joint_tracker/detail/matrix_operations.h"
#include "vantrel/joint_tracker/joint_trajectory.h"
#include "vantrel/testing/json_reference.h"

namespace vantrel::joint_tracker::testing {

using Json = nlohmann::json;

inline const Json& Reference() {
  static const Json reference = vantrel::testing::ReadReferenceJson(VANTREL_JOINT_TRACKER_REFERENCE_JSON);
  return reference;
}

inline Eigen::MatrixXd ToEigen(const detail::Matrix& m) { return detail::ToColumnMajorMatrix(m); }

inline Eigen::MatrixXd EigenFromJson(const Json& rows) { return vantrel::testing::MatrixFromJson(rows); }

inline Eigen::VectorXd ToEigen(const std::vector<double>& v) {
  return Eigen::Map<const Eigen::VectorXd>(v.data(), static_cast<Eigen::Index>(v.size()));
}

inline std::vector<double> Doubles(const Json& values) { return values.get<std::vector<double>>(); }

/// num(s)/den(s), coefficients highest power first.
struct TransferFunction {
  std::vector<double> numerator;
  std::vector<double> denominator;
};

/// A first-order lag 1/(τ·s + 1).
inline TransferFunction Lag(double time_constant_s) { return {{1.0}, {time_constant_s, 1.0}}; }

/// A unit-gain second-order mode ω²/(s² + 2ζω·s + ω²).
inline TransferFunction Mode(double frequency_hz, double damping_ratio) {
  const double w = 2.0 * 3.14159265358979323846 * frequency_hz;
  return {{w * w}, {1.0, 2.0 * damping_ratio * w, w * w}};
}

/// Writes a joint-controller bundle (manifest and artifact) whose axis k,
/// numbered k, has the k-th transfer function.
inline void WriteBundle(const std::filesystem::path& directory, const std::vector<TransferFunction>& axes) {
  Json artifact = vantrel::testing::JointControllerArtifact(static_cast<int>(axes.size()));
  for (std::size_t k = 0; k < axes.size(); ++k) {
    artifact["axes"][k]["numerator"] = axes[k].numerator;
    artifact["axes"][k]["denominator"] = axes[k].denominator;
  }
  vantrel::testing::WriteJointControllerBundle(
      directory, artifact,
      vantrel::testing::JointControllerManifest(static_cast<int>(axes.size()), "joint_controller_models.json"));
}

/// A runtime model driving joint `axis` with `tf`.
inline detail::JointAxisRuntimeModel Model(std::int32_t axis, const TransferFunction& tf) {
  detail::JointAxisRuntimeModel model;
  model.axis = axis;
  model.numerator = tf.numerator;
  model.denominator = tf.denominator;
  return model;
}

/// The forced-response matrix G of `tf` discretised at `sample_time_s`.
inline detail::Matrix ForcedResponse(const TransferFunction& tf, double sample_time_s, int horizon) {
  const auto discrete =
      detail::DiscretizeZeroOrderHold(detail::RealizeTransferFunction(tf.numerator, tf.denominator), sample_time_s);
  return detail::BuildPredictionMatrices(discrete, horizon).second;
}

/// A matrix given row by row.
inline detail::Matrix MatrixOfRows(std::initializer_list<std::initializer_list<double>> rows) {
  detail::Matrix m(rows.size(), rows.begin()->size());
  std::size_t k = 0;
  for (const auto& row : rows)
    for (double v : row) m.data[k++] = v;
  return m;
}

/// G of a 5 Hz mode with ζ = 0.7 at 4 ms.
inline detail::Matrix ModeForcedResponse(int horizon) { return ForcedResponse(Mode(5.0, 0.7), 0.004, horizon); }

/// A sample of positions only.
inline JointSample Sample(std::vector<double> positions, double time_s = 0.0) {
  JointSample sample;
  sample.positions_rad = std::move(positions);
  sample.time_s = time_s;
  return sample;
}

/// A configuration of `joints` joints at `sample_time_s`, every joint modelled.
inline JointTrackerConfig Config(std::uint64_t joints, double sample_time_s = 0.01) {
  JointTrackerConfig config;
  config.num_joints = joints;
  config.sample_time_s = sample_time_s;
  return config;
}

/// Positions of every sample, row by row.
inline std::vector<std::vector<double>> PositionRows(const JointTrajectory& trajectory) {
  std::vector<std::vector<double>> rows;
  for (const JointSample& sample : trajectory.samples()) rows.push_back(sample.positions_rad);
  return rows;
}

/// A smooth move of `joints` joints over `samples` samples: joint j goes
/// from 0.1·j to 0.1·j + amplitude·(j + 1) with a cosine ramp, then rests.
inline std::vector<std::vector<double>> SmoothMove(std::size_t samples, std::size_t joints, double amplitude,
                                                   std::size_t ramp_samples) {
  std::vector<std::vector<double>> rows(samples, std::vector<double>(joints));
  for (std::size_t k = 0; k < samples; ++k) {
    const double f = k >= ramp_samples ? 1.0 : static_cast<double>(k) / static_cast<double>(ramp_samples);
    const double s = 0.5 - 0.5 * std::cos(3.14159265358979323846 * f);
    for (std::size_t j = 0; j < joints; ++j) {
      rows[k][j] = 0.1 * static_cast<double>(j) + amplitude * static_cast<double>(j + 1) * s;
    }
  }
  return rows;
}

}  // namespace vantrel::joint_tracker::testing
