#pragma once

#include <Eigen/Core>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "vantrel/control/model/model_bundle.h"
#include "vantrel/control/runtime/matrix_types.h"
#include "vantrel/control/runtime/modal_feature_service.h"
#include "vantrel/control/runtime/modal_inference_constants.h"
#include "vantrel/control/runtime/modal_inference_records.h"
#include "vantrel/control/runtime/pose_mode_source.h"
#include "vantrel/control/runtime/robot_state.h"
#include "vantrel/control/runtime/shared_impulse_policy.h"

namespace vantrel::control::runtime {

/// Resolves the vibration modes every shaped axis is shaped for: inferred by
/// the shaper network from robot states, given explicitly by the caller, or
/// taken from fitted modes, and, for axes that share one impulse, combined
/// into one shared set.
///
/// It prefers stable parameters over fresh ones, all until `Reset`:
/// - an axis keeps the mode count of its first proposal (one or two with a
///   version-1 bundle, up to four with a version-2 one): a later proposal
///   with more modes is cut to that count, one with fewer is completed with
///   the modes the axis holds;
/// - an invalid prediction (see `ModalParamsAreValid`) is replaced by the
///   axis's held, else last valid, else bounded fallback parameters, and
///   from then on the axis keeps delivering its held parameters;
/// - a stream keeps the modes of its first request;
/// - shared rows keep their source (axis, mode) and freeze once they leave
///   the operational band (`SharedParamsWithSourcesForAxes`).
///
/// Inference needs the model resources of the second constructor, which must
/// outlive the service; without them explicit and fitted modes still work.
/// Not thread-safe: one caller at a time, and the feature service and model
/// workspace are not used by anyone else meanwhile. Movable, not copyable; a
/// moved-from service may only be destroyed or assigned to.
class ModalInferenceService {
 public:
  /// Delay in samples of the ZVD impulse of a modal parameter matrix; ranks
  /// the axes under `MAX_DELAY_AXIS`.
  using DelayEvaluator = std::function<std::size_t(const ModalParameterMatrix&)>;

  /// A service without model resources: explicit and fitted modes only.
  /// @param probability_threshold an axis's modes past the first are used
  ///   when its order probability is strictly above it; any finite value.
  /// @throws native::InvalidArgumentError "num_axes must be positive" (field
  ///   "num_axes"), then "probability_threshold must be finite" (field
  ///   "probability_threshold").
  ModalInferenceService(std::size_t num_axes, double probability_threshold, SharedImpulsePolicy policy);

  /// A service that infers modes through `feature_service` and the network
  /// of `bundle` with `workspace` (made for `bundle`); each axis proposes up
  /// to the bundle's mode count for it (`ModelBundle::mode_counts`).
  /// @throws as the first constructor, then native::InvalidShapeError "modal
  ///   resources must match num_axes" (field "num_axes") when the feature
  ///   service or the bundle has another axis count.
  ModalInferenceService(ModalFeatureService& feature_service, const control::model::ModelBundle& bundle,
                        control::model::ModelWorkspace& workspace, std::size_t num_axes,
                        double probability_threshold, SharedImpulsePolicy policy);

  ModalInferenceService(ModalInferenceService&&) noexcept;
  ModalInferenceService& operator=(ModalInferenceService&&) noexcept;
  ModalInferenceService(const ModalInferenceService&) = delete;
  ModalInferenceService& operator=(const ModalInferenceService&) = delete;
  ~ModalInferenceService();

  std::size_t num_axes() const;
  double probability_threshold() const;
  SharedImpulsePolicy policy() const;
  /// True for a service built with model resources.
  bool has_model_resources() const;

  /// Forgets everything learnt between calls: mode counts, held and last
  /// valid parameters, fallback latches, the stream's modes and the shared
  /// rows. Resources, threshold, policy and delay evaluator stay.
  void Reset();

