#pragma once

// Pieces of text that several docstrings of `_shaper_core` share, as string
// literals so that a docstring is still one literal built at compile time
// ("..." VANTREL_DOC_MODE_ROWS "..."). Each piece is indented for the body of
// a NumPy-style parameter entry.

// Modal parameters enter in rad/s everywhere: nothing can tell a frequency
// meant in Hz from one in rad/s, and the mistake is a shaper six times too
// slow rather than an error, so every argument that takes modes says so.
#define VANTREL_DOC_MODE_ROWS                                                   \
  "    One mode per row: (ω, ζ), natural frequency ω in rad/s and damping\n" \
  "    ratio ζ in (0, 1). ω is rad/s, not Hz: 2.4 meant as Hz is taken as\n"  \
  "    2.4 rad/s (0.38 Hz), and at 1 ms with ζ = 0.05 its ZVD delay is\n"    \
  "    2622 samples (2.6 s) instead of 418.\n"

// The busy refusal of the call guard, for the classes that take it.
#define VANTREL_DOC_BUSY(class_name)                                                  \
  "RuntimeError\n"                                                                    \
  "    \"" class_name " is busy: another call on this object is still running\"\n"  \
  "    while another thread's call (or a re-entered one) uses this object.\n"

// The thread rule of the guarded classes, for their class docstrings.
#define VANTREL_DOC_GUARDED_THREADS(class_name)                                  \
  "Threads: one call at a time per object. A second call while one runs\n"      \
  "(another thread, or re-entered from a callback) fails at once with\n"         \
  "RuntimeError \"" class_name " is busy: ...\"; it never waits. Separate\n"    \
  "objects may be used from separate threads at the same time.\n"

// What the impulse timing of the runtime shapers does, for their class
// docstrings.
#define VANTREL_DOC_IMPULSE_TIMING                                                \
  "impulse_timing places each mode's second and third impulse. Under\n"           \
  "\"instantaneous\" (the default) they sit at π/ω_d and 2π/ω_d of the\n"     \
  "sample's own modes, as if those held over the whole impulse. Under\n"          \
  "\"accrued_phase\" they sit where the damped phase accrued sample by\n"        \
  "sample, the sum of ω_d·Ts over the modes given for the samples behind\n"    \
  "the output, reaches π and 2π (the first sample's modes continuing\n"        \
  "before it); several modes combine as a cascade, each later mode counted\n"    \
  "back from the earlier mode's taps. Modes that stay the same over an\n"        \
  "impulse's reach shape exactly as under \"instantaneous\"; where they drift\n" \
  "within it, only \"accrued_phase\" keeps the impulses half a period apart\n"   \
  "in the phase the mode really turns through. A matrix with another number\n"  \
  "of rows than the sample before starts the phase afresh.\n"

// When a joint window stream hands out the raw command: listed wherever the
// stream and its diagnostics are documented, so that no reader takes a raw
// window for a shaped one.
#define VANTREL_DOC_RAW_PASSTHROUGH_CASES                                       \
  "An aligned stream with residual_switch_limits hands out the raw command\n"   \
  "(positions, velocities, accelerations) in place of every output row, and\n"  \
  "records fallback_action \"raw_passthrough\", in two cases:\n"                \
  "- the shaped branch never aligns with the command\n"                         \
  "  (\"alignment_unavailable\", stage \"alignment\"): the unshifted blend\n"   \
  "  process_trajectory() gives there is not held to the limits, so a\n"        \
  "  stream keeps to the command as given;\n"                                   \
  "- the switch is selected after its first sample is due (with\n"             \
  "  plan_switch_on_worker, after its window is asked for)\n"                   \
  "  (\"window_deadline_missed\", stage \"window_deadline\"): the raw rows\n"   \
  "  before it count as played.\n"                                              \
  "A switch the planner declines or refuses leaves plain shaping instead\n"     \
  "(\"full_shaper\" or \"weighted_shaper\"), as process_trajectory() does;\n"   \
  "with plan_switch_on_worker the raw command when the planner's search\n"    \
  "declines it, since windows are out by then (a switch its lead-in\n"        \
  "declines, or a request the planner refuses, is known before any window\n"  \
  "and leaves plain shaping).\n"                                               \
  "The handle's handed_out_raw_rows turns True once it pops such a window.\n"
