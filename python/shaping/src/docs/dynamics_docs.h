/*
 * Holds the Python docstrings of Dynamics and InverseKinematicsReport as string constants. The
 * macros at the top are text shared by several queries, and adjacent-literal concatenation joins
 * them with each query's own words into one literal at compile time. Fragments carry their own
 * newlines and indentation, so order and trailing "\n" decide whether the NumPy-style sections
 * come out well formed. The macros ignore the namespaces below and stay defined for whatever
 * includes the header.
 */
#pragma once

// Docstrings of the top-level Dynamics and InverseKinematicsReport.

// The joint vector every single-configuration query takes.
#define VANTREL_DOC_JOINT_ANGLES                                   \
  "joint_angles : array_like, shape (n,)\n"                        \
  "    One value per public joint, rad (m for prismatic joints).\n"

// With N = 0 the results keep their trailing dimensions, so a six-joint robot's mass matrices come
// back as (0, 6, 6).
#define VANTREL_DOC_JOINT_ANGLES_BATCH                                      \
  "joint_angles_batch : array_like, shape (N, n)\n"                         \
  "    One joint vector per row, rad (m for prismatic joints); N may be 0.\n"

// Placed straight after VANTREL_DOC_JOINT_ANGLES with no blank line, because both are entries of
// the same Parameters section.
#define VANTREL_DOC_LINK_NAME                                                  \
  "link_name : str, optional\n"                                                \
  "    A link of the robot; None selects the TCP.\n"

// Ends inside the ValueError entry, so text that follows with a four-space indent continues that
// entry; the gravity docstrings append their "Also ..." lines this way.
#define VANTREL_DOC_QUERY_ERRORS                                                  \
  "ValueError\n"                                                                  \
  "    \"joint_angles must have shape (<n>,); got <shape>\", \"joint angles\n"    \
  "    must contain only finite values\".\n"

// The batch counterpart of VANTREL_DOC_QUERY_ERRORS, likewise left open for indented continuation
// lines.
#define VANTREL_DOC_BATCH_ERRORS                                                        \
  "ValueError\n"                                                                        \
  "    \"joint_angles_batch must have shape (N, <n>); got <shape>\", a\n"             \
  "    non-finite entry.\n"

// Opens a KeyError entry of its own, so it has to come after every line meant for ValueError.
#define VANTREL_DOC_LINK_ERRORS \
  "KeyError\n"                  \
  "    An unknown link_name.\n"

// The leading "\n" makes the blank line that ends the Raises section; the text before it must
// therefore end in exactly one newline.
#define VANTREL_DOC_QUERY_NOTES                                                   \
  "\nNotes\n-----\n"                                                              \
  "Releases the GIL while it computes; any number of threads may query one\n"    \
  "Dynamics at once.\n"

// A query that returns one array: its summary, parameters, the array's
// dtype, shape and unit, and its errors.
#define VANTREL_DOC_ARRAY_QUERY(summary, parameters, result, errors)                        \
  summary "\n\nParameters\n----------\n" parameters "\nReturns\n-------\nnumpy.ndarray\n    " result \
          "\n\nRaises\n------\n" errors VANTREL_DOC_QUERY_NOTES

// For n = 6, index 5 gives the TCP, which can differ from the last joint's child link when a tool
// frame is chosen.
#define VANTREL_DOC_JOINT_INDEX                                            \
  "index : int\n"                                                          \
  "    Public joint index, 0 to n - 1; the last index gives the TCP.\n"

// Stands ahead of VANTREL_DOC_QUERY_ERRORS because the index is checked first: index -1 with a
// misshapen joint vector gives IndexError. Negative indices do not count from the end as they do
// in Python sequences.
#define VANTREL_DOC_INDEX_ERRORS                                                       \
  "IndexError\n"                                                                      \
  "    \"Joint index <i> out of range ...\" for a negative index or one at or\n"    \
  "    past n, before any other check.\n"

