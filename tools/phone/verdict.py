"""The verdict on one run of ramsweep on a phone, and the report it reads.

What a run left beside its run folder (its exit status, its terminal as
read, how it was stopped, a step that failed) is gathered in Evidence by
the steps (bringup.Session); decide() adds tools/ramsweep-report's reading
of the terminal and of this run's log lines, gives the verdict line and
its status (judge) and keeps them in verdict.json for the report and the
fleet page.
"""
from __future__ import annotations

import json
import os
import subprocess
import tempfile
from dataclasses import dataclass, field
from pathlib import Path

from phone_text import visible
from ramsweep_terminal import Terminal

REPORT = Path(__file__).resolve().parents[1] / "ramsweep-report"


@dataclass
class Evidence:
    """What is known of one run when it is over."""
    cycles: int                      # asked; 0: no cycle limit
    status: int | None = None        # ramsweep's exit status
    terminal: Terminal | None = None  # what its terminal showed
    log_runs: list = field(default_factory=list)     # ramsweep-report --json on this run's log lines
    output_runs: list = field(default_factory=list)  # ... on its terminal
    stopped: str | None = None       # "user" or "deadline"
    stopped_by: str = "the user"     # what stopped it: the user's ^C, or the signal that came instead
    minutes: float | None = None
    lost: str | None = None          # why the run could not be followed to its end
    stalled: str | None = None       # a run that stopped making progress
    failed_step: str | None = None   # a step that failed, with its message
    badmem_page: str | None = None   # the self-test's stuck word's page


def _cycles_done(e: Evidence) -> int:
    """The one count of cycles done: the terminal's (the screen and the pass
    lines) or the log's, whichever shows more."""
    shown = e.terminal.cycles_done if e.terminal else 0
    return max([shown] + [r["cycles"] for r in e.log_runs + e.output_runs])


def _failing_pages(e: Evidence) -> list[str]:
    return sorted({p for r in e.log_runs + e.output_runs for p in r["bad_pages"]})


def _of(e: Evidence, n: int) -> str:
    return f"{n} of {e.cycles} cycles" if e.cycles else f"{n} {'cycle' if n == 1 else 'cycles'}"


def judge(e: Evidence) -> tuple[int, str]:
    """The verdict on one run and its exit status: 0 PASS only for a run that
    ended by itself with status 0 after every cycle asked (or, stopped at its
    deadline, after at least one whole cycle) with no failing pass; 1 FAIL on
    any failure evidence; 2 INCOMPLETE otherwise, with the reason."""
    runs = e.log_runs + e.output_runs
    failing = any(r["verdict"] == "FAIL" for r in runs) or bool(e.terminal and e.terminal.errors > 0)
    done = _cycles_done(e)
    incomplete = _why_incomplete(e, done)
    if failing:
        pages = _failing_pages(e)
        line = (f"FAIL: 1 of 1 run failed; failing {'page' if len(pages) == 1 else 'pages'} {', '.join(pages)}"
                if pages else "FAIL: 1 of 1 run failed (failing slot passes without an address)")
        if e.badmem_page and e.badmem_page not in pages:
            line += f"; the stuck word's page {e.badmem_page} is not among them"
            return 2, "INCOMPLETE: " + line[len("FAIL: "):]
        return 1, line + (f" (and the run is incomplete: {incomplete})" if incomplete else "")
    if incomplete:
        return 2, f"INCOMPLETE: {incomplete}"
    if e.badmem_page:
        return 2, f"INCOMPLETE: no failure found over the stuck word's page {e.badmem_page}: the chain misses failures"
    megabytes = max((r["megabytes"] for r in e.log_runs), default=0)
    if e.stopped == "deadline":
        return 0, (f"PASS: {_plural(done, 'whole cycle')} over {megabytes} MB in {minutes_text(e.minutes)},"
                   " no failure (stopped at the time limit)")
    return 0, f"PASS: {_of(e, done)} over {megabytes} MB, no failure"


def _plural(n: int, word: str) -> str:
    return f"{n} {word}" + ("" if n == 1 else "s")


def minutes_text(minutes: float | None) -> str:
    return f"{minutes:g} minute" + ("" if minutes == 1 else "s")


