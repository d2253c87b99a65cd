"""ramsweep on a phone, step by step, with a verdict on this run alone.

The steps run against a phone through Debian's adb: a real one
(tools/phone/run-on-device) or the emulated one and its adbd (tools/phone/demo,
and the system tests), the same steps and the same verdict.

    root; read what the run changes (SELinux, the UI, thermal-engine, core
    control, msm_thermal, the wake lock); push ramsweep to /data/local/tmp
    and chmod 755; pull /cache/ramsweep.log as it is before the run; SELinux
    permissive for the test; stop the UI (the framework holds the
    framebuffer); run ramsweep CYCLES:SLOTS on a terminal, showing its
    progress; end it with the power key at a deadline or on ^C; put back
    what was read before; pull the log again and judge the lines this run
    added, with what ramsweep printed and its exit status.
"""
from __future__ import annotations

import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import TYPE_CHECKING, Callable

from adb_server import TCP_SERIAL, adb_command, end_group, tcp_connect
from errors import PhoneError
from phone_text import visible
from ramsweep_terminal import Terminal

if TYPE_CHECKING:
    from adb_server import AdbServer

REPO = Path(__file__).resolve().parents[2]
REPORT = REPO / "tools/ramsweep-report"
REMOTE_DIR = "/data/local/tmp"
REMOTE_RAMSWEEP = f"{REMOTE_DIR}/ramsweep"
REMOTE_BADMEM = f"{REMOTE_DIR}/phone-badmem"
REMOTE_BADMEM_OUT = f"{REMOTE_DIR}/phone-badmem.out"
BADMEM_BIT = 13
LOG = "/cache/ramsweep.log"
PROGRESS_SECONDS = 4  # a progress line at least this often
ROOT_LOOK_SECONDS = 5  # how long one wait for adbd's return as root lasts before adb connect is tried again
# How long a cycle may take before the run counts as stuck: this many times
# the longest so far (the first, which also allocates the slots, at least);
# before the first has ended, this many seconds for each megabyte under
# test (some thirty times what the emulated phone needs); never less than
# the time the phone may take to answer.
CYCLE_SLACK = 4
SECONDS_PER_MB = 1.0
STALL_WAIT = 10  # after the power key, how long a stuck run gets before SIGTERM
BLOCK = 1 << 20  # how much of a pulled log is held at once
WAKE_LOCK = "ramsweep_mode"
KEY_POWER = 116  # linux/input-event-codes.h

EXIT_LINE = re.compile(r"^@@ramsweep-status (\d+)\r?$", re.M)
BADMEM_LINE = re.compile(r"^phone-badmem: pid \d+: bit \d+ of the word at virt 0x[0-9a-f]+ \(phys 0x([0-9a-f]+)\)"
                         r" stuck at 0$", re.M)

# What the run changes on the phone, read before and after it: one shell
# script, one "name=value" line each; an empty value where the phone lacks
# the file or the command.
STATE_SCRIPT = "; ".join([
    'echo "selinux=$(getenforce 2>/dev/null)"',
    'echo "ui=$(getprop init.svc.zygote 2>/dev/null)"',
    'echo "thermal-engine=$(getprop init.svc.thermal-engine 2>/dev/null)"',
    'echo "core_control=$(cat /sys/module/msm_thermal/core_control/enabled 2>/dev/null)"',
    'echo "msm_thermal=$(cat /sys/module/msm_thermal/parameters/enabled 2>/dev/null)"',
    'echo "wake_lock=$(cat /sys/power/wake_lock 2>/dev/null)"',
    'echo "wake_lock_file=$(test -e /sys/power/wake_unlock && echo yes)"',
    'echo "protected_hardlinks=$(cat /proc/sys/fs/protected_hardlinks 2>/dev/null)"',
    'echo "boot_id=$(cat /proc/sys/kernel/random/boot_id 2>/dev/null)"',
])
CORE_CONTROL = "/sys/module/msm_thermal/core_control/enabled"
MSM_THERMAL = "/sys/module/msm_thermal/parameters/enabled"


