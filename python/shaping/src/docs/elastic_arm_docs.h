/*
 * Holds the Python docstrings of the simulated elastic arm and of the two result objects its runs
 * return. The texts build on one another: the constructor's fixes the joint law, the equilibrium
 * gives the starting state, simulate() integrates from there, and simulate_tangent()
 * differentiates that same run. A change to the law or to the layout of a result therefore has to
 * be carried through several strings. The shapes share their letters: n joints, N command samples,
 * R accelerometer readings.
 */
#pragma once

// Docstrings of the top-level ElasticJointArm, ElasticArmRun and
// ElasticArmTangentRun.

namespace vantrel::bindings::docs::elastic_arm {

// This is the basic law; the servo, friction and soft-zone arguments of the constructor add to it.
// Here g(q) stands on the left, so it is the torque that holds the arm, the negative of what
// Dynamics.get_gravity_torque() returns. At rest the rates vanish and the law reduces to K (d + c
// d^3) = g(q), the equation static_equilibrium() solves.
inline constexpr const char* kClass = R"doc(A robot arm whose every joint is elastic, simulated: the device that
calibration measures, for trying it before touching hardware.

Each joint is a motor that follows the command exactly, a spring and a
damper, then the rigid links of the Dynamics' URDF (its TCP payload
included). The link side obeys

    M(q) q'' + C(q, q') q' + g(q) = K (d + c d^3) + D (q_cmd' - q')

with the stretch d = q_cmd - q, K, c and D diagonal and the rigid-body
terms from pinocchio's articulated-body algorithm, under gravity of
9.81 m/s^2 along -z of the world. The hardening c is 0 (linear springs)
unless given: with it the springs stiffen under load, as strain-wave gears
do. It knows nothing of shaper bundles or their modes.

Immutable: any number of threads may simulate one arm at once.
)doc";

// With the default rotor inertia K_p = J_m w^2 = 10 K, so under a PD loop a linear spring's motor
// sags by a tenth of the spring's stretch. Differentiating the soft spring gives K [1 - (1 - r)
// exp(-(d/w)^2)]: with r = 0.4 that is 0.4 K at zero and about 0.78 K at d = w. For the friction
// rule, h = 0.25 ms, F_c = 10 N*m, v_s = 0.001 rad/s and M_jj = 5 kg*m^2 give 0.5, too near one;
// M_jj = 50 gives 0.05.
inline constexpr const char* kInit = R"doc(Put a spring and a damper in every joint of a robot.

Parameters
----------
dynamics : Dynamics
    The rigid robot (URDF and TCP payload).
stiffness_nm_rad : array_like, shape (n,)
    K per public joint, N*m/rad (N/m for a prismatic joint); finite, > 0.
damping_nms_rad : array_like, shape (n,)
    D per public joint, N*m*s/rad (N*s/m for a prismatic joint); finite,
    >= 0.
hardening_rad2 : array_like, shape (n,), optional
    c per public joint, 1/rad^2 (1/m^2 for a prismatic joint); finite,
    >= 0: each spring transmits K (d + c d^3) over its stretch d, its
    tangent stiffness K (1 + 3 c d^2). None (the default): linear springs,
    K d, computed exactly as without this argument.

servo_bandwidth_hz : array_like, shape (n,), optional, keyword only
    Drives each motor by a position servo of this closed-loop bandwidth,
    Hz, finite, > 0 (drives: 25-40 Hz): the motor no longer equals the
    command but follows it, a rotor of inertia J_m under a PD (or PID)
    loop on (command - motor angle) with feedforward of the command's
    rate, loaded by what its spring and damper transmit. The gains place
    the loop's own poles (load removed) at -z w +- i w sqrt(1 - z^2),
    w = 2 pi bandwidth, and the integral's at -rho w. The spring then
    stretches over motor angle - q; at rest a PD loop's motor stands
    load / K_p off the command (K_p = J_m w^2). None (the default): no
    servo.
servo_damping_ratio : array_like, shape (n,), optional, keyword only
    z of the loop, finite, > 0; default 0.7.
rotor_inertia_kgm2 : array_like, shape (n,), optional, keyword only
    J_m, the rotor's inertia through the gear, kg*m^2, finite, > 0;
    default 10 K / w^2, a loop ten times as stiff as the joint's spring.
servo_integral_ratio : array_like, shape (n,), optional, keyword only
    rho, the integral's pole over w, in [0, 1]; default 0, the PD loop.
    An integral holds a loaded motor on its command at rest, but takes
    phase from the loop: a joint whose elastic mode is barely damped, or
    whose link outweighs its rotor, can ring up under it.
coulomb_nm : array_like, shape (n,), optional, keyword only
    F_c, N*m, finite, >= 0: link friction b q' + F_c tanh(q' / v_s)
    opposes each link's rate. None (the default, with viscous_nms_rad
    None): no friction.
