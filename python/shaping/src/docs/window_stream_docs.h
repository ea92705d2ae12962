/*
 * Holds the help text for the objects that produce and hand out windows: two handles drained by
 * the caller, a reference that grows while it is read, and buffers that run a producer on their
 * own worker thread. With a handle, the caller asks for windows to be made ready and pops them
 * oldest first; with a buffer, the worker fills a queue that Python drains with time-outs. Shared
 * macro fragments supply the wording on locking, waiting and time-outs, so they must be defined
 * before the strings that splice them in. The texts also fix the order of calls, such as
 * prefilling before the start and producing all command windows before the tail.
 */
#pragma once

// Docstrings of control.window's streams: the window handles and the window
// buffers.

#include "doc_fragments.h"

// The leading newline makes the blank line before the heading, which works only if the text in
// front already ends in a newline. The waiting described here applies to quick queries too: asking
// has_next() during a long fill on another thread blocks until that fill is done.
#define VANTREL_DOC_HANDLE_NOTES                                                   \
  "\nNotes\n-----\n"                                                               \
  "Releases the GIL; calls on one handle are serialised by the handle, so\n"      \
  "one issued while another thread fills it waits for that fill.\n"

// A time-out of 0 turns a wait into a poll. A huge finite value such as 1e300 cannot be added to a
// steady-clock time without overflow, so it counts as no limit, while infinity itself is refused
// as not finite. No blank line follows the fragment, so the strings that use it begin their next
// raw part with a newline.
#define VANTREL_DOC_TIMEOUT_ARGUMENT                                                \
  "timeout_s : float, optional\n"                                                   \
  "    Longest wait, s, finite and >= 0; None waits without limit (so does a\n"    \
  "    time-out too long for the steady clock).\n"

// This is kept apart from the closing fragment below because pop() lists a second exception after
// it, which the fixed ending leaves no room for.
#define VANTREL_DOC_TIMEOUT_ERRORS                                                  \
  "ValueError\n"                                                                    \
  "    \"timeout_s must be finite and non-negative when provided.\"\n"

// The end of the docstrings of the calls that wait.
#define VANTREL_DOC_WAIT_END                                                        \
  "\nRaises\n------\n" VANTREL_DOC_TIMEOUT_ERRORS                                  \
  "\nNotes\n-----\nReleases the GIL while it waits.\n"

namespace vantrel::bindings::docs {

namespace trajectory_window_handle {

// The usual order is prefill(), then pop_window() alternating with fill_available(), then
// finalize_tail() until it gives None, then close(). A reset of the parent session ends the stream
// without an error, so a draining loop sees the same answers as at a normal end. The last part of
// the text is a macro that comes from the included fragments header.
inline constexpr const char* kClass =
    R"doc(A stream of shaped joint-space windows that the caller drains: windows
are shaped on the calling thread when asked for (prefill(),
fill_available()), queued, and popped oldest first. Made by
ShaperCore.create_windowed_buffer(); it owns its child session.

Calls on one handle are serialised by the handle itself, so it may be
driven from any thread; every call releases the GIL. Once closed (by
close(), or by its parent session's reset(), close(), payload change or
a call that resets it) it answers as an exhausted stream: 0, None,
False. After a window fails
to shape, ready windows can still be popped and further production
raises RuntimeError naming the lost sample range.

Raw output ("raw_passthrough"):
)doc" VANTREL_DOC_RAW_PASSTHROUGH_CASES;
inline constexpr const char* kPrefill = R"doc(Shape windows ahead, up to the stream's prefill_windows count.

Returns
-------
int
    Windows shaped by this call.

Raises
------
RuntimeError
    A stream that failed before; shaping errors of the child session.
)doc" VANTREL_DOC_HANDLE_NOTES;
// Without a limit, the call keeps the handle busy until the whole stream is shaped, and every
// window stays queued until popped. A result of 0 marks the end only if the call asked for at
// least one window.
inline constexpr const char* kFillAvailable = R"doc(Shape further windows.

Parameters
----------
max_windows : int, optional
    Most windows to shape; None shapes every remaining window.

Returns
-------
int
    Windows shaped by this call; 0 once nothing is left.

