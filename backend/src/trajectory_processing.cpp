/*
 * Shapes joint-space trajectories and flushes their tails, keeping session state so that
 * consecutive requests can continue one motion. A request is checked in full before the session
 * changes, then compared with the last remembered command sample to decide on a reset. Modes are
 * inferred and the block shaped, or both happen together at the shaped poses. The tail, if wanted,
 * continues from the same shapers, so it has to follow the block. Finally the raw and shaped
 * branches are combined by an aligned residual or, failing that, a plain weighted blend.
 */
#include <algorithm>
#include <string>
#include <utility>

#include "shaper_core_impl.h"
#include "vantrel/control/shaper/backend/backend_input_checks.h"
#include "vantrel/control/shaper/blending.h"
#include "vantrel/control/shaper/vibration_weight_checks.h"
#include "vantrel/native/error_types.h"
#include "vantrel/native/shape_refusal.h"

namespace vantrel::control::shaper::backend {
namespace {

using native::RowMajorMatrixXd;

// Passed along with the refusals of `CheckFixedParams` to name the request field at fault.
constexpr const char* kFixedParamsField = "fixed_modal_params_by_axis";

// A request after its checks: the derivatives to shape with (given or
// derived), the time stamps and the weight profile.
struct CheckedTrajectoryRequest {
  RowMajorMatrixXd velocities;
  RowMajorMatrixXd accelerations;
  // Strictly increasing, with one entry per command row.
  Eigen::VectorXd time;
  // Empty when the request gives only a scalar weight; when set, it takes the place of that
  // scalar.
  std::optional<Eigen::VectorXd> profile;
};

// Absent parameters pass. Given ones conflict with ADAPTIVE inference, must number one matrix per
// modal axis, and must each be valid, checked in that order.
void CheckFixedParams(const ProcessTrajectoryRequest& request, std::size_t num_axes) {
  if (!request.fixed_modal_params_by_axis) return;
  if (request.modal_inference_strategy == ModalInferenceStrategy::ADAPTIVE) {
    throw native::InvalidArgumentError("fixed_modal_params_by_axis requires fixed modal inference", kFixedParamsField);
  }
  const AxisModalParams& params = *request.fixed_modal_params_by_axis;
  if (params.size() != num_axes) {
    throw native::InvalidShapeError(
        native::LengthRefusal("fixed_modal_params_by_axis length must match num_axes", num_axes, params.size()),
        kFixedParamsField);
  }
  for (const auto& matrix : params) {
    if (!runtime::ModalInferenceService::ModalParamsAreValid(matrix)) {
      throw native::InvalidArgumentError(
          "fixed_modal_params_by_axis must contain finite, physically valid [modes, 2] matrices", kFixedParamsField);
    }
  }
}

Eigen::VectorXd CheckedTimes(const ProcessTrajectoryRequest& request, Eigen::Index samples, double dt) {
  if (!request.time_s) {
    Eigen::VectorXd time(samples);
    // Without stamps, sample k is placed at k times the sample time: with 0.004 s, sample 3 is at
    // 0.012 s.
    for (Eigen::Index k = 0; k < samples; ++k) time[k] = static_cast<double>(k) * dt;
    return time;
  }
  const Eigen::VectorXd& time = *request.time_s;
  // The length is checked first because the ordering loop below indexes up to `samples`.
  if (time.size() != samples) {
    throw native::InvalidShapeError(native::ShapeRefusal("time_s length must match command samples",
                                                         native::ShapeText({samples}), {time.size()}),
                                    "time_s");
  }
  if (!time.allFinite()) throw native::InvalidArgumentError("time_s must contain only finite values", "time_s");
  for (Eigen::Index k = 1; k < samples; ++k) {
    if (!(time[k] > time[k - 1])) throw native::InvalidArgumentError("time_s must be strictly increasing", "time_s");
  }
  return time;
}

// Works on constant references and returns its findings by value, so a refusal here leaves the
// session as it was. `ProcessTrajectory` relies on this when it puts off applying a payload.
CheckedTrajectoryRequest CheckRequest(const ProcessTrajectoryRequest& request, const BackendConfiguration& c) {
  const std::size_t joints = c.num_joints;
  const double dt = c.sample_time_s;
  ValidateJointMatrix(request.position_rad, joints, "position_rad", true);
  const Eigen::Index samples = request.position_rad.rows();
  CheckedTrajectoryRequest checked;
  checked.velocities = request.command_velocity_rad_s ? *request.command_velocity_rad_s
                                                      : SampleGradient(request.position_rad, dt);
  // Derived from the velocities chosen just above, so a request that gives velocities but no
  // accelerations has its own velocities differentiated.
  checked.accelerations = request.command_acceleration_rad_s2 ? *request.command_acceleration_rad_s2
                                                              : SampleGradient(checked.velocities, dt);
  ValidateJointMatrix(checked.velocities, joints, "command_velocity_rad_s", true);
  ValidateJointMatrix(checked.accelerations, joints, "command_acceleration_rad_s2", true);
  // The matrix checks above are told the joint count but not the sample count, so the row counts
  // are compared here.
  for (const RowMajorMatrixXd* derivative : {&checked.velocities, &checked.accelerations}) {
    if (derivative->rows() != samples) {
      const std::string expected = native::ShapeText({samples, static_cast<std::ptrdiff_t>(joints)});
      throw native::InvalidShapeError(native::ShapeRefusal("command derivatives must match command shape", expected,
                                                           {derivative->rows(), derivative->cols()}));
    }
  }
  checked.time = CheckedTimes(request, samples, dt);
  ValidateVibrationShapingWeight(request.vibration_shaping_weight);
  ValidateTransitionMargin(request.residual_transition_margin_s);
  CheckFixedParams(request, c.num_axes);
  if (request.vibration_shaping_weight_profile) {
    checked.profile =
        ValidateWeightProfile(*request.vibration_shaping_weight_profile, static_cast<std::size_t>(samples));
  }
  if (request.residual_switch_limits) ValidateResidualSwitchLimits(*request.residual_switch_limits, joints);
  return checked;
}

// The matrix of one axis when every sample has the same (a fixed request),
// so the shaper looks its impulse up once instead of comparing it per
// sample; null when the modes vary.
const runtime::ModalParameterMatrix* ConstantAxisParams(const std::vector<AxisModalParams>& params,
                                                        std::size_t axis) {
  // `params` must not be empty. The pointer returned refers into it and is valid only as long as
  // that vector is.
  const runtime::ModalParameterMatrix& first = params.front()[axis];
  const bool constant = std::all_of(params.begin(), params.end(), [&](const AxisModalParams& row) {
    const runtime::ModalParameterMatrix& m = row[axis];
    // Sizes are compared first because Eigen needs equal dimensions for `==`; the mode count may
    // differ between samples.
    return m.rows() == first.rows() && m.cols() == first.cols() && m == first;
  });
  return constant ? &first : nullptr;
}

// The per-sample matrices of one axis.
AxisModalParams AxisColumnParams(const std::vector<AxisModalParams>& params, std::size_t axis) {
  AxisModalParams column;
  column.reserve(params.size());
  for (const auto& row : params) column.push_back(row[axis]);
  return column;
}

}  // namespace

// `params` holds either one list for the whole block or one list per row. Only the shaped columns
// of the outputs are written, so the caller must size the matrices and fill them beforehand with
// what the other columns should hold.
void ShaperCore::Impl::ShapeBlock(const RowMajorMatrixXd& command, const std::vector<AxisModalParams>& params,
                                  RowMajorMatrixXd& positions, RowMajorMatrixXd& velocities,
                                  RowMajorMatrixXd& accelerations, detail::EffectiveModalParams* effective) {
  // An empty block is no new input, so the tail count below must survive it.
  if (command.rows() == 0) return;
  // New input starts a new tail: `RemainingTailSamples` counts the rows flushed since this point.
  tail_rows_since_input = 0;
  const auto rows = static_cast<std::size_t>(command.rows());
  const bool one_list = params.size() == 1;
  if (!shared_session) {
    for (std::size_t a = 0; a < axis_shapers.size(); ++a) {
      const auto column = static_cast<Eigen::Index>(a);
      const Eigen::VectorXd signal = command.col(column);
      // Also finds modes that were inferred per sample but came out equal, and shapes them by the
      // cheaper call.
      const runtime::ModalParameterMatrix* constant = ConstantAxisParams(params, a);
      const runtime::ShapedSignal shaped =
          constant ? axis_shapers[a].ShapeTrajectory(signal, *constant, false)
                   : axis_shapers[a].ShapeTrajectory(signal, AxisColumnParams(params, a), false);
      positions.col(column) = shaped.positions;
      velocities.col(column) = shaped.velocities;
      accelerations.col(column) = shaped.accelerations;
    }
    // Called after the loop because it takes whole rows, which are complete only once each axis
    // has been written.
    RememberShapedPose(positions);
    // A single list is recorded once together with its row count, instead of being copied for each
    // row.
    if (effective && one_list) effective->AssignRepeated(params.front(), rows);
    if (effective && !one_list) effective->AssignSequence(params);
    return;
  }
  // The shared session shapes the leading columns; those to the right keep what the caller put
  // there.
  const auto shaped_columns = static_cast<Eigen::Index>(SharedColumnCount());
  std::vector<runtime::ModalParameterMatrix> shared;
  if (one_list) {
    // The shared-row latch, given the modes it was given the call before,
    // returns what it returned then and stays as it was: one call stands for
    // the call per row, and the session takes the one matrix for every row.
    shared.push_back(std::move(inference_service.SharedParamsForAxes(params.front()).front()));
  } else {
    shared.reserve(params.size());
    // Rows pass through the latch in sample order, since it holds state from one call to the next.
    for (const auto& row : params) shared.push_back(std::move(inference_service.SharedParamsForAxes(row).front()));
  }
  const auto shaped_command = command.leftCols(shaped_columns);
  const runtime::SharedAxisShapingResult result =
      one_list ? shared_session->ShapeTrajectoryWithFixedModes(shaped_command, shared.front())
               : shared_session->ShapeTrajectory(shaped_command, shared);
  positions.leftCols(shaped_columns) = result.positions;
  velocities.leftCols(shaped_columns) = result.velocities;
  accelerations.leftCols(shaped_columns) = result.accelerations;
  RememberShapedPose(positions);
  if (!effective) return;
  if (one_list) {
    // The one matrix is repeated per shaped column, so the record has one matrix per axis, as it
    // does without a shared session.
    effective->AssignRepeated(AxisModalParams(static_cast<std::size_t>(shaped_columns), shared.front()), rows);
    return;
  }
  std::vector<AxisModalParams> lists;
  lists.reserve(shared.size());
  for (const auto& matrix : shared) lists.emplace_back(static_cast<std::size_t>(shaped_columns), matrix);
  effective->AssignSequence(std::move(lists));
}

// Produces the next `count` rows after the input has stopped. Repeated calls continue the same
// tail, because the shapers and `tail_rows_since_input` carry on from the previous call. Rows and
// columns that no shaper overwrites keep the values of `HeldRows`.
native::ShapedTrajectory ShaperCore::Impl::TailRows(const Eigen::VectorXd& end_position, double end_time_s,
                                                    std::size_t count) {
  const auto rows = static_cast<Eigen::Index>(count);
  native::ShapedTrajectory tail = HeldRows(end_position, end_time_s, configuration.sample_time_s, rows);
  // Returns before any shaper, the row count or the remembered pose is touched.
  if (count == 0) return tail;
  const auto requested = static_cast<std::int64_t>(count);
  // Follows the way the last trajectory was shaped, so a tail does not switch to another mode
  // timing than its block.
  if (tail_at_shaped_pose) {
    ShapeTailAtShapedPoses(count, tail);
  } else if (shared_session) {
    const runtime::SharedAxisShapingResult flushed = shared_session->Finalize(requested);
    // The session may flush fewer rows than requested. If 10 are asked for and 6 come back, rows 6
    // to 9 stay held.
    const Eigen::Index flushed_rows = std::min(rows, flushed.positions.rows());
    const Eigen::Index columns = flushed.positions.cols();
    tail.positions.topLeftCorner(flushed_rows, columns) = flushed.positions.topRows(flushed_rows);
    tail.velocities.topLeftCorner(flushed_rows, columns) = flushed.velocities.topRows(flushed_rows);
    tail.accelerations.topLeftCorner(flushed_rows, columns) = flushed.accelerations.topRows(flushed_rows);
  } else {
    WriteShaperTails(axis_shapers, requested, tail);
  }
  // Without this count `RemainingTailSamples` would not shrink and the loop in `FinalizeTail`
  // could not end.
  tail_rows_since_input += count;
  RememberShapedPose(tail.positions);
  return tail;
}

// Gives, per entry of `TailSupportSamples`, the rows still to flush. The comparison guards an
// unsigned subtraction: a support of 12 with 5 rows flushed leaves 7, while 15 flushed rows give 0
// and not a huge wrapped number.
std::vector<std::size_t> ShaperCore::Impl::RemainingTailSamples() const {
  std::vector<std::size_t> remaining = TailSupportSamples();
  for (std::size_t& delay : remaining) delay = delay > tail_rows_since_input ? delay - tail_rows_since_input : 0;
  return remaining;
}

// Flushes the largest delay first, then goes on for as long as earlier input is still within
// reach. The result is one continuous tail, which has no rows when there is nothing to flush.
native::ShapedTrajectory ShaperCore::Impl::FinalizeTail(const Eigen::VectorXd& end_position, double end_time_s) {
  std::int64_t delay = 0;
  if (shared_session) {
    const runtime::SampleCountVector delays = shared_session->delay_samples_by_axis();
    // Eigen's `maxCoeff` needs at least one coefficient, hence the size test.
    if (delays.size() > 0) delay = delays.maxCoeff();
  } else {
    for (const auto& shaper : axis_shapers) delay = std::max(delay, shaper.delay_samples());
  }
  // The delay is signed. It is raised to at least zero before the cast, since a negative value
  // would turn into an enormous row count.
  native::ShapedTrajectory tail =
      TailRows(end_position, end_time_s, static_cast<std::size_t>(std::max<std::int64_t>(delay, 0)));
  // Under the accrued-phase timing the newest tail row's taps may still
  // reach back before the tail: it runs on for the rows they reach, and
  // again, until every tap holds the end position. A window stream's chunks
  // end at the same rows (see `RemainingTailSamples`).
  for (std::vector<std::size_t> remaining = RemainingTailSamples();;) {
    // With a support of 12 and a first tail of 8 rows, 4 more are added and the next pass finds 0.
    // The support is asked for again each time because the added rows may change it.
    const std::size_t more = remaining.empty() ? 0 : *std::max_element(remaining.begin(), remaining.end());
    if (more == 0) break;
    // Further rows continue from the last tail stamp, or from the end of the input if the first
    // part was empty.
    const double last_s = tail.time.size() > 0 ? tail.time[tail.time.size() - 1] : end_time_s;
    AppendRows(tail, TailRows(end_position, last_s, more));
    remaining = RemainingTailSamples();
  }
  return tail;
}

// Takes one parameter list per sample, as task-space shaping delivers them, and replaces the
// earlier record.
void ShaperCore::Impl::RememberEffectiveParams(std::vector<AxisModalParams> effective) {
  last_effective_modal_params.AssignSequence(std::move(effective));
}

// Takes a record that is already built, which may be a single list standing for many rows.
void ShaperCore::Impl::RememberEffectiveParams(detail::EffectiveModalParams effective) {
  last_effective_modal_params = std::move(effective);
}

// Shapes one block of joint positions. What `CheckRequest` or the payload checks refuse is thrown
// before the session is changed; from the payload update on, the session is modified step by step.
native::ShapedTrajectory ShaperCore::Impl::ProcessTrajectory(const ProcessTrajectoryRequest& request) {
  // The payload is judged with the rest of the request and applied only
  // once nothing of it can be refused: a new payload reloads the robot and
  // restarts modal inference, which a refused request must not leave behind.
  if (request.tcp_payload_mass_kg) {
    ValidateTcpPayloadMass(*request.tcp_payload_mass_kg);
    ValidateTcpPayloadInDomain(*request.tcp_payload_mass_kg, model_bundle.domain());
  }
  CheckedTrajectoryRequest checked = CheckRequest(request, configuration);
  if (request.tcp_payload_mass_kg) SetTcpPayloadMassKg(*request.tcp_payload_mass_kg);
  const RowMajorMatrixXd& command = request.position_rad;
  const Eigen::Index samples = command.rows();
  // A weight profile rules out alignment: such a request takes the plain blend with the profile.
  const bool aligned = request.residual_shaping_strategy == ResidualShapingStrategy::ALIGNED_TAIL && !checked.profile;

  // A continuing request repeats the last command sample of the one before as its own first row,
  // in position, velocity and acceleration. The first request of a session has nothing to match
  // and so counts as a discontinuity.
  const bool continues = previous_command_sample && previous_velocity_sample && previous_acceleration_sample &&
                         SamplesMatch(*previous_command_sample, command.row(0).transpose()) &&
                         SamplesMatch(*previous_velocity_sample, checked.velocities.row(0).transpose()) &&
                         SamplesMatch(*previous_acceleration_sample, checked.accelerations.row(0).transpose());
  if (request.reset_on_discontinuity && !continues) ResetSession();
  // Clears the report of an earlier request, so that what is read afterwards concerns this one.
  SetOwnDiagnostics(std::nullopt);

  // Starting from the command gives the outputs their size and lets columns that are not shaped
  // pass through unchanged.
  RowMajorMatrixXd shaped_positions = command;
  RowMajorMatrixXd shaped_velocities = checked.velocities;
  RowMajorMatrixXd shaped_accelerations = checked.accelerations;
  detail::EffectiveModalParams effective;
  // Declared out here because the aligned residual below takes a pointer to its parameters. After
  // shaping at shaped poses it stays empty, and a null pointer is passed instead.
  runtime::ModalInferenceResult modes;
  const bool at_shaped_pose = ModesAtShapedPose(request.modal_inference_strategy);
  if (at_shaped_pose) {
    ShapeAtShapedPoses(command, shaped_positions, shaped_velocities, shaped_accelerations, effective);
  } else {
    runtime::ModalInferenceRequest inference;
    inference.strategy = request.modal_inference_strategy;
    inference.states = InferenceStates(command);
    inference.command_velocities = alignment.PathValues(checked.velocities);
    inference.command_accelerations = alignment.PathValues(checked.accelerations);
    inference.explicit_axis_params = request.fixed_modal_params_by_axis;
    // Fixed modes are held once for all samples, not copied per sample.
    modes = request.modal_inference_strategy == ModalInferenceStrategy::ADAPTIVE
                ? inference_service.Resolve(inference)
                : inference_service.ResolveFixedOnce(inference);
    ShapeBlock(command, modes.axis_params, shaped_positions, shaped_velocities, shaped_accelerations, &effective);
  }
  // Has to be set before the tail is made, because `TailRows` reads it to choose its method.
  tail_at_shaped_pose = at_shaped_pose;
  RememberEffectiveParams(std::move(effective));

  // Separate copies, since the tail is appended to them while `request` and `checked` must keep
  // the bare command rows for the steps below.
  RowMajorMatrixXd raw_positions = command;
  RowMajorMatrixXd raw_velocities = checked.velocities;
  RowMajorMatrixXd raw_accelerations = checked.accelerations;
  Eigen::VectorXd time = std::move(checked.time);
  // Held as a plain vector with a flag: GCC misreads moves through an
  // optional Eigen vector as uses of uninitialised storage.
  const bool has_profile = checked.profile.has_value();
  Eigen::VectorXd profile = has_profile ? *checked.profile : Eigen::VectorXd();

  // A profile of 1, 0.5, 0 ends on the raw command, so no tail is added even though earlier
  // samples were shaped.
  const double end_weight = has_profile ? profile[samples - 1] : request.vibration_shaping_weight;
  if (request.finalize_tail && end_weight > 0.0) {
    const native::ShapedTrajectory tail =
        FinalizeTail(shaped_positions.row(samples - 1).transpose(), time[samples - 1]);
    const Eigen::Index tail_rows = tail.positions.rows();
    if (tail_rows >= 1) {
      // The raw branch stands still at the last commanded position while the shaped one settles,
      // which keeps both equal in length for the blend.
      const RowMajorMatrixXd zeros = RowMajorMatrixXd::Zero(tail_rows, command.cols());
      AppendRows(raw_positions, RepeatRow(command.row(samples - 1).transpose(), tail_rows));
      AppendRows(raw_velocities, zeros);
      AppendRows(raw_accelerations, zeros);
      AppendRows(shaped_positions, tail.positions);
      AppendRows(shaped_velocities, tail.velocities);
      AppendRows(shaped_accelerations, tail.accelerations);
      time.conservativeResize(samples + tail_rows);
      time.tail(tail_rows) = tail.time;
      if (has_profile) {
        profile.conservativeResize(samples + tail_rows);
        // The last weight is held through the tail: a profile of 1, 0.5 with 3 tail rows becomes
        // 1, 0.5, 0.5, 0.5, 0.5.
        profile.tail(tail_rows).setConstant(end_weight);
      }
    }
  }

  // Stores the last row of the command and not of the tail, because the next request is compared
  // with where the command stopped. The values are the unshaped ones.
  const auto remember_previous_sample = [&] {
    previous_command_sample = command.row(samples - 1).transpose();
    previous_velocity_sample = checked.velocities.row(samples - 1).transpose();
    previous_acceleration_sample = checked.accelerations.row(samples - 1).transpose();
  };

  // May run once per request, because it moves the profile and the stamps out of the enclosing
  // function.
  const auto blend = [&](const RowMajorMatrixXd& raw_p, const RowMajorMatrixXd& raw_v, const RowMajorMatrixXd& raw_a) {
    // Must come before the next statement, which moves the profile away. The session's weight is
    // left at the last profile entry, or at the scalar.
    weighting_service.SetImmediate(has_profile ? profile[profile.size() - 1] : request.vibration_shaping_weight);
    const ShapingWeight weight =
        has_profile ? ShapingWeight(std::move(profile)) : ShapingWeight(request.vibration_shaping_weight);
    native::ShapedTrajectory blended;
    blended.positions = BlendArrays(raw_p, shaped_positions, weight);
    blended.velocities = BlendArrays(raw_v, shaped_velocities, weight);
    blended.accelerations = BlendArrays(raw_a, shaped_accelerations, weight);
    blended.time = std::move(time);
    remember_previous_sample();
    return blended;
  };

  if (aligned) {
    // The matrices are moved into `raw`, but the stamps are copied, since both the aligned
    // residual and the fallback blend still need `time`.
    util::timing::JointTrajectory raw(std::move(raw_positions), std::move(raw_velocities),
                                      std::move(raw_accelerations), time);
    std::optional<native::ShapedTrajectory> result = ApplyAlignedResidual(
        AlignedResidualInputs{raw, &shaped_positions, &time, &checked.velocities, &checked.accelerations,
                              at_shaped_pose ? nullptr : &modes.axis_params},
        request);
    // An empty result means that no aligned path was produced, and the plain blend takes over. On
    // success `blend` is skipped, so the last sample has to be remembered here for the next
    // continuity test.
    if (result) {
      remember_previous_sample();
      return std::move(*result);
    }
    // Reads the raw branch back from `raw`, as the three local matrices were moved from above.
    return blend(raw.positions, raw.velocities(), raw.accelerations());
  }
  return blend(raw_positions, raw_velocities, raw_accelerations);
}

}  // namespace vantrel::control::shaper::backend
