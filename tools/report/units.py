"""Reading one unit (sources.Unit) through to what the report says of it:
each run judged (verdict.judge), its figures made, written out as text or
JSON lines, and counted for the closing line and the fleet. A unit is read
whole by one process: the report's own, or a worker of its pool."""
import io
import os
import stat
import tempfile
import traceback
from dataclasses import dataclass, field

from . import parts
from .figures import run_figures
from .phones import PAGES_NAMED, Tally
from .reader import open_regular, read_file
from .iomem import PhoneFacts
from .run import FAILURES_KEPT
from .sources import facts_of, recorded
from .text import describe, write_json
from .verdict import FAIL, INCOMPLETE, Evidence, judge
from .visible import visible

NO_RUN = "no ramsweep run in it"
SAMPLE = 4096  # bytes compared at each end to tell that one log goes on in another
# The output is gathered in memory and written BATCH bytes at a time: a
# run's text is one short write, and standard output may be unbuffered
# (PYTHONUNBUFFERED), a system call each.
BATCH = 1 << 16
# Runs are judged a batch at a time, each step over all of them (their
# verdicts, then their figures, then their text), which keeps each step's
# code and data at hand: a log of many short runs reads a fifth faster. A
# batch holds at most BATCH_RUNS runs, and fewer when they hold many
# reports or failing words.
BATCH_RUNS = 256
BATCH_HELD = 1000  # failure reports and failing words kept in memory by the runs of a batch


@dataclass
class Options:
    json: bool = False
    all: bool = False
    last: bool = False
    fleet: bool = False           # the runs are counted phone by phone
    text: bool = True             # each run's text is written
    cycles: int | None = None
    minutes: float | None = None
    phone: PhoneFacts = PhoneFacts()  # the phone's facts given on the command line, over those of its folder

    @property
    def keep_every(self):
        return self.json or self.all


@dataclass
class Counts:
    runs: int = 0
    failed: int = 0
    incomplete: int = 0
    unreadable: int = 0
    report_failed: int = 0
    pages: set = field(default_factory=set)
    more_pages: bool = False
    passed_over: list = field(default_factory=list)  # files found in a folder that are not ramsweep's

    def merge(self, other):
        self.runs += other.runs
        self.failed += other.failed
        self.incomplete += other.incomplete
        self.unreadable += other.unreadable
        self.report_failed += other.report_failed
        for p in other.pages:
            self.add_page(p)
        self.more_pages |= other.more_pages
        self.passed_over += other.passed_over

    def add_page(self, p):
        if len(self.pages) < PAGES_NAMED:
            self.pages.add(p)
        elif p not in self.pages:
            self.more_pages = True


def no_run_figures(name, error, verdict=INCOMPLETE):
    """A file that gave no run: one object all the same, so that a fleet's
    collection names every phone."""
    return {"file": name, "verdict": verdict, "error": error}