Raises
------
RuntimeError
    A stream that failed before; shaping errors of the child session.
)doc" VANTREL_DOC_HANDLE_NOTES;
// None alone does not mean the stream is over. If has_next() is still True, more windows have to
// be shaped first.
inline constexpr const char* kPopWindow = R"doc(Remove and return the oldest ready window; shapes nothing.

Returns
-------
ShapedTrajectoryWindow or None
    None when no window is ready.
)doc" VANTREL_DOC_HANDLE_NOTES;
inline constexpr const char* kHasNext = R"doc(Whether a window is ready or can still be shaped.

Returns
-------
bool
    False after close().
)doc" VANTREL_DOC_HANDLE_NOTES;
// The tail window reaches the caller twice, as the returned copy and through the queue, so a
// consumer should use one of the two paths or it will play the tail double. Command windows need
// only be produced, not popped, beforehand; the tail queues behind them. Repeated calls yield
// further tail windows until None.
inline constexpr const char* kFinalizeTail =
    R"doc(Shape the next tail window after the last command window.

The window is queued with the ready windows and a copy is returned.

Returns
-------
ShapedTrajectoryWindow or None
    None when no further tail window can be made.

Raises
------
RuntimeError
    While command windows remain to be produced ("finalize_tail()
    cannot run while command windows remain (<n> not shaped yet): ...
    produce them with prefill() or fill_available() first."; the stream
    is left as it was); a stream that failed before; shaping errors of the child
    session.
)doc" VANTREL_DOC_HANDLE_NOTES;
inline constexpr const char* kClose = R"doc(Drop the queued windows and close the child session; nothing more is
produced afterwards.
)doc" VANTREL_DOC_HANDLE_NOTES;
// The flag follows popped windows, so a raw window still in the queue does not set it. Checking
// after each pop finds the first raw window, when the answer turns True; later ones cannot be told
// apart this way.
inline constexpr const char* kHandedOutRawRows =
    R"doc(True once a window this handle popped carries the raw command in place
of shaped rows: the stream fell back to "raw_passthrough" (the cases are
listed in the class docstring). False while every popped window is
shaped; an aligned stream's raw rows before its switch are shaped output
and do not count. Stays True once set, also after close(). Answers
without a diagnostics query; releases the GIL, and waits for a fill
running on another thread.)doc";

}  // namespace trajectory_window_handle

namespace task_space_window_handle {

inline constexpr const char* kClass =
    R"doc(A stream of task-space shaped windows that the caller drains, oldest
first. Made by ShaperCore.create_task_space_windowed_buffer(), which
solved and shaped the whole path; this handle only hands it out.

Calls on one handle are serialised by the handle itself; every call
releases the GIL. Once closed it answers as an exhausted stream: 0, None,
False.)doc";
// The count belongs to the call here, whereas the joint-space handle takes it from the stream's
// settings. Of 10 windows, prefill(3) readies 3 and a following fill_available() the other 7. The
// path was solved and shaped beforehand, so neither call does that work again.
inline constexpr const char* kPrefill = R"doc(Make further windows ready.

Parameters
----------
prefill_windows : int
    Most windows to make ready.

Returns
-------
int
    Windows made ready by this call.
)doc" VANTREL_DOC_HANDLE_NOTES;
inline constexpr const char* kFillAvailable = R"doc(Make further windows ready.

Parameters
----------
max_windows : int, optional
    Most windows to make ready; None makes every remaining window ready.

Returns
-------
int
    Windows made ready by this call.
)doc" VANTREL_DOC_HANDLE_NOTES;
inline constexpr const char* kPopWindow = R"doc(Remove and return the oldest ready window.

Returns
-------
TaskSpaceShapedWindow or None
    None when no window is ready.
)doc" VANTREL_DOC_HANDLE_NOTES;
inline constexpr const char* kHasNext = R"doc(Whether a window is ready or can still be made.

Returns
-------
bool
    False after close().
)doc" VANTREL_DOC_HANDLE_NOTES;
inline constexpr const char* kClose = R"doc(Drop the ready windows; nothing more is handed out afterwards.
)doc" VANTREL_DOC_HANDLE_NOTES;

}  // namespace task_space_window_handle

