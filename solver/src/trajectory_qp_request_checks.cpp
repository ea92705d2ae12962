/*
 * Checks a trajectory QP request and reduces it to the sizes the assembly works with. Control runs
 * from the grid and the scalar weights to the inferred joint count, then to the index range, and
 * only then to the vectors, boxes and cost matrices, which are checked against that joint count.
 * The first failing check decides the message, so reordering the calls changes what a caller sees.
 */
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include "trajectory_qp_problem.h"
#include "vantrel/util/trajopt/trajectory_qp_checks.h"

namespace vantrel::util::trajopt {
namespace {

// Held in 64 bits so that counts beyond 2^31 − 1 can be formed and compared before anything is
// narrowed to int.
constexpr std::uint64_t kIndexLimit = static_cast<std::uint64_t>(std::numeric_limits<int>::max());

void RequireWeight(const char* name, double weight) {
  // Written as a negated acceptance so that NaN is refused along with infinities and negative
  // values.
  if (!(std::isfinite(weight) && weight >= 0.0)) {
    throw std::invalid_argument(std::string(name) + " must be finite and nonnegative.");
  }
}

struct JointCount {
  Eigen::Index count;
  const char* source;  // the field that fixed it
};

// The first field present fixes n, in the order reference, boundary vectors, limit boxes. With q0
// of 6 entries and q1 of 7, n is 6 and q1 is later checked against 6. The source name travels
// along for the message about zero joints.
JointCount InferJointCount(const TrajectoryQpRequest& request) {
  if (request.qtraj_ref) return {request.qtraj_ref->joint_count(), "qtraj_ref"};
  const std::pair<const char*, const std::optional<Eigen::VectorXd>*> vectors[] = {
      {"q0", &request.q0}, {"qd0", &request.qd0}, {"qdd0", &request.qdd0},
      {"q1", &request.q1}, {"qd1", &request.qd1}, {"qdd1", &request.qdd1}};
  for (const auto& [name, vector] : vectors) {
    if (vector->has_value()) return {(*vector)->size(), name};
  }
  const std::pair<const char*, const std::optional<timing::JointStateBox>*> boxes[] = {
      {"limits.q", &request.limits.q},
      {"limits.qd", &request.limits.qd},
      {"limits.qdd", &request.limits.qdd},
      {"limits.qddd", &request.limits.qddd}};
  for (const auto& [name, box] : boxes) {
    // Only the lower bound is looked at here; the box as a whole goes through ValidateLimitBox
    // later.
    if (box->has_value()) return {(*box)->lower.size(), name};
  }
  throw std::invalid_argument("Provide qtraj_ref or at least one constraint.");
}

// Refuses a problem whose variables, conic rows or stored entries could not
// be counted in the solver's 32-bit sparse indices, before anything of its
// size is allocated. Limit rows are counted as if two-sided, which doubles
// them in conic form.
void RequireIndexable(const TrajectoryQpRequest& request, std::uint64_t N, std::uint64_t n) {
  auto refuse = [&] {
    throw std::invalid_argument(std::string(request.qtraj_ref ? "qtraj_ref" : "N") +
                                " is too large for the 32-bit sparse indices of the QP (N = " + std::to_string(N) +
                                " samples, n = " + std::to_string(n) + " joints).");
  };
  // Bounding both factors first keeps every product below 2^64.
  if (N > kIndexLimit || n > kIndexLimit || 3 * N * n > kIndexLimit) refuse();
  const std::uint64_t positions = N * n;
  // The subtraction is unsigned, so N must be at least 1 here.
  const std::uint64_t steps = (N - 1) * n;
  std::uint64_t boundary_vectors = 0;
  for (const auto* vector : {&request.q0, &request.qd0, &request.qdd0, &request.q1, &request.qd1, &request.qdd1}) {
    boundary_vectors += vector->has_value() ? 1 : 0;
  }
  std::uint64_t sample_boxes = 0;
  for (const auto* box : {&request.limits.q, &request.limits.qd, &request.limits.qdd}) {
    sample_boxes += box->has_value() ? 1 : 0;
  }
  // For N = 3, n = 2 with q0, q1, a position box and a jerk box, positions is 6 and steps is 4,
  // giving 32 + 8 + 12 + 16 = 68 entries.
  const std::uint64_t constraint_entries = 8 * steps + 2 * boundary_vectors * n + 2 * sample_boxes * positions +
                                           (request.limits.qddd ? 4 * steps : 0);
  // The weights are not consulted, so the count is the same when some are zero. N = 3 and n = 2
  // give 12 + 16 = 28 before the additional costs.
  std::uint64_t objective_entries = 2 * positions + 4 * steps;
  for (const TrajectoryQpPositionCost& cost : request.additional_position_costs) {
    objective_entries += static_cast<std::uint64_t>(cost.quadratic_matrix.nonZeros());
  }
  if (constraint_entries > kIndexLimit || objective_entries > kIndexLimit) refuse();
}

}  // namespace

TrajectoryQpShape CheckRequest(const TrajectoryQpRequest& request) {
  const TrajectoryQpGrid grid = ResolveGrid(request);
  RequireWeight("w_acc", request.w_acc);
  RequireWeight("w_jerk", request.w_jerk);
  RequireWeight("w_track", request.w_track);
  // A zero w_track passes without a reference, since it asks for no tracking.
  if (!request.qtraj_ref && request.w_track != 0.0) throw std::invalid_argument("w_track requires qtraj_ref.");
  if (request.feasible_only && !request.additional_position_costs.empty()) {
    throw std::invalid_argument("additional_position_costs cannot be supplied when feasible_only is True.");
  }
  const JointCount joints = InferJointCount(request);
  // With no joint there is nothing to plan, and the solver would be handed
  // an empty problem.
  if (joints.count == 0) throw std::invalid_argument(std::string(joints.source) + " must have at least one joint.");
  // Has to precede shape.position_count() below, whose N·n product relies on this bound.
  RequireIndexable(request, grid.sample_count, static_cast<std::uint64_t>(joints.count));

  const Eigen::Index n = joints.count;
  ValidateBoundaryVector("q0", request.q0, n);
  ValidateBoundaryVector("qd0", request.qd0, n);
  ValidateBoundaryVector("qdd0", request.qdd0, n);
  ValidateBoundaryVector("q1", request.q1, n);
  ValidateBoundaryVector("qd1", request.qd1, n);
  ValidateBoundaryVector("qdd1", request.qdd1, n);
  ValidateLimitBox("q", request.limits.q, n);
  ValidateLimitBox("qd", request.limits.qd, n);
  ValidateLimitBox("qdd", request.limits.qdd, n);
  ValidateLimitBox("qddd", request.limits.qddd, n);

  const TrajectoryQpShape shape{static_cast<Eigen::Index>(grid.sample_count), n, grid.sample_period_s};
  for (const TrajectoryQpPositionCost& cost : request.additional_position_costs) {
    ValidatePositionCost(cost, shape.position_count());
  }
  return shape;
}

}  // namespace vantrel::util::trajopt
