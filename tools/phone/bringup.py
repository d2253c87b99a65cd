"""ramsweep on a phone, step by step, with a verdict on this run alone.

The same steps run against a real phone through adb (tools/phone/run-on-device)
and against the emulated phone through its agent (tools/phone/demo, and the
bad-memory system test): only the transport differs.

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
from typing import TYPE_CHECKING, Callable, Union

from errors import PhoneError

if TYPE_CHECKING:
    from emulator import Phone

REPO = Path(__file__).resolve().parents[2]
REPORT = REPO / "tools/ramsweep-report"
REMOTE_DIR = "/data/local/tmp"
REMOTE_RAMSWEEP = f"{REMOTE_DIR}/ramsweep"
REMOTE_BADMEM = f"{REMOTE_DIR}/phone-badmem"
REMOTE_BADMEM_OUT = f"{REMOTE_DIR}/phone-badmem.out"
BADMEM_BIT = 13
LOG = "/cache/ramsweep.log"
PROGRESS_SECONDS = 4  # a progress line at least this often
WAKE_LOCK = "ramsweep_mode"
KEY_POWER = 116  # linux/input-event-codes.h

# The cycle row of the status screen, which ramsweep echoes on its terminal
# at every redraw: during a cycle it shows that cycle's 0-based index, so
# the number shown is also the count of cycles done.
CYCLE_ROW = re.compile(r"printing cycle: (\d+)(?: of (\d+))?  errors:(\d+)")
EXIT_LINE = re.compile(r"^@@ramsweep-status (\d+)\r?$", re.M)
LIMITS = re.compile(r"^max_cycles=(-?\d+) max_memcount=(-?\d+)\r?$", re.M)
# What ramsweep prints when it gives up at start-up (log, framebuffer).
START_FAILURE = re.compile(r"^(Fail to open log file.*|failed to mmap framebuffer.*|Ln \d+ main .*)\r?$", re.M)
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

    def output(self) -> str:
        return self.transcript.read_text(errors="replace") if self.transcript.exists() else ""


class EmulatedPhone:
    """The emulated phone (emulator.Phone) through its agent and its shared
    directory (the guest's /mnt/host)."""

    def __init__(self, phone: Phone) -> None:
        self.phone = phone
        self.name = "the emulated phone"

    def shell(self, script: str) -> tuple[int, str]:
        return self.phone.sh(script)

    def push(self, local: Path, remote: str) -> None:
        staged = self.phone.host_dir / "push" / Path(local).name
        staged.parent.mkdir(exist_ok=True)
        shutil.copy(local, staged)
        check(self, f"cp /mnt/host/push/{staged.name} {remote}")

    def pull(self, remote: str, local: Path) -> bool:
        name = Path(remote).name
        (self.phone.host_dir / "pull").mkdir(exist_ok=True)
        if self.shell(f"cp {remote} /mnt/host/pull/{name}")[0] != 0:
            return False
        shutil.copy(self.phone.host_dir / "pull" / name, local)
        return True

    def start(self, command: str, transcript: Path) -> Running:
        # phone-tty gives ramsweep a terminal, as adb shell does.
        host = self.phone.host_dir
        for name in ("ramsweep.out", "ramsweep.status"):
            (host / name).unlink(missing_ok=True)
        check(self, f"(phone-tty /mnt/host/ramsweep.out {command} >/dev/console 2>&1;"
                    " echo $? > /mnt/host/ramsweep.status) </dev/null >/dev/null 2>&1 &")

        def status():
            path = host / "ramsweep.status"
            text = path.read_text().strip() if path.exists() else ""
            return int(text) if text else None

        return Running(host / "ramsweep.out", status, lambda: self.phone.process.poll() is None)

    def press_power(self) -> None:
        self.phone.power_key()  # the menu's Run/Stop row is selected while the test runs

    def answers(self) -> bool:
        return self.phone.process.poll() is None

    def wait_back(self, seconds: float) -> bool:
        return self.answers()


def _end_group(process: subprocess.Popen) -> None:
    """Ends a child started in a session of its own, with everything it started."""
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    try:
        process.wait(10)
    except subprocess.TimeoutExpired:
        pass


class AdbPhone:
    """A phone on USB, through Debian's adb. Every adb command runs in a
    session of its own, so that the user's ^C reaches this program alone and
    a command that gets no answer ends with everything it started."""

    def __init__(self, serial: str | None = None, answer_seconds: float = 120) -> None:
        self.adb = ["adb"] + (["-s", serial] if serial else [])
        self.serial = serial
        self.name = f"phone {serial}" if serial else "the phone"
        self.answer_seconds = answer_seconds
        self.process: subprocess.Popen | None = None

    def _adb(self, *args: str, timeout: float | None = None) -> subprocess.CompletedProcess:
        timeout = self.answer_seconds if timeout is None else timeout
        command = self.adb + list(args)
        try:
            process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                       stderr=subprocess.PIPE, text=True, errors="replace", start_new_session=True)
        except FileNotFoundError:
            raise PhoneError("adb is not installed (Debian: apt-get install adb)") from None
        try:
            out, err = process.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            _end_group(process)
            raise PhoneError(f"adb {args[0]}: no answer in {timeout:.0f} s") from None
        except BaseException:
            _end_group(process)
            raise
        return subprocess.CompletedProcess(command, process.returncode, out, err)

    def connect(self) -> None:
        # The adb server outlives this program; started here it is in no
        # session that a timeout ends.
        self._adb("start-server")
        got = self._adb("get-state")
        if got.returncode != 0 or got.stdout.strip() != "device":
            raise PhoneError(f"no phone ready for adb: {(got.stderr or got.stdout).strip()}"
                             " (USB debugging on, the computer authorised, --serial for one of several)")
        if self.serial is None:
            serial = self._adb("get-serialno").stdout.strip()
            self.serial = serial if re.fullmatch(r"[\w.:-]+", serial) else None
        if self.shell("id -u")[1].strip() != "0":
            self._adb("root")  # adbd restarts as root on userdebug and eng builds
            self._adb("wait-for-device")

    def shell(self, script: str) -> tuple[int, str]:
        # adbd of Android 6 has no shell protocol and so no exit status: the
        # status comes back as the last line.
        got = self._adb("shell", f"{script}; echo @@ramsweep-status $?")
        found = list(EXIT_LINE.finditer(got.stdout))
        if not found:
            raise PhoneError(f"adb shell {script.split(';')[0]}: {got.stderr.strip() or 'no answer'}")
        return int(found[-1].group(1)), got.stdout[:found[-1].start()].replace("\r\n", "\n")

    def push(self, local: Path, remote: str) -> None:
        got = self._adb("push", str(local), remote)
        if got.returncode != 0:
            raise PhoneError(f"adb push {Path(local).name} {remote}: {(got.stderr or got.stdout).strip()}")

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
                                        stderr=subprocess.STDOUT, start_new_session=True)
        process = self.process

        def copy():
            with out:
                for chunk in iter(lambda: process.stdout.read1(65536), b""):
                    out.write(chunk)
                    out.flush()

        reader = threading.Thread(target=copy, daemon=True)
        reader.start()

        def status():
            found = EXIT_LINE.findall(transcript.read_text(errors="replace"))
            return int(found[-1]) if found else None

        def end():
            _end_group(process)
            reader.join(5)

        return Running(transcript, status, lambda: process.poll() is None or reader.is_alive(), end)

    def press_power(self) -> None:
        """A press and release of the power key, as a person gives it: on the
        input device that has KEY_POWER (getevent -pl lists them), by
        sendevent, since the framework and its `input` tool are stopped."""
        listing = self.shell("getevent -pl")[1]
        device = None
        for line in listing.split("\n"):
            m = re.match(r"add device \d+: (\S+)", line)
            if m:
                device = m.group(1)
            elif device and re.search(r"\bKEY_POWER\b", line):
                break
        else:
            device = None
        if device is None:
            raise PhoneError("no input device with the power key (getevent -pl)")
        check(self, "; ".join(f"sendevent {device} {e}" for e in
                              (f"1 {KEY_POWER} 1", "0 0 0", f"1 {KEY_POWER} 0", "0 0 0")))

    def answers(self) -> bool:
        try:
            return self.shell("true")[0] == 0
        except PhoneError:
            return False

    def wait_back(self, seconds: float) -> bool:
        """After a dropped connection: whether the phone is back within `seconds`."""
        try:
            if self._adb("wait-for-device", timeout=seconds).returncode != 0:
                return False
        except PhoneError:
            return False
        return self.answers()


