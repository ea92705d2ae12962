#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <utility>
#include <vector>

#include "vantrel/control/model/shaper_net.h"
#include "vantrel/control/model/shaper_runtime_feature_schema.h"

namespace vantrel::control::model {

class ModelWorkspace;

/// Order outputs [axes, 1] and mode outputs [axes, 4] of one feature matrix.
using ModalNetworkOutputs = std::pair<RowMajorMatrixXf, RowMajorMatrixXf>;
/// Order and mode outputs of a sequence of feature matrices, one element per
/// input matrix in input order.
using ModalNetworkOutputSequence = std::pair<std::vector<RowMajorMatrixXf>, std::vector<RowMajorMatrixXf>>;

/// A loaded shaper network bundle: the runtime feature schema and one network
/// per shaped axis, evaluated in single precision.
///
/// Immutable once loaded: concurrent inference on one bundle is safe, with
/// one shared workspace or several. Move-only; moving keeps workspaces bound
/// (they follow the implementation, not the handle). A moved-from bundle may
/// only be destroyed or assigned to.
class ModelBundle {
 public:
  struct Impl;

  /// Loads the bundle in `directory`: "model_bundle.json" and the weights
  /// artifact it names ("shaper_models.native.json"), both read strictly.
  ///
  /// Errors name the file first, then carry the JSON pointer of the offending
  /// value as field:
  /// @throws native::NotFoundError when either file is missing or cannot be
  ///   opened (field: the file name).
  /// @throws native::ArtifactError for invalid JSON (a repeated key
  ///   included), a missing or unknown key, a value of the wrong kind, or
  ///   feature metadata and axes that disagree between the two files.
  /// @throws native::UnsupportedError for an unsupported schema, version,
  ///   numeric encoding, model type, operator or head width.
  static ModelBundle Load(const std::filesystem::path& directory);

  explicit ModelBundle(std::unique_ptr<Impl> impl);
  ModelBundle(ModelBundle&&) noexcept;
  ModelBundle& operator=(ModelBundle&&) noexcept;
  ModelBundle(const ModelBundle&) = delete;
  ModelBundle& operator=(const ModelBundle&) = delete;
  ~ModelBundle();

  /// Number of shaped axes, one network each (0 for a moved-from bundle).
  std::int64_t axis_count() const;
  /// The schema read from the manifest; lives as long as the bundle's
  /// implementation.
  const ShaperRuntimeFeatureSchema& feature_schema() const;

  /// Evaluates every axis network on its row of `features` ([axes,
  /// input_features], row a for axis a).
  ///
  /// Returns the order outputs [axes, 1], the sigmoid of the order logit with
  /// NaN replaced by 0.5 and clamped to [1e-6, 0.999999], and the raw mode
  /// outputs [axes, 4]: (natural frequency of mode 1 in rad/s, log of its
  /// damping ratio, the same for mode 2). Non-finite features are not
  /// refused; they flow through the arithmetic.
  ///
  /// @throws native::InvalidShapeError "workspace belongs to a different
  ///   model bundle", field "workspace", checked first.
  /// @throws native::InvalidShapeError "features must be [axes,
  ///   input_features]", field "features".
  ModalNetworkOutputs InferBatch(const RowMajorMatrixXf& features, ModelWorkspace& workspace) const;

  /// `InferBatch` on each matrix in order. An empty sequence returns two
  /// empty vectors without looking at the workspace. The first failing
  /// matrix ends the call with its error and nothing is returned.
  ModalNetworkOutputSequence InferSequence(const std::vector<RowMajorMatrixXf>& features,
                                           ModelWorkspace& workspace) const;

 private:
  friend class ModelWorkspace;
  std::unique_ptr<Impl> impl_;
};

/// Binds inference calls to the one bundle it was made from: inference
/// refuses a workspace of any other bundle, also one loaded from the same
/// directory. Holds no buffers; does not keep the bundle alive. Owned by the
/// caller; move-only.
class ModelWorkspace {
 public:
  explicit ModelWorkspace(const ModelBundle& bundle);
  ModelWorkspace(ModelWorkspace&&) noexcept;
  ModelWorkspace& operator=(ModelWorkspace&&) noexcept;
  ModelWorkspace(const ModelWorkspace&) = delete;
  ModelWorkspace& operator=(const ModelWorkspace&) = delete;
  ~ModelWorkspace();

 private:
  friend class ModelBundle;
  struct Binding {
    const ModelBundle::Impl* bundle;
  };
  std::unique_ptr<Binding> binding_;
};

}  // namespace vantrel::control::model
