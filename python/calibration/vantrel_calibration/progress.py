"""Progress of the long steps: tqdm's bar when tqdm is installed, else one
line when a step starts and ends."""

import sys
import time


def progress(items, description, enabled=True):
    """Iterates `items`, showing progress on standard error."""
    if not enabled:
        yield from items
        return
    try:
        from tqdm import tqdm
    except ImportError:
        items = list(items)
        started = time.monotonic()
        print(f"{description}: {len(items)} ...", file=sys.stderr, flush=True)
        yield from items
        print(f"{description}: done in {time.monotonic() - started:.1f} s", file=sys.stderr, flush=True)
        return
    yield from tqdm(items, desc=description, unit="", file=sys.stderr, leave=False)
