/*
 * Creates the scratch state that model queries compute in and binds it to one loaded model, which
 * it keeps alive through shared ownership. Library code reaches that state through CheckedImpl,
 * which confirms the pairing first.
 */
#include <utility>

#include "dynamics_workspace_impl.h"
#include "vantrel/native/error_types.h"

namespace vantrel::util {

// The model member is declared first, so the later initialisers can read through it once owner has
// been moved from.
DynamicsWorkspace::Impl::Impl(std::shared_ptr<const DynamicsModel::Impl> owner)
    : model(std::move(owner)),
      data(model->model),
      gravity_model(model->model),
      gravity_data(gravity_model),
      configuration(Eigen::VectorXd::Zero(model->model.nq)) {}

DynamicsWorkspace::DynamicsWorkspace(const DynamicsModel& model) {
  if (!model.impl_) {
    throw native::InvalidArgumentError("DynamicsWorkspace requires a loaded DynamicsModel", "model");
  }
  impl_ = std::make_unique<Impl>(model.impl_);
}

DynamicsWorkspace::DynamicsWorkspace(DynamicsWorkspace&& other) noexcept = default;
DynamicsWorkspace& DynamicsWorkspace::operator=(DynamicsWorkspace&& other) noexcept = default;
DynamicsWorkspace::~DynamicsWorkspace() = default;

// Compares identity, not content: two models loaded separately from one URDF do not match. A
// moved-from workspace is refused too.
DynamicsWorkspace::Impl& DynamicsWorkspace::CheckedImpl(const DynamicsModel& model) {
  if (!impl_ || !model.impl_ || impl_->model != model.impl_) {
    throw native::InvalidArgumentError("DynamicsWorkspace belongs to a different DynamicsModel", "workspace");
  }
  return *impl_;
}

// The hint only grows: 50 after 200 leaves 200.
void DynamicsWorkspace::PrepareBatch(std::size_t n) {
  if (impl_ && n > impl_->batch_capacity_hint) impl_->batch_capacity_hint = n;
}

void DynamicsWorkspace::PrepareInverseKinematics() {
  if (impl_) impl_->prepared_for_inverse_kinematics = true;
}

}  // namespace vantrel::util