class Running:
    """A ramsweep run on a phone's terminal; its output grows in `transcript`."""

    def __init__(self, transcript: Path, status: Callable[[], int | None], alive: Callable[[], bool],
                 end: Callable[[], None] = lambda: None) -> None:
        self.transcript = transcript
        self._status = status  # () -> exit status or None
        self._alive = alive    # () -> whether the transport still carries the run
        self.end = end         # lets go of the host's side of the run

    def status(self) -> int | None:
        status = self._status()
        if status is None and not self._alive():
            status = self._status()  # the last bytes may have come with the end
            if status is None:
                raise PhoneError("the connection to the phone ended while ramsweep ran")
        return status


class Stop:
    """The user's ^C as a run sees it. On the main thread ^C (and SIGTERM or
    SIGHUP, where the entry script takes them so) raises KeyboardInterrupt;
    a run on another thread (one phone of a station) learns of it here:
    ask() breaks off what it waits for at its next look, as
    KeyboardInterrupt would. While ramsweep is being stopped and the phone
    put back nothing is broken off: a ^C then, or a second one, hurries
    (ramsweep is killed rather than waited for)."""

    def __init__(self) -> None:
        self.asked = False
        self.hurry = False
        self.shielded = False
        self.why: str | None = None  # what asked, when not the user's ^C: "SIGTERM", "SIGHUP"

    def ask(self, why: str | None = None) -> None:
        if self.asked or self.shielded:
            self.hurry = True
        self.asked = True
        self.why = self.why or why

    def breaks_off(self) -> bool:
        return self.asked and not self.shielded

    def check(self) -> None:
        if self.breaks_off():
            raise KeyboardInterrupt


