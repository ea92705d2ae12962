"""Progress of the long steps on standard error: tqdm's bar on a terminal
(when tqdm is installed), else one line as a step starts and one as it
ends, which a log keeps readable."""

import sys
import time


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
    started = time.monotonic()
    print(f"{description}: {len(items)} ...", file=sys.stderr, flush=True)
    yield from items
    print(f"{description}: done in {time.monotonic() - started:.1f} s", file=sys.stderr, flush=True)
