"""The verdict on one ramsweep run, made in one place: judge() takes what
the run left (its log lines, its terminal, and what a phone session saw of
it) and gives the verdict word, its reason, the exit status and the one
line a session ends with. tools/ramsweep-report judges every run it reads
with it, the fleet page shows its verdicts, and a phone session calls it
on the files of its run.

A phone session (tools/phone/bringup.py, with tools/ on sys.path) calls it so:

    from report.reader import read_log, read_terminal
    from report.verdict import Evidence, Stop, judge
    verdict = judge(Evidence(
        log=read_log(out / "run.log"),              # this run's log lines; () when none could be told apart
        terminal=read_terminal(out / "ramsweep.out"),
        watched=True,
        exit_status=status,                         # ramsweep's, None when none came
        stopped=Stop.ITSELF,                        # USER on ^C, DEADLINE at --minutes, LOST for a lost phone
        why_stopped=failed_step or lost,            # what ended the session before ramsweep did, if anything
        cycles_asked=cycles, minutes=minutes,       # as asked: 0 cycles is no limit
        stuck_page=badmem_page))                    # the self-test's stuck word's page, "unknown", or None
    print(verdict.line); sys.exit(verdict.status)

^C while ramsweep runs is stopped=USER with the status it ended with
(stopped_by names SIGTERM or SIGHUP where one came instead); ^C before it
started is stopped=USER with why_stopped "stopped by the user
while pushing ramsweep"; the deadline is stopped=DEADLINE with the status
that came after the power key; a phone that stopped answering, a connection
that dropped or a step that failed is stopped=LOST with why_stopped naming
it. read_log and read_terminal raise ReportFailed when the reading itself
fails: the session then says so and ends with REPORT_FAILED, never with a
verdict on the run.

Without a session (a log alone) nothing is known of how the run ended: a
run passes only when the cycles asked are known (cycles_asked, or the
terminal's max_cycles= line) and reached, or the minutes asked are shown.
"""
import enum
import functools
from dataclasses import dataclass
from datetime import datetime
from typing import NamedTuple

PASS, FAIL, INCOMPLETE = "PASS", "FAIL", "INCOMPLETE"
WORDS = (PASS, FAIL, INCOMPLETE)
# Exit statuses: of one run, and of a report over many (text.closing_line).
STATUS = {PASS: 0, FAIL: 1, INCOMPLETE: 2}
REPORT_FAILED = 3  # the report itself failed: a file it could not handle, an output it could not write


class ReportFailed(Exception):
    """The report's own failure, never a verdict on a run."""


class Stop(enum.Enum):
    ITSELF = "itself"      # ramsweep ended on its own: its cycles done, or stopped from its menu
    USER = "user"          # the session's ^C
    DEADLINE = "deadline"  # the session's time limit: the power key
    LOST = "lost"          # the phone or the connection went away, or a step failed


@dataclass
class Evidence:
    """What one run left. `log` holds the runs read from this run's log
    lines (normally one), `terminal` the run read from its standard output;
    either may be missing. The rest is what a phone session saw."""
    log: tuple = ()
    terminal: object = None            # a reader Run of standard output
    watched: bool = False              # a phone session followed the run to its end
    exit_status: int | None = None     # ramsweep's; watched, None means none came
    stopped: Stop = Stop.ITSELF
    why_stopped: str | None = None     # what ended the session before ramsweep ended
    stopped_by: str = "the user"       # on Stop.USER: the user's ^C, or the signal that came instead
    cycles_asked: int | None = None    # 0: no limit; None: the terminal's max_cycles=, else unknown
    minutes: float | None = None       # the time asked
    stuck_page: str | None = None      # the self-test's stuck word's page
    recorded: "Verdict | None" = None  # a session's verdict on this run, read back (verdict.json)


class Verdict(NamedTuple):
    word: str                 # PASS, FAIL or INCOMPLETE
    reason: str | None        # why INCOMPLETE; for FAIL, the failing pages; for PASS, what passed
    status: int               # 0, 1 or 2
    line: str                 # the one line a session ends with
    cycles_asked: int | None = None   # the cycles it was judged against
    cycles_done: int = 0
    failing_pages: tuple = ()


