#pragma once

#include "vantrel/control/window/window_payload.h"

namespace vantrel::control::window::detail {

// How long a window plays, in seconds: the span of its time stamps when it
// has two or more and they increase; else its rows × its "sample_time_s"
// metadata when that holds a finite positive number; else 0, which
// qualification treats as an unknown duration (never as rows of seconds).
double WindowDurationS(const WindowPayload& payload);

}  // namespace vantrel::control::window::detail
