/*
 * Builds shared passages of help text as macros that expand to adjacent string literals, which the
 * compiler joins with the literals around them; a const char* constant could not be spliced in
 * that way. The argument, error and note passages end in a newline, so whatever follows starts on
 * its own line. Macros ignore namespaces, which is why the names carry a long prefix. The argument
 * passages and the session errors bring no section heading, so the docstring using them must
 * already have opened one, while the notes bring their own.
 */
#pragma once

// Pieces of text that the docstrings of ShaperCore's members share: the
// joint-space command arguments, the blend arguments, and the session's
// errors and thread notes.

#define VANTREL_DOC_JOINT_COMMAND_ARGUMENTS                                        \
  "command : array_like, shape (N, J)\n"                                           \
  "    Commanded positions, rad, one row per sample, N >= 1 (a 1-D array\n"       \
  "    is one column).\n"                                                          \
  "command_dot : array_like, shape (N, J), optional\n"                             \
  "    Commanded velocities, rad/s; None derives them from the positions\n"       \
  "    (central differences at sample_time_s, one-sided at the first and\n"       \
  "    last sample). Every road derives them alike, so a window stream of\n"      \
  "    the command equals process_trajectory's result whether or not they\n"     \
  "    are given.\n"                                                               \
  "command_ddot : array_like, shape (N, J), optional\n"                            \
  "    Commanded accelerations, rad/s²; None derives them from the\n"             \
  "    velocities by the same rule.\n"                                             \
  "time_vector : array_like, shape (N,), optional\n"                               \
  "    Sample times, s, strictly increasing; labels only (samples are\n"          \
  "    sample_time_s apart). None: k·sample_time_s.\n"

// The words "see above" rely on the surrounding docstring having explained the aligned tail before
// its parameter list. The profile takes precedence over the two other arguments: once it is given,
// the single weight is ignored and the result is a plain blend, even though
// residual_shaping_strategy defaults to "aligned_tail".
#define VANTREL_DOC_WEIGHT_ARGUMENTS                                               \
  "vibration_shaping_weight : float, default 1.0\n"                                \
  "    Weight of the shaped branch in the blend, in [0, 1].\n"                     \
  "vibration_shaping_weight_profile : array_like, shape (N,), optional\n"         \
  "    One weight in [0, 1] per sample; replaces the single weight and\n"         \
  "    always means a plain blend (no aligned tail).\n"                            \
  "residual_shaping_strategy : str or None, default \"aligned_tail\"\n"           \
  "    \"aligned_tail\" (see above) or None for the plain blend.\n"

// Leaves the choice between the two impulse timings to the BackendConfiguration help, so that a
// change there needs no copy here. Inner quotes are escaped because these are ordinary literals,
// and the four leading spaces keep the description nested under its parameter name.
#define VANTREL_DOC_STRATEGY_ARGUMENT                                              \
  "modal_inference_strategy : ModalInferenceStrategy, default FIXED\n"             \
  "    FIXED: one set of modes for the whole command (the fixed modes, or\n"      \
  "    those inferred where the final braking begins); ADAPTIVE: modes\n"         \
  "    inferred at every sample's pose: the command's, or under the\n"           \
  "    \"accrued_phase\" impulse timing the pose the shaped branch reached on\n" \
  "    the sample before (see BackendConfiguration).\n"

// Fits only docstrings of window streams, since it refers to prefill_windows, prefill() and
// fill_available() without explaining them. The trade it describes is one of timing: planning on
// the worker lets raw windows go out early but sets a deadline for the plan, while False pays the
// whole planning time in the first prefill.
#define VANTREL_DOC_PLAN_SWITCH_ON_WORKER_ARGUMENT                                   \
  "plan_switch_on_worker : bool, default False\n"                                    \
  "    Plan an aligned stream's switch on a worker thread while the windows\n"     \
  "    before it are handed out, as the raw command; the plan must come by\n"      \
  "    the time a consumer that keeps prefill_windows windows ready asks for\n"    \
  "    the window of the switch's first sample, and prefill() and\n"               \
  "    fill_available() wait for it up to that time. False plans it in the\n"     \
  "    first prefill, before any window is handed out.\n"

// Names the exception type and then its two messages, so it has to follow an open Raises heading.
// Further exception types can come directly after it, because it ends with a newline and adds no
// other section.
#define VANTREL_DOC_SESSION_ERRORS                                                 \
  "RuntimeError\n"                                                                 \
  "    \"shaper core session is closed\"; \"shaper core session is busy\"\n"     \
  "    while another operation runs.\n"

// The leading newline gives the blank line that ends the previous section, and the five dashes
// match the length of the heading. A docstring should take either this passage or the pass-through
// notes, which open a Notes section of their own; using both would give two.
#define VANTREL_DOC_SESSION_NOTES                                                  \
  "\nNotes\n-----\n"                                                               \
  "Releases the GIL while the session works.\n"

// The feature pass-throughs are the operations an inverse-kinematics
// callback of the running operation may call on its own session.
#define VANTREL_DOC_PASS_THROUGH_NOTES                                             \
  VANTREL_DOC_SESSION_ERRORS                                                       \
  "\nNotes\n-----\n"                                                               \
  "Releases the GIL. May be called from a Python ik_solver while this\n"          \
  "session runs the task-space call that called it.\n"