namespace vantrel::bindings::docs {

namespace inverse_kinematics_report {

// The report's errors are the two halves of the six-entry error e that get_inverse_kinematics()
// drives to zero, so they share its signs and its world axes.
inline constexpr const char* kClass =
    "How close an inverse-kinematics solve came; made by Dynamics.get_inverse_kinematics(get_report=True).";
inline constexpr const char* kPositionError = "Target minus reached position, world frame, m: a new (3,) array.";
// With the reached rotation transposed on the right, the vector is in world axes;
// R_reachedᵀ·R_target would give the same angle in the link's axes.
inline constexpr const char* kRotationError =
    "Rotation vector log(R_target·R_reachedᵀ), world frame, rad: a new (3,) array.";
// Metres and radians are tested together, not against separate limits: magnitudes of 3e-9 m and
// 4e-9 rad make a pose error of 5e-9, which passes the default tol of 1e-8.
inline constexpr const char* kPositionErrorMag = "Euclidean norm of position_error, m.";
inline constexpr const char* kRotationErrorMag = "Euclidean norm of rotation_error, rad.";
// The error is measured before a step is taken, so a seed already within tolerance reports 0, and
// one that passes after three steps reports 3.
inline constexpr const char* kNumIterations = "Iterations that ended in a step; max_iters when not converged.";
// Because the test is strict, tol = 0 can never be met: even an exact hit has |e| = 0, which is
// not below 0, and the solve runs to max_iters.
inline constexpr const char* kConverged = "Whether the six-entry pose error fell strictly below the tolerance.";

}  // namespace inverse_kinematics_report

namespace dynamics {

// The threading promise rests on two facts stated here: the model does not change after loading,
// and each query has its own workspace. Sharing a workspace between queries would break it, since
// they compute without the GIL. The quaternion order puts the scalar last, so no rotation is (0,
// 0, 0, 1).
inline constexpr const char* kClass =
    R"doc(Kinematics and dynamics of a robot loaded from URDF (one-degree-of-
freedom revolute and prismatic joints), computed by pinocchio: forward
kinematics, link transforms, Jacobians, gravity torques, the mass matrix,
their batch forms and damped least-squares inverse kinematics.

Joint vectors hold one value per public joint in the model's order (rad,
or m for prismatic joints). Poses are in the world frame of the URDF root
link; quaternions are (x, y, z, w); a 4 × 4 transform is [R t; 0 0 0 1],
t in m. Without a link name the TCP is used.

The robot is loaded once and never changes; every query makes its own
workspace and releases the GIL, so any number of threads may query one
object at once.)doc";

// Held joints shrink n everywhere: a URDF with eight movable joints and two held fingers takes
// joint vectors of shape (6,), and initial_angles is checked against that reduced count. The
// checked initial_angles do not become a default pose or an inverse-kinematics seed. Other Python
// threads wait during construction, unlike during queries, because the GIL is kept.
inline constexpr const char* kInit = R"doc(Load a robot from URDF.

Parameters
----------
urdf_file : str or os.PathLike
    The URDF file.
initialize : bool, default False
    Accepted for compatibility and ignored.
initial_angles : array_like, shape (n,), optional
    A joint vector checked against the model (one finite value per
    public joint) and otherwise unused.
robot_object : object, optional
    Kept as given and returned by the robot_object property.
tcp_payload : float, optional
    Payload mass at the TCP, kg; finite and >= 0 (None: 0).
tcp_payload_com : array_like, shape (3,), optional
    Payload centre of mass in the TCP frame, m (None: the TCP origin).
held_joints : dict of str to float, optional
    Joints locked at a position (rad, or m for a prismatic joint), such
    as a gripper's fingers: pinocchio's reduced model, whose joints are
    the others in the URDF's order. Each must be a movable joint of the
    URDF, its position finite and within its limits (None: none held).
tool_frame : str, optional
    The link of the TCP (None: "tool0" where the URDF has it, else the
    child link of the last joint).