class UnitReader:
    """Reads units into `out` (bytes) and `warn` (one line each), keeping
    the counts and, for the fleet, the phones of what it read."""

    def __init__(self, options, out, warn):
        self.o = options
        self.out = out
        self.gathered = io.BytesIO()
        self.warn = warn
        self.counts = Counts()
        self.tally = Tally() if options.fleet else None
        self.latest = None  # with --last: the unit's latest run, its session's verdict and phone, waiting for the next
        self.phones = {}    # folder -> what its files say of the phone
        self.batch = []     # (run, its session's verdict, its phone) read and waiting to be judged
        self.held = 0       # the reports and words they keep

    def read(self, unit):
        try:
            getattr(self, "read_" + unit.kind)(unit)
            if self.latest is not None:
                (run, made, phone), self.latest = self.latest, None
                if run.count > 1:  # of a row of bare runs, the last one
                    run.number += run.count - 1
                    run.first_line, run.count = run.last_start, 1
                self.judged(run, made, phone)
            self.judge_batch()
        except Exception as error:  # noqa: BLE001 - the report's own failure, named, and the others still read
            where = traceback.extract_tb(error.__traceback__)[-1]
            self.warn(f"{visible(unit.name)}: the report failed on it: {type(error).__name__}:"
                      f" {visible(str(error))} (at {os.path.basename(where.filename)}:{where.lineno})")
            self.counts.report_failed += 1
        finally:
            if self.latest is not None:
                self.latest[0].close()
            self.latest = None
            for run, _ in self.batch:
                run.close()
            self.batch, self.held = [], 0
            self.flush()
        if self.tally is not None:
            self.tally.end_source()

    def phone_of(self, folder, follow):
        """The phone of the runs of the logs in `folder`: the facts given on
        the command line, else those of its files (read once)."""
        given = self.o.phone
        if given.cells is not None and given.banks is not None:
            return given
        found = self.phones.get(folder)
        if found is None:
            found = self.phones[folder] = facts_of(folder, follow, self.warn)
        return PhoneFacts(given.cells or found.cells, given.banks or found.banks)

    # One run, and a file that gave none.
    def take(self, run, made=None, phone=None):
        """A run read, with the verdict its session made (verdict.json) and
        its phone; with --last only the unit's latest is judged."""
        if not self.o.last:
            self.judged(run, made, phone)
            return
        if self.latest is not None:
            self.latest[0].close()
        self.latest = run, made, phone

    def judged(self, run, made, phone):
        """A run to be judged, in the batch."""
        self.batch.append((run, made, phone or self.o.phone))
        self.held += len(run.failures) + len(run.words)
        if len(self.batch) >= BATCH_RUNS or self.held >= BATCH_HELD:
            self.judge_batch()

    def judge_batch(self):
        """The batch's runs judged, their figures made and written out, in
        the order read."""
        if not self.batch:
            return
        batch, self.batch, self.held = self.batch, [], 0
        # One Evidence, each run's part of it set in turn: judge() keeps none of it.
        e = Evidence(cycles_asked=self.o.cycles, minutes=self.o.minutes)
        verdicts = []
        try:
            for run, made, _ in batch:
                e.log, e.terminal = ((), run) if run.output else ((run,), run.terminal)
                e.recorded = made
                verdicts.append(judge(e))
            for f in [run_figures(run, verdict, phone) for (run, _, phone), verdict in zip(batch, verdicts)]:
                self.figures(f)
        finally:
            for run, _, _ in batch:
                run.close()

    def figures(self, f, raw=None):
        """One run's figures: written out (`raw`, the JSON line as read
        from a part), counted."""
        n = f.get("runs", 1)
        c = self.counts
        c.runs += n
        if f["verdict"] == FAIL:
            c.failed += n
            for p in f["bad_pages"]:
                c.add_page(p)
        elif f["verdict"] == INCOMPLETE:
            c.incomplete += n
        if self.tally is not None:
            self.tally.add(f)
        if self.o.json:
            if raw is not None:
                self.output(True).write(raw if raw.endswith(b"\n") else raw + b"\n")
            else:
                write_json(self.output(f["reports"] > FAILURES_KEPT), f)
        elif self.o.text:
            text = "\n".join(describe(f, self.o.all)) + "\n"
            self.output(f["reports"] > FAILURES_KEPT).write(text.encode("utf-8"))

    def output(self, long=False):
        """Where a run's output goes: gathered, or, when `long` (a run's
        reports by the thousand, a line as read), straight out after what
        was gathered."""
        if long or self.gathered.tell() >= BATCH:
            self.flush()
        return self.out if long else self.gathered

    def flush(self):
        if self.gathered.tell():
            self.out.write(self.gathered.getvalue())
            self.gathered.seek(0)
            self.gathered.truncate()

    def nothing(self, name, error, verdict=INCOMPLETE):
        self.judge_batch()  # the runs read before it go first
        f = no_run_figures(name, error, verdict)
        if self.o.json:
            write_json(self.output(), f)
        if self.tally is not None:
            self.tally.add(f)

    def unreadable(self, name, error):
        self.warn(f"{visible(name)}: {error.strerror or error}")
        self.counts.unreadable += 1
        self.nothing(name, error.strerror or str(error))

    # The kinds of unit.
    def read_nothing(self, unit):
        self.warn(f"{visible(unit.name)}: {unit.error}")
        self.counts.unreadable += 1
        self.nothing(unit.name, unit.error)

    def read_file(self, unit):
        held = []  # with a terminal output: the file's latest run waits for it
        # The phone's files beside a log named (not one found in a folder
        # of many phones' logs) are its phone's.
        phone = self.phone_of(os.path.dirname(unit.name) or ".", True) if unit.follow else None

        def emit(run):
            if held:
                self.take(held.pop(), None, phone)
            held.append(run)

        def take(run):
            self.take(run, None, phone)
        try:
            reader = read_file(unit.name, self.warn, emit if unit.terminal else take, self.o.keep_every,
                               unit.follow)
        except OSError as error:
            self.unreadable(unit.name, error)
            return
        found = reader.emitted
        if unit.terminal:
            found = self.pair(held, unit.terminal, unit.follow) or found
        if not found:
            if unit.in_folder and not reader.ramsweeps:
                self.counts.passed_over.append(unit.name)
            else:
                self.warn(f"{visible(unit.name)}: {NO_RUN}")
                self.nothing(unit.name, NO_RUN)
        for run in held:
            self.take(run, None, phone)

    def pair(self, held, terminal, follow):
        """Reads the standard output beside a log: its last run is the log's
        last run's, when that is a log's. Returns how many runs it gave."""
        outs = []
        try:
            read_file(terminal, self.warn, outs.append, self.o.keep_every, follow)
        except OSError as error:
            self.warn(f"{visible(terminal)}: {error.strerror or error}")
        if held and outs and not held[-1].output and outs[-1].output:
            held[-1].take_terminal(outs[-1])
            for o in outs:
                o.close()
            return 0
        held.extend(outs)
        return len(outs)

    def read_part(self, unit):
        """The report's own JSON lines, written by an earlier run of it (on
        another machine, over another part of a bucket): taken as they are."""
        try:
            f = open_regular(unit.name, unit.follow)
        except OSError as error:
            self.warn(f"{visible(unit.name)}: {error.strerror or error}")
            self.counts.unreadable += 1
            return
        with f, tempfile.SpooledTemporaryFile(1 << 23) as spool:
            for number, line in parts.part_lines(f, spool):
                figures, why = parts.figures_of(line) if line is not None else (None, "a line longer than any"
                                                                                  " of the report's")
                if figures is None:
                    if why:
                        self.warn(f"{visible(unit.name)}:{number}: {why}")
                    continue
                if "error" in figures:
                    if figures["error"] != NO_RUN:
                        self.counts.unreadable += 1
                    self.nothing(figures["file"], figures["error"], figures["verdict"])
                    continue
                raw = None
                if self.o.json:
                    spool.seek(0)
                    raw = spool.read()
                self.figures(figures, raw)

    def read_phone(self, unit):
        """A phone's run folders, the oldest first: each run once."""
        folders = [RunFolder(path) for path in unit.folders]
        segment = []
        for folder in folders:
            if segment and not folder.extends(segment[-1]):
                self.read_history(segment)
                segment = []
            segment.append(folder)
        if segment:
            self.read_history(segment)

    def read_history(self, folders):
        """Run folders whose whole logs each go on in the next: the last of
        those logs is read once, and each run in it that a run folder holds
        is read from that run folder instead."""
        whole = next((f for f in reversed(folders) if f.log), None)
        if whole is None:
            for folder in folders:
                self.session(folder)
            return
        lines = line_counts(whole.log, sorted({o for f in folders if f.log and f.run for o in f.offsets()}))
        pending = []  # (first line, last line, folder) of the runs that run folders hold, in order
        for folder in folders:
            span = folder.span(lines) if folder.log and folder.run else None
            if span is not None:
                pending.append((*span, folder))
            elif folder.run or not folder.log:  # its run has no place in the whole log
                self.session(folder)
        spans = [(a, b) for a, b, _ in pending]
        last = whole if whole.run is None else None
        held = []
        phone = self.phone_of(whole.path, False)

        def emit(run):
            if held:
                self.take(held.pop(), None, phone)
            while pending and pending[0][0] <= run.first_line:
                self.session(pending.pop(0)[2])
            if any(a <= run.first_line <= b for a, b in spans):
                run.close()
            else:
                held.append(run)
        try:
            reader = read_file(whole.log, self.warn, emit, self.o.keep_every, follow=False)
        except OSError as error:
            self.unreadable(whole.log, error)
            for _, _, folder in pending:
                self.session(folder)
            return
        if held:
            run = held.pop()
            if last is not None and last.out and not pending:
                self.pair([run], last.out, False)
                self.take(run, recorded(last.verdict, self.warn) if last.verdict else None, phone)
            else:
                self.take(run, None, phone)
        for _, _, folder in pending:
            self.session(folder)
        if not reader.emitted and not pending and last is not None and last.out is None:
            self.warn(f"{visible(whole.log)}: {NO_RUN}")
            self.nothing(whole.log, NO_RUN)

    def session(self, folder):
        """The run of one run folder: its run.log with its ramsweep.out, and
        the verdict the session made (verdict.json)."""
        made = recorded(folder.verdict, self.warn) if folder.verdict else None
        phone = self.phone_of(folder.path, False)
        held = []  # the latest run, the session's, waits for its terminal

        def emit(run):
            if held:
                self.take(held.pop(), None, phone)
            held.append(run)
        name = folder.run or folder.out or folder.path
        if folder.run:
            try:
                read_file(folder.run, self.warn, emit, self.o.keep_every, follow=False)
            except OSError as error:
                self.unreadable(folder.run, error)
                return
        if folder.out:
            self.pair(held, folder.out, False)
        for run in held[:-1]:
            self.take(run, None, phone)
        if held:
            self.take(held[-1], made, phone)
        elif made is not None:
            self.warn(f"{visible(name)}: {NO_RUN}")
            self.counts.runs += 1
            self.counts.failed += made.word == FAIL
            self.counts.incomplete += made.word == INCOMPLETE
            self.nothing(name, made.reason or NO_RUN, made.word)
        else:
            self.warn(f"{visible(name)}: {NO_RUN}")
            self.nothing(name, NO_RUN)


