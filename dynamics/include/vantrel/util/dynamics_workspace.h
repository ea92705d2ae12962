#pragma once

#include <cstddef>
#include <memory>

#include "vantrel/util/dynamics_model.h"

namespace vantrel::util {

/// The mutable scratch state of the queries of `Dynamics`, owned by one
/// caller and bound for life to the model it was made from.
///
/// The model is immutable and shared; everything a query writes (joint and
/// frame placements, Jacobians, mass matrix, the gravity of a private model
/// copy) lives here, allocated once at construction and reused by every
/// query. Each thread uses its own workspace; a workspace must not serve two
/// queries at once (nothing locks it). It keeps the model's implementation
/// alive, and it works with every `Dynamics` whose model shares that
/// implementation and with no other: a second load of the same file is
/// another model. Movable, not copyable.
class DynamicsWorkspace {
 public:
  /// Allocates the scratch state for `model`.
  ///
  /// @throws native::InvalidArgumentError (field "model") when `model` is a
  ///         moved-from handle.
  explicit DynamicsWorkspace(const DynamicsModel& model);

  DynamicsWorkspace(DynamicsWorkspace&& other) noexcept;
  DynamicsWorkspace& operator=(DynamicsWorkspace&& other) noexcept;
  DynamicsWorkspace(const DynamicsWorkspace&) = delete;
  DynamicsWorkspace& operator=(const DynamicsWorkspace&) = delete;
  ~DynamicsWorkspace();

  /// Opaque; defined inside the library.
  struct Impl;

  /// The scratch state, after checking that this workspace was made for
  /// `model`.
  ///
  /// @throws native::InvalidArgumentError "DynamicsWorkspace belongs to a
  ///         different DynamicsModel" (field "workspace") for a workspace of
  ///         another model or a moved-from workspace.
  Impl& CheckedImpl(const DynamicsModel& model);

  /// Raises the batch capacity hint to at least `n` rows. Advisory only.
  void PrepareBatch(std::size_t n);
  /// Marks the workspace as used for inverse kinematics. Advisory only.
  void PrepareInverseKinematics();

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantrel::util