Raises
------
ValueError
    "tcp_payload_com must have shape (3,); got <shape>", "initial_angles
    must have shape (<n>,); got <shape>" (either for another dimension
    count too); a bad payload, unsupported joints, duplicate names, limits
    that are not finite and ordered, a joint axis of no direction ("0 0
    0"), a joint that moves no mass (its link and the links it carries
    have no inertial with a positive mass, the payload aside): each names
    the file, "(in <path>)" at its end; a held joint that is not one of
    the URDF or lies outside its limits, or a tool_frame that is not a
    link, likewise.
FileNotFoundError
    A path that is not a regular file.
RuntimeError
    A file pinocchio cannot parse, or a robot without a usable TCP.

Notes
-----
Runs with the GIL held, the URDF load included.
)doc";

// Being absolute and normalised, it can differ from the string passed in, for instance when that
// was a relative path.
inline constexpr const char* kUrdfFile = "The URDF path (absolute, normalised) as a pathlib.Path.";
inline constexpr const char* kRobotObject = "The robot_object given at construction (None when none was).";
inline constexpr const char* kTcpPayload = "Payload mass at the TCP, kg.";
// These joints are absent from joint_names and num_joints, so this dictionary is where a caller
// finds their positions.
inline constexpr const char* kHeldJoints =
    "The joints held still, {name: position}, as given at construction ({} when none).";
// None does not mean there is no TCP: it says the default rule ("tool0", else the last joint's
// child link) picked the link, without telling which one.
inline constexpr const char* kToolFrame = "The link of the TCP as named at construction (None when none was).";
// Writing into the returned array leaves the robot's payload as it was.
inline constexpr const char* kTcpPayloadCom = "Payload centre of mass in the TCP frame, m: a new (3,) array.";
// Counts the reduced model's joints when some are held; this n sizes every joint vector and
// Jacobian below.
inline constexpr const char* kNumJoints = "Number n of public (movable) joints.";
inline constexpr const char* kJointNames = "Names of the public joints in model order (a new list).";
// Index i here names slice i of get_link_transforms(), so the two orders must stay the same.
inline constexpr const char* kLinkNames = "Names of the links, in the order of get_link_transforms() (a new list).";
// Two separate arrays, whereas get_inverse_kinematics() takes one (n, 2) array of pairs; to pass
// these on, a caller stacks them as columns.
inline constexpr const char* kJointLimits = "(lower, upper) public joint limits, rad or m: two new (n,) arrays.";
// Calling it or leaving it out makes no difference to later queries.
inline constexpr const char* kComputeParams =
    "Do nothing: the model is complete after construction (kept for the Python interface).";
inline constexpr const char* kInitializeModel =
    "Do nothing: the model is complete after construction (kept for the Python interface).";

// Exactly symmetric means M[i, j] equals M[j, i] bit for bit, so callers may read either triangle.
// Entries that couple a revolute with a prismatic joint are in kg·m, between the two units named.
inline constexpr const char* kGetMassMatrix = VANTREL_DOC_ARRAY_QUERY(
    "Joint-space mass matrix.",
    VANTREL_DOC_JOINT_ANGLES,
    "float64, (n, n), exactly symmetric: kg·m² (kg for prismatic joints).",
    VANTREL_DOC_QUERY_ERRORS);

inline constexpr const char* kGetMassMatricesBatch = VANTREL_DOC_ARRAY_QUERY(
    "Mass matrices of a batch of joint vectors.",
    VANTREL_DOC_JOINT_ANGLES_BATCH,
    "float64, (N, n, n).",
    VANTREL_DOC_BATCH_ERRORS);