viscous_nms_rad : array_like, shape (n,), optional, keyword only
    b, N*m*s/rad, finite, >= 0; default 0 with coulomb_nm.
coulomb_velocity_rad_s : float, optional, keyword only
    v_s, the smooth sign's velocity scale, rad/s, finite, > 0; default
    0.001. Below it Coulomb friction acts as the viscous F_c / v_s: a step
    h needs h F_c / (v_s M_jj) well below one.
soft_zone_ratio, soft_zone_width_rad : array_like, shape (n,), optional, keyword only
    r in (0, 1] and w, rad, > 0, given together: springs soft about zero
    stretch, K [d - (1 - r) w (sqrt(pi)/2) erf(d / w)] (plus K c d^3),
    tangent stiffness r K at zero, K far beyond w. None (the default):
    the cubic springs.

Raises
------
ValueError
    "stiffness_nm_rad must have shape (<n>,); got <shape>", "stiffness_nm_rad
    must be finite and positive", and the same of damping_nms_rad and
    hardening_rad2 ("must be finite and non-negative"), and of each effect
    ("servo_bandwidth_hz must be finite and positive", "soft_zone_ratio
    must be finite and in (0, 1]", ...); "<argument> needs <other>" for an
    effect's argument without the one that switches it on. All before the
    arm is built.
)doc";

inline constexpr const char* kRotorInertia = R"doc(J_m of each servo, kg*m^2, as given or defaulted; None without a
servo.)doc";

// With a servo, the gap between this and the command is the loop's tracking error, while the gap
// to the link angles is the spring's stretch.
inline constexpr const char* kMotorAngles = R"doc(Motor angles, (N, n), rad: what a motor encoder reads. Without a servo,
the command itself.)doc";

// Gravity is taken at the link angles sought, not at the command, so the equation is implicit and
// needs iteration. If the springs are too soft, gravity's pull can grow faster than their torque
// as the arm sags, and no solution need exist; that is reported as RuntimeError, not as a bad
// argument.
inline constexpr const char* kStaticEquilibrium = R"doc(The link angles at which the springs hold the arm still against gravity.

Solves K (d + c d^3) = g(q), d = q_cmd - q, by Newton's method from
q = q_cmd (c = 0 without hardening).

Parameters
----------
command_rad : array_like, shape (n,)
    The motor angles, rad (m for prismatic joints).

Returns
-------
numpy.ndarray
    float64, shape (n,): the link angles q, rad.

Raises
------
ValueError
    "command_rad must have shape (<n>,); got <shape>", a non-finite value.
RuntimeError
    "no static equilibrium under command_rad: ...": springs too soft to
    carry the arm.
)doc";

// Gravity's slope adds to the springs' because g(q) stands on the law's left side while d falls as
// q rises. With c = 1000 1/rad^2 and d = 0.01 rad the tangent stiffness is K (1 + 0.3) = 1.3 K, so
// a loaded pose has stiffer springs than an unloaded one. The matrices hold only for small motion
// about this equilibrium, and a different command gives different ones.
inline constexpr const char* kLinearised = R"doc(The linearised link-side dynamics about the static equilibrium.

Parameters
----------
command_rad : array_like, shape (n,)
    The motor angles, rad.

Returns
-------
tuple[numpy.ndarray, numpy.ndarray]
    The mass matrix M(q) (kg*m^2) and the stiffness K (1 + 3 c d^2) + dg/dq
    (N*m/rad) at the equilibrium q, where the springs are stretched by
    d = q_cmd - q (K + dg/dq without hardening), both float64 (n, n): the
    springs' tangent stiffness and the change of gravity's pull. With the
    damping D, their
    quadratic eigenproblem (s^2 M + s D + stiffness) x = 0 gives the arm's
    modes at that pose.

Raises
------
ValueError, RuntimeError
    As static_equilibrium().
)doc";

// Eleven rows at 1 ms with the default of 4 steps make 40 steps of 0.25 ms over 10 ms; a single
// row spans no time and gives only the equilibrium. Holding the command linearly makes its rate
// constant within a sample interval and lets it jump at the samples, which the dampers feel. The
// classical Runge-Kutta method is stable for an undamped mode only while step times frequency
// stays below about 2.83, so a stiff joint may need more steps per sample.
inline constexpr const char* kSimulate = R"doc(Play a command on the arm.

The command is held linearly between its samples; the links start at rest
in static equilibrium under its first sample; the classical fourth-order
Runge-Kutta method integrates at a fixed step of
sample_time_s / steps_per_sample.

Parameters
----------
command_rad : array_like, shape (N, n)
    Motor angles, one row per sample (N >= 1), rad.
sample_time_s : float
    The command's period, s; finite, > 0.
steps_per_sample : int, default 4
    Integration steps per command sample, 1 to 1000.