def _why_incomplete(e: Evidence, done: int) -> str | None:
    t = e.terminal
    if e.failed_step:
        return e.failed_step
    if e.lost:
        return e.lost
    if e.stalled:
        return e.stalled
    if t is None:
        return "ramsweep was not started"
    if t.start_failure and not t.started_cycles:
        return f"ramsweep could not start: {t.start_failure}"
    if e.stopped == "user":
        return f"stopped by {e.stopped_by} after {_of(e, done)}"
    if e.status is None:
        return f"ramsweep did not end (no exit status) after {_of(e, done)}"
    if e.status != 0:
        if not t.started_cycles:
            return f"ramsweep could not start (status {e.status}): {visible(t.last_said or 'no output')}"
        return f"ramsweep ended with status {e.status} after {_of(e, done)}"
    if not t.limits:
        return "ramsweep's terminal shows no start-up line (max_cycles=)"
    interrupted = [r["interrupted"] for r in e.log_runs if r.get("interrupted")]
    if interrupted:
        return f"interrupted by signal {interrupted[-1]} after {_of(e, done)}"
    if e.stopped == "deadline":
        if done < 1:
            return f"stopped at the time limit ({minutes_text(e.minutes)}) before a whole cycle ran"
        if not e.log_runs or max(r["cycles"] for r in e.log_runs) < 1:
            return "the log holds no cycle record of this run"
        return None
    if t.limits[0] != e.cycles:
        return f"ramsweep read max_cycles={t.limits[0]}, not the {e.cycles} asked"
    if e.cycles == 0:
        return f"a run without a cycle limit ended on the phone after {_of(e, done)}"
    logged = max((r["cycles"] for r in e.log_runs), default=0)
    if logged == 0:
        return "the log holds no cycle record of this run"
    if logged < e.cycles:
        return f"the log ends after cycle {logged - 1} of {e.cycles}"
    if max(r["megabytes"] for r in e.log_runs) <= 0:
        return "no memory under test"
    return None


def report(*paths: Path, options: tuple[str, ...] = ("--last",), cwd: Path | None = None) -> tuple[int, str]:
    """tools/ramsweep-report on the files: (its status, its text)."""
    got = subprocess.run([str(REPORT), *options, *map(str, paths)], capture_output=True, text=True, cwd=cwd)
    return got.returncode, (got.stderr + got.stdout).rstrip("\n")


def report_runs(path: Path) -> list[dict]:
    """ramsweep-report --json on a file: its runs, [] for a file without one."""
    if not path.exists() or path.stat().st_size == 0:
        return []
    return _runs(report(path, options=("--json",))[1])


def _runs(json_text: str) -> list[dict]:
    runs = []
    for line in json_text.split("\n"):
        if line.startswith("{"):
            run = json.loads(line)
            if "cycles" in run:
                runs.append(run)
    return runs


def paired_report(out: Path, options: tuple[str, ...] = ()) -> tuple[int, str]:
    """The report on this run's log lines read together with its terminal,
    which counts what the log's records (every tenth cycle) do not show.
    The report pairs a log with the output of the same name; the run
    folder's two are run.log and ramsweep.out, so they are named run.log
    and run.out for it, in a folder of its own."""
    with tempfile.TemporaryDirectory(prefix="run-report-") as tmp:
        names = []
        for source, name in ((out / "run.log", "run.log"), (out / "ramsweep.out", "run.out")):
            if source.exists():
                os.symlink(source.resolve(), Path(tmp) / name)
                names.append(name)
        return report(*names, options=("--last", "--pair", *options), cwd=Path(tmp))


def decide(out: Path, e: Evidence, serial: str | None) -> tuple[int, str]:
    """The verdict on the run of the run folder `out` and its status, from the
    report on its terminal and on this run's log lines with the rest of `e`;
    written to verdict.json as well."""
    e.output_runs = report_runs(out / "ramsweep.out")
    if (out / "run.log").exists():
        e.log_runs = report_runs(out / "run.log")
    status, verdict = judge(e)
    reservation = None
    if _failing_pages(e) and (out / "run.log").exists():
        paired = _runs(paired_report(out, options=("--json",))[1])
        reservation = paired[-1].get("reservation") if paired else None
    write_verdict(out, verdict_record(serial, status, verdict, e.cycles, _cycles_done(e), _failing_pages(e),
                                      reservation))
    return status, verdict


def verdict_record(serial: str | None, status: int, verdict: str, cycles_asked: int, cycles_done: int = 0,
                   failing_pages: list[str] | None = None, reservation: str | None = None) -> dict:
    """What verdict.json holds (the README lists its keys)."""
    word, _, reason = verdict.partition(": ")
    return {"serial": serial, "verdict": word, "reason": reason, "status": status, "cycles_asked": cycles_asked,
            "cycles_done": cycles_done, "failing_pages": failing_pages or [], "reservation": reservation}


def write_verdict(out: Path, record: dict) -> None:
    """verdict.json in a run folder, for the report and the fleet page."""
    (out / "verdict.json").write_text(json.dumps(record, indent=1) + "\n")
