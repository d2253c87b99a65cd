"""What ramsweep's terminal shows of a run, read as the transcript grows.

The transcript is read from where the last look stopped, line by line, and
only what the steps need is kept (the counts, the last cycle row, the
memory under test, a tail for the test seam), so that a run of days costs
no more memory than one of seconds. Its lines are known by the report's
table of ramsweep's output (report/lines.py); the verdict reads the whole
transcript with the report once the run is over.

Cycles done: the cycle row of the status screen shows the test status's
cycle counter, which counts a cycle once all of its slot passes are over,
so a row drawn after the last pass of a cycle still shows the count
without it; ramsweep prints "Pass mem test" after every slot pass and one
slot line for each slot of its first cycle. A cycle is done when the row
says so or when all of its passes are: the more of the two counts.
"""
from __future__ import annotations

from pathlib import Path

from report.lines import BY_NAME

CYCLE_ROW = BY_NAME["cycle row"].match
MEMSIZE_ROW = BY_NAME["memsize row"].match
SLOT_LINE = BY_NAME["slot line"].match
PASS_LINE = BY_NAME["pass end"].exact.encode("ascii")
LINE_CAP = 4096      # longer than any line ramsweep writes; the rest of such a line is dropped
TAIL_BYTES = 16384   # what the test seam sees of the terminal
READ_BYTES = 1 << 20


class Terminal:
    """The facts of one transcript; update() reads what was added since."""

    def __init__(self, path: Path) -> None:
        self.path = path
        self._file = None
        self._partial = b""
        self.tail = b""
        self.row: int | None = None      # the last cycle row's count
        self.errors = 0                  # the most errors a cycle row showed
        self.memsize = 0                 # megabytes under test, as the screen shows them
        self.slots = 0
        self.passes = 0

    @property
    def cycles_done(self) -> int:
        return max(self.passes // self.slots if self.slots else 0, self.row or 0)

    @property
    def started_cycles(self) -> bool:
        return self.row is not None or self.passes > 0

    def update(self) -> bool:
        """Reads what the transcript gained; whether it gained anything."""
        if self._file is None:
            try:
                self._file = open(self.path, "rb")
            except FileNotFoundError:
                return False
        grew = False
        while chunk := self._file.read(READ_BYTES):
            grew = True
            self.tail = (self.tail + chunk)[-TAIL_BYTES:]
            lines = (self._partial + chunk).split(b"\n")
            self._partial = lines.pop()[:LINE_CAP]
            for line in lines:
                self._line(line[:LINE_CAP].rstrip(b"\r"))
        return grew

    def finish(self) -> None:
        """The last line, which has no line end, and the file let go."""
        self.update()
        if self._partial:
            self._line(self._partial.rstrip(b"\r"))
            self._partial = b""
        if self._file is not None:
            self._file.close()
            self._file = None

    def _line(self, line: bytes) -> None:
        if line == PASS_LINE:
            self.passes += 1
        elif m := CYCLE_ROW(line):
            self.row = int(m.group(1))
            self.errors = max(self.errors, int(m.group(3)))
        elif m := MEMSIZE_ROW(line):
            self.memsize = int(m.group(1))
        elif SLOT_LINE(line):
            self.slots += 1

    def text_tail(self) -> str:
        return self.tail.decode(errors="replace")