Device = Union[EmulatedPhone, AdbPhone]


def check(device: Device, script: str) -> str:
    status, output = device.shell(script)
    if status != 0:
        raise PhoneError(f"on {device.name}: {script}: status {status}: {output.strip()[-300:]}")
    return output


def progress(running: Running, cycles: int) -> str:
    """"cycle n of N, errors E" from the last cycle row ramsweep echoed."""
    rows = CYCLE_ROW.findall(running.output()[-16384:])
    if not rows:
        return "starting: allocating and locking the slots"
    index, _, errors = rows[-1]
    total = f" of {cycles}" if cycles else ""
    return f"cycle {int(index) + 1}{total}, errors so far {errors}"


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
        left.append(f"SELinux {after.get('selinux') or 'unknown'} (was {before.get('selinux')})")
    for key, name in (("ui", "the UI"), ("thermal-engine", "thermal-engine")):
        if before.get(key) and after.get(key) != before[key]:
            left.append(f"{name} {after.get(key) or 'unknown'} (was {before[key]})")
    for key, name in (("core_control", "core control"), ("msm_thermal", "msm_thermal")):
        if before.get(key) and after.get(key) != before[key]:
            left.append(f"{name} enabled {after.get(key) or 'unknown'} (was {before[key]})")
    if lock_held(after) and not lock_held(before):
        left.append(f"the wake lock {WAKE_LOCK} still held")
    return left