class AdbPhone:
    """A phone through Debian's adb: on USB, or over TCP when the serial is
    HOST:PORT. With `server` (adb_server.AdbServer) every command goes to
    that server, otherwise to the user's own. `stop` (a station's) breaks
    off a command that waits, as ^C does on the main thread."""

    def __init__(self, serial: str | None = None, answer_seconds: float = 120, server: AdbServer | None = None,
                 stop: Stop | None = None) -> None:
        self.serial = serial
        self.server = server
        self.stop = stop
        self.name = f"phone {visible(serial)}" if serial else "the phone"
        self.answer_seconds = answer_seconds
        self.root_answer: str | None = None  # adb root's answer when adbd did not restart as root
        self.process: subprocess.Popen | None = None

    @property
    def adb(self) -> list[str]:
        return (["adb"] + (["-P", str(self.server.port)] if self.server else [])
                + (["-s", self.serial] if self.serial else []))

    def _adb(self, *args: str, timeout: float | None = None) -> subprocess.CompletedProcess:
        return adb_command(self.adb + list(args), self.answer_seconds if timeout is None else timeout,
                           self.server.env if self.server else None,
                           cancelled=lambda: self.stop is not None and self.stop.breaks_off())

    def devices(self) -> list[tuple[str, str]]:
        """The phones that adb lists, (serial, state): "device" for one that
        is ready; "unauthorized", "offline" and others for one that is not."""
        got = self._adb("devices")
        if got.returncode != 0:
            raise PhoneError(f"adb devices: {visible((got.stderr or got.stdout).strip())}")
        phones = []
        for line in got.stdout.splitlines():
            serial, tab, state = line.partition("\t")
            if tab and serial:
                phones.append((serial, state.strip()))
        return phones

    def connect(self) -> None:
        if self.server is None:
            # The user's adb server outlives this program; started here it
            # is in no session that a timeout ends.
            self._adb("start-server")
        if self.serial and TCP_SERIAL.fullmatch(self.serial):
            tcp_connect(self._adb, self.serial)
        if self.serial is None:
            phones = self.devices()
            if len(phones) > 1:
                raise PhoneError(f"{len(phones)} phones are attached ({', '.join(visible(s) for s, _ in phones)}):"
                                 " --serial S runs on one of them, --all on every one")
            if phones:
                self.serial = phones[0][0]  # so that a phone plugged in later is not taken for it
        got = self._adb("get-state")
        if got.returncode != 0 or got.stdout.strip() != "device":
            raise PhoneError(f"no phone ready for adb: {visible((got.stderr or got.stdout).strip())}"
                             " (USB debugging on, the computer authorised, --serial for one of several)")
        if self.shell("id -u")[1].strip() != "0":
            self._root()

    def _root(self) -> None:
        """adb root, whose status says nothing: its answer tells a restart
        of adbd as root from a refusal (a production build)."""
        got = self._adb("root")
        answer = (got.stdout + got.stderr).strip()
        if "restarting adbd as root" in answer:
            self._back_as_root()
        elif "already running as root" not in answer:
            self.root_answer = answer

    def _back_as_root(self) -> None:
        """adbd restarts as root: the phone leaves adb and comes back."""
        if not self._comes_back(self.answer_seconds, lambda: self.shell("id -u")[1].strip() == "0"):
            raise PhoneError(f"{self.name} did not come back as root within {self.answer_seconds:.0f} s"
                             " of adb root")

    def _comes_back(self, seconds: float, ready: Callable[[], bool]) -> bool:
        """Whether the phone is back in adb's list and `ready` within
        `seconds`. A phone over TCP is connected again: the server that
        had it may have lost it (adbd restarted) or be a new one that never
        knew it (the old server ended)."""
        deadline = time.monotonic() + seconds
        while True:
            try:
                self._adb("wait-for-device", timeout=max(1.0, min(ROOT_LOOK_SECONDS, deadline - time.monotonic())))
                if ready():
                    return True
            except PhoneError:
                pass
            if time.monotonic() >= deadline:
                return False
            if self.serial and TCP_SERIAL.fullmatch(self.serial):
                try:
                    tcp_connect(self._adb, self.serial)
                except PhoneError:
                    pass
            time.sleep(0.5)

    def shell(self, script: str) -> tuple[int, str]:
        # adbd of Android 6 has no shell protocol and so no exit status: the
        # status comes back as the last line.
        got = self._adb("shell", f"{script}; echo @@ramsweep-status $?")
        found = list(EXIT_LINE.finditer(got.stdout))
        if not found:
            raise PhoneError(f"adb shell {script.split(';')[0]}: {visible(got.stderr.strip()) or 'no answer'}")
        return int(found[-1].group(1)), got.stdout[:found[-1].start()].replace("\r\n", "\n")

    def push(self, local: Path, remote: str) -> None:
        got = self._adb("push", str(local), remote)
        if got.returncode != 0:
            raise PhoneError(f"adb push {Path(local).name} {remote}: {visible((got.stderr or got.stdout).strip())}")

    def pull(self, remote: str, local: Path) -> bool:
        return self._adb("pull", remote, str(local)).returncode == 0

    def start(self, command: str, transcript: Path) -> Running:
        features = self._adb("features").stdout
        # A terminal, so that ramsweep's output comes line by line: -tt with
        # the shell protocol; older adbd gives every shell command a pty.
        tty = ["-tt"] if "shell_v2" in features else []
        out = open(transcript, "wb")
        self.process = subprocess.Popen(self.adb + ["shell", *tty, f"{command}; echo @@ramsweep-status $?"],
                                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT, start_new_session=True,
                                        env=self.server.env if self.server else None)
        process = self.process
        tail = [b""]  # the end of what came, where the status line is

        def copy():
            with out:
                for chunk in iter(lambda: process.stdout.read1(65536), b""):
                    out.write(chunk)
                    out.flush()
                    tail[0] = (tail[0] + chunk)[-256:]

        reader = threading.Thread(target=copy, daemon=True)
        reader.start()

        def status():
            found = EXIT_LINE.findall(tail[0].decode(errors="replace"))
            return int(found[-1]) if found else None

        def end():
            end_group(process)
            reader.join(5)

        return Running(transcript, status, lambda: process.poll() is None or reader.is_alive(), end)

    def press_power(self) -> None:
        """A press and release of the power key, as a person gives it: on the
        input device that has KEY_POWER (getevent -pl lists them), by
        sendevent, since the framework and its `input` tool are stopped."""
        device = power_key_device(self.shell("getevent -pl")[1])
        if device is None:
            raise PhoneError("no input device with the power key (getevent -pl)")
        check(self, power_press_script(device))

    def answers(self) -> bool:
        try:
            return self.shell("true")[0] == 0
        except PhoneError:
            return False

    def wait_back(self, seconds: float) -> bool:
        """After a dropped connection: whether the phone is back within `seconds`."""
        return self._comes_back(seconds, self.answers)


Device = AdbPhone  # the tests give a fake of the same shape