def plural(n, word, words=None):
    return f"{n} {word}" if n == 1 else f"{n} {words or word + 's'}"


def minutes_text(minutes):
    return f"{minutes:g} minute" + ("" if minutes == 1 else "s")


class Facts:
    """What the sources of a run say together."""
    __slots__ = ("log", "terminal", "failed", "pages", "interrupted", "logged", "done", "megabytes", "limits", "asked")

    def __init__(self, e):
        log = e.log
        t = e.terminal
        if t is None and log:
            t = log[-1].terminal
        self.log, self.terminal = log, t
        failed, pages, interrupted, logged, done = False, None, None, 0, 0
        for r in log:
            if r.failure_count or r.torn_failures or r.errors > 0:
                failed = True
            if r.words:
                pages = r.bad_pages(pages)
            if interrupted is None:
                interrupted = r.interrupted
            if r.last_record and r.last_record[1] >= logged:
                logged = r.last_record[1] + 1
            if r.most_passes > done:
                done = r.most_passes
        if t is not None:
            if t.failure_count or t.torn_failures or t.output_errors > 0:
                failed = True
            if t.words:
                pages = t.bad_pages(pages)
            if interrupted is None:
                interrupted = t.interrupted
            done = max(done, t.most_passes, t.shown_cycles)
        self.failed, self.interrupted, self.logged, self.done = failed, interrupted, logged, max(done, logged)
        self.pages = tuple(f"0x{p:08x}" for p in sorted(pages)) if pages else ()
        last = log[-1] if log else None
        self.megabytes = (last.last_record[2] if last is not None and last.last_record else
                          t.memsize or 0 if t is not None else 0)
        self.limits = t.limits if t is not None else None
        asked = e.cycles_asked
        if asked is None and e.recorded is not None:
            asked = e.recorded.cycles_asked
        if asked is None and self.limits is not None:
            asked = max(self.limits, 0)
        self.asked = asked

    def shown_seconds(self):
        """The longest time the run's sources show it ran: the screen's
        duration row, or its log's records (written after cycles 0, 10,
        20 ..., the first after a whole cycle: one mean cycle is added)."""
        seconds = self.terminal.duration if self.terminal is not None else 0
        for r in self.log:
            if r.records > 1:
                first = datetime.strptime(r.first_record[0], "%Y%m%d-%H:%M:%S")
                last = datetime.strptime(r.last_record[0], "%Y%m%d-%H:%M:%S")
                span = (last - first).total_seconds()
                cycles = r.last_record[1] - r.first_record[1]
                seconds = max(seconds, span + (span / cycles if cycles > 0 else 0))
        return seconds


def judge(e: Evidence) -> Verdict:
    f = Facts(e)
    why = _why_incomplete(e, f)
    if e.recorded is not None and not (f.failed and e.recorded.word != FAIL):
        r = e.recorded
        return Verdict(r.word, r.reason, r.status, r.line, f.asked, f.done, f.pages)
    return _verdict(f.failed, f.pages, why, e.stuck_page, e.stopped is Stop.DEADLINE, e.minutes, f.asked, f.done,
                    f.megabytes)