  /// Takes every inferred pose's modes from `source` instead of the
  /// bundle's networks (null: the networks again, as before). Each axis
  /// then proposes all the modes the source gives it, as with an order
  /// probability of 1 (above any threshold but 1), and every per-axis rule
  /// applies to them as to the networks' outputs. The features are not
  /// built, and a service without model resources infers from the source
  /// alone. `source` must outlive the service or be replaced first; it
  /// must give `num_axes()` matrices per state.
  void SetPoseModeSource(PoseModeSource* source);

  /// Installs the evaluator `MAX_DELAY_AXIS` ranks axes by, replacing any.
  /// @throws native::InvalidArgumentError "delay evaluator must be callable"
  ///   (field "delay_evaluator") for an empty function.
  void SetDelayEvaluator(DelayEvaluator delay_evaluator);

  // --- Per-axis modes ------------------------------------------------------

  /// True for at least one row, exactly two columns, finite entries,
  /// frequencies > 0 and damping ratios strictly between 0 and 1.
  static bool ModalParamsAreValid(const ModalParameterMatrix& params) noexcept;

  /// `params` made valid row by row: a frequency that is not finite and
  /// positive becomes `FALLBACK_NATURAL_FREQUENCY_RAD_PER_S`, a damping ratio
  /// that is not finite `FALLBACK_DAMPING_RATIO`; then frequencies are at
  /// least 1e-6 and damping ratios within [1e-6, 0.999999]. A matrix without
  /// rows or not two columns wide becomes the one fallback mode.
  static ModalParameterMatrix BoundedInitialAxisParams(const ModalParameterMatrix& params);

  /// One matrix per fitted entry, one row (frequency, damping) per mode;
  /// values are not validated.
  /// @throws native::InvalidArgumentError "fitted modes must use consecutive
  ///   axes and nonempty modes" unless entry i has `axis_index` i and modes.
  static AxisModalParams AxisParamsFromFittedModes(const std::vector<FittedAxisModes>& fitted_modes);

  /// Copies of the request's velocities and accelerations.
  /// @throws native::InvalidShapeError "trajectory derivatives must align
  ///   with states" unless both are present with one row per state and the
  ///   same column count. Non-finite entries are accepted.
  static std::pair<native::RowMajorMatrixXd, native::RowMajorMatrixXd> ValidateDerivatives(
      const ModalInferenceRequest& request);

  /// `proposed` fitted to the axis's mode count c: the first proposal sets
  /// c and passes unchanged; a later one of at least c rows gives its first
  /// c rows, one of fewer is completed row by row, each missing row r taken
  /// from row r of the axis's held parameters, else of its last valid ones,
  /// else the proposal's own first row.
  /// @throws native::Error code IndexOutOfRange (field "axis") for an axis at
  ///   or past `num_axes()`; native::InvalidShapeError "proposed parameters
  ///   must be a nonempty [modes, 2] matrix".
  ModalParameterMatrix ConformAxisModeStructure(std::size_t axis, const ModalParameterMatrix& proposed);

  /// The parameters the axis delivers for `params`: `params` itself while
  /// they are valid and the axis has never fallen back; otherwise the
  /// axis's held parameters, which an invalid `params` first sets to the
  /// held, else last valid, else bounded parameters. Valid `params` always
  /// become the axis's last valid parameters.
  /// @throws native::Error code IndexOutOfRange (field "axis").
  ModalParameterMatrix ValidateAxisParams(std::size_t axis, const ModalParameterMatrix& params);

  /// The modes of every axis from one network evaluation: row a of
  /// `mode_outputs` = (ω₁, ln ζ₁, ω₂, ln ζ₂, …) gives, for an axis of m
  /// modes, modes (ω₁, ζ₁) … (ωₘ, ζₘ) when `order_probabilities[a]` is
  /// strictly above the threshold (or NaN), else (ω₁, ζ₁) alone; then the
  /// axis's mode count and validation apply. With a bundle, m is the
  /// bundle's count for the axis and `mode_outputs` has its width, 2 times
  /// the bundle's largest count (the columns past an axis's modes are not
  /// read); without one, every axis has m = columns / 2 for 4, 6 or 8
  /// columns. The call changes nothing unless it completes.
  /// @throws native::InvalidShapeError "model outputs must have shapes [axes]
  ///   and [axes, 4]", followed by "; with this bundle [axes] and [axes,
  ///   <2·m>]" when the bundle's outputs are not 4 wide.
  AxisModalParams AxisParamsFromModelOutputs(const Eigen::VectorXd& order_probabilities,
                                             const native::RowMajorMatrixXd& mode_outputs);