// Velocities are those of the link's own origin, not of a point at the world origin. A revolute
// joint about world z with the link origin 0.5 m away along x gives the column (0, 0.5, 0, 0, 0,
// 1). The two parameter fragments are joined without a comma, since a comma would start the
// macro's next argument.
inline constexpr const char* kGetJacobianMatrix = VANTREL_DOC_ARRAY_QUERY(
    "Frame Jacobian of a link at its origin, world axes.",
    VANTREL_DOC_JOINT_ANGLES VANTREL_DOC_LINK_NAME,
    "float64, (6, n): rows 0-2 linear velocity (m per rad), rows 3-5\n    "
    "angular velocity (rad per rad); column j is public joint j.",
    VANTREL_DOC_QUERY_ERRORS VANTREL_DOC_LINK_ERRORS);

// The batch form has no link_name, so it is tied to the TCP and leaves out the KeyError entry.
inline constexpr const char* kGetJacobianMatricesBatch = VANTREL_DOC_ARRAY_QUERY(
    "TCP Jacobians of a batch of joint vectors.",
    VANTREL_DOC_JOINT_ANGLES_BATCH,
    "float64, (N, 6, n).",
    VANTREL_DOC_BATCH_ERRORS);

// Points are column vectors: a point p in the link's frame lies at R·p + t in the world.
inline constexpr const char* kGetTransformationMatrix = VANTREL_DOC_ARRAY_QUERY(
    "World transform of a link.",
    VANTREL_DOC_JOINT_ANGLES VANTREL_DOC_LINK_NAME,
    "float64, (4, 4): [R t; 0 0 0 1], t in m.",
    VANTREL_DOC_QUERY_ERRORS VANTREL_DOC_LINK_ERRORS);

inline constexpr const char* kGetTransformationMatricesBatch = VANTREL_DOC_ARRAY_QUERY(
    "TCP transforms of a batch of joint vectors.",
    VANTREL_DOC_JOINT_ANGLES_BATCH,
    "float64, (N, 4, 4).",
    VANTREL_DOC_BATCH_ERRORS);

// The index comes before the joint vector in the parameter list, unlike link_name, which follows
// it.
inline constexpr const char* kGetIndividualTransformationMatrix = VANTREL_DOC_ARRAY_QUERY(
    "World transform of the child link of one joint.",
    VANTREL_DOC_JOINT_INDEX VANTREL_DOC_JOINT_ANGLES,
    "float64, (4, 4).",
    VANTREL_DOC_INDEX_ERRORS VANTREL_DOC_QUERY_ERRORS);

// Equal in meaning to the upper left 3 × 3 block of the TCP's transform; no link can be chosen
// here.
inline constexpr const char* kGetRotationMatrix = VANTREL_DOC_ARRAY_QUERY(
    "World rotation of the TCP.",
    VANTREL_DOC_JOINT_ANGLES,
    "float64, (3, 3).",
    VANTREL_DOC_QUERY_ERRORS);

inline constexpr const char* kGetRotationMatricesBatch = VANTREL_DOC_ARRAY_QUERY(
    "TCP rotations of a batch of joint vectors.",
    VANTREL_DOC_JOINT_ANGLES_BATCH,
    "float64, (N, 3, 3).",
    VANTREL_DOC_BATCH_ERRORS);

inline constexpr const char* kGetIndividualRotationMatrix = VANTREL_DOC_ARRAY_QUERY(
    "World rotation of the child link of one joint.",
    VANTREL_DOC_JOINT_INDEX VANTREL_DOC_JOINT_ANGLES,
    "float64, (3, 3).",
    VANTREL_DOC_INDEX_ERRORS VANTREL_DOC_QUERY_ERRORS);

// Written out instead of using VANTREL_DOC_ARRAY_QUERY because the result is a list and
// joint_angles may be None. The list has one origin per public joint and no extra entry for the
// TCP, whose position comes from get_forward_kinematics().
inline constexpr const char* kGetPositionVectors = R"doc(World position of each public joint's origin.

Parameters
----------
joint_angles : array_like, shape (n,), optional
    One value per public joint, rad; None: the all-zero joint vector.

