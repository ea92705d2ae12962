#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "vantrel/control/model/model_bundle_calibration.h"
#include "vantrel/control/model/model_bundle_domain.h"
#include "vantrel/control/model/shaper_net.h"
#include "vantrel/control/model/shaper_runtime_feature_schema.h"

namespace vantrel::control::model {

class ModelWorkspace;

/// Order outputs [axes, 1] and mode outputs [axes, 2·max_mode_count()] of
/// one feature matrix ([axes, 4] for a version-1 bundle).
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
  /// The manifest's `native_artifact_schema_version` selects the artifact
  /// format, and the artifact's `version` must equal it:
  /// `SHAPER_CORE_ARTIFACT_VERSION` (1), two modes per axis, heads of widths
  /// 1 and 4; or the opt-in `SHAPER_CORE_MULTI_MODE_ARTIFACT_VERSION` (2),
  /// one to `SHAPER_CORE_MAX_MODES_PER_AXIS` (4) modes per axis, an order
  /// head of width 1 and a mode head of width 2·m for the axis's m modes.
  ///
  /// Errors name the file first, then carry the JSON pointer of the offending
  /// value as field:
  /// @throws native::NotFoundError when either file is missing or cannot be
  ///   opened (field: the file name).
  /// @throws native::ArtifactError for invalid JSON (a repeated key
  ///   included), a missing or unknown key, a value of the wrong kind, or
  ///   feature metadata and axes that disagree between the two files; "<file>
  ///   is larger than the 268435456 bytes a bundle file may hold" (field
  ///   "/", `native::bundle_file::kMaxBundleFileBytes`) for a file refused
  ///   before it is read.
  /// @throws native::UnsupportedError for an unsupported schema, version,
  ///   numeric encoding, model type, operator or head width:
  ///   - "<manifest> uses an unsupported schema version; native_artifact_
  ///     schema_version <v> is neither 1 nor 2" (field "/schema_version");
  ///   - "<artifact> uses unsupported artifact version; version <v> is
  ///     neither 1 nor 2" (field "/version");
  ///   - two versions that disagree: version 2 is opt-in in both files, so
  ///     the file that claims it alone is refused as a version-1 reader
  ///     refuses it, "<artifact> uses unsupported artifact version" (field
  ///     "/version") or "<manifest> uses an unsupported schema version"
  ///     (field "/schema_version");
  ///   - version 1: "<artifact> production heads must have widths 1 and 4"
  ///     (field "/axes/<a>");
  ///   - version 2: "<artifact> order head must have width 1" (field
  ///     "/axes/<a>/order_head/out_features"), "<artifact> mode head must
  ///     have 2, 4, 6 or 8 outputs, a (wn rad/s, ln zeta) pair for each of 1
  ///     to 4 modes; it has <w>" (field "/axes/<a>/mode_head/out_features");
  ///   - "<artifact> layers must be at most 64 per axis; axis <a> has <n>"
  ///     (field "/axes/<a>/layers"), `SHAPER_CORE_MAX_BODY_LAYERS` hidden
  ///     layers being far more than any bundle needs.
  ///
  /// The manifest may state the bundle's `domain`, the payloads and poses it
  /// was calibrated for (see `ModelBundleDomain`): an object with the
  /// optional members `payload_kg` ([lower, upper]) and `joint_lower_rad` /
  /// `joint_upper_rad` (one angle per base joint of the schema). It is read
  /// after every other manifest field and refused as native::ArtifactError
  /// under "/domain" (an unknown member, a value of the wrong kind or count,
  /// a number that is not finite, a negative payload, bounds out of order).
  ///
  /// The manifest may also state what the networks were fitted with (see
  /// `ModelBundleCalibration`): an object `calibrated_with` with the
  /// optional members `sample_time_s`, `side_length_m`, `base_height_m`,
  /// `payload_kg`, `urdf` ({"path", "sha256"}, and optionally the joints
  /// the bundle's columns are, "joint_names", and those held still,
  /// "held_joints") and `tool_frame`. It is read after the
  /// domain and refused as native::ArtifactError under "/calibrated_with"
  /// (an unknown member, a value of the wrong kind, a number that is not
  /// finite or out of its range, a payload outside the domain's, a digest
  /// that is not 64 lower-case hexadecimal digits). A manifest without it
  /// loads as before.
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
  /// The weights artifact's version: `SHAPER_CORE_ARTIFACT_VERSION` or
  /// `SHAPER_CORE_MULTI_MODE_ARTIFACT_VERSION` (0 for a moved-from bundle).
  std::int64_t artifact_version() const;
  /// How many modes each axis's network gives, in axis order: 2 for every
  /// axis of a version-1 bundle, 1 to 4 under version 2 (empty for a
  /// moved-from bundle).
  std::vector<std::int64_t> mode_counts() const;
  /// The largest of `mode_counts()` (2 for a version-1 bundle, 0 for a
  /// moved-from one): the mode outputs have twice as many columns.
  std::int64_t max_mode_count() const;
  /// The manifest's `domain`: absent when the manifest states none (a bundle
  /// for everywhere) and for a moved-from bundle. Lives as long as the
  /// bundle's implementation.
  const std::optional<ModelBundleDomain>& domain() const;
  /// The manifest's `calibrated_with`: absent when the manifest states none
  /// (every bundle written before it) and for a moved-from bundle. Lives as
  /// long as the bundle's implementation.
  const std::optional<ModelBundleCalibration>& calibrated_with() const;

  /// Evaluates every axis network on its row of `features` ([axes,
  /// input_features], row a for axis a).
  ///
  /// Returns the order outputs [axes, 1], the sigmoid of the order logit with
  /// NaN replaced by 0.5 and clamped to [1e-6, 0.999999], and the raw mode
  /// outputs [axes, 2·max_mode_count()]: mode k of axis a is (natural
  /// frequency in rad/s, log of its damping ratio) at columns 2k and 2k + 1
  /// for k below `mode_counts()[a]`; the columns past an axis's modes are
  /// NaN. A version-1 bundle gives [axes, 4], (ω₁, ln ζ₁, ω₂, ln ζ₂), with
  /// no NaN of its own. Non-finite features are not refused; they flow
  /// through the arithmetic.
  ///
  /// @throws native::InvalidShapeError "workspace belongs to a different
  ///   model bundle", field "workspace", checked first.
  /// @throws native::InvalidShapeError "features must be [axes,
  ///   input_features]", field "features".
  /// @throws native::ArtifactError "<artifact> network of axis <a> gives a
  ///   non-finite mode output from finite features: its weights overflow
  ///   single precision" (field "/axes/<a>") when a row of finite features
  ///   gives a mode output that is not finite.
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