def power_key_device(listing: str) -> str | None:
    """The node of the first input device in a `getevent -pl` listing whose
    events include KEY_POWER; None when no device has it."""
    device = None
    for line in listing.split("\n"):
        m = re.match(r"add device \d+: (\S+)", line)
        if m:
            device = m.group(1)
        elif device and re.search(r"\bKEY_POWER\b", line):
            return device
    return None


def power_press_script(device: str) -> str:
    """Shell commands that press and release the power key of the input
    device `device` (its node), each event followed by its report."""
    return "; ".join(f"sendevent {device} {e}" for e in (f"1 {KEY_POWER} 1", "0 0 0", f"1 {KEY_POWER} 0", "0 0 0"))


def check(device: Device, script: str) -> str:
    status, output = device.shell(script)
    if status != 0:
        raise PhoneError(f"on {device.name}: {script}: status {status}: {visible(output.strip()[-300:])}")
    return output


def progress(terminal: Terminal, cycles: int, ended: bool = False) -> str:
    """"cycle n of N, errors E": the cycle that runs, or once ramsweep has
    ended the last one done, so that the last line counts what the screen
    and the verdict count."""
    if not terminal.started_cycles:
        return "starting: allocating and locking the slots"
    done = terminal.cycles_done
    n = done if ended else min(done + 1, cycles) if cycles else done + 1
    total = f" of {cycles}" if cycles else ""
    return f"cycle {n}{total}, errors so far {terminal.errors}"


def read_state(device: Device) -> dict[str, str]:
    status, output = device.shell(STATE_SCRIPT)
    state = {}
    for line in output.split("\n"):
        name, _, value = line.partition("=")
        if name:
            state[name] = value.strip()
    return state


def lock_held(state: dict[str, str]) -> bool:
    return WAKE_LOCK in state.get("wake_lock", "").split()


def restore_script(before: dict[str, str]) -> str:
    """Shell commands that put back what the run may have changed."""
    steps = []
    if before.get("selinux") == "Enforcing":
        steps.append("setenforce 1")
    if before.get("ui") in ("running", ""):  # "": no getprop, the UI was taken to run
        steps.append("start")
    if before.get("thermal-engine") in ("running", ""):
        steps.append("start thermal-engine")
    for key, path in (("core_control", CORE_CONTROL), ("msm_thermal", MSM_THERMAL)):
        if before.get(key):
            steps.append(f"echo {before[key]} > {path}")
    if before.get("wake_lock_file") and not lock_held(before):
        steps.append(f"echo {WAKE_LOCK} > /sys/power/wake_unlock")
    return "; ".join(f"{s} 2>/dev/null" for s in steps) or "true"


def not_restored(before: dict[str, str], after: dict[str, str]) -> list[str]:
    """What differs after the restore, in words."""
    left = []
    if before.get("boot_id") and after.get("boot_id") and before["boot_id"] != after["boot_id"]:
        return []  # the phone restarted: everything is as it boots
    if after.get("selinux") != before.get("selinux"):
        left.append(f"SELinux {visible(after.get('selinux') or 'unknown')} (was {visible(before.get('selinux') or '')})")
    for key, name in (("ui", "the UI"), ("thermal-engine", "thermal-engine")):
        if before.get(key) and after.get(key) != before[key]:
            left.append(f"{name} {visible(after.get(key) or 'unknown')} (was {visible(before[key])})")
    for key, name in (("core_control", "core control"), ("msm_thermal", "msm_thermal")):
        if before.get(key) and after.get(key) != before[key]:
            left.append(f"{name} enabled {visible(after.get(key) or 'unknown')} (was {visible(before[key])})")
    if lock_held(after) and not lock_held(before):
        left.append(f"the wake lock {WAKE_LOCK} still held")
    return left


def describe_state(state: dict[str, str]) -> str:
    state = {name: visible(value) for name, value in state.items()}
    parts = [f"SELinux {state.get('selinux') or 'absent'}",
             f"UI {state.get('ui') or 'unknown'}",
             f"thermal-engine {state.get('thermal-engine') or 'unknown'}",
             f"core control {state.get('core_control') or 'absent'}",
             f"msm_thermal {state.get('msm_thermal') or 'absent'}",
             ("wake lock " + (WAKE_LOCK + " held" if lock_held(state) else WAKE_LOCK + " not held"))
             if state.get("wake_lock_file") else "no wake locks"]
    return ", ".join(parts)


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
        return 0, (f"PASS: {_plural(done, 'whole cycle')} over {megabytes} MB in {_minutes(e.minutes)},"
                   " no failure (stopped at the time limit)")
    return 0, f"PASS: {_of(e, done)} over {megabytes} MB, no failure"