namespace reference_buffer {

// Rows keep their index and value once stored, so a reader can remember a row number across later
// appends. A typical reader waits for the end of its window, copies the window out and repeats,
// while the writer appends and finally calls finish().
inline constexpr const char* kClass =
    R"doc(A joint reference that grows while it is read: one thread appends rows
as they arrive, others wait until enough rows exist and read windows of
them, padded at the end when the reference runs short. Rows are never
changed once appended; every read returns a new array.

Thread-safe: every call takes the buffer's own lock (briefly);
wait_until_samples() releases the GIL while it waits.)doc";
// With None, an append of zero rows leaves the width open; the first append with rows settles it,
// and later ones with another width are refused.
inline constexpr const char* kInit = R"doc(Make an empty, open buffer.

Parameters
----------
num_joints : int, optional
    Width of every row, >= 1; None: the first non-empty append fixes it.

Raises
------
ValueError
    "joint_count must be positive when provided." for 0.
)doc";
// Appending 20 rows to 100 returns (100, 120), so the caller's rows are 100 to 119 even when
// several threads append. A refused append stores nothing and can be repeated with corrected data.
inline constexpr const char* kAppendReference = R"doc(Append rows to the reference.

Parameters
----------
command : array_like, shape (rows, J) or (rows,)
    Reference rows, rad (a 1-D array is rows of one joint).

Returns
-------
tuple[int, int]
    The available row count before the append (the index of the first
    appended row) and after it.

Raises
------
ValueError
    "command must be one-dimensional or two-dimensional, got <d>. Expected shape (n,) or (m, n); got <shape>.",
    "command must have at least one joint column.", "command must be
    finite.", "command joint count does not match the appendable buffer.".
RuntimeError
    "Cannot append reference samples after Finish().". Nothing changes on
    an error.
)doc";
// Waking the waiters matters because a thread waiting without a time-out for rows that will not
// arrive would otherwise stay blocked.
inline constexpr const char* kFinish = "Mark that no more rows will be appended and wake every waiter; repeatable.";
inline constexpr const char* kAvailableSamples = R"doc(Number of rows, held rows included.

Returns
-------
int
)doc";
inline constexpr const char* kIsFinished = R"doc(Whether finish() was called.

Returns
-------
bool
)doc";
// False has two causes: the time-out expired, or the buffer was finished too short, as with 30
// rows when 50 were asked for. is_finished() helps to tell them apart.
inline constexpr const char* kWaitUntilSamples = R"doc(Wait until enough rows exist or the buffer is finished.

Parameters
----------
min_samples : int
    Rows to wait for.
)doc" VANTREL_DOC_TIMEOUT_ARGUMENT R"doc(
Returns
-------
bool
    Whether at least min_samples rows exist at return (a finished buffer
    with fewer gives False at once; 0 gives True at once).
)doc" VANTREL_DOC_WAIT_END;
// With 80 rows and a target of 100, 20 copies of row 79 are added and the count becomes 100;
// repeating the call adds 0. These rows stay in the buffer, unlike the padding of a window read,
// which exists only in the returned array. An empty buffer has no last row to copy, hence the
// error.
inline constexpr const char* kExtendHoldTo = R"doc(Append copies of the last row until min_samples rows exist.

Works after finish() too; the added rows are remembered as held rows.

Parameters
----------
min_samples : int
    Rows the reference should hold.

Returns
-------
int
    Rows added (0 when enough exist).

Raises
------
ValueError
    "min_samples must be at most 9223372036854775807", "Cannot extend hold
    before the first reference sample.", "min_samples is too large for the
    reference buffer.".
)doc";
inline constexpr const char* kPositionsCopy = R"doc(A copy of every row.

Returns
-------
numpy.ndarray
    float64, (rows, J), rad.
)doc";
// With 100 rows, the range [90, 110) gives rows 90 to 99 followed by 10 copies of row 99, and a
// padded count of 10. A start of 100 is refused. Padding also fills in when the writer is merely
// behind, so a reader that wants real rows should first wait for stop_index samples.
inline constexpr const char* kWindowWithTerminalPadding = R"doc(Rows [start_index, stop_index), padded at the end.

