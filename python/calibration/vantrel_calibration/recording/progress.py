"""Progress of the long steps on standard error: tqdm's bar on a terminal
(when tqdm is installed), else one line as a step starts and one as it
ends, which a log keeps readable, with a line between them at least every
`HEARTBEAT_S` seconds of a long loop, so that a log never looks stalled.
A step that is one call, not a loop, says what it does as it starts, that
it still runs at least every `HEARTBEAT_S` seconds, and how long it took as
it ends (`stage`)."""

import contextlib
import sys
import threading
import time

# The longest a log goes without a line while a loop runs, s.
HEARTBEAT_S = 10.0


def progress(items, description, enabled=True):
    """Iterates `items`, showing progress unless `enabled` is False."""
    if not enabled:
        yield from items
        return
    if sys.stderr.isatty():
        try:
            from tqdm import tqdm
        except ImportError:
            pass
        else:
            yield from tqdm(items, desc=description, unit="", file=sys.stderr, leave=False)
            return
    items = list(items)
    started = said = time.monotonic()
    print(f"{description}: {len(items)} ...", file=sys.stderr, flush=True)
    for done, item in enumerate(items, 1):
        yield item
        now = time.monotonic()
        if now - said >= HEARTBEAT_S and done < len(items):
            print(f"{description}: {done} of {len(items)} ...", file=sys.stderr, flush=True)
            said = now
    print(f"{description}: done in {time.monotonic() - started:.1f} s", file=sys.stderr, flush=True)


@contextlib.contextmanager
def stage(description, enabled=True):
    """Says on standard error that the step `description` runs, and how
    long it took once it has; nothing unless `enabled`. A step that fails
    or is interrupted says nothing more: its caller tells why."""
    if not enabled:
        yield
        return
    started = time.monotonic()
    print(f"{description} ...", file=sys.stderr, flush=True)
    # One call (a least-squares fit, a network's training) gives no place
    # to report from inside it: a thread beside it says that it still runs.
    finished = threading.Event()

    def heartbeat():
        while not finished.wait(HEARTBEAT_S):
            print(f"{description}: still running after {time.monotonic() - started:.0f} s ...", file=sys.stderr,
                  flush=True)

    beating = threading.Thread(target=heartbeat, name="progress heartbeat", daemon=True)
    beating.start()
    try:
        yield
    finally:
        finished.set()
        beating.join()
    print(f"{description}: done in {time.monotonic() - started:.1f} s", file=sys.stderr, flush=True)
