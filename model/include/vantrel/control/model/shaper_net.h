#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <Eigen/Core>

namespace vantrel::control::model {

/// Single-precision row-major matrix: network weights (out features by in
/// features), feature matrices (axes by input features) and outputs.
using RowMajorMatrixXf = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

/// Kind of a body layer.
enum class ShaperLayerKind : std::int32_t {
  LINEAR_RELU = 0,  ///< a linear layer followed by a rectifier
};

/// One body layer: y = max(0, W x + b).
struct ShaperDenseLayer {
  ShaperLayerKind kind = ShaperLayerKind::LINEAR_RELU;
  RowMajorMatrixXf weight;  ///< out features by in features
  Eigen::VectorXf bias;     ///< out features
};

/// One output head: y = W x + b (the order head adds its sigmoid at
/// inference).
struct ShaperLinearHead {
  RowMajorMatrixXf weight;  ///< head width by in features
  Eigen::VectorXf bias;     ///< head width
};

/// The small feed-forward network of one shaped axis: a chain of ReLU layers
/// and two heads on the last layer's output, an order head (probability that
/// the modes past the first are present) and a mode head (the parameters of
/// the axis's modes: two in a version-1 bundle, one to four in a version-2
/// one).
///
/// Construction checks that the dimensions chain; a built network never
/// changes. Move-only; a moved-from network may only be destroyed or
/// assigned to.
class ShaperNet {
 public:
  /// Takes the layers and heads by value and keeps them once every check has
  /// passed.
  ///
  /// @throws native::InvalidArgumentError "input_feature_count must be
  ///   positive", field "input_feature_count", when it is below 1.
  /// @throws native::InvalidShapeError "body layer dimensions are
  ///   disconnected", field "body_layers", artifact "layer=<i>", for the
  ///   first body layer with no rows, a column count other than the previous
  ///   width, or a bias length other than its row count.
  /// @throws native::InvalidShapeError "order_head dimensions are invalid" /
  ///   "mode_head dimensions are invalid", field "order_head" / "mode_head",
  ///   for a head failing the same test against the last width. Head widths
  ///   are otherwise free.
  ShaperNet(std::int64_t input_feature_count, std::vector<ShaperDenseLayer> body_layers,
            ShaperLinearHead order_head, ShaperLinearHead mode_head);
  ShaperNet(ShaperNet&&) noexcept;
  ShaperNet& operator=(ShaperNet&&) noexcept;
  ShaperNet(const ShaperNet&) = delete;
  ShaperNet& operator=(const ShaperNet&) = delete;
  ~ShaperNet();

  std::int64_t input_feature_count() const;
  /// Output width of the order head (1 in a loaded bundle).
  std::int64_t order_feature_count() const;
  /// Output width of the mode head (4 in a version-1 bundle, 2·m for m
  /// modes in a version-2 one).
  std::int64_t mode_feature_count() const;

  struct Impl;

 private:
  friend struct ShaperNetAccess;  // inference reads the layers
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantrel::control::model