accelerometer_sample_time_s : float, optional
    The period of an accelerometer's readings, s; None reads none.
accelerometer_offset_m : array_like, shape (3,), optional
    Where the accelerometer sits, m: from the TCP frame's origin along the
    TCP frame's axes (None: at the origin). Off the last joint's axis, a
    turn of that joint shows.

Returns
-------
ElasticArmRun
    The link angles, their rates, the joint torques and the tool point
    at every command sample, and the accelerometer's readings.

Raises
------
ValueError
    "command_rad must have shape (N, <n>); got <shape>", "command_rad must
    be finite", "sample_time_s must be finite and positive",
    "steps_per_sample must be between 1 and 1000",
    "accelerometer.sample_time_s must be finite and positive",
    "accelerometer_offset_m must have shape (3,); got <shape>",
    "accelerometer.offset_m must be finite"; all before anything runs.
RuntimeError
    "no static equilibrium under command_rad: ..."; "the integration
    diverged: ...", when the step is too long for the stiffest joint.

Notes
-----
Releases the GIL while it integrates.
)doc";

// Differentiating the discrete steps makes the columns match the numbers simulate() returns,
// including its integration error, so a small finite difference of two runs should approach them.
// The start has to be differentiated too, since changing K or a mass also moves the equilibrium
// the run begins from. Columns follow the argument order, not the order of the joints: two joint
// parameters, one body and one command direction give 2 + 10 + 1 = 13 columns, with the command's
// at index 12.
inline constexpr const char* kSimulateTangent = R"doc(Play a command on the arm and differentiate the run.

The run is simulate()'s for the same arguments, to the bit. Its
derivatives are those of the discrete run itself (the Runge-Kutta steps,
the command held linearly between samples, the accelerometer read by
partial steps): the variational equations are integrated with the run's
own stages, and the start, the static equilibrium under the first sample,
is differentiated through its equations. The rigid-body derivatives are
pinocchio's analytical ones. One call costs a few plain runs, where finite
differences cost one or two per direction.

Parameters
----------
command_rad, sample_time_s, steps_per_sample, accelerometer_sample_time_s, accelerometer_offset_m
    As simulate().
joint_parameters : iterable of (str, int), default ()
    (parameter, joint) pairs, each a direction: "stiffness" (K, N*m/rad),
    "hardening" (c, 1/rad^2; its derivative K d^3 holds at c = 0, so an arm
    of linear springs has it too) or "damping" (D, N*m*s/rad) of one
    public joint (0 to n - 1); on an arm with friction "coulomb" (F_c,
    N*m) and "viscous" (b, N*m*s/rad), with a soft zone "soft_ratio" (r)
    and "soft_width" (w, rad), with servos "servo_bandwidth" (Hz, the
    rotor's inertia held).
body_inertias : iterable of int, default ()
    Public joints whose moving body (the links the joint carries, the TCP
    payload on the last) gives ten directions each: pinocchio's dynamic
    parameters of that body in its joint's frame, (m, m c_x, m c_y, m c_z,
    I_xx, I_xy, I_yy, I_xz, I_yz, I_zz), kg, kg*m and kg*m^2, c its centre
    of mass and I its inertia about the joint frame's origin
    (pinocchio.Inertia.toDynamicParameters()). The arm's equations are
    linear in them; the chain rule takes them to a model's own corrections.
command_directions : iterable of (int, array_like), default ()
    (joint, signal_rad) pairs, each a direction: command_rad's column
    `joint` moved along signal_rad (one value per command sample, rad),
    held linearly as the command is.

Returns
-------
ElasticArmTangentRun
    The run, and one column per direction in this order: the joint
    parameters as listed, ten per listed body, the command directions as
    listed.

Raises
------
ValueError
    simulate()'s refusals, then "joint_parameters[k] must be a pair
    (parameter, joint)", "joint_parameters[k] names no parameter of a
    joint's law: ...", "<argument>[k] must name a joint by its index",
    "<argument>[k] names joint <j>; the arm's joints are 0 to <n - 1>",
    "joint_parameters[k] names a parameter of link friction; the arm has
    none" (also "of a soft zone", "of a servo"),
    "command_directions[k] signal_rad must have shape (N,); got <shape>",
    "command_directions[k] signal_rad must be finite": each names its
    argument, and all come before anything runs.
RuntimeError
    As simulate().

Notes
-----
Releases the GIL while it integrates.
)doc";

inline constexpr const char* kDynamics = "The rigid robot the arm was built on.";
inline constexpr const char* kStiffness = "K per public joint, N*m/rad: float64 array (n,).";
inline constexpr const char* kDamping = "D per public joint, N*m*s/rad: float64 array (n,).";
// Callers must test for None before doing arithmetic with it; linear springs are not reported as
// an array of zeros.
inline constexpr const char* kHardening =
    "c per public joint, 1/rad^2: float64 array (n,), or None for linear springs.";