  /// Features, network and per-axis rules for each state in order; each
  /// state advances the per-axis history, and a failing state leaves the
  /// earlier states' updates in place.
  /// @throws native::InvalidArgumentError "states must not be empty" (field
  ///   "states"), "model resources are required for inference";
  ///   native::InvalidShapeError "model sequence output sample count
  ///   mismatch", "model outputs must be [axes, 1] and [axes, 4]" (followed
  ///   by "; with this bundle [axes, 1] and [axes, <2·m>]" for a bundle whose
  ///   outputs are not 4 wide); the errors of the feature service and the
  ///   network.
  FittedModeSequence InferSequenceWithOrders(const std::vector<RobotState>& states);
  /// The fitted modes of `InferSequenceWithOrders`.
  std::vector<std::vector<FittedAxisModes>> InferSequence(const std::vector<RobotState>& states);
  /// The fitted modes of one state.
  std::vector<FittedAxisModes> InferFittedModes(const RobotState& state);
  /// The modes the network gives at each of `states` (one [modes, 2] matrix
  /// per axis, every mode of the axis where the order probability is
  /// strictly above the threshold, else the first), with none of the
  /// per-axis rules: nothing is conformed,
  /// validated or held, and the service learns nothing from the call.
  /// @throws as `InferSequenceWithOrders`.
  std::vector<AxisModalParams> InferPoseModes(const std::vector<RobotState>& states);

  /// A copy of `axis_params` after checking it.
  /// @throws native::InvalidShapeError "fixed modal parameters length must
  ///   match num_axes"; native::InvalidArgumentError "fixed modal parameters
  ///   must contain valid rows" when any matrix fails `ModalParamsAreValid`.
  AxisModalParams ValidateExplicitSnapshot(const AxisModalParams& axis_params) const;

  /// The modes of every state of `request`:
  /// - ADAPTIVE: inferred for every state, with the order probabilities
  ///   (`stream` is ignored; explicit parameters are refused);
  /// - FIXED with `stream`: the stream's modes, taken by its first request
  ///   from the explicit parameters or inferred at its one state, and kept
  ///   until `Reset`;
  /// - FIXED: the explicit parameters, or the modes inferred at the state
  ///   where the final braking of the commanded motion begins (the last
  ///   sample before the braking's largest jerk change whose change is below
  ///   5 % of it; state 0 for a motion that never brakes), for every state.
  /// @throws native::InvalidArgumentError "states must not be empty" (field
  ///   "states"), "fixed modal parameters cannot be combined with adaptive
  ///   inference"; native::InvalidShapeError "stream modal requests require
  ///   exactly one state", "trajectory derivatives must align with states"
  ///   (fixed requests outside a stream, also with explicit parameters); the
  ///   errors of inference and `ValidateExplicitSnapshot`.
  ModalInferenceResult Resolve(const ModalInferenceRequest& request);

  /// `Resolve` of a FIXED request outside a stream with the modes every
  /// state shares held once: `axis_params` has a single entry, the rest of
  /// the result is as `Resolve` gives it. Spares a trajectory one copy of
  /// the modes per sample.
  /// @throws native::InvalidArgumentError "states must not be empty" (field
  ///   "states"), "ResolveFixedOnce requires a fixed request outside a
  ///   stream" (field "strategy") for an ADAPTIVE or stream request; then
  ///   the fixed errors of `Resolve`.
  ModalInferenceResult ResolveFixedOnce(const ModalInferenceRequest& request);