def _plural(n: int, word: str) -> str:
    return f"{n} {word}" + ("" if n == 1 else "s")


def _minutes(minutes: float | None) -> str:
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
            return f"stopped at the time limit ({_minutes(e.minutes)}) before a whole cycle ran"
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


class _Shield:
    """While ramsweep is stopped and the phone put back: ^C, SIGTERM and
    SIGHUP ask to hurry (end ramsweep at once) instead of leaving the phone
    half restored. Signals can only be caught on the main thread; elsewhere
    (a station's phones, the system tests) `stop` carries them."""

    SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)

    def __init__(self, stop: Stop) -> None:
        self.stop = stop
        self.previous = {}

    def __enter__(self) -> _Shield:
        self.was_shielded, self.stop.shielded = self.stop.shielded, True
        if threading.current_thread() is threading.main_thread():
            for number in self.SIGNALS:
                self.previous[number] = signal.signal(number, lambda *_: self.stop.ask())
        return self

    def __exit__(self, *exc) -> None:
        for number, handler in self.previous.items():
            signal.signal(number, handler if handler is not None else signal.SIG_DFL)
        self.stop.shielded = self.was_shielded


def run_ramsweep(device: Device, ramsweep: Path, cycles: int, slots: int, out: Path, say: Callable[[str], None],
                 after_start: Callable[[], None] | None = None, minutes: float | None = None,
                 badmem: Path | None = None, stop: Stop | None = None,
                 # Test seam: sees the terminal's end at every poll; a KeyboardInterrupt it raises is the user's ^C.
                 on_progress: Callable[[str], None] | None = None) -> tuple[int, str]:
    """The whole sequence. `cycles` 0 runs until the deadline (`minutes`) or
    the user's ^C. `badmem` (phone-badmem) is pushed and started beside
    ramsweep, and the run must then FAIL over its word's page. `stop` is
    how a run on a thread other than the main one learns of ^C.
    Returns (verdict status, text ending with the verdict line); leaves
    ramsweep.out (its terminal), ramsweep.log (the phone's whole test log),
    run.log (the lines this run added) and verdict.json in `out`."""
    out.mkdir(parents=True, exist_ok=True)
    stop = stop or Stop()
    e = Evidence(cycles=cycles, minutes=minutes)
    step = "checking for root"
    before = {}
    changed = False
    running = None
    watch = None
    log_before = None
    try:
        stop.check()
        if check(device, "id -u").strip() != "0":
            refused = getattr(device, "root_answer", None)
            raise PhoneError(f"ramsweep needs root on {device.name} (adb root needs a userdebug or eng build"
                             + (f"; it answered: {visible(refused)}" if refused else "")
                             + "): it locks memory, writes kernel files and stops services")
        step = "reading the phone's state"
        before = read_state(device)
        say(f"the phone before the run: {describe_state(before)}")
        if before.get("protected_hardlinks") == "0":
            say("warning: fs.protected_hardlinks is 0 on the phone: any user may hard-link a file of the system"
                f" to {LOG}, which ramsweep then replaces by a new log (sysctl -w fs.protected_hardlinks=1)")
        step = "pushing ramsweep"
        say(f"pushing ramsweep to {REMOTE_RAMSWEEP}")
        check(device, f"mkdir -p {REMOTE_DIR}")
        device.push(ramsweep, REMOTE_RAMSWEEP)
        check(device, f"chmod 755 {REMOTE_RAMSWEEP}")
        if badmem:
            say(f"pushing phone-badmem to {REMOTE_BADMEM}")
            device.push(badmem, REMOTE_BADMEM)
            check(device, f"chmod 755 {REMOTE_BADMEM}; rm -f {REMOTE_BADMEM_OUT}")
        step = f"pulling {LOG} as it is before the run"
        log_before = _pull_before(device, out)
        if before.get("selinux") == "Enforcing":
            step = "making SELinux permissive"
            say("SELinux is enforcing: permissive for the test (setenforce 0)")
            changed = True
            check(device, "setenforce 0")
        step = "stopping the UI"
        say("stopping the UI (stop), which holds the framebuffer")
        changed = True
        check(device, "stop")
        argument = f"{cycles}:{slots}"
        step = "running ramsweep"
        until = f" for at most {_minutes(minutes)}" if minutes else "" if cycles else " until ^C"
        say(f"running ramsweep {argument}{until}")
        stop.check()
        running = device.start(f"{REMOTE_RAMSWEEP} {argument}", out / "ramsweep.out")
        e.terminal = Terminal(running.transcript)
        watch = _Watch(device, running, e, say, stop, on_progress)
        if badmem:
            _start_badmem(device)
        if after_start:
            after_start()
        e.status = watch.follow()
    except KeyboardInterrupt:
        e.stopped = "user"
        stop.asked = True  # a second ^C, while ramsweep is stopped, hurries
        e.stopped_by = stop.why or "the user"
        if running is None:
            e.failed_step = f"stopped by {e.stopped_by} while {step}"
        say(f"{stop.why or '^C'}: stopping ({step})")
    except PhoneError as error:
        e.failed_step = f"{step} failed: {error}"
        say(e.failed_step)
    with _Shield(stop):
        reachable = True
        if running is not None:
            if e.status is None and (e.stopped == "user" or e.failed_step):
                e.status = _stop(device, running, say, stop, wait=30)
            running.end()
            e.terminal.finish()
            watch.last_progress()
            if running.transcript != out / "ramsweep.out" and running.transcript.exists():
                shutil.copy(running.transcript, out / "ramsweep.out")  # read with the log by the report
        if e.lost or e.failed_step:
            reachable = device.answers()
            if not reachable:
                seconds = getattr(device, "answer_seconds", 60)
                say(f"waiting up to {seconds:.0f} s for {device.name} to answer")
                reachable = device.wait_back(seconds)
            if reachable and running is not None and e.status is None:
                try:
                    device.shell("kill $(pidof ramsweep) 2>/dev/null")
                except PhoneError:
                    pass
        try:
            text = _finish(device, e, before, changed, log_before, reachable, out, say, badmem)
        finally:
            if log_before is not None:
                log_before.unlink(missing_ok=True)
        e.output_runs = report_runs(out / "ramsweep.out")
        if (out / "run.log").exists():
            e.log_runs = report_runs(out / "run.log")
        status, verdict = judge(e)
        _write_verdict(out, e, status, verdict, getattr(device, "serial", None))
    return status, "\n".join(text + [verdict])