class RunFolder:
    """A run folder and the files of it that the report reads."""

    def __init__(self, path):
        self.path = path

        def have(name):
            full = os.path.join(path, name)
            try:
                return None if stat.S_ISLNK(os.lstat(full).st_mode) else full  # a link was named, not followed
            except OSError:
                return None
        self.run, self.log, self.out, self.verdict = (have(n) for n in ("run.log", "ramsweep.log", "ramsweep.out",
                                                                        "verdict.json"))
        self.size = size(self.log)
        self.run_size = size(self.run)

    def extends(self, before):
        """Whether this folder's whole log goes on from `before`'s: the log
        is only ever appended to, unless it was replaced."""
        if not before.log:
            return True
        if not self.log or self.size is None or before.size is None or self.size < before.size:
            return False
        return same_bytes(before.log, 0, self.log, 0, min(SAMPLE, before.size)) and same_bytes(
            before.log, max(before.size - SAMPLE, 0), self.log, max(before.size - SAMPLE, 0), min(SAMPLE, before.size))

    def offsets(self):
        """Where this run's lines begin and end in its whole log."""
        return (self.size - self.run_size, self.size) if self.size is not None and self.run_size is not None else ()

    def span(self, lines):
        """(first line, last line) of this run folder's run in the last whole
        log, or None when its run.log is not the end of its own whole log."""
        if self.size is None or self.run_size is None or self.run_size > self.size or not self.run_size:
            return None
        start = self.size - self.run_size
        n = min(SAMPLE, self.run_size)
        if not (same_bytes(self.run, 0, self.log, start, n) and
                same_bytes(self.run, self.run_size - n, self.log, self.size - n, n)):
            return None
        return lines[start] + 1, lines[self.size]


def size(path):
    try:
        return os.lstat(path).st_size if path else None
    except OSError:
        return None


def same_bytes(a, at_a, b, at_b, n):
    try:
        with open_regular(a, follow=False) as fa, open_regular(b, follow=False) as fb:
            fa.seek(at_a)
            fb.seek(at_b)
            return fa.read(n) == fb.read(n)
    except OSError:
        return False


def line_counts(path, offsets):
    """{offset: line ends before it} of a file, for offsets in ascending
    order; counted a block at a time."""
    counts = {}
    if not offsets:
        return counts
    at = n = 0
    pending = list(offsets)
    try:
        with open_regular(path, follow=False) as f:
            while pending:
                block = f.read(1 << 20)
                while pending and pending[0] <= at + len(block):
                    counts[pending[0]] = n + block.count(b"\n", 0, pending[0] - at)
                    pending.pop(0)
                if not block:
                    break
                n += block.count(b"\n")
                at += len(block)
    except OSError:
        pass
    for o in pending:
        counts[o] = n
    return counts


