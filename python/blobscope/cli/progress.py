"""Progress on standard error, shown only when it is a terminal."""

from __future__ import annotations

import sys
from contextlib import contextmanager, nullcontext

from tqdm import tqdm

PHASES = ("reading", "labelling", "outputs")
# A single image shows its phases when it has more pixels than this.
PHASE_PIXELS = 4_000_000


def _terminal() -> bool:
    try:
        return sys.stderr is not None and sys.stderr.isatty()
    except (OSError, ValueError):
        return False


class BatchProgress:
    """A bar of images done, for batches of more than one image."""

    def __init__(self, total: int):
        self.bar = (tqdm(total=total, unit="image", file=sys.stderr, leave=False,
                         dynamic_ncols=True, mininterval=0, miniters=1)
                    if total > 1 and _terminal() else None)

    def step(self) -> None:
        if self.bar is not None:
            self.bar.update(1)

    def hidden(self):
        """While lines are printed, the bar steps aside."""
        return self.bar.external_write_mode() if self.bar is not None else nullcontext()

    def close(self) -> None:
        if self.bar is not None:
            self.bar.close()


class PhaseProgress:
    """The phases of one large image: reading, labelling, writing the outputs."""

    def __init__(self, name: str):
        self.name = name
        self.bar = tqdm(total=len(PHASES), desc=name, file=sys.stderr, leave=False,
                        mininterval=0, bar_format="{desc} [{n}/{total} phases, {elapsed}]")

    def __call__(self, phase: str) -> None:
        self.bar.n = PHASES.index(phase)
        self.bar.set_description_str(f"{self.name}: {phase}")

    def close(self) -> None:
        self.bar.close()


@contextmanager
def phases_for(name: str, pixels: int):
    """A phase reporter for `process_image`, or None when none is to be shown."""
    if pixels <= PHASE_PIXELS or not _terminal():
        yield None
        return
    bar = PhaseProgress(name)
    try:
        yield bar
    finally:
        bar.close()