Parameters
----------
start_index : int
    First row, below the available count.
stop_index : int
    One past the last row, > start_index; rows past the available ones
    repeat the last available row.

Returns
-------
tuple[numpy.ndarray, int]
    The window, float64 (stop_index - start_index, J), and the number of
    padded rows.

Raises
------
ValueError
    "<name> must be at most 9223372036854775807", "Invalid reference window
    indices.", "Requested window starts beyond available samples.".
)doc";

}  // namespace reference_buffer

namespace async_buffer {

inline constexpr const char* kClass =
    R"doc(Runs a producer of prepared windows on a worker thread of its own and
queues its windows, in order, for Python to pop (with time-outs).

start() launches the worker, which hands out the mainline windows, then
the terminal windows, validating each. With max_buffered_windows the queue
is bounded and the worker waits for room. For every mainline window the
buffer records its compute time and playback duration, which qualify()
judges. A failure on the worker ends the run: the windows queued before
it are still handed out, then every pop() that finds the queue drained
raises it; last_error() holds its text.

Thread-safe: every method may be called from any thread, also
concurrently; the worker never calls into Python. join(), close(), pop()
and prefill() release the GIL; the others take the buffer's lock only
briefly.)doc";
// prefill_windows is only a credit used by qualify(); windows are produced early by calling
// prefill(). A bound of 2 with a prefill of 3 is refused because the queue could not hold the
// credited windows. Terminal windows are handed out but not recorded for qualification.
inline constexpr const char* kInit = R"doc(Make a buffer over windows prepared beforehand; no thread runs yet.

Parameters
----------
windows : list of WindowPayload
    The mainline windows, in order (copied).
terminal_windows : list of WindowPayload, default []
    Windows handed out after the mainline (copied).
prefill_windows : int, default 0
    Windows credited as produced before playback starts (qualify()).
max_buffered_windows : int, optional
    Bound of the queue, >= 1 and >= prefill_windows; None: unbounded.

Raises
------
ValueError
    A window that fails validation (the WindowPayload checks);
    "max_buffered_windows must be positive when provided.";
    "prefill_windows must not exceed queue capacity.".
)doc";
inline constexpr const char* kStart = R"doc(Launch the worker and return at once.

Raises
------
RuntimeError
    "AsyncWindowBuffer::Start() can only be called once.";
    "AsyncWindowBuffer::Start() cannot run while Prefill() is running.".
)doc";
// Windows already queued are not dropped: pop() goes on returning them and gives None once they
// are gone.
inline constexpr const char* kStop =
    R"doc(Ask the worker to stop and wake every waiter; does not wait. Any number
of times, from any thread, before or after start(). An
AppendableWindowBuffer also finishes its reference.)doc";
// A worker facing a full bounded queue cannot end until someone pops or stop() is called. If the
// joining thread is also the only consumer, a join without time-out before draining would
// therefore not return. After False the call can simply be repeated.
inline constexpr const char* kJoin = R"doc(Wait for the worker to end and join it.

Parameters
----------
)doc" VANTREL_DOC_TIMEOUT_ARGUMENT R"doc(
Returns
-------
bool
    True when the worker ended and was joined, or there is none; False
    when the time-out expired first (the worker keeps running).
)doc" VANTREL_DOC_WAIT_END;
// Stopping first is what lets the unlimited join finish, since it wakes a worker that waits for
// queue room.
inline constexpr const char* kClose = R"doc(stop(), then join() without time-out.

Returns
-------
bool
    True once the worker is joined.

Notes
-----
Releases the GIL while it waits.
)doc";
// After a None, is_complete() tells an expired time-out from the end of the stream. A failure does
// not overtake good windows: those queued before it come out first, and only then is the error
// raised, again on every later call.
inline constexpr const char* kPop = R"doc(Remove and return the oldest queued window, waiting for one.

