"""How quor writes to a terminal: progress bars (tqdm, on stderr, only when it
is installed) and messages of one line each, for the command lines and for
the Python calls that show progress. Nothing here imports the rest of quor.
"""
from __future__ import annotations

import sys
import time
from typing import Any, Callable, Dict, Iterator, Sequence, TypeVar

T = TypeVar("T")


def progress_bar(description: str, delay: float = 2.0, file=None) -> Callable[[float], None]:
    """A `progress` callback that shows a bar (tqdm, on stderr by default) once
    the call has run for `delay` seconds, so that quick calls print nothing.
    Without tqdm it does nothing."""
    try:
        from tqdm import tqdm
    except ImportError:
        return lambda fraction: None
    start = time.monotonic()
    bar = None

    def update(fraction: float) -> None:
        nonlocal bar
        if bar is None:
            if time.monotonic() - start < delay:
                return
            bar = tqdm(total=100, desc=description, leave=False,
                       file=sys.stderr if file is None else file,
                       bar_format="{desc}: {percentage:3.0f}%|{bar}| {elapsed}")
        bar.n = int(round(100 * min(max(fraction, 0.0), 1.0)))
        bar.refresh()
        if fraction >= 1:
            bar.close()

    return update


class Bar:
    """A bar over `total` units of work (meshes, chunks) on stderr, with the
    count of failed ones; does nothing unless `show` and tqdm is installed."""

    def __init__(self, total: int, show: bool, unit: str, **options: Any):
        self.bar: Any = None
        self.failed = 0
        if show:
            try:
                from tqdm import tqdm
                self.bar = tqdm(total=total, desc="voxelizing", unit=unit, file=sys.stderr,
                                **options)
            except ImportError:
                pass

    def step(self, n: int = 1, failed: int = 0) -> None:
        """`n` more units done, `failed` of them failed."""
        self.failed += failed
        if self.bar is not None and n:
            self.bar.update(n)
            if failed:
                self.bar.set_postfix_str(f"{self.failed} failed")

    def close(self) -> None:
        if self.bar is not None:
            self.bar.close()


def each(items: Sequence[T], what: str, unit: str = "file") -> Iterator[T]:
    """Iterate with a progress bar on stderr when there is more than one item;
    a plain line per item when stderr is no terminal (a log file) or tqdm is
    not installed."""
    if len(items) < 2:
        yield from items
        return
    try:
        if not sys.stderr.isatty():
            raise ImportError
        from tqdm import tqdm
    except ImportError:
        for i, item in enumerate(items):
            print(f"[{i + 1}/{len(items)}] {what}", file=sys.stderr, flush=True)
            yield item
        return
    yield from tqdm(items, desc=what, unit=unit, file=sys.stderr)


def say(text: str) -> None:
    """Print `text` on stdout, apart from a running progress bar (tqdm is
    imported only when a bar is shown)."""
    tqdm_module = sys.modules.get("tqdm")
    if tqdm_module is not None:
        tqdm_module.tqdm.write(text)
    else:
        print(text, flush=True)


def error(text: str) -> None:
    """`quor: error: text` on stderr: a command line that cannot run."""
    print(f"quor: error: {text}", file=sys.stderr)


def one_line(e: BaseException) -> str:
    """An exception as one line: its message, or its type when it has none or
    when the type says what the message does not (KeyError: '7')."""
    text = " ".join(str(e).split())
    if not text or not isinstance(e, (OSError, ValueError, ImportError, MemoryError)):
        text = f"{type(e).__name__}: {text}" if text else type(e).__name__
    return text


# The remedies `quor voxelize` gives for a mesh's problems (see
# quor.diagnostics.Problem), in its own options. --fix turns faces and drops
# copies; it fills no hole.
CLI_REMEDIES: Dict[str, str] = {
    "open": "; use --method mc (--fix does not fill holes)",
    "inconsistent": "; use --fix",
    "nonorientable": ", which --fix cannot give; use --method mc",
    "inside_out": "; use --fix",
    "duplicates": "; use --fix",
    "outside": " (drop --no-normalize to fit it in)",
}
# With --chunks, which computes exact fractions only (no --method mc).
CHUNKS_REMEDIES: Dict[str, str] = {
    **CLI_REMEDIES,
    "open": "; use --method mc without --chunks (--fix does not fill holes)",
    "nonorientable": ", which --fix cannot give; use --method mc without --chunks",
}
