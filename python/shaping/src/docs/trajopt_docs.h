/*
 * Holds the help text that Python shows for a trajectory planner built on a quadratic program, as
 * constant C strings grouped by the class or call they describe. Together they tell one story: a
 * request gathers the grid, limits, boundary values, weights and extra costs, the planning call
 * works on a copy of it, with or without a reusable solver cache, and hands back a trajectory and
 * a report. Nothing is computed here, but the units, error texts and numeric thresholds are
 * promises to callers, so a change in planner behaviour has to be carried into these strings too.
 */
#pragma once

// Docstrings of util.trajopt: the fixed-grid trajectory QP.

namespace vantrel::bindings::docs {

namespace position_cost {

// All joints of one sample sit next to each other: with n = 7, joint 2 at sample 3 is entry 3·7 +
// 2 = 23. The leading ½ matters when translating a weight w·(p - r)²: it needs Q = 2w on the
// diagonal, c = -2wr and d = wr². For w = 3 and r = 0.5 that is 6, -3 and 0.75, which adds up to 0
// at p = 0.5.
inline constexpr const char* kClass =
    R"doc(One extra cost ½·pᵀQp + cᵀp + d on the stacked position vector p of a
trajectory QP, whose entry k·n + j is joint j at sample k (N samples, n
joints). A plain record that Python fills attribute by attribute;
plan_trajectory_qp() checks it against the request's grid.)doc";
// The 0 × 0 matrix fits no grid of two or more samples with at least one joint, so a cost whose Q
// was never assigned is refused as having the wrong shape when the plan is made.
inline constexpr const char* kInit = "Make an empty cost: a 0 × 0 matrix, no linear term, d = 0, no name.";
// Because a read gives a copy, editing the returned matrix in place leaves the stored Q as it was;
// the whole matrix has to be assigned back. Assignment checks form only, while symmetry and
// semidefiniteness, which keep the problem convex, are judged by the planning call.
inline constexpr const char* kQuadraticMatrix =
    R"doc(Q, (N·n, N·n), symmetric positive semidefinite, as a scipy.sparse
csc_matrix (a new copy on every read). Assigning converts any sparse
matrix, dense array or nested list through csc_matrix(); TypeError when
it refuses, ValueError for a read-only index array, a shape beyond 32-bit
indices (judged on the value's own shape before any element is read) or
inconsistent column starts or row indices.)doc";
inline constexpr const char* kLinearVector =
    "c, N·n values (a new read-only float64 array on every read); assign any 1-D array-like.";
// A constant raises the cost of every candidate plan equally, so the minimiser stays put: a best
// value of 1.2 with d = 0.3 is reported as 1.5 for the same plan.
inline constexpr const char* kConstantTerm = "d; it changes the reported objective, never the plan.";
inline constexpr const char* kName =
    "Label echoed in the report: str (bytes must be UTF-8, else ValueError \"name must be UTF-8 text\"); "
    "the planner refuses a name of blanks only.";

}  // namespace position_cost

namespace trajopt_report {

inline constexpr const char* kClass =
    R"doc(What a trajectory QP solve did and how well its plan meets every
constraint. The violation and residual fields are measured on the
returned plan, not copied from the solver. Made only by
plan_trajectory_qp(); read-only.)doc";
inline constexpr const char* kStatus = R"doc(Solver status name, e.g. "Solved" or "AlmostSolved".)doc";
inline constexpr const char* kSolverName = R"doc("CLARABEL_DIRECT" after a solve.)doc";
// Any status other than the two named by this flag and the next raises instead of returning, so a
// report from the planner has exactly one of them set. False here therefore means a less accurate
// plan, not a missing one.
inline constexpr const char* kIsOptimal = R"doc(True when the status is "Solved".)doc";
inline constexpr const char* kIsOptimalInaccurate = R"doc(True when the status is "AlmostSolved".)doc";
inline constexpr const char* kObjectiveValue =
    "The full objective, constant terms included; None when the solver reports no finite one.";
inline constexpr const char* kSolveCallTimeS = "Time around the conic solve call, s (steady clock).";
inline constexpr const char* kSetupTimeS = "Solver setup time, s; never filled by this planner (None).";
inline constexpr const char* kSolveTimeS = "Solve time as the solver reports it, s, or None.";
inline constexpr const char* kNumIters = "Interior-point iterations, or None.";
// With a fresh workspace the first plan builds a solver and counts one miss; a second plan of the
// same shape reuses it, sets this flag and brings the hit count to 1.
inline constexpr const char* kSolverCacheHit = "True when the workspace's cached solver took the new numbers in place.";
inline constexpr const char* kSolverUpdateTimeS = "Time of the in-place updates, s; 0 when a solver was built.";
inline constexpr const char* kSolverCacheHits = "The workspace's hit count after this solve; 0 without a workspace.";
inline constexpr const char* kSolverCacheMisses = "The workspace's miss count after this solve; 1 without a workspace.";
inline constexpr const char* kSolverCacheEntryCount = "Solvers kept: 1 with a workspace, 0 without.";
inline constexpr const char* kSolverCacheEstimatedBytes = "The cache's size estimate in bytes; 0 without a workspace.";
inline constexpr const char* kSampleCount = "N, the number of samples.";
inline constexpr const char* kDof = "n, the number of joints.";
inline constexpr const char* kSamplePeriodS = "dt, the sample period, s.";
inline constexpr const char* kAccelerationWeight = "The request's w_acc.";
inline constexpr const char* kJerkWeight = "The request's w_jerk.";
inline constexpr const char* kTrackingWeight = "The request's w_track.";
inline constexpr const char* kFeasibleOnly = "The request's feasible_only.";
// An infinite value keeps a broken row visible: it fails the tolerance test below and also trips a
// caller's own "greater than" check, which a NaN would slip through.
inline constexpr const char* kMaxConstraintViolation =
    "Largest violation over the integration, boundary and limit rows; inf when a row is not finite.";
// This norm is at least as large as the maximum and grows with the number of violated rows:
// violations of 3e-7 and 4e-7 give 5e-7, against a maximum of 4e-7.
inline constexpr const char* kL2ConstraintViolation = "Euclidean norm of the row violations.";
// The one tolerance covers rows in rad, rad/s and higher derivatives alike. It is separate from
// the solver status, which rests on the solver's own stopping tolerances, so a caller that needs a
// feasible plan has to read both.
inline constexpr const char* kAllConstraintsSatisfied = "True when max_constraint_violation <= 1e-6.";
inline constexpr const char* kMaxPositionLimitViolationRad = "Worst excess over the q box, rad.";
inline constexpr const char* kMaxVelocityLimitViolationRadS = "Worst excess over the qd box, rad/s.";
inline constexpr const char* kMaxAccelerationLimitViolationRadS2 = "Worst excess over the qdd box, rad/s².";
inline constexpr const char* kMaxJerkLimitViolationRadS3 =
    "Worst excess of the plan's jerks over the qddd box, rad/s³.";
// With dt = 0.1, v(k) = 1.0 and v(k+1) = 1.2 the trapezoid gives a step of 0.05·2.2 = 0.11 rad; a
// returned step of 0.12 would show here as 0.01.
inline constexpr const char* kMaxPositionDynamicsResidualRad =
    "Largest |p(k+1) - p(k) - dt/2·(v(k) + v(k+1))|, rad.";
inline constexpr const char* kMaxVelocityDynamicsResidualRadS =
    "Largest |v(k+1) - v(k) - dt/2·(a(k) + a(k+1))|, rad/s.";
inline constexpr const char* kMaxBoundaryResidual = "Largest |returned - given| over the given boundary values.";
inline constexpr const char* kAdditionalPositionCostNames =
    "The name of each additional position cost, in request order (a new list).";

}  // namespace trajopt_report

