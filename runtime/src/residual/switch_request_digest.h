#pragma once

// A fingerprint of a switch request, so that a verdict reached on one
// request is not taken for another's: the lead-in's verdict carries the
// vibration model the plan then judges every candidate on.

#include <cstdint>

#include "vantrel/control/shaper/residual_switch_request.h"

namespace vantrel::control::shaper::detail {

/// A 64-bit digest of every field of `request` but its two schedules of
/// modes, which a caller may add between judging the lead-in and planning
/// (the verdict needs none). Equal requests give equal digests; +0 and −0
/// count as equal. Derives the trajectories' missing derivatives, as a plan
/// does on its calling thread.
std::uint64_t LeadInRequestDigest(const ResidualSwitchRequest& request);

}  // namespace vantrel::control::shaper::detail