def describe_state(state: dict[str, str]) -> str:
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
    output: str = ""                 # its terminal
    log_runs: list = field(default_factory=list)     # ramsweep-report --json on this run's log lines
    output_runs: list = field(default_factory=list)  # ... on its terminal
    stopped: str | None = None       # "user" or "deadline"
    minutes: float | None = None
    lost: str | None = None          # why the run could not be followed to its end
    failed_step: str | None = None   # a step that failed, with its message
    badmem_page: str | None = None   # the self-test's stuck word's page


def _cycles_done(e: Evidence) -> int:
    rows = CYCLE_ROW.findall(e.output)
    shown = int(rows[-1][0]) if rows else 0
    logged = max((r["cycles"] for r in e.log_runs), default=0)
    return max(shown, logged)


def _of(e: Evidence, n: int) -> str:
    return f"{n} of {e.cycles} cycles" if e.cycles else f"{n} {'cycle' if n == 1 else 'cycles'}"


def judge(e: Evidence) -> tuple[int, str]:
    """The verdict on one run and its exit status: 0 PASS only for a run that
    ended by itself with status 0 after every cycle asked (or, stopped at its
    deadline, after at least one whole cycle) with no failing pass; 1 FAIL on
    any failure evidence; 2 INCOMPLETE otherwise, with the reason."""
    runs = e.log_runs + e.output_runs
    rows = CYCLE_ROW.findall(e.output)
    failing = any(r["verdict"] == "FAIL" for r in runs) or any(int(errors) > 0 for *_, errors in rows)
    done = _cycles_done(e)
    incomplete = _why_incomplete(e, done)
    if failing:
        pages = sorted({p for r in runs for p in r["bad_pages"]})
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
    started = LIMITS.search(e.output)
    rows = CYCLE_ROW.findall(e.output)
    start_failure = START_FAILURE.search(e.output)
    if e.failed_step:
        return e.failed_step
    if e.lost:
        return e.lost
    if start_failure and not rows:
        return f"ramsweep could not start: {start_failure.group(1).split(':')[0].strip()}"
    if e.stopped == "user":
        return f"stopped by the user after {_of(e, done)}"
    if e.status is None:
        return f"ramsweep did not end (no exit status) after {_of(e, done)}"
    if e.status != 0:
        if not rows:
            last = [line for line in e.output.replace("\r", "").split("\n") if line.strip()]
            return f"ramsweep could not start (status {e.status}): {last[-1] if last else 'no output'}"
        return f"ramsweep ended with status {e.status} after {_of(e, done)}"
    if not started:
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
    if int(started.group(1)) != e.cycles:
        return f"ramsweep read max_cycles={started.group(1)}, not the {e.cycles} asked"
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


def report(*paths: Path, options: tuple[str, ...] = ("--last",)) -> tuple[int, str]:
    """tools/ramsweep-report on the files: (its status, its text)."""
    got = subprocess.run([str(REPORT), *options, *map(str, paths)], capture_output=True, text=True)
    return got.returncode, (got.stderr + got.stdout).rstrip("\n")


def report_runs(path: Path) -> list[dict]:
    """ramsweep-report --json on a file: its runs, [] for a file without one."""
    if not path.exists() or path.stat().st_size == 0:
        return []
    got = subprocess.run([str(REPORT), "--json", str(path)], capture_output=True, text=True)
    runs = []
    for line in got.stdout.split("\n"):
        if line.startswith("{"):
            run = json.loads(line)
            if "cycles" in run:
                runs.append(run)
    return runs