namespace trajectory_qp_request {

// Only the jerk term carries dt, so its weight on a change of acceleration is w_jerk / dt: at dt =
// 0.01 it is 100·w_jerk·Δa², at 0.005 it is 200·w_jerk·Δa². Weights tuned on one grid therefore
// shift their balance on another.
inline constexpr const char* kClass =
    R"doc(A fixed-grid joint trajectory planning problem: N samples dt seconds
apart for n joints, whose positions, velocities and accelerations are tied
by trapezoidal integration, pinned by the given boundary values, kept
inside the limit boxes, and chosen to minimise

    w_acc·Σ a² + w_jerk·Σ jerk²·dt + w_track·Σ (p - ref)² + Σ extra costs

with jerk = (a(k+1) - a(k)) / dt. The grid comes from qtraj_ref when set,
else from N and dt; n from qtraj_ref, else the first boundary vector or
limit box given.

A plain record that Python fills attribute by attribute (with the GIL
held); plan_trajectory_qp() plans on a copy, so the request may change
while it is solved.)doc";
inline constexpr const char* kInit = "Make an empty request: no limits, no boundary values, no grid, default weights.";
// Unlike the boundary vectors, which read as detached copies, this attribute hands out the stored
// object itself, so a held reference keeps following the request.
inline constexpr const char* kLimits =
    "The limit boxes (JointStateLimits; rad, rad/s, rad/s², rad/s³), stored in the request: an object read "
    "before shows later assignments, which copy into it.";