Parameters
----------
)doc" VANTREL_DOC_TIMEOUT_ARGUMENT R"doc(
Returns
-------
WindowPayload or None
    None when the time-out expired, or when the queue is drained and
    nothing more will come (the worker completed or was stopped).

Raises
------
)doc" VANTREL_DOC_TIMEOUT_ERRORS R"doc(Exception
    The error that ended the worker, whenever the queue is found drained
    after it.

Notes
-----
Releases the GIL while it waits.
)doc";
inline constexpr const char* kPopNowait = R"doc(pop() with a time-out of zero.

Returns
-------
WindowPayload or None

Raises
------
Exception
    The error that ended the worker, once the queue is drained.
)doc";
inline constexpr const char* kHasBufferedData = R"doc(Whether the queue holds at least one window.

Returns
-------
bool
)doc";
// Both conditions are needed: a worker that has ended with three windows still queued gives False,
// so a loop on this answer does not lose the last windows.
inline constexpr const char* kIsComplete = R"doc(Whether the worker has ended (normally, by stop or by failure) and the
queue is empty.

Returns
-------
bool
)doc";
inline constexpr const char* kLastError = R"doc(The text of the error that ended the worker.

Returns
-------
str or None
    None while none was stored.
)doc";
// The queue bound does not apply here: with a bound of 4, a prefill of 6 may queue 6. When an
// error interrupts the call no count is returned, but the windows made before it can still be
// popped.
inline constexpr const char* kPrefill = R"doc(Produce windows on the calling thread before start().

Stops early when the producer is exhausted; may fill the queue beyond its
bound. The windows are recorded like the worker's.

Parameters
----------
count : int
    Most windows to produce.

Returns
-------
int
    Windows queued.

Raises
------
RuntimeError
    "Prefill must be called before Start().", "Prefill() is already
    running on another thread."; a producer or validation error (the
    windows queued before stay queued).

Notes
-----
Releases the GIL while it produces.
)doc";
// The verdict covers only what has been recorded at the time of the call, so a run still in
// progress may pass now and fail later. To judge the whole run, call it after the worker has been
// joined.
inline constexpr const char* kQualify = R"doc(Qualify the windows recorded so far against a compute budget.

Production is taken to run back to back from time 0 and playback to start
once the first prefill_windows windows are ready, and never before the
first window exists; playback never waits after that. A window
breaks the budget when compute time / playback duration exceeds the limit
or its duration is unknown. The worker may keep running.

Parameters
----------
compute_fraction_limit : float
    The limit L; finite and > 0.

Returns
-------
WindowQualificationResult

Raises
------
ValueError
    "compute_fraction_limit must be finite and positive.".
)doc";

}  // namespace async_buffer

namespace appendable_window_buffer {

// Finishing the reference as part of stopping releases a worker that is waiting for rows. It also
// means that appending after stop() or close() raises RuntimeError.
inline constexpr const char* kClass =
    R"doc(An AsyncWindowBuffer that shares a growing reference with its producer:
callers append reference rows through it, the worker turns them into
windows. Stopping it (stop(), close(), deletion) also finishes the
reference. Made by the backend only; thread-safe as AsyncWindowBuffer.)doc";
inline constexpr const char* kAppendReference = R"doc(Append rows to the shared reference.

Parameters
----------
command : array_like, shape (rows, J) or (rows,)
    Reference rows, rad.

Returns
-------
tuple[int, int]
    The available row count before and after the append.

Raises
------
ValueError
    The checks of AppendableReferenceBuffer.append_reference().
RuntimeError
    "Cannot append reference samples after Finish().".
)doc";
// This differs from stop(): it only ends the input, and the worker can still turn the rows already
// appended into windows.
inline constexpr const char* kFinish = "Finish the shared reference: no more rows will be appended.";
inline constexpr const char* kReferencePositions = R"doc(A copy of every row of the shared reference.

Returns
-------
numpy.ndarray
    float64, (rows, J), rad.
)doc";
// The count can exceed what callers appended: 80 appended rows held out to 100 are reported as
// 100.
inline constexpr const char* kAvailableReferenceSamples = R"doc(Rows of the shared reference, held rows included.

Returns
-------
int
)doc";

}  // namespace appendable_window_buffer

}  // namespace vantrel::bindings::docs
