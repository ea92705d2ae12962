/*
 * Turns robot states into one [modes, 2] matrix of natural frequency and damping ratio per axis,
 * from the pose mode source if one is set, else from the network. Resolve answers adaptive
 * requests with a set per state, fixed requests with one set repeated, and stream requests with a
 * set kept until Reset. On the inference path, ConformAxisModeStructure settles the mode count of
 * each proposal and ValidateAxisParams then replaces unusable values. Both work on a history per
 * axis, so results depend on the order of the states and on what was inferred since the last
 * Reset.
 */
#include "vantrel/control/runtime/modal_inference_service.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "command/braking_onset.h"
#include "modal_inference_state.h"
#include "vantrel/control/model/model_constants.h"
#include "vantrel/native/error_types.h"

namespace vantrel::control::runtime {
namespace {

// Bounds of the parameters that stand in for an unusable first prediction:
// valid for every shaper, whatever the network produced.
constexpr double kLowestFallbackFrequencyRadS = 1e-6;
// ModalParamsAreValid wants a damping ratio strictly between 0 and 1, so both ends sit just inside
// that range.
constexpr double kLowestFallbackDamping = 1e-6;
constexpr double kHighestFallbackDamping = 0.999999;
constexpr Eigen::Index kMaxModesPerAxis = control::model::SHAPER_CORE_MAX_MODES_PER_AXIS;

std::unique_ptr<ModalInferenceService::Impl> MakeImpl(std::size_t num_axes, double probability_threshold,
                                                      SharedImpulsePolicy policy) {
  if (num_axes == 0) throw native::InvalidArgumentError("num_axes must be positive", "num_axes");
  // A NaN threshold would make the comparison in ProposedModes false for any probability, so the
  // later modes could never be ruled out.
  if (!std::isfinite(probability_threshold)) {
    throw native::InvalidArgumentError("probability_threshold must be finite", "probability_threshold");
  }
  auto impl = std::make_unique<ModalInferenceService::Impl>();
  impl->num_axes = num_axes;
  impl->probability_threshold = probability_threshold;
  impl->policy = policy;
  return impl;
}

// The reverse of AxisParamsFromFittedModes: each entry carries its own position as axis index, and
// the modes keep their row order.
std::vector<FittedAxisModes> ToFittedModes(const AxisModalParams& axis_params) {
  std::vector<FittedAxisModes> fitted;
  fitted.reserve(axis_params.size());
  for (std::size_t axis = 0; axis < axis_params.size(); ++axis) {
    FittedAxisModes entry{axis, {}};
    for (Eigen::Index row = 0; row < axis_params[axis].rows(); ++row) {
      entry.modes.push_back({axis_params[axis](row, 0), axis_params[axis](row, 1)});
    }
    fitted.push_back(std::move(entry));
  }
  return fitted;
}

// The modes one network output proposes for an axis of `mode_count` modes,
// (ω₁, ln ζ₁, ω₂, ln ζ₂, …): all of them only when the order probability is
// strictly above the threshold (a NaN probability cannot rule them out),
// else the first alone.
template <typename Outputs>
ModalParameterMatrix ProposedModes(double probability_threshold, double order_probability, const Outputs& outputs,
                                   Eigen::Index mode_count) {
  // With a threshold of 0.5, a probability of 0.5 keeps one mode and 0.51 keeps all of them. The
  // comparison is written this way round so that NaN takes the second branch.
  const Eigen::Index modes = probability_threshold >= order_probability ? 1 : mode_count;
  ModalParameterMatrix proposal(modes, 2);
  for (Eigen::Index mode = 0; mode < modes; ++mode) {
    proposal(mode, 0) = outputs[2 * mode];
    // The exponential cannot give a negative damping ratio, but an output of 0 gives exactly 1,
    // which ModalParamsAreValid later rejects.
    proposal(mode, 1) = std::exp(outputs[2 * mode + 1]);
  }
  return proposal;
}

// The mode outputs' width a version-1 bundle and a service without one
// have always named in their errors; other widths are added after it.
constexpr Eigen::Index kVersionOneModeColumns = 4;

// The width of the mode outputs of the service's bundle, where it has one.
std::optional<Eigen::Index> BundleModeColumns(const ModalInferenceService::Impl& impl) {
  if (impl.bundle_mode_counts.empty()) return std::nullopt;
  // The axis with the most modes sets the width: counts of 1, 3 and 2 give 6 columns. Axes with
  // fewer modes leave their last columns unread.
  return 2 * static_cast<Eigen::Index>(
                 *std::max_element(impl.bundle_mode_counts.begin(), impl.bundle_mode_counts.end()));
}

// "; with this bundle <shapes>" after a shape error of a bundle whose mode
// outputs are not four wide; nothing otherwise.
std::string BundleShapeDetail(const ModalInferenceService::Impl& impl, const std::string& order_shape) {
  const std::optional<Eigen::Index> columns = BundleModeColumns(impl);
  if (!columns || *columns == kVersionOneModeColumns) return "";
  return "; with this bundle " + order_shape + " and [axes, " + std::to_string(*columns) + "]";
}

// The network's outputs for `states` (already checked): per state the order
// probabilities [axes, 1] and the mode outputs [axes, 2·m] of every axis,
// m the bundle's largest mode count.
control::model::ModalNetworkOutputSequence NetworkOutputs(ModalInferenceService::Impl& impl,
                                                          const std::vector<RobotState>& states) {
  const ModalFeatureTensor features = impl.feature_service->Build(states);
  control::model::ModalNetworkOutputSequence outputs = impl.bundle->InferSequence(features, *impl.workspace);
  const auto& [orders, modes] = outputs;
  // The sample counts are compared first because the loop below indexes both sequences by state.
  if (orders.size() != states.size() || modes.size() != states.size()) {
    throw native::InvalidShapeError("model sequence output sample count mismatch");
  }
  const auto axes = static_cast<Eigen::Index>(impl.num_axes);
  // Needs a bundle with at least one mode count. Both callers test has_model_resources first, and
  // the constructor that takes a bundle copies its counts.
  const Eigen::Index columns = *BundleModeColumns(impl);
  for (std::size_t s = 0; s < states.size(); ++s) {
    if (orders[s].rows() != axes || orders[s].cols() != 1 || modes[s].rows() != axes || modes[s].cols() != columns) {
      throw native::InvalidShapeError("model outputs must be [axes, 1] and [axes, 4]" +
                                      BundleShapeDetail(impl, "[axes, 1]"));
    }
  }
  return outputs;
}

// The order probability a pose mode source's modes carry: every mode is
// present, as the networks' order head says of a calibrated bundle's.
constexpr double kSourceOrderProbability = 1.0;

// Per state, every axis's proposal from the pose mode source, cut to the
// first mode where the threshold rules the others out as it would rule out
// a network's; and the order probabilities (states by axes).
std::pair<std::vector<AxisModalParams>, native::RowMajorMatrixXd> SourceProposals(
    ModalInferenceService::Impl& impl, const std::vector<RobotState>& states) {
  const auto axes = static_cast<Eigen::Index>(impl.num_axes);
  std::vector<AxisModalParams> proposals;
  proposals.reserve(states.size());
  for (const RobotState& state : states) {
    AxisModalParams modes = impl.pose_mode_source->ModesAt(state);
    // AxisParamsFromProposals indexes the proposals by axis without a check of its own, so the
    // length has to be settled here.
    if (modes.size() != impl.num_axes) {
      throw native::InvalidShapeError("the pose mode source must give one matrix per axis");
    }
    for (ModalParameterMatrix& axis : modes) {
      if (axis.rows() < 1 || axis.cols() != 2) {
        throw native::InvalidShapeError("the pose mode source must give nonempty [modes, 2] matrices");
      }
      // The source's probability is fixed at 1, so a threshold of 1 or more keeps one mode and
      // 0.99 keeps all. eval() copies the row out first, because topRows is a view into the matrix
      // being assigned.
      if (impl.probability_threshold >= kSourceOrderProbability) axis = axis.topRows(1).eval();
    }
    proposals.push_back(std::move(modes));
  }
  return {std::move(proposals),
          native::RowMajorMatrixXd::Constant(static_cast<Eigen::Index>(states.size()), axes, kSourceOrderProbability)};
}

// Both derivatives must be present, with one row per state. Their column counts are compared with
// each other only, not with the number of axes.
void CheckDerivativesAlign(const ModalInferenceRequest& request) {
  const auto rows = static_cast<Eigen::Index>(request.states.size());
  const auto& velocities = request.command_velocities;
  const auto& accelerations = request.command_accelerations;
  if (!velocities || !accelerations || velocities->rows() != rows || accelerations->rows() != rows ||
      velocities->cols() != accelerations->cols()) {
    throw native::InvalidShapeError("trajectory derivatives must align with states");
  }
}

// Later steps take the first element of per-state results, which needs at least one state.
void CheckStates(const std::vector<RobotState>& states) {
  if (states.empty()) throw native::InvalidArgumentError("states must not be empty", "states");
}

// The modes of `axis` in mode outputs `columns` wide: the bundle's count,
// else half the width.
Eigen::Index AxisModeCount(const ModalInferenceService::Impl& impl, std::size_t axis, Eigen::Index columns) {
  // For bundle counts of 1 and 3 the outputs are 6 wide, yet axis 0 still reads one mode. Without
  // a bundle, a width of 6 means three modes for every axis.
  return impl.bundle_mode_counts.empty() ? columns / 2 : static_cast<Eigen::Index>(impl.bundle_mode_counts[axis]);
}

}  // namespace

ModalInferenceService::ModalInferenceService(std::size_t num_axes, double probability_threshold,
                                             SharedImpulsePolicy policy)
    : impl_(MakeImpl(num_axes, probability_threshold, policy)) {
  // Gives each axis its empty history; the methods that take an axis index into that vector after
  // checking only against num_axes.
  Reset();
}

ModalInferenceService::ModalInferenceService(ModalFeatureService& feature_service,
                                             const control::model::ModelBundle& bundle,
                                             control::model::ModelWorkspace& workspace, std::size_t num_axes,
                                             double probability_threshold, SharedImpulsePolicy policy)
    : impl_(MakeImpl(num_axes, probability_threshold, policy)) {
  // The sign is tested before the cast, which would turn a negative count into a large unsigned
  // number.
  if (feature_service.num_axes() != num_axes || bundle.axis_count() < 0 ||
      static_cast<std::size_t>(bundle.axis_count()) != num_axes) {
    throw native::InvalidShapeError("modal resources must match num_axes", "num_axes");
  }
  // Only the addresses are kept, so the three objects must outlive this service and any service it
  // is moved into.
  impl_->feature_service = &feature_service;
  impl_->bundle = &bundle;
  impl_->workspace = &workspace;
  for (const std::int64_t count : bundle.mode_counts()) {
    impl_->bundle_mode_counts.push_back(static_cast<std::size_t>(count));
  }
  Reset();
}

// Defaulted here rather than in the header because destroying the Impl needs its complete type.
ModalInferenceService::ModalInferenceService(ModalInferenceService&&) noexcept = default;
ModalInferenceService& ModalInferenceService::operator=(ModalInferenceService&&) noexcept = default;
ModalInferenceService::~ModalInferenceService() = default;

std::size_t ModalInferenceService::num_axes() const { return impl_->num_axes; }
double ModalInferenceService::probability_threshold() const { return impl_->probability_threshold; }
SharedImpulsePolicy ModalInferenceService::policy() const { return impl_->policy; }
// A pose mode source does not count here: a service can infer from its source while this is false.
bool ModalInferenceService::has_model_resources() const {
  return impl_->feature_service != nullptr && impl_->bundle != nullptr && impl_->workspace != nullptr;
}

// Forgets latched mode counts, held parameters, the stream snapshot and the shared latch. The
// model resources, the pose mode source, the delay evaluator, the threshold and the policy stay as
// they are.
void ModalInferenceService::Reset() {
  impl_->axes.assign(impl_->num_axes, AxisModalHistory{});
  impl_->stream_snapshot.reset();
  impl_->shared = SharedModalLatch{};
}

// The source is not owned and must stay alive while it is set. It takes precedence over the
// network, and null goes back to the network. The axis histories are kept, so mode counts latched
// from one origin also shape the proposals of the other until Reset.
void ModalInferenceService::SetPoseModeSource(PoseModeSource* source) { impl_->pose_mode_source = source; }

void ModalInferenceService::SetDelayEvaluator(DelayEvaluator delay_evaluator) {
  // Checked before the assignment, so a rejected call leaves the earlier evaluator in place.
  if (!delay_evaluator) throw native::InvalidArgumentError("delay evaluator must be callable", "delay_evaluator");
  impl_->delay_evaluator = std::move(delay_evaluator);
}

// One bad row rejects the whole matrix. The shape is tested first because the column checks need
// two columns, and allFinite is needed because an infinite frequency would pass the test for being
// positive.
bool ModalInferenceService::ModalParamsAreValid(const ModalParameterMatrix& params) noexcept {
  if (params.rows() < 1 || params.cols() != 2 || !params.allFinite()) return false;
  return (params.col(0).array() > 0.0).all() && (params.col(1).array() > 0.0).all() &&
         (params.col(1).array() < 1.0).all();
}

// Repairs a proposal instead of rejecting it, for an axis that has nothing earlier to fall back
// on. A matrix of the wrong shape becomes a single fallback mode; otherwise the number of modes is
// kept.
ModalParameterMatrix ModalInferenceService::BoundedInitialAxisParams(const ModalParameterMatrix& params) {
  ModalParameterMatrix bounded = params;
  if (bounded.rows() < 1 || bounded.cols() != 2) {
    bounded.resize(1, 2);
    bounded << FALLBACK_NATURAL_FREQUENCY_RAD_PER_S, FALLBACK_DAMPING_RATIO;
  }
  for (Eigen::Index row = 0; row < bounded.rows(); ++row) {
    double frequency = bounded(row, 0);
    double damping = bounded(row, 1);
    // Frequency and damping are repaired separately, so a usable value survives beside a bad one.
    // A row of (-3, 1.7) becomes the fallback frequency with damping 0.999999, while (20, NaN)
    // keeps 20 and gets the fallback damping.
    if (!std::isfinite(frequency) || frequency <= 0.0) frequency = FALLBACK_NATURAL_FREQUENCY_RAD_PER_S;
    if (!std::isfinite(damping)) damping = FALLBACK_DAMPING_RATIO;
    bounded(row, 0) = std::max(kLowestFallbackFrequencyRadS, frequency);
    bounded(row, 1) = damping < kLowestFallbackDamping ? kLowestFallbackDamping
                                                       : std::min(kHighestFallbackDamping, damping);
  }
  return bounded;
}

// Entry i must describe axis i, so gaps, duplicates and reordered entries throw: indices 0, 2 fail
// at i = 1. The frequencies and damping ratios are copied unchecked, and an empty list gives an
// empty result.
AxisModalParams ModalInferenceService::AxisParamsFromFittedModes(const std::vector<FittedAxisModes>& fitted_modes) {
  AxisModalParams axis_params;
  axis_params.reserve(fitted_modes.size());
  for (std::size_t i = 0; i < fitted_modes.size(); ++i) {
    const FittedAxisModes& entry = fitted_modes[i];
    if (entry.axis_index != i || entry.modes.empty()) {
      throw native::InvalidArgumentError("fitted modes must use consecutive axes and nonempty modes");
    }
    ModalParameterMatrix params(static_cast<Eigen::Index>(entry.modes.size()), 2);
    for (std::size_t row = 0; row < entry.modes.size(); ++row) {
      params(static_cast<Eigen::Index>(row), 0) = entry.modes[row].natural_frequency_rad_s;
      params(static_cast<Eigen::Index>(row), 1) = entry.modes[row].damping_ratio;
    }
    axis_params.push_back(std::move(params));
  }
  return axis_params;
}

std::pair<native::RowMajorMatrixXd, native::RowMajorMatrixXd> ModalInferenceService::ValidateDerivatives(
    const ModalInferenceRequest& request) {
  CheckDerivativesAlign(request);
  // The dereferences rely on the check above having thrown when either derivative is absent. The
  // caller gets copies.
  return {*request.command_velocities, *request.command_accelerations};
}

// Gives every proposal of an axis the mode count of its first one. ValidateAxisParams should
// follow, since it stores the held rows that fill later gaps; values are not checked here.
ModalParameterMatrix ModalInferenceService::ConformAxisModeStructure(std::size_t axis,
                                                                     const ModalParameterMatrix& proposed) {
  if (axis >= impl_->num_axes) {
    throw native::Error(native::ErrorCode::IndexOutOfRange, "axis must be below num_axes", "axis");
  }
  if (proposed.rows() < 1 || proposed.cols() != 2) {
    throw native::InvalidShapeError("proposed parameters must be a nonempty [modes, 2] matrix");
  }
  AxisModalHistory& history = impl_->axes[axis];
  if (!history.mode_count) {
    // The count latches before the values are validated and lasts until Reset. If the threshold
    // cuts the first proposal to one mode, later proposals of three modes are trimmed to one as
    // well.
    history.mode_count = static_cast<std::size_t>(proposed.rows());
    return proposed;
  }
  const auto count = static_cast<Eigen::Index>(*history.mode_count);
  if (proposed.rows() >= count) return proposed.topRows(count);

  // Fewer proposed modes than the axis latched: each missing mode is the
  // one the axis holds, so the impulse keeps its structure.
  ModalParameterMatrix completed(count, 2);
  completed.topRows(proposed.rows()) = proposed;
  // With a count of 3 and one proposed row, rows 1 and 2 come from the held parameters, then from
  // the last valid ones. If neither reaches that row, as when no parameters have been stored yet,
  // the first proposed mode is repeated.
  for (Eigen::Index row = proposed.rows(); row < count; ++row) {
    if (history.held && history.held->rows() > row) {
      completed.row(row) = history.held->row(row);
    } else if (history.last_valid && history.last_valid->rows() > row) {
      completed.row(row) = history.last_valid->row(row);
    } else {
      completed.row(row) = proposed.row(0);
    }
  }
  return completed;
}

// Returns the parameters to use and records them. The first invalid set freezes the axis: for
// valid A, an invalid set, then valid B, the results are A, A, A, and B is remembered only as the
// last valid set. Only Reset, or the rollback of a failed call, lifts the freeze.
ModalParameterMatrix ModalInferenceService::ValidateAxisParams(std::size_t axis, const ModalParameterMatrix& params) {
  if (axis >= impl_->num_axes) {
    throw native::Error(native::ErrorCode::IndexOutOfRange, "axis must be below num_axes", "axis");
  }
  AxisModalHistory& history = impl_->axes[axis];
  if (ModalParamsAreValid(params)) {
    history.last_valid = params;
    // held has a value here because the fallback latch is set only right after held is assigned.
    if (history.fallback_latched) return *history.held;
    history.held = params;
    return params;
  }
  // The held set comes first so that the output does not jump when a proposal fails. Only an axis
  // without any history uses the repaired proposal itself.
  ModalParameterMatrix fallback = history.held         ? *history.held
                                  : history.last_valid ? *history.last_valid
                                                       : BoundedInitialAxisParams(params);
  history.held = fallback;
  history.fallback_latched = true;
  return fallback;
}

// Handles the outputs of one state and updates the histories of all axes or of none.
AxisModalParams ModalInferenceService::AxisParamsFromModelOutputs(const Eigen::VectorXd& order_probabilities,
                                                                  const native::RowMajorMatrixXd& mode_outputs) {
  const auto axes = static_cast<Eigen::Index>(impl_->num_axes);
  const std::optional<Eigen::Index> bundle_columns = BundleModeColumns(*impl_);
  const Eigen::Index columns = mode_outputs.cols();
  // With a bundle the width must match exactly. Without one, any even width from 4 up to two
  // columns for each of kMaxModesPerAxis modes is accepted.
  const bool columns_fit =
      bundle_columns ? columns == *bundle_columns
                     : columns % 2 == 0 && columns >= kVersionOneModeColumns && columns <= 2 * kMaxModesPerAxis;
  if (order_probabilities.size() != axes || mode_outputs.rows() != axes || !columns_fit) {
    throw native::InvalidShapeError("model outputs must have shapes [axes] and [axes, 4]" +
                                    BundleShapeDetail(*impl_, "[axes]"));
  }
  // The snapshot a failure restores. Kept in the service so that, once the
  // axes' mode counts are latched, taking it copies values and allocates
  // nothing.
  std::vector<AxisModalHistory>& before = impl_->axes_before_outputs;
  before = impl_->axes;
  try {
    AxisModalParams axis_params;
    axis_params.reserve(impl_->num_axes);
    for (Eigen::Index a = 0; a < axes; ++a) {
      const auto axis = static_cast<std::size_t>(a);
      const ModalParameterMatrix proposal = ProposedModes(impl_->probability_threshold, order_probabilities[a],
                                                          mode_outputs.row(a), AxisModeCount(*impl_, axis, columns));
      // The order matters: the mode count is settled first, so the set that is validated and held
      // already has the axis's fixed number of rows.
      axis_params.push_back(ValidateAxisParams(axis, ConformAxisModeStructure(axis, proposal)));
    }
    return axis_params;
  } catch (...) {
    // If axis 2 throws, the changes already made to axes 0 and 1 are undone too. The swap
    // allocates nothing, and the half-updated histories left in the buffer are overwritten by the
    // next call.
    impl_->axes.swap(before);
    throw;
  }
}

// The counterpart of AxisParamsFromModelOutputs for proposals that are already matrices, with the
// same rollback. It expects at least num_axes entries, which SourceProposals guarantees.
AxisModalParams ModalInferenceService::AxisParamsFromProposals(const AxisModalParams& proposals) {
  std::vector<AxisModalHistory>& before = impl_->axes_before_outputs;
  before = impl_->axes;
  try {
    AxisModalParams axis_params;
    axis_params.reserve(impl_->num_axes);
    for (std::size_t axis = 0; axis < impl_->num_axes; ++axis) {
      axis_params.push_back(ValidateAxisParams(axis, ConformAxisModeStructure(axis, proposals[axis])));
    }
    return axis_params;
  } catch (...) {
    impl_->axes.swap(before);
    throw;
  }
}

// Runs the states in order through the axis histories, so an unusable proposal in one state also
// affects the states after it. All proposals or outputs are computed and shape-checked before the
// first history changes. A failure after that undoes only the state being processed, not the
// earlier ones.
std::pair<std::vector<AxisModalParams>, native::RowMajorMatrixXd> ModalInferenceService::InferAxisParamsWithOrders(
    const std::vector<RobotState>& states) {
  CheckStates(states);
  if (impl_->pose_mode_source != nullptr) {
    auto [proposals, order_probabilities] = SourceProposals(*impl_, states);
    std::vector<AxisModalParams> axis_params;
    axis_params.reserve(states.size());
    for (const AxisModalParams& proposal : proposals) axis_params.push_back(AxisParamsFromProposals(proposal));
    return {std::move(axis_params), std::move(order_probabilities)};
  }
  if (!has_model_resources()) throw native::InvalidArgumentError("model resources are required for inference");
  const auto [orders, modes] = NetworkOutputs(*impl_, states);

  const auto axes = static_cast<Eigen::Index>(impl_->num_axes);
  std::vector<AxisModalParams> axis_params;
  axis_params.reserve(states.size());
  native::RowMajorMatrixXd order_probabilities(static_cast<Eigen::Index>(states.size()), axes);
  // Every state's outputs have the same shape: the buffers are reused.
  Eigen::VectorXd order(axes);
  native::RowMajorMatrixXd mode_outputs(axes, modes.front().cols());
  for (std::size_t s = 0; s < states.size(); ++s) {
    order = orders[s].col(0).cast<double>();
    // Row s belongs to state s and column a to axis a, the same layout that SourceProposals
    // returns.
    order_probabilities.row(static_cast<Eigen::Index>(s)) = order.transpose();
    mode_outputs = modes[s].cast<double>();
    axis_params.push_back(AxisParamsFromModelOutputs(order, mode_outputs));
  }
  return {std::move(axis_params), std::move(order_probabilities)};
}

// Advances the axis histories just as an adaptive Resolve does, so mixing the two affects later
// results.
FittedModeSequence ModalInferenceService::InferSequenceWithOrders(const std::vector<RobotState>& states) {
  auto [axis_params, order_probabilities] = InferAxisParamsWithOrders(states);
  FittedModeSequence sequence;
  sequence.fitted_modes.reserve(axis_params.size());
  for (const AxisModalParams& params : axis_params) sequence.fitted_modes.push_back(ToFittedModes(params));
  sequence.order_probabilities = std::move(order_probabilities);
  return sequence;
}

// Returns the proposals as they come, neither reading nor changing the axis histories. Mode counts
// may therefore differ between states, and values may fail ModalParamsAreValid, for example a
// damping ratio of 1 or more.
std::vector<AxisModalParams> ModalInferenceService::InferPoseModes(const std::vector<RobotState>& states) {
  CheckStates(states);
  if (impl_->pose_mode_source != nullptr) return SourceProposals(*impl_, states).first;
  if (!has_model_resources()) throw native::InvalidArgumentError("model resources are required for inference");
  const auto [orders, modes] = NetworkOutputs(*impl_, states);
  const auto axes = static_cast<Eigen::Index>(impl_->num_axes);
  std::vector<AxisModalParams> poses(states.size());
  for (std::size_t s = 0; s < states.size(); ++s) {
    poses[s].reserve(impl_->num_axes);
    for (Eigen::Index a = 0; a < axes; ++a) {
      // Copies the row into a vector of doubles, which ProposedModes can read with a single index.
      const Eigen::RowVectorXd outputs = modes[s].row(a).cast<double>();
      poses[s].push_back(ProposedModes(impl_->probability_threshold, static_cast<double>(orders[s](a, 0)), outputs,
                                       AxisModeCount(*impl_, static_cast<std::size_t>(a), outputs.size())));
    }
  }
  return poses;
}

std::vector<std::vector<FittedAxisModes>> ModalInferenceService::InferSequence(const std::vector<RobotState>& states) {
  return InferSequenceWithOrders(states).fitted_modes;
}

std::vector<FittedAxisModes> ModalInferenceService::InferFittedModes(const RobotState& state) {
  // The sequence is a temporary, so its only element is moved out instead of copied. Even this
  // single state updates the axis histories.
  return std::move(InferSequence({state}).front());
}

// Parameters given by the caller are rejected when invalid, not repaired, and they leave the axis
// histories untouched.
AxisModalParams ModalInferenceService::ValidateExplicitSnapshot(const AxisModalParams& axis_params) const {
  if (axis_params.size() != impl_->num_axes) {
    throw native::InvalidShapeError("fixed modal parameters length must match num_axes");
  }
  for (const ModalParameterMatrix& params : axis_params) {
    if (!ModalParamsAreValid(params)) {
      throw native::InvalidArgumentError("fixed modal parameters must contain valid rows");
    }
  }
  return axis_params;
}

ModalInferenceResult ModalInferenceService::Resolve(const ModalInferenceRequest& request) {
  CheckStates(request.states);
  ModalInferenceResult result;

  if (request.strategy == control::shaper::ModalInferenceStrategy::ADAPTIVE) {
    // Tested before inference, so a rejected request does not change the axis histories.
    if (request.explicit_axis_params) {
      throw native::InvalidArgumentError("fixed modal parameters cannot be combined with adaptive inference");
    }
    auto [axis_params, order_probabilities] = InferAxisParamsWithOrders(request.states);
    result.axis_params = std::move(axis_params);
    result.order_probabilities = std::move(order_probabilities);
    return result;
  }

  if (request.stream) {
    if (request.states.size() != 1) throw native::InvalidShapeError("stream modal requests require exactly one state");
    // The first stream request decides the parameters. Later ones get the same set whatever state
    // or explicit parameters they bring, until Reset. If validation or inference throws, nothing
    // is stored and the next request tries again.
    if (!impl_->stream_snapshot) {
      impl_->stream_snapshot = request.explicit_axis_params
                                   ? ValidateExplicitSnapshot(*request.explicit_axis_params)
                                   : std::move(InferAxisParamsWithOrders(request.states).first.front());
    }
    result.axis_params.push_back(*impl_->stream_snapshot);
    result.has_source_state = true;
    return result;
  }

  result = ResolveFixedOnce(request);
  // Moved out before the assign, because assign must not be given a reference to an element of the
  // vector it overwrites.
  const AxisModalParams params = std::move(result.axis_params.front());
  // Three states get three equal sets. The order probabilities stay unset, so fixed_axis_params
  // can return the common set.
  result.axis_params.assign(request.states.size(), params);
  return result;
}

// Resolves a fixed request to a single set of parameters; Resolve is what repeats it for every
// state.
ModalInferenceResult ModalInferenceService::ResolveFixedOnce(const ModalInferenceRequest& request) {
  CheckStates(request.states);
  if (request.strategy == control::shaper::ModalInferenceStrategy::ADAPTIVE || request.stream) {
    throw native::InvalidArgumentError("ResolveFixedOnce requires a fixed request outside a stream", "strategy");
  }
  // The derivatives are required even when explicit parameters make the search for a source state
  // unnecessary.
  CheckDerivativesAlign(request);
  ModalInferenceResult result;
  if (request.explicit_axis_params) {
    result.axis_params.push_back(ValidateExplicitSnapshot(*request.explicit_axis_params));
  } else {
    // The returned sample indexes the states, which is why the derivative rows had to match them.
    result.source_state_index = BrakingOnsetSample(*request.command_velocities, *request.command_accelerations);
    // Only the chosen state is inferred, so the histories advance by one step. Mode counts and
    // fallbacks latched by earlier calls still apply to it.
    result.axis_params.push_back(
        std::move(InferAxisParamsWithOrders({request.states[result.source_state_index]}).first.front()));
    result.has_source_state = true;
  }
  return result;
}

}  // namespace vantrel::control::runtime