Returns
-------
list of numpy.ndarray
    n float64 arrays of shape (3,), m.

Raises
------
)doc" VANTREL_DOC_QUERY_ERRORS VANTREL_DOC_QUERY_NOTES;

// q and -q are the same rotation, so two results should be compared by |q1·q2| being near 1, not
// entry by entry.
inline constexpr const char* kGetForwardKinematics = R"doc(TCP position and orientation.

Parameters
----------
)doc" VANTREL_DOC_JOINT_ANGLES R"doc(
Returns
-------
tuple[numpy.ndarray, numpy.ndarray]
    Position, float64 (3,), m; unit quaternion, float64 (4,), (x, y, z, w)
    (its sign is not made canonical).

Raises
------
)doc" VANTREL_DOC_QUERY_ERRORS VANTREL_DOC_QUERY_NOTES;

// Since signs are not canonical, neighbouring rows may differ in sign without any jump in
// orientation; interpolating between rows needs the signs aligned first.
inline constexpr const char* kGetForwardKinematicsBatch = R"doc(TCP positions and orientations of a batch.

Parameters
----------
)doc" VANTREL_DOC_JOINT_ANGLES_BATCH R"doc(
Returns
-------
tuple[numpy.ndarray, numpy.ndarray]
    Positions, float64 (N, 3), m; quaternions, float64 (N, 4), (x, y, z,
    w).

Raises
------
)doc" VANTREL_DOC_BATCH_ERRORS VANTREL_DOC_QUERY_NOTES;

// The first dimension counts links, not joints, so it must not be indexed with a joint index.
inline constexpr const char* kGetLinkTransforms = VANTREL_DOC_ARRAY_QUERY(
    "World transform of every link.",
    VANTREL_DOC_JOINT_ANGLES,
    "float64, (links, 4, 4), in link_names order.",
    VANTREL_DOC_QUERY_ERRORS);

// Names can serve as keys because construction refuses duplicate names; otherwise a later link
// would replace an earlier one.
inline constexpr const char* kGetLinkTransformDict = R"doc(World transform of every link, by name.

Parameters
----------
)doc" VANTREL_DOC_JOINT_ANGLES R"doc(
Returns
-------
dict[str, numpy.ndarray]
    Link name -> float64 (4, 4) transform, in link_names order.

Raises
------
)doc" VANTREL_DOC_QUERY_ERRORS VANTREL_DOC_QUERY_NOTES;

// The damping bounds the step near singular poses: along a singular value s the gain is s/(s² +
// damping²), so at s = 0.001 the default gives 500 where the pseudo-inverse gives 1000, while at s
// = 1 it stays near 1. Shortening scales the whole step, so a step of norm 0.5 is multiplied by
// 0.2 and keeps its direction; the clamp comes afterwards and may bend it. As the seed is not
// clamped, one that already meets the target outside the limits is returned unchanged.
inline constexpr const char* kGetInverseKinematics = R"doc(Place a link at a target pose by damped least squares.

Each iteration measures the pose error e = (p_t - p, log(R_t·Rᵀ)) in
world axes, stops when |e| < tol, else steps
dq = Jᵀ(J·Jᵀ + damping²·I)⁻¹e, shortened to norm step_limit, and clamps q
into the limits (the seed is not clamped). Not converging is reported,
not raised: a warning "Warning: IK did not converge within the maximum
iterations (<n> iters)." is printed to standard output.

Parameters
----------
target_pose : array_like, shape (7,)
    (x, y, z, qx, qy, qz, qw): position in m, quaternion of any nonzero
    norm.
initial_angles : array_like, shape (n,)
    The seed, rad.
joint_limits : array_like, shape (n, 2), optional
    (lower, upper) per public joint; None: the model's limits.
max_iters : int, default 200
    Most iterations; >= 0.
tol : float, default 1e-08
    Tolerance on the six-entry pose error; finite and >= 0.