class _Interrupts:
    """While the phone is put back: ^C asks to hurry (end ramsweep at once)
    instead of leaving the phone half restored. Signals can only be caught
    on the main thread; elsewhere (the system tests) nothing changes."""

    def __init__(self):
        self.hurry = False
        self.previous = None

    def __enter__(self):
        if threading.current_thread() is threading.main_thread():
            self.previous = signal.signal(signal.SIGINT, self._caught)
        return self

    def _caught(self, *_):
        self.hurry = True

    def __exit__(self, *exc):
        if self.previous is not None:
            signal.signal(signal.SIGINT, self.previous)


def run_ramsweep(device: Device, ramsweep: Path, cycles: int, slots: int, out: Path, say: Callable[[str], None],
                 after_start: Callable[[], None] | None = None, minutes: float | None = None,
                 badmem: Path | None = None,
                 # Test seam: sees the terminal at every poll; a KeyboardInterrupt it raises is the user's ^C.
                 on_progress: Callable[[str], None] | None = None) -> tuple[int, str]:
    """The whole sequence. `cycles` 0 runs until the deadline (`minutes`) or
    the user's ^C. `badmem` (phone-badmem) is pushed and started beside
    ramsweep, and the run must then FAIL over its word's page.
    Returns (verdict status, text ending with the verdict line); leaves
    ramsweep.out (its terminal), ramsweep.log (the phone's whole test log)
    and run.log (the lines this run added) in `out`."""
    out.mkdir(parents=True, exist_ok=True)
    e = Evidence(cycles=cycles, minutes=minutes)
    step = "checking for root"
    before = {}
    changed = False
    running = None
    log_before = None
    started = time.monotonic()
    try:
        if check(device, "id -u").strip() != "0":
            raise PhoneError(f"ramsweep needs root on {device.name} (adb root needs a userdebug or eng build):"
                             " it locks memory, writes kernel files and stops services")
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
        log_before = _pull_bytes(device, LOG)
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
        running = device.start(f"{REMOTE_RAMSWEEP} {argument}", out / "ramsweep.out")
        started = time.monotonic()
        if badmem:
            _start_badmem(device)
        if after_start:
            after_start()
        e.status = _follow(device, running, cycles, minutes, say, on_progress, e, started)
    except KeyboardInterrupt:
        e.stopped = "user"
        if running is None:
            e.failed_step = f"stopped by the user while {step}"
        say(f"^C: stopping ({step})")
    except PhoneError as error:
        e.failed_step = f"{step} failed: {error}"
        say(e.failed_step)
    with _Interrupts() as interrupts:
        reachable = True
        if running is not None:
            if e.status is None and (e.stopped == "user" or e.failed_step):
                e.status = _stop(device, running, say, interrupts, wait=30)
            running.end()
        if e.lost or e.failed_step:
            say(f"waiting up to {getattr(device, 'answer_seconds', 60):.0f} s for {device.name} to answer")
            reachable = device.wait_back(getattr(device, "answer_seconds", 60))
            if reachable and running is not None and e.status is None:
                try:
                    device.shell("kill $(pidof ramsweep) 2>/dev/null")
                except PhoneError:
                    pass
        text = _finish(device, e, before, changed, log_before, reachable, out, say, badmem)
        if running is not None and running.transcript != out / "ramsweep.out" and running.transcript.exists():
            shutil.copy(running.transcript, out / "ramsweep.out")
        if (out / "ramsweep.out").exists():
            e.output = (out / "ramsweep.out").read_text(errors="replace")
            e.output_runs = report_runs(out / "ramsweep.out")
        if (out / "run.log").exists():
            e.log_runs = report_runs(out / "run.log")
        status, verdict = judge(e)
    return status, "\n".join(text + [verdict])


def _pull_bytes(device: Device, remote: str) -> bytes | None:
    """The file's bytes, b"" when the phone has none; None when unknown."""
    with tempfile.TemporaryDirectory() as tmp:
        local = Path(tmp) / "pulled"
        if device.pull(remote, local):
            return local.read_bytes()
        status, _ = device.shell(f"test -e {remote}")
        return b"" if status != 0 else None