def _pull_before(device: Device, out: Path) -> Path | None:
    """The log as it is before the run, in a file of the run folder (an empty
    one when the phone has none); None when it is not known."""
    local = out / "ramsweep.log.before"
    if device.pull(LOG, local):
        return local
    local.unlink(missing_ok=True)
    status, _ = device.shell(f"test -e {LOG}")
    if status == 0:
        return None
    local.write_bytes(b"")
    return local


def _cut(whole: Path, before: Path, lines: Path) -> bool:
    """Writes to `lines` what `whole` holds past `before`, which must be its
    beginning; whether it is. A block at a time: a log of gigabytes costs
    no more memory than a small one."""
    with open(whole, "rb") as now, open(before, "rb") as then:
        while block := then.read(BLOCK):
            if now.read(len(block)) != block:
                return False
        with open(lines, "wb") as added:
            shutil.copyfileobj(now, added, BLOCK)
    return True


def _write_verdict(out: Path, e: Evidence, status: int, verdict: str, serial: str | None) -> None:
    reservation = None
    if _failing_pages(e) and (out / "run.log").exists():
        paired = _runs(paired_report(out, options=("--json",))[1])
        reservation = paired[-1].get("reservation") if paired else None
    write_verdict(out, verdict_record(serial, status, verdict, e.cycles, _cycles_done(e), _failing_pages(e),
                                      reservation))


def verdict_record(serial: str | None, status: int, verdict: str, cycles_asked: int, cycles_done: int = 0,
                   failing_pages: list[str] | None = None, reservation: str | None = None) -> dict:
    """What verdict.json holds (the README lists its keys)."""
    word, _, reason = verdict.partition(": ")
    return {"serial": serial, "verdict": word, "reason": reason, "status": status, "cycles_asked": cycles_asked,
            "cycles_done": cycles_done, "failing_pages": failing_pages or [], "reservation": reservation}


