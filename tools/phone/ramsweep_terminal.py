"""What ramsweep's terminal shows of a run, read as the transcript grows.

The transcript is read from where the last look stopped, line by line, and
only what the steps need is kept (the counts, the last cycle row, the
start-up line, the cause of a failed start, a tail for the test seam), so
that a run of days costs no more memory than one of seconds.

Cycles done: the cycle row of the status screen shows the test status's
cycle counter, which counts a cycle once all of its slot passes are over,
so a row drawn after the last pass of a cycle still shows the count
without it; ramsweep prints "Pass mem test" after every slot pass and one
slot line for each slot of its first cycle. A cycle is done when the row
says so or when all of its passes are: the more of the two counts.
"""
from __future__ import annotations

import re
from pathlib import Path

from report.visible import visible

CYCLE_ROW = re.compile(rb"printing cycle: (\d+)(?: of (\d+))?  errors:(\d+)")
MEMSIZE_ROW = re.compile(rb"printing memsize: (\d+) MB")
EXIT_LINE = re.compile(rb"@@ramsweep-status (\d+)")
LIMITS = re.compile(rb"max_cycles=(-?\d+) max_memcount=(-?\d+)")
SLOT_LINE = re.compile(rb"Slot 0x[0-9a-f]+ Allocated=")
PASS_LINE = b"Pass mem test"
LOCATION_LINE = re.compile(rb"Ln \d+ ")
# What ramsweep prints when it gives up at start-up: the log, the framebuffer.
START_FAILURE = re.compile(rb"Fail to open log file|screen_init: fb_open failed|draw_init: +failed"
                           rb"|failed to mmap framebuffer|fp_open: [^\r\n]*")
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
        self.limits: tuple[int, int] | None = None  # the start-up line: max_cycles, max_memcount
        self.row: int | None = None      # the last cycle row's count
        self.errors = 0                  # the most errors a cycle row showed
        self.memsize = 0                 # megabytes under test, as the screen shows them
        self.slots = 0
        self.passes = 0
        self.start_failure: str | None = None
        self.last_said: str | None = None  # the last line that is not a location, the status or blank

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
        elif m := CYCLE_ROW.fullmatch(line):
            self.row = int(m.group(1))
            self.errors = max(self.errors, int(m.group(3)))
        elif m := MEMSIZE_ROW.fullmatch(line):
            self.memsize = int(m.group(1))
        elif SLOT_LINE.match(line):
            self.slots += 1
        elif EXIT_LINE.fullmatch(line):
            return  # the shell's line after ramsweep, not ramsweep's
        elif m := LIMITS.fullmatch(line):
            self.limits = int(m.group(1)), int(m.group(2))
        elif self.start_failure is None and (m := START_FAILURE.match(line)):
            self.start_failure = visible(m.group(0).decode(errors="replace"))
        if line.strip() and not LOCATION_LINE.match(line):
            self.last_said = line.decode(errors="replace")

    def text_tail(self) -> str:
        return self.tail.decode(errors="replace")
