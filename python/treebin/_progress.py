"""Progress bar over the columns of a fit (`verbose >= 1`)."""

from __future__ import annotations

import contextlib
from collections.abc import Callable, Iterator

__all__ = ["column_progress"]

# The bar appears only when a fit lasts longer than this (seconds).
_DELAY = 1.0


@contextlib.contextmanager
def column_progress(
    verbose: int, n_columns: int, n_rows: int
) -> Iterator[Callable[[int], object] | None]:
    """A callback taking the number of finished columns, or None when quiet."""
    if not verbose:
        yield None
        return
    try:
        from tqdm.auto import tqdm
    except ImportError:
        yield None
        return
    bar = tqdm(total=n_columns, unit="column", desc="TreeBinner.fit", delay=_DELAY, leave=False)

    def update(finished: int) -> None:
        bar.update(finished - bar.n)

    try:
        yield update
    finally:
        bar.close()