def write_verdict(out: Path, record: dict) -> None:
    """verdict.json in a run folder, for the report and the fleet page."""
    (out / "verdict.json").write_text(json.dumps(record, indent=1) + "\n")


def _start_badmem(device: Device) -> None:
    # Immune to the hangup that the end of adb's terminal session sends: the
    # shell ignores it before it forks, or the hangup may come before a trap
    # in the child is set (adb shell returns as soon as the shell exits).
    check(device, f"trap '' HUP; {REMOTE_BADMEM} ramsweep {BADMEM_BIT} > {REMOTE_BADMEM_OUT} 2>&1"
                  " </dev/null & true")


class _Watch:
    """Follows a run on its terminal: its progress, the deadline, a phone
    that stops answering and a run that stops making progress."""

    def __init__(self, device: Device, running: Running, e: Evidence, say: Callable[[str], None], stop: Stop,
                 on_progress: Callable[[str], None] | None) -> None:
        self.device, self.running, self.e, self.say, self.stop = device, running, e, say, stop
        self.terminal = e.terminal
        self.on_progress = on_progress
        self.started = time.monotonic()
        self.shown, self.shown_at = None, 0.0
        self.done, self.done_at = 0, self.started  # cycles done, and when that count last grew
        self.longest = 0.0                          # the longest cycle so far, in seconds
        self.answer_seconds = getattr(device, "answer_seconds", None)

    def follow(self) -> int | None:
        """Until ramsweep ends (its status), the deadline passes (then the
        power key, as a person would), the phone stops answering or the run
        stops making progress (None, or the status it ended with then)."""
        e, term = self.e, self.terminal
        quiet_since = time.monotonic()
        while True:
            try:
                status = self.running.status()
            except PhoneError as error:
                e.lost = f"{error} after {time.monotonic() - self.started:.0f} s"
                self.say(e.lost)
                return None
            if status is not None:
                break
            now = time.monotonic()
            if term.update():
                quiet_since = now
            if self.on_progress:
                self.on_progress(term.text_tail())
            self.stop.check()
            self._show(now)
            if term.cycles_done != self.done:
                self.longest = max(self.longest, now - self.done_at)
                self.done, self.done_at = term.cycles_done, now
            if self.answer_seconds and now - quiet_since > self.answer_seconds:
                # ramsweep echoes a row after every slot pass: this long silent, ask the phone.
                if not self.device.answers():
                    e.lost = f"the phone stopped answering after {now - self.started:.0f} s"
                    self.say(e.lost)
                    return None
                quiet_since = now
            if now - self.done_at > self.cycle_limit():
                if not self.device.answers():
                    e.lost = f"the phone stopped answering after {now - self.started:.0f} s"
                    self.say(e.lost)
                    return None
                e.stalled = f"ramsweep stopped making progress after cycle {self.done}"
                self.say(f"{e.stalled}: no cycle ended in {now - self.done_at:.0f} s (a cycle takes up to"
                         f" {self.cycle_limit():.0f} s): stopping it")
                with _Shield(self.stop):
                    return _stop(self.device, self.running, self.say, self.stop, wait=STALL_WAIT)
            if e.minutes and now - self.started >= e.minutes * 60:
                self.say(f"the time limit ({_minutes(e.minutes)}) is reached: stopping ramsweep with the power key")
                e.stopped = "deadline"
                with _Shield(self.stop):
                    return _stop(self.device, self.running, self.say, self.stop, wait=max(60.0, 2 * self.longest))
            time.sleep(0.5)
        term.update()
        self.say(f"ramsweep exited with status {status} after {time.monotonic() - self.started:.0f} s")
        return status

    def cycle_limit(self) -> float:
        floor = self.answer_seconds or 120
        if self.longest:
            return max(floor, CYCLE_SLACK * self.longest)
        return max(floor, SECONDS_PER_MB * self.terminal.memsize)

    def _show(self, now: float, ended: bool = False) -> None:
        line = progress(self.terminal, self.e.cycles, ended)
        if line != self.shown or now - self.shown_at >= PROGRESS_SECONDS:
            self.say(f"{line} ({now - self.started:.0f} s)")
            self.shown, self.shown_at = line, now

    def last_progress(self) -> None:
        """The count as the run left it, when the last line shown says otherwise."""
        line = progress(self.terminal, self.e.cycles, ended=True)
        if line != self.shown:
            self.say(f"{line} ({time.monotonic() - self.started:.0f} s)")
            self.shown = line