inline constexpr const char* kQ0 = "Position at the first sample, rad, shape (n,), or None (a read-only copy).";
inline constexpr const char* kQd0 = "Velocity at the first sample, rad/s, shape (n,), or None (a read-only copy).";
inline constexpr const char* kQdd0 =
    "Acceleration at the first sample, rad/s², shape (n,), or None (a read-only copy).";
inline constexpr const char* kQ1 = "Position at the last sample, rad, shape (n,), or None (a read-only copy).";
inline constexpr const char* kQd1 = "Velocity at the last sample, rad/s, shape (n,), or None (a read-only copy).";
inline constexpr const char* kQdd1 = "Acceleration at the last sample, rad/s², shape (n,), or None (a read-only copy).";
// Two samples are the least that form one integration step. The plan spans N - 1 periods: N = 101
// with dt = 0.01 lasts 1.00 s, not 1.01 s.
inline constexpr const char* kN = "Sample count N >= 2, or None; must match qtraj_ref when both are set.";
inline constexpr const char* kDt = "Sample period, s, finite and > 0, or None; must match qtraj_ref when both are set.";
inline constexpr const char* kWAcc = "Weight of the squared accelerations; finite and >= 0.";
inline constexpr const char* kWJerk = "Weight of the squared jerks (times dt); finite and >= 0.";
inline constexpr const char* kWTrack = "Weight of the squared deviation from qtraj_ref; finite and >= 0.";
inline constexpr const char* kFeasibleOnly =
    "Find any trajectory meeting the constraints: the objective is empty whatever the weights, and extra costs "
    "are refused.";
inline constexpr const char* kQtrajRef =
    "Uniformly sampled reference (JointTrajectory; only positions and times are read) that fixes N, dt and n, "
    "or None. Copied both ways.";
// Appending to the list that a read returns changes a temporary and is lost. Build the full list
// first, then assign it.
inline constexpr const char* kAdditionalPositionCosts =
    "Extra position costs, a new list of copies on every read; changing one changes nothing stored until the "
    "list is assigned.";

}  // namespace trajectory_qp_request

namespace trajectory_qp {

// A weight counts towards the shape by being zero or not: going from 1 to 2 keeps the solver,
// while going from 0 to 1 changes the problem's structure and builds a new one.
inline constexpr const char* kWorkspaceClass =
    R"doc(Caller-owned solver cache of plan_trajectory_qp(): plans of one shape
(same N, n, boundary values, boxes, non-zero weights and cost sparsity)
build the solver once and then only replace its numbers. One plan at a
time: a second concurrent plan with it fails with RuntimeError
"TrajectoryQpWorkspace is busy: ..."; give each thread its own.)doc";
inline constexpr const char* kWorkspaceInit = "Make an empty cache with zero hit and miss counts.";

// Copying under the GIL comes first because the solve runs without it, when other Python threads
// may already be editing the request. Since validation precedes assembly, a rejected request
// leaves a warm workspace usable for the next plan. A failed solve raises, so its report does not
// reach the caller.
inline constexpr const char* kPlan = R"doc(Plan a joint trajectory by one convex QP, solved by Clarabel.

Parameters
----------
request : TrajectoryQpRequest
    The problem; copied (with the GIL held) before planning and never
    modified.
workspace : TrajectoryQpWorkspace, optional
    A solver cache to reuse; None builds and frees a solver for this call.

Returns
-------
tuple[JointTrajectory, TrajOptReport]
    The plan on the request's grid (N samples from time 0, period dt;
    rad, rad/s, rad/s², jerks the forward differences of the
    accelerations) and its report.

Raises
------
ValueError
    Every fault of the request, before anything is assembled and with the
    workspace untouched: the grid ("N must be at least 2 or inferred from
    qtraj_ref.", "dt must be finite and greater than zero or inferred
    from qtraj_ref.", a qtraj_ref not uniformly sampled, ...), boundary
    vectors and boxes of the wrong shape or not finite, negative weights,
    "w_track requires qtraj_ref.", "Provide qtraj_ref or at least one
    constraint.", extra costs with feasible_only or of the wrong shape,
    not symmetric or not positive semidefinite.
RuntimeError
    "Trajectory optimization failed with status: <status> ..." for any
    status but Solved and AlmostSolved; "TrajectoryQpWorkspace is busy:
    ..." while the workspace serves another plan.

Notes
-----
Releases the GIL while the QP is assembled and solved. Plans without a
workspace, or with one workspace per thread, may run from several
threads at once.
)doc";

}  // namespace trajectory_qp

}  // namespace vantrel::bindings::docs