// Read-only arrays mean a caller who wants to edit a result has to copy it first. The
// accelerometer's rows run on their own period and must not be paired with the command-rate rows
// by index.
inline constexpr const char* kRunClass = R"doc(What one simulated run of ElasticJointArm gives; every array is float64
and read-only. The command-rate arrays hold one row per command sample, at
the sample's instant.
)doc";
// Row 0 is the static equilibrium under the first command sample, so it differs from the command
// wherever gravity loads a joint.
inline constexpr const char* kLinkAngles = "Link-side joint angles q, (N, n), rad.";
// Row 0 is zero, because the links start at rest.
inline constexpr const char* kLinkVelocities = "Their rates q', (N, n), rad/s.";
// The slope looks forward: samples 0.001 rad apart at 1 ms give 1 rad/s at the earlier one. At the
// last row the slope drops to 0, so the damper's share can jump there without any change in the
// motion.
inline constexpr const char* kJointTorques =
    "What each joint's spring and damper transmit, K (d + c d^3) + D (q_cmd' - q') with d = q_cmd - q (c = 0 "
    "without hardening), (N, n), N*m; q_cmd' is the command's slope to the next sample, 0 at the last.";
inline constexpr const char* kToolPositions = "World position of the TCP frame's origin, (N, 3), m.";
// Readings start at time 0: a command of eleven samples at 1 ms read every 3 ms gives readings at
// 0, 3, 6 and 9 ms, so R = 4. Since gravity is subtracted, free fall would read zero, and a tilt
// of the TCP alone changes the axes' readings.
inline constexpr const char* kAccelerometer =
    "Accelerometer readings, (R, 3), m/s^2: the specific force (acceleration less gravity) at the mounting point "
    "along the TCP frame's axes, reading k at k accelerometer periods, up to the last command sample; at rest it "
    "reads +9.81 m/s^2 against gravity. Empty (0, 3) without an accelerometer.";


// Flattening time and axis into one row index gives a plain Jacobian that fits the signal's
// row-major flattening: reading 4, axis 2 is row 14, and for n = 6 joint 3 of sample 2 is row 15.
inline constexpr const char* kTangentRunClass = R"doc(A run of ElasticJointArm and its derivatives (simulate_tangent()); every
array is float64 and read-only. Each sensitivity has one column per
direction, in the order simulate_tangent() states, and one row per value of
its signal, sample by sample: row 3 k + i is sample (or reading) k's axis i,
row n k + j sample k's joint j.
)doc";
// Comes with the derivatives, so no separate simulate() call is needed for the values they belong
// to.
inline constexpr const char* kTangentRunRun = "The run itself: simulate()'s ElasticArmRun for the same arguments.";
// Has R * 3 rows, counted at the accelerometer's period, so its row count generally differs from
// that of the tool-position derivatives.
inline constexpr const char* kAccelerometerSensitivity =
    "The accelerometer readings' derivatives, (R * 3, directions), m/s^2 per unit of each direction.";
inline constexpr const char* kToolPositionSensitivity =
    "The tool point's derivatives, (N * 3, directions), m per unit of each direction.";
// Its rows are blocks of n, not of 3; reshaping to (N, n, directions) recovers sample, joint and
// direction.
inline constexpr const char* kLinkAngleSensitivity =
    "The link angles' derivatives, (N * n, directions), rad per unit of each direction.";
// Without servos the columns of joint parameters and body inertias are therefore zero, and a fit
// to motor encoders alone learns nothing about them.
inline constexpr const char* kMotorAngleSensitivity =
    "The motor angles' derivatives (run.motor_angles_rad, what the motors' encoders read), (N * n, directions), rad "
    "per unit of each direction. Without servos the motors are the command, which only a command direction moves.";
// The mounting offset is not among simulate_tangent()'s directions; its derivative follows from
// this array and the angular acceleration, as the matrix of r -> a x r + w x (w x r). With w = (0,
// 0, 2) rad/s, a = 0 and r = (0.1, 0, 0) m, the term is (-0.4, 0, 0) m/s^2, pointing to the axis
// of rotation.
inline constexpr const char* kToolAngularVelocity =
    "The TCP frame's angular velocity w at each accelerometer reading, (R, 3), rad/s, along the TCP frame's axes: "
    "the accelerometer's offset r enters the readings as a x r + w x (w x r), linearly.";
// Must be used with the angular velocity of the same reading and in the same TCP axes; mixing in
// world-frame values would give a wrong offset term.
inline constexpr const char* kToolAngularAcceleration =
    "The TCP frame's angular acceleration a at each accelerometer reading, (R, 3), rad/s^2, along the TCP frame's "
    "axes.";

}  // namespace vantrel::bindings::docs::elastic_arm