  // --- Shared impulses -------------------------------------------------------
  //
  // When all axes share one ZVD impulse, one modal parameter matrix stands
  // for all of them. Its rows carry their source, (axis, mode row) of the
  // per-axis parameters, as a second [rows, 2] matrix of doubles. The first
  // shared call after a reset fixes the number of shared rows and their
  // sources; later calls update each row from the same source, and a row
  // whose source disappears, or whose values leave the operational band
  // (frequency ≥ MIN_OPERATIONAL_COMBINED_WN_RAD_PER_S, damping within
  // [MIN_OPERATIONAL_COMBINED_ZETA, MAX_OPERATIONAL_COMBINED_ZETA]), is
  // clamped into the band and frozen there until `Reset`.

  /// The operational modes of all axes in axis and row order (frequency ≥
  /// 4π rad/s, damping ≤ 0.3; a NaN never qualifies), with their sources;
  /// an axis with no operational mode contributes its first mode. An empty
  /// list gives two 0 × 2 matrices.
  /// @throws native::InvalidShapeError "axis modal parameters must be
  ///   nonempty [modes, 2]" for the first axis matrix without rows or not
  ///   two columns wide.
  static std::pair<ModalParameterMatrix, ModalParameterMatrix> CombineOperationalModes(
      const AxisModalParams& axis_params);

  /// `shared_params` with sources `sources` passed through the shared-row
  /// latch (see above); returns the shared parameters and the latched
  /// sources, and keeps the parameters as `last_valid_shared_params`. A NaN
  /// is neither tested against the band nor clamped.
  /// @throws native::InvalidShapeError "shared parameters and sources must
  ///   match nonempty [modes, 2]"; native::Error code ModelState "shared
  ///   modal latch state is incomplete". A failing call changes nothing.
  std::pair<ModalParameterMatrix, ModalParameterMatrix> StabilizeSharedModes(const ModalParameterMatrix& shared_params,
                                                                             const ModalParameterMatrix& sources);

  /// The shared parameters of `axis_params` (one matrix per axis) under the
  /// policy, and their sources: AXIS0 axis 0's modes; MAX_DELAY_AXIS the
  /// modes of the axis with the largest delay (the evaluator is called once
  /// per axis in order; ties keep the lowest axis); COMBINE_ALL_MODES
  /// `CombineOperationalModes`; then `StabilizeSharedModes`. The selected
  /// modes are not validated.
  /// @throws native::InvalidShapeError "axis_params must have length
  ///   <num_axes> (one matrix per axis); got <n>" (first); native::InvalidArgumentError "max_delay_axis
  ///   requires a delay evaluator", "shared provenance is unavailable for
  ///   per_axis policy"; the errors of the combination and the latch; what
  ///   the delay evaluator throws, unchanged.
  std::pair<ModalParameterMatrix, ModalParameterMatrix> SharedParamsWithSourcesForAxes(
      const AxisModalParams& axis_params);

  /// The matrices to shape the axes with: under PER_AXIS a copy of
  /// `axis_params` (the shared rows are not touched), otherwise the shared
  /// parameters of `SharedParamsWithSourcesForAxes` once per axis.
  /// @throws native::InvalidShapeError "axis_params must have length
  ///   <num_axes> (one matrix per axis); got <n>"; the errors of `SharedParamsWithSourcesForAxes`.
  AxisModalParams SharedParamsForAxes(const AxisModalParams& axis_params);

  /// The shared parameters of the last successful shared call; absent after
  /// construction and `Reset` until then.
  std::optional<ModalParameterMatrix> last_valid_shared_params() const;

  /// Opaque; defined inside the library.
  struct Impl;

 private:
  // The work of `InferSequenceWithOrders`, with the modes kept as matrices:
  // per state the modes of every axis, and the order probabilities (states
  // by axes). Same checks and errors.
  std::pair<std::vector<AxisModalParams>, native::RowMajorMatrixXd> InferAxisParamsWithOrders(
      const std::vector<RobotState>& states);
  // The per-axis rules over one state's proposals, one matrix per axis:
  // conformed and validated as `AxisParamsFromModelOutputs` does; a failing
  // call changes nothing.
  AxisModalParams AxisParamsFromProposals(const AxisModalParams& proposals);

  std::unique_ptr<Impl> impl_;
};

}  // namespace vantrel::control::runtime