def _stop(device, running: Running, say, stop: Stop, wait: float) -> int | None:
    """The power key, then the end of the cycle that runs (keys are read
    between cycles) for at most `wait` seconds; then, or on a second ^C,
    ramsweep is killed. Returns its exit status, None when none came."""
    hurry = False
    try:
        device.press_power()
    except PhoneError as error:
        say(f"the power key could not be pressed ({error}): ending ramsweep with SIGTERM")
        hurry = True
    deadline = time.monotonic() + wait
    killed = False
    while True:
        try:
            status = running.status()
        except PhoneError:
            return None
        if status is not None:
            say(f"ramsweep exited with status {status}")
            return status
        if (hurry or stop.hurry or time.monotonic() > deadline) and not killed:
            say("ramsweep did not end: SIGTERM")
            killed = True
            deadline = time.monotonic() + 10
            try:
                device.shell("kill $(pidof ramsweep)")
            except PhoneError:
                return None
        elif killed and time.monotonic() > deadline:
            return None
        time.sleep(0.5)


def _finish(device, e: Evidence, before: dict, changed: bool, log_before: Path | None, reachable: bool,
            out: Path, say, badmem: Path | None) -> list[str]:
    """Puts the phone back, pulls the log and the helper's output; returns
    the report's lines on this run's log."""
    if not reachable:
        say(f"{device.name} did not come back: it may still run ramsweep, with SELinux, the UI, thermal-engine,"
            " core control, msm_thermal and the wake lock as the run left them; a restart of the phone puts"
            " them back")
        return []
    if before and not changed:
        say("nothing on the phone was changed yet")
    if before and changed:
        say("putting the phone back (SELinux, the UI, thermal-engine, core control, msm_thermal, the wake lock)")
        try:
            device.shell(restore_script(before))
            after = read_state(device)
            if before.get("boot_id") and after.get("boot_id") and before["boot_id"] != after["boot_id"]:
                say("the phone restarted during the run: it is as it boots")
            left = not_restored(before, after)
            say(f"could not put back: {'; '.join(left)}" if left else f"the phone as before: {describe_state(after)}")
        except PhoneError as error:
            say(f"could not put the phone back: {error}; a restart of the phone does")
    lines = []
    if log_before is None and not changed:
        return lines  # nothing was run
    say(f"pulling {LOG}")
    log = out / "ramsweep.log"
    try:
        pulled = device.pull(LOG, log)
    except PhoneError as error:
        say(f"{LOG} could not be pulled: {error}")
        pulled = False
    if not pulled:
        say(f"{LOG} could not be pulled from {device.name}")
        return lines
    if log_before is None:
        say("the log as it was before the run is not known: this run's lines cannot be told apart")
        return lines
    if not _cut(log, log_before, out / "run.log"):
        say(f"{LOG} was not appended to during the run (it was replaced or cut): its lines are not judged")
        return lines
    if badmem:
        e.badmem_page = _badmem_page(device, out, say)
    if (out / "run.log").stat().st_size:
        _, text = paired_report(out)
        # The report knows the log and the terminal alone; the verdict below weighs the rest too.
        lines = ["this run's log lines, by tools/ramsweep-report:"] + [
            visible(line) for line in text.split("\n")
            if not re.match(r"^(PASS|FAIL|INCOMPLETE): |^    read with its standard output ", line)]
    return lines


def _badmem_page(device, out: Path, say) -> str | None:
    if not device.pull(REMOTE_BADMEM_OUT, out / "badmem.out"):
        say("phone-badmem left no output")
        return "unknown"
    with open(out / "badmem.out", "rb") as f:
        text = f.read(BLOCK).decode(errors="replace")  # it writes a few lines; a phone could send more
    m = BADMEM_LINE.search(text)
    if not m:
        say("phone-badmem found no locked slot: "
            + (visible(text.strip().split("\n")[0]) if text.strip() else "no output"))
        return "unknown"
    say(m.group(0))
    return f"0x{int(m.group(1), 16) & ~0xFFF:08x}"
