/*
 * Loads a shaper bundle from its directory and answers questions about it. The manifest is read
 * first, since the schema, axis count, artifact version and weights path it yields are what the
 * weights reader needs. Everything ends up in one heap-allocated Impl, which a move hands over,
 * leaving the source bundle empty. A ModelWorkspace remembers the address of that Impl, and
 * inference compares the two before it runs.
 */
#include "vantrel/control/model/model_bundle.h"

#include "artifact_json.h"
#include "manifest_calibrated_with.h"
#include "model_bundle_manifest.h"
#include "shaper_net_impl.h"
#include "vantrel/control/model/model_constants.h"
#include "weights_artifact.h"

namespace vantrel::control::model {
namespace fs = std::filesystem;

ModelBundle ModelBundle::Load(const fs::path& directory) {
  const fs::path manifest_path = directory / MODEL_BUNDLE_FILENAME;
  std::int64_t axis_count = 0;
  std::int64_t artifact_version = 0;
  fs::path weights_path;
  std::optional<ModelBundleDomain> domain;
  const detail::Json manifest = detail::ReadArtifactJson(manifest_path, /*strict=*/true);
  // Fills axis_count, weights_path, artifact_version and domain by reference, so it must precede
  // both readers below: one takes the domain, the other opens weights_path.
  ShaperRuntimeFeatureSchema schema =
      detail::ReadModelBundleManifest(manifest, manifest_path, axis_count, weights_path, artifact_version, domain);
  std::optional<ModelBundleCalibration> calibrated_with =
      detail::ReadManifestCalibratedWith(manifest, manifest_path, domain);

  std::vector<ShaperNet> networks =
      detail::ReadShaperNetworks(detail::ReadArtifactJson(weights_path, /*strict=*/true), weights_path,
                                 {schema, axis_count, artifact_version, manifest_path});
  std::vector<std::int64_t> mode_counts;
  mode_counts.reserve(networks.size());
  // Mode heads hold two outputs per mode, so a width of 4 counts as 2 modes.
  for (const ShaperNet& network : networks) mode_counts.push_back(network.mode_feature_count() / 2);
  return ModelBundle(std::make_unique<Impl>(
      Impl{std::move(schema), std::move(networks), artifact_version, std::move(mode_counts), std::move(domain),
           std::move(calibrated_with), std::move(weights_path)}));
}

ModelBundle::ModelBundle(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here rather than in the class, because destroying the unique_ptr needs the complete
// Impl.
ModelBundle::ModelBundle(ModelBundle&&) noexcept = default;
ModelBundle& ModelBundle::operator=(ModelBundle&&) noexcept = default;
ModelBundle::~ModelBundle() = default;

std::int64_t ModelBundle::axis_count() const {
  return impl_ ? static_cast<std::int64_t>(impl_->networks.size()) : 0;
}

// Must not be called on a moved-from bundle: it dereferences impl_ with no empty fallback.
const ShaperRuntimeFeatureSchema& ModelBundle::feature_schema() const { return impl_->feature_schema; }

std::int64_t ModelBundle::artifact_version() const { return impl_ ? impl_->artifact_version : 0; }

std::vector<std::int64_t> ModelBundle::mode_counts() const {
  return impl_ ? impl_->mode_counts : std::vector<std::int64_t>{};
}

std::int64_t ModelBundle::max_mode_count() const {
  return impl_ ? impl_->max_mode_count() : 0;
}

const std::optional<ModelBundleDomain>& ModelBundle::domain() const {
  // A static, so that the returned reference stays valid when a moved-from bundle has no Impl.
  static const std::optional<ModelBundleDomain> kNone;
  return impl_ ? impl_->domain : kNone;
}

const std::optional<ModelBundleCalibration>& ModelBundle::calibrated_with() const {
  static const std::optional<ModelBundleCalibration> kNone;
  return impl_ ? impl_->calibrated_with : kNone;
}

// Stores the Impl's address, not the bundle's, so a workspace still matches after its bundle is
// moved. It owns nothing of the bundle.
ModelWorkspace::ModelWorkspace(const ModelBundle& bundle)
    : binding_(std::make_unique<Binding>(Binding{bundle.impl_.get()})) {}
ModelWorkspace::ModelWorkspace(ModelWorkspace&&) noexcept = default;
ModelWorkspace& ModelWorkspace::operator=(ModelWorkspace&&) noexcept = default;
ModelWorkspace::~ModelWorkspace() = default;

}  // namespace vantrel::control::model