def _start_badmem(device: Device) -> None:
    # Its own process, immune to the hangup that the end of the shell session sends.
    check(device, f"(trap '' HUP; exec {REMOTE_BADMEM} ramsweep {BADMEM_BIT} > {REMOTE_BADMEM_OUT} 2>&1"
                  " </dev/null) >/dev/null 2>&1 & true")


def _follow(device, running: Running, cycles: int, minutes: float | None, say, on_progress, e: Evidence,
            started: float) -> int | None:
    """Shows the progress until ramsweep ends, the deadline passes (then
    the power key, as a person would) or the phone stops answering."""
    shown, shown_at = None, 0.0
    quiet_since, heard = time.monotonic(), 0
    cycle_seconds, cycle_started, cycle_index = 0.0, started, None
    answer_seconds = getattr(device, "answer_seconds", None)
    while True:
        try:
            status = running.status()
        except PhoneError as error:
            e.lost = f"{error} after {time.monotonic() - started:.0f} s"
            say(e.lost)
            return None
        if status is not None:
            break
        now = time.monotonic()
        text = running.output()
        if on_progress:
            on_progress(text)
        line = progress(running, cycles)
        if line != shown or now - shown_at >= PROGRESS_SECONDS:
            say(f"{line} ({now - started:.0f} s)")
            shown, shown_at = line, now
        rows = CYCLE_ROW.findall(text[-16384:])
        if rows and rows[-1][0] != cycle_index:
            if cycle_index is not None:
                cycle_seconds = max(cycle_seconds, now - cycle_started)
            cycle_index, cycle_started = rows[-1][0], now
        if len(text) != heard:
            heard, quiet_since = len(text), now
        elif answer_seconds and now - quiet_since > answer_seconds:
            # ramsweep echoes a row after every slot pass: this long silent, ask the phone.
            if not device.answers():
                e.lost = f"the phone stopped answering after {now - started:.0f} s"
                say(e.lost)
                return None
            quiet_since = now
        if minutes and now - started >= minutes * 60:
            say(f"the time limit ({_minutes(minutes)}) is reached: stopping ramsweep with the power key")
            e.stopped = "deadline"
            with _Interrupts() as interrupts:
                return _stop(device, running, say, interrupts, wait=max(60.0, 2 * cycle_seconds))
        time.sleep(0.5)
    elapsed = time.monotonic() - started
    if (line := progress(running, cycles)) != shown:
        say(f"{line} ({elapsed:.0f} s)")  # the last cycle row
    say(f"ramsweep exited with status {status} after {elapsed:.0f} s")
    return status


def _stop(device, running: Running, say, interrupts: _Interrupts, wait: float) -> int | None:
    """The power key, then the end of the cycle that runs (keys are read
    between cycles) for at most `wait` seconds; then, or on a second ^C,
    ramsweep is killed. Returns its exit status, None when none came."""
    try:
        device.press_power()
    except PhoneError as error:
        say(f"the power key could not be pressed ({error}): ending ramsweep with SIGTERM")
        interrupts.hurry = True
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
        if (interrupts.hurry or time.monotonic() > deadline) and not killed:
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


def _finish(device, e: Evidence, before: dict, changed: bool, log_before: bytes | None, reachable: bool,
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
    whole = log.read_bytes()
    if log_before is None:
        say("the log as it was before the run is not known: this run's lines cannot be told apart")
        return lines
    if not whole.startswith(log_before):
        say(f"{LOG} was not appended to during the run (it was replaced or cut): its lines are not judged")
        return lines
    (out / "run.log").write_bytes(whole[len(log_before):])
    if badmem:
        e.badmem_page = _badmem_page(device, out, say)
    if (out / "run.log").stat().st_size:
        _, text = report(out / "run.log")
        # The report knows the log alone; the verdict below weighs the rest too.
        lines = ["this run's log lines, by tools/ramsweep-report:"] + [
            line for line in text.split("\n") if not re.match(r"^(PASS|FAIL|INCOMPLETE): ", line)]
    return lines


def _badmem_page(device, out: Path, say) -> str | None:
    if not device.pull(REMOTE_BADMEM_OUT, out / "badmem.out"):
        say("phone-badmem left no output")
        return "unknown"
    text = (out / "badmem.out").read_text(errors="replace")
    m = BADMEM_LINE.search(text)
    if not m:
        say("phone-badmem found no locked slot: " + (text.strip().split("\n")[0] if text.strip() else "no output"))
        return "unknown"
    say(m.group(0))
    return f"0x{int(m.group(1), 16) & ~0xFFF:08x}"
