"""The verdict on one run of ramsweep on a phone.

What a run left beside its run folder (its exit status, its terminal as
it was followed, how it was stopped, a step that failed) is gathered in
Evidence by the steps (bringup.Session); decide() reads the run folder's
terminal and this run's log lines with the report's reader, hands all of
it to the report's judge() (the one set of verdict rules) and keeps the
verdict in verdict.json for the report and the fleet page. Only the rules
of a phone session are made here: who stopped it, the deadline, a lost
phone or a failed step.
"""
from __future__ import annotations

import json
import os
import subprocess
import tempfile
from dataclasses import dataclass
from pathlib import Path

from report.visible import visible
from ramsweep_terminal import Terminal
from report import verdict as report_verdict
from report.reader import read_log, read_terminal
from report.reservation import advise
from report.sources import facts_of
from report.verdict import REPORT_FAILED, ReportFailed, Stop

REPORT = Path(__file__).resolve().parents[1] / "ramsweep-report"


@dataclass
class Evidence:
    """What a session knows of one run when it is over, beside its files."""
    cycles: int                      # asked; 0: no cycle limit
    status: int | None = None        # ramsweep's exit status
    terminal: Terminal | None = None  # its terminal as it was followed; None: ramsweep was not started
    stopped: str | None = None       # "user" or "deadline"
    stopped_by: str = "the user"     # what stopped it: the user's ^C, or the signal that came instead
    minutes: float | None = None
    lost: str | None = None          # why the run could not be followed to its end
    stalled: str | None = None       # a run that stopped making progress
    failed_step: str | None = None   # a step that failed, with its message
    badmem_page: str | None = None   # the self-test's stuck word's page


def _session_evidence(out: Path, e: Evidence) -> report_verdict.Evidence:
    """The report's Evidence of the run folder `out`: its files read (raises
    ReportFailed when the reading fails), with what the session alone knows
    (how ramsweep ended or was stopped, its exit status, the deadline, the
    stuck word's page); everything ramsweep said is the report's reading."""
    terminal = read_terminal(out / "ramsweep.out")
    why = e.failed_step or e.lost or e.stalled or (None if e.terminal else "ramsweep was not started")
    stopped = (Stop.USER if e.stopped == "user" else Stop.LOST if why else
               Stop.DEADLINE if e.stopped == "deadline" else Stop.ITSELF)
    return report_verdict.Evidence(
        log=read_log(out / "run.log"), terminal=terminal, watched=True, exit_status=e.status, stopped=stopped,
        stopped_by=e.stopped_by, why_stopped=why, cycles_asked=e.cycles, minutes=e.minutes,
        stuck_page=e.badmem_page)


def report(*paths: Path, options: tuple[str, ...] = ("--last",), cwd: Path | None = None) -> tuple[int, str]:
    """tools/ramsweep-report on the files: (its status, its text)."""
    got = subprocess.run([str(REPORT), *options, *map(str, paths)], capture_output=True, text=True, cwd=cwd)
    return got.returncode, (got.stderr + got.stdout).rstrip("\n")


# The phone's files that the report reads beside a log (report/iomem.py).
PHONE_FILES = ("iomem", "device-tree-cells")
# The device-tree forms of a failed run's reservation, by their key in the report's JSON.
RESERVATION_FILES = {"reserved_memory": "reserved-memory.dtsi",
                     "reserved_memory_overlay": "reserved-memory-overlay.dts"}


def paired_report(out: Path, options: tuple[str, ...] = ()) -> tuple[int, str]:
    """The report on this run's log lines read together with its terminal,
    which counts what the log's records (every tenth cycle) do not show.
    The report pairs a log with the output of the same name; the run
    folder's two are run.log and ramsweep.out, so they are named run.log
    and run.out for it, in a folder of its own, beside the phone's files."""
    with tempfile.TemporaryDirectory(prefix="run-report-") as tmp:
        names = []
        for source, name in ((out / "run.log", "run.log"), (out / "ramsweep.out", "run.out")):
            if source.exists():
                os.symlink(source.resolve(), Path(tmp) / name)
                names.append(name)
        for name in PHONE_FILES:  # a link in the run folder is not followed there, nor here
            if os.path.lexists(out / name) and not (out / name).is_symlink():
                os.symlink((out / name).absolute(), Path(tmp) / name)
        return report(*names, options=("--last", "--pair", *options), cwd=Path(tmp))


def decide(out: Path, e: Evidence, serial: str | None) -> tuple[int, str]:
    """The verdict on the run of the run folder `out` and its status, by the
    report's judge() on its terminal and this run's log lines with the rest
    of `e`; written to verdict.json as well. A reading that fails is the
    report's failure (REPORT_FAILED), never a verdict on the run. A run
    that failed leaves its reservation as device-tree files beside it; the
    demo's folder, used again, keeps none of a run before."""
    for name in RESERVATION_FILES.values():
        (out / name).unlink(missing_ok=True)
    try:
        verdict = report_verdict.judge(_session_evidence(out, e))
    except ReportFailed as error:
        line = f"the report on this run failed: {visible(str(error))}"
        # No verdict word: what reads verdict.json passes it over and judges the files itself.
        write_verdict(out, {**verdict_record(serial, REPORT_FAILED, "", e.cycles), "verdict": None, "reason": line})
        return REPORT_FAILED, line
    failed_here = verdict.failing_pages and (out / "run.log").exists()
    forms = reservation_forms(out, verdict.failing_pages) if failed_here else {}
    write_verdict(out, verdict_record(serial, verdict.status, verdict.line, e.cycles, verdict.cycles_done,
                                      list(verdict.failing_pages), forms))
    for key, name in RESERVATION_FILES.items():
        if verdict.word == report_verdict.FAIL and forms.get(key):
            (out / name).write_text(forms[key])
    return verdict.status, verdict.line


def reservation_forms(out: Path, pages) -> dict:
    """The report's reservations of the failing pages, by their key in its
    JSON, for the phone of the run folder `out` (its iomem and
    device-tree-cells; the report on the folder names a file it cannot use)."""
    phone = facts_of(str(out), False, lambda _: None)
    advice = advise([int(page, 16) for page in pages], phone.cells, phone.banks)
    return {"reservation": advice.memmap, "reserved_memory": advice.paste, "mem_banks": advice.mem,
            "reserved_memory_overlay": advice.overlay}


def verdict_record(serial: str | None, status: int, verdict: str, cycles_asked: int, cycles_done: int = 0,
                   failing_pages: list[str] | None = None, forms: dict | None = None) -> dict:
    """What verdict.json holds (the README lists its keys); `forms`: the
    report's reservations of the failing pages, by key (reservation_forms)."""
    word, _, reason = verdict.partition(": ")
    forms = forms or {}
    return {"serial": serial, "verdict": word, "reason": reason, "status": status, "cycles_asked": cycles_asked,
            "cycles_done": cycles_done, "failing_pages": failing_pages or [], "reservation": forms.get("reservation"),
            "reserved_memory": forms.get("reserved_memory"), "mem_banks": forms.get("mem_banks")}


def write_verdict(out: Path, record: dict) -> None:
    """verdict.json in a run folder, for the report and the fleet page."""
    (out / "verdict.json").write_text(json.dumps(record, indent=1) + "\n")