step_limit : float, default 0.1
    Largest step norm, rad; finite and >= 0.
damping : float, default 0.001
    Damping of the least-squares step; finite and >= 0 (0: the
    pseudo-inverse).
link_name : str, optional
    The link to place; None: the TCP.
get_report : bool, default False (keyword only)
    Also return an InverseKinematicsReport.

Returns
-------
numpy.ndarray or tuple[numpy.ndarray, InverseKinematicsReport]
    The final joint vector, float64 (n,), rad; with get_report, together
    with its report.

Raises
------
ValueError
    "max_iters must be nonnegative", "target_pose must have shape (n,);
    got <shape>", "initial_angles must be one-dimensional. Expected shape (n,); got <shape>.",
    "initial_angles must have shape (<n>,); got (<m>,)",
    "joint_limits must provide one (lower, upper) pair per public joint",
    a target that is not 7 finite values or has a zero quaternion, a bad
    seed, negative or non-finite tol, step_limit or damping, limits that
    are not finite ordered pairs.
)doc" VANTREL_DOC_LINK_ERRORS VANTREL_DOC_QUERY_NOTES;

// The sign is opposite to the g(q) of the usual equation of motion, which ElasticJointArm's
// docstring uses. For 2 kg held 0.5 m out horizontally on a joint whose positive turn lifts it,
// the entry is -9.81 N·m and the holding torque +9.81 N·m. The "Also" lines must follow the error
// fragment directly, as they continue its ValueError entry.
inline constexpr const char* kGetGravityTorque = R"doc(Generalised force of gravity on each joint.

The negative of the torques that hold the robot still: with
g_world = (0, 0, -9.81) a joint that gravity pulls in its positive
direction gets a positive entry.

Parameters
----------
)doc" VANTREL_DOC_JOINT_ANGLES R"doc(g_world : array_like, shape (3,), optional
    Gravity in the world frame, m/s²; None: (0, 0, -9.81).

Returns
-------
numpy.ndarray
    float64, (n,): N·m (N for prismatic joints).

Raises
------
)doc" VANTREL_DOC_QUERY_ERRORS R"doc(    Also "g_world must have shape (3,); got <shape>",
    "gravity vector must be a finite shape (3,) vector".
)doc" VANTREL_DOC_QUERY_NOTES;

// One g_world serves the whole batch; a gravity that changes from row to row needs separate calls.
inline constexpr const char* kGetGravityTorquesBatch = R"doc(Gravity torques of a batch of joint vectors.

Parameters
----------
)doc" VANTREL_DOC_JOINT_ANGLES_BATCH R"doc(g_world : array_like, shape (3,), optional
    Gravity in the world frame, m/s²; None: (0, 0, -9.81).

Returns
-------
numpy.ndarray
    float64, (N, n): row i is get_gravity_torque() of row i.

Raises
------
)doc" VANTREL_DOC_BATCH_ERRORS R"doc(    Also "g_world must have shape (3,); got <shape>",
    "gravity vector must be a finite shape (3,) vector".
)doc" VANTREL_DOC_QUERY_NOTES;

// Taken from rows 0-2 of the Jacobian for a prismatic joint and rows 3-5 for a revolute one, so a
// nonzero entry is a direction and does not grow with the distance to the TCP. Callers that
// normalise it must allow for the zero vector.
inline constexpr const char* kGetJointAxes = R"doc(World motion axis of each public joint as seen by the TCP.

The joint's column of the TCP Jacobian: its linear part for a prismatic
joint, its angular part for a revolute one; zero for a joint that does
not move the TCP.

Parameters
----------
)doc" VANTREL_DOC_JOINT_ANGLES R"doc(
Returns
-------
list of numpy.ndarray
    n float64 arrays of shape (3,).

Raises
------
)doc" VANTREL_DOC_QUERY_ERRORS VANTREL_DOC_QUERY_NOTES;

}  // namespace dynamics

}  // namespace vantrel::bindings::docs