# Made once for what it is made of: a log's runs are mostly judged alike,
# run after run, and a Verdict is a tuple that no one changes.
@functools.lru_cache(maxsize=4096)
def _verdict(failed, pages, why, stuck_page, deadline, minutes, asked, done, megabytes):
    """The verdict of what judge() found of a run: whether it failed and on
    which pages, why it is incomplete (or None), and what was asked."""
    if failed:
        where = (f"; failing {'page' if len(pages) == 1 else 'pages'} {', '.join(pages)}" if pages else
                 " (failing slot passes without an address)")
        reason = where[2:] if pages else where[2:-1]
        line = "1 of 1 run failed" + where
        if stuck_page and stuck_page not in pages:
            line += f"; the stuck word's page {stuck_page} is not among them"
            return Verdict(INCOMPLETE, line, STATUS[INCOMPLETE], f"INCOMPLETE: {line}", asked, done, pages)
        if why:
            reason += f" (and the run is incomplete: {why})"
            line += f" (and the run is incomplete: {why})"
        return Verdict(FAIL, reason, STATUS[FAIL], f"FAIL: {line}", asked, done, pages)
    if why is None and stuck_page:
        why = f"no failure found over the stuck word's page {stuck_page}: the chain misses failures"
    if why:
        return Verdict(INCOMPLETE, why, STATUS[INCOMPLETE], f"INCOMPLETE: {why}", asked, done)
    if deadline or asked in (None, 0) or done < asked:  # passed by its minutes
        within = f" in {minutes_text(minutes)}" if minutes else ""
        reason = f"{plural(done, 'whole cycle')} over {megabytes} MB{within}, no failure (stopped at the time limit)"
    else:
        reason = f"{_of(asked, done)} over {megabytes} MB, no failure"
    return Verdict(PASS, reason, STATUS[PASS], f"PASS: {reason}", asked, done)


def _of(asked, n):
    return f"{n} of {asked} cycles" if asked else plural(n, "cycle")


def _why_incomplete(e, f):
    """Why the run does not pass, or None: the first of these rules that
    holds."""
    t = f.terminal
    rows = t.cycle_rows if t is not None else 0
    if e.why_stopped:
        return e.why_stopped
    if t is not None and t.start_failure and not rows:
        return f"ramsweep could not start: {t.start_failure}"
    if e.watched:
        if e.stopped is Stop.USER:
            return f"stopped by {e.stopped_by} after {_of(f.asked, f.done)}"
        if e.exit_status is None:
            return f"ramsweep did not end (no exit status) after {_of(f.asked, f.done)}"
    if e.exit_status not in (None, 0):
        if not rows:
            last = t.last_text if t is not None else None
            return f"ramsweep could not start (status {e.exit_status}): {last or 'no output'}"
        return f"ramsweep ended with status {e.exit_status} after {_of(f.asked, f.done)}"
    if e.watched and f.limits is None:
        return "ramsweep's terminal shows no start-up line (max_cycles=)"
    if f.interrupted:
        return f"interrupted by signal 0x{f.interrupted}" + (f" after {_of(f.asked, f.done)}" if e.watched else "")
    if e.stopped is Stop.DEADLINE:
        if f.done < 1:
            return f"stopped at the time limit ({minutes_text(e.minutes or 0)}) before a whole cycle ran"
        if f.logged < 1:
            return "the log holds no cycle record of this run"
        return None
    if e.cycles_asked is not None and f.limits is not None and f.limits != e.cycles_asked:
        return f"ramsweep read max_cycles={f.limits}, not the {e.cycles_asked} asked"
    if e.watched and f.asked == 0:
        return f"a run without a cycle limit ended on the phone after {_of(f.asked, f.done)}"
    has_log = bool(f.log) or e.watched
    if not has_log and f.done == 0:
        return "no slot pass completed"
    if has_log and f.logged == 0 and (e.watched or f.done == 0):
        return "the log holds no cycle record of this run" if e.watched else "no cycle record"
    if f.megabytes <= 0:
        return "no memory under test"
    if e.minutes is not None and (not f.asked or f.done < f.asked):
        shown = f.shown_seconds()
        if shown < e.minutes * 60:
            return (f"{shown / 60:.3g} of the {minutes_text(e.minutes)} asked shown (a log's records come every"
                    " tenth cycle; its standard output shows the rest)")
        return None
    if f.asked is None:
        return (f"the cycles asked are unknown ({plural(f.done, 'cycle')} done; --cycles N or the run's standard"
                " output tells them)")
    if f.asked == 0:
        return (f"a run without a cycle limit, stopped after {plural(f.done, 'cycle')} (--minutes M says how long"
                " it was to run)")
    if f.done < f.asked:
        return f"{f.done} of {f.asked} cycles done"
    if has_log and f.logged < f.asked:
        return f"the log ends after cycle {f.logged - 1} of {f.asked}" if f.logged else "no cycle record"
    return None
