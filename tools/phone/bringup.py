"""ramsweep on a phone, step by step, with a verdict on this run alone.

The steps run against a Device, a phone through Debian's adb (AdbPhone): a
real one (tools/phone/run-on-device) or the emulated one and its adbd
(tools/phone/demo, and the system tests), the same steps and the same
verdict. A Session is one run; its steps, in order:

    root; read what the run changes (SELinux, the UI, thermal-engine, core
    control, msm_thermal, the wake lock) and the phone's memory map (its
    iomem and device-tree cells, for the report); push ramsweep to /data/local/tmp
    and chmod 755; pull /cache/ramsweep.log as it is before the run; SELinux
    permissive for the test; stop the UI (the framework holds the
    framebuffer); run ramsweep CYCLES:SLOTS on a terminal, showing its
    progress; end it with the power key at a deadline or on ^C; put back
    what was read before; pull the log again and judge the lines this run
    added, with what ramsweep printed and its exit status (verdict.py).
"""
from __future__ import annotations

import re
import shutil
import signal
import subprocess
import threading
import time
from dataclasses import dataclass
from pathlib import Path
from typing import TYPE_CHECKING, Callable, Protocol

import memory_map
from adb_server import TCP_SERIAL, adb_command, end_group, spawn, tcp_connect
from errors import PhoneError
from report.visible import visible
from ramsweep_terminal import Terminal
from report.verdict import minutes_text
from verdict import Evidence, decide, paired_report

if TYPE_CHECKING:
    from adb_server import AdbServer

REPO = Path(__file__).resolve().parents[2]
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
BADMEM_NEVER = re.compile(r"^phone-badmem: phys 0x[0-9a-f]+ was never mapped in .*$", re.M)
BADMEM_END_LOOKS = 10  # how often the end of phone-badmem is looked for, BADMEM_END_PAUSE s apart
BADMEM_END_PAUSE = 0.3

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


class Device(Protocol):
    """A phone as the steps reach it: AdbPhone, or a test's stand-in. A
    command that gets no answer, or a connection that is lost, raises
    PhoneError."""

    name: str                # for messages: "phone SERIAL", "the phone"
    serial: str | None       # as adb lists it; None when adb named none
    answer_seconds: float    # how long it may take to answer, and to come back after a dropped connection
    root_answer: str | None  # adb root's answer when adbd did not restart as root

    def shell(self, script: str) -> tuple[int, str]:
        """`script` run in the phone's shell: its exit status and output."""

    def push(self, local: Path, remote: str) -> None: ...

    def pull(self, remote: str, local: Path) -> bool:
        """Whether `remote` could be copied to `local`."""

    def start(self, command: str, transcript: Path) -> Running:
        """`command` started on a terminal of the phone, its output copied into `transcript`."""

    def press_power(self) -> None:
        """A press and release of the power key."""

    def answers(self) -> bool:
        """Whether the phone answers a command now."""

    def wait_back(self, seconds: float) -> bool:
        """After a dropped connection: whether the phone is back within `seconds`."""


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
        self.process = spawn(self.adb + ["shell", *tty, f"{command}; echo @@ramsweep-status $?"],
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                             env=self.server.env if self.server else None)
        process = self.process
        tail = [b""]  # the end of what came, where the status line is

        def copy():
            with out, process.stdout:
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
    return parse_state(device.shell(STATE_SCRIPT)[1])


def parse_state(output: str) -> dict[str, str]:
    """STATE_SCRIPT's "name=value" lines as a dict."""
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


@dataclass(frozen=True)
class Plan:
    """The run asked of a phone: ramsweep CYCLES:SLOTS (CYCLES 0: until the
    deadline or ^C), ended with the power key after `minutes`, with
    phone-badmem beside it when `badmem` is given (the self-test, which
    must then FAIL over its word's page): over a word of ramsweep's first
    slot, or with `badmem_at` over the word at that physical address,
    which is bad wherever ramsweep maps its page and nowhere when it does
    not (a page the kernel keeps, or one reserved)."""
    ramsweep: Path
    cycles: int
    slots: int
    minutes: float | None = None
    badmem: Path | None = None
    badmem_at: int | None = None


class Session:
    """One run of ramsweep on a phone, step by step, and the verdict on it.

    run() takes the steps; what they learn is kept in the fields, and what
    the verdict weighs in `evidence`. `stop` is how a run on a thread other
    than the main one learns of ^C. run() leaves ramsweep.out (the
    terminal), ramsweep.log (the phone's whole test log), run.log (the lines
    this run added), verdict.json, the phone's memory map (iomem,
    device-tree-cells: memory_map.py) and, with phone-badmem, badmem.out in
    `out`."""

    def __init__(self, device: Device, plan: Plan, out: Path, say: Callable[[str], None], stop: Stop | None = None,
                 # Test seam: after_start is called once ramsweep and phone-badmem are started; on_progress
                 # sees the terminal's end at every poll, and a KeyboardInterrupt it raises is the user's ^C.
                 after_start: Callable[[], None] | None = None,
                 on_progress: Callable[[str], None] | None = None) -> None:
        self.device, self.plan, self.out, self.say = device, plan, out, say
        self.stop = stop or Stop()
        self.after_start, self.on_progress = after_start, on_progress
        self.evidence = Evidence(cycles=plan.cycles, minutes=plan.minutes)
        self.step = "checking for root"  # the step under way, for its failure's message
        self.before: dict[str, str] = {}  # what the run changes, as read before it
        self.changed = False              # whether a step has changed any of it
        self.log_before: Path | None = None  # the log before the run; None when it is not known
        self.this_run_log = False         # whether run.log holds the lines this run added
        self.running: Running | None = None
        self.reachable = True
        # Whether phone-badmem held its word: None while unknown; False when
        # its physical page was never ramsweep's, so the run had no fault.
        self.badmem_held: bool | None = None
        # Following the run: when it started, the progress line last shown
        # and when, the cycles done and when that count last grew, the
        # longest cycle so far (seconds).
        self.started = 0.0
        self.shown: str | None = None
        self.shown_at = 0.0
        self.done, self.done_at = 0, 0.0
        self.longest = 0.0

    @property
    def terminal(self) -> Terminal | None:
        return self.evidence.terminal

    def run(self) -> tuple[int, str]:
        """The whole sequence: (verdict status, text ending with the verdict line)."""
        self.out.mkdir(parents=True, exist_ok=True)
        try:
            self._prepare()
            self._start()
            self.evidence.status = self._follow()
        except KeyboardInterrupt:
            self._interrupted()
        except PhoneError as error:
            self.evidence.failed_step = f"{self.step} failed: {error}"
            self.say(self.evidence.failed_step)
        with _Shield(self.stop):
            self._end_ramsweep()
            self._reach_phone()
            try:
                self._put_back()
                self.this_run_log = self._pull_log()
            finally:
                if self.log_before is not None:
                    self.log_before.unlink(missing_ok=True)
            if self.plan.badmem:
                self.evidence.badmem_page = self._badmem_page()
            lines = self._report_lines()
            status, verdict = decide(self.out, self.evidence, self.device.serial)
        return status, "\n".join(lines + [verdict])

    # The steps up to the run

    def _prepare(self) -> None:
        """Root, the phone's state, the pushes, the log before the run,
        SELinux permissive and the UI stopped."""
        device, say = self.device, self.say
        self.stop.check()
        if check(device, "id -u").strip() != "0":
            refused = device.root_answer
            raise PhoneError(f"ramsweep needs root on {device.name} (adb root needs a userdebug or eng build"
                             + (f"; it answered: {visible(refused)}" if refused else "")
                             + "): it locks memory, writes kernel files and stops services")
        self.step = "reading the phone's state"
        self.before = read_state(device)
        say(f"the phone before the run: {describe_state(self.before)}")
        self.step = "reading the phone's memory map"
        memory_map.record(device, self.out, say)
        if self.before.get("protected_hardlinks") == "0":
            say("warning: fs.protected_hardlinks is 0 on the phone: any user may hard-link a file of the system"
                f" to {LOG}, which ramsweep then replaces by a new log (sysctl -w fs.protected_hardlinks=1)")
        self.step = "pushing ramsweep"
        say(f"pushing ramsweep to {REMOTE_RAMSWEEP}")
        check(device, f"mkdir -p {REMOTE_DIR}")
        device.push(self.plan.ramsweep, REMOTE_RAMSWEEP)
        check(device, f"chmod 755 {REMOTE_RAMSWEEP}")
        if self.plan.badmem:
            say(f"pushing phone-badmem to {REMOTE_BADMEM}")
            device.push(self.plan.badmem, REMOTE_BADMEM)
            check(device, f"chmod 755 {REMOTE_BADMEM}; rm -f {REMOTE_BADMEM_OUT}")
        self.step = f"pulling {LOG} as it is before the run"
        self.log_before = self._pull_log_before()
        if self.before.get("selinux") == "Enforcing":
            self.step = "making SELinux permissive"
            say("SELinux is enforcing: permissive for the test (setenforce 0)")
            self.changed = True
            check(device, "setenforce 0")
        self.step = "stopping the UI"
        say("stopping the UI (stop), which holds the framebuffer")
        self.changed = True
        check(device, "stop")

    def _pull_log_before(self) -> Path | None:
        """The log as it is before the run, in a file of the run folder (an
        empty one when the phone has none); None when it is not known."""
        local = self.out / "ramsweep.log.before"
        if self.device.pull(LOG, local):
            return local
        local.unlink(missing_ok=True)
        status, _ = self.device.shell(f"test -e {LOG}")
        if status == 0:
            return None
        local.write_bytes(b"")
        return local

    def _start(self) -> None:
        """ramsweep on a terminal of the phone, and phone-badmem beside it."""
        plan = self.plan
        argument = f"{plan.cycles}:{plan.slots}"
        self.step = "running ramsweep"
        until = f" for at most {minutes_text(plan.minutes)}" if plan.minutes else "" if plan.cycles else " until ^C"
        self.say(f"running ramsweep {argument}{until}")
        self.stop.check()
        self.running = self.device.start(f"{REMOTE_RAMSWEEP} {argument}", self.out / "ramsweep.out")
        self.evidence.terminal = Terminal(self.running.transcript)
        self.started = self.done_at = time.monotonic()
        if plan.badmem:
            # Immune to the hangup that the end of adb's terminal session
            # sends: the shell ignores it before it forks, or the hangup may
            # come before a trap in the child is set (adb shell returns as
            # soon as the shell exits).
            physical = f"--physical 0x{plan.badmem_at:x} " if plan.badmem_at is not None else ""
            check(self.device, f"trap '' HUP; {REMOTE_BADMEM} {physical}ramsweep {BADMEM_BIT} > {REMOTE_BADMEM_OUT}"
                               " 2>&1 </dev/null & true")
        if self.after_start:
            self.after_start()

    def _interrupted(self) -> None:
        """^C (or SIGTERM, SIGHUP) during the steps or the run."""
        e = self.evidence
        e.stopped = "user"
        self.stop.asked = True  # a second ^C, while ramsweep is stopped, hurries
        e.stopped_by = self.stop.why or "the user"
        if self.running is None:
            e.failed_step = f"stopped by {e.stopped_by} while {self.step}"
        self.say(f"{self.stop.why or '^C'}: stopping ({self.step})")

    # The run

    def _follow(self) -> int | None:
        """Until ramsweep ends (its status), the deadline passes (then the
        power key, as a person would), the phone stops answering or the run
        stops making progress (None, or the status it ended with then)."""
        e, term, device = self.evidence, self.terminal, self.device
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
            # ramsweep echoes a row after every slot pass: this long silent, or
            # no cycle ended for this long, ask the phone.
            silent = now - quiet_since > device.answer_seconds
            stuck = now - self.done_at > self._cycle_limit()
            if (silent or stuck) and not device.answers():
                e.lost = f"the phone stopped answering after {now - self.started:.0f} s"
                self.say(e.lost)
                return None
            if silent:
                quiet_since = now
            if stuck:
                e.stalled = f"ramsweep stopped making progress after cycle {self.done}"
                self.say(f"{e.stalled}: no cycle ended in {now - self.done_at:.0f} s (a cycle takes up to"
                         f" {self._cycle_limit():.0f} s): stopping it")
                with _Shield(self.stop):
                    return self._stop_ramsweep(wait=STALL_WAIT)
            if e.minutes and now - self.started >= e.minutes * 60:
                self.say(f"the time limit ({minutes_text(e.minutes)}) is reached: stopping ramsweep with the power key")
                e.stopped = "deadline"
                with _Shield(self.stop):
                    return self._stop_ramsweep(wait=max(60.0, 2 * self.longest))
            time.sleep(0.5)
        term.update()
        self.say(f"ramsweep exited with status {status} after {time.monotonic() - self.started:.0f} s")
        return status

    def _cycle_limit(self) -> float:
        floor = self.device.answer_seconds
        if self.longest:
            return max(floor, CYCLE_SLACK * self.longest)
        return max(floor, SECONDS_PER_MB * self.terminal.memsize)

    def _show(self, now: float) -> None:
        line = progress(self.terminal, self.plan.cycles)
        if line != self.shown or now - self.shown_at >= PROGRESS_SECONDS:
            self.say(f"{line} ({now - self.started:.0f} s)")
            self.shown, self.shown_at = line, now

    def _last_progress(self) -> None:
        """The count as the run left it, when the last line shown says otherwise."""
        line = progress(self.terminal, self.plan.cycles, ended=True)
        if line != self.shown:
            self.say(f"{line} ({time.monotonic() - self.started:.0f} s)")
            self.shown = line

    def _stop_ramsweep(self, wait: float) -> int | None:
        """The power key, then the end of the cycle that runs (keys are read
        between cycles) for at most `wait` seconds; then, or on a second ^C,
        ramsweep is killed. Returns its exit status, None when none came."""
        hurry = False
        try:
            self.device.press_power()
        except PhoneError as error:
            self.say(f"the power key could not be pressed ({error}): ending ramsweep with SIGTERM")
            hurry = True
        deadline = time.monotonic() + wait
        killed = False
        while True:
            try:
                status = self.running.status()
            except PhoneError:
                return None
            if status is not None:
                self.say(f"ramsweep exited with status {status}")
                return status
            if (hurry or self.stop.hurry or time.monotonic() > deadline) and not killed:
                self.say("ramsweep did not end: SIGTERM")
                killed = True
                deadline = time.monotonic() + 10
                try:
                    self.device.shell("kill $(pidof ramsweep)")
                except PhoneError:
                    return None
            elif killed and time.monotonic() > deadline:
                return None
            time.sleep(0.5)

    # After the run, ended or not

    def _end_ramsweep(self) -> None:
        """ramsweep stopped where the run was broken off, the host's side of
        it let go, its terminal read to the end."""
        e, running = self.evidence, self.running
        if running is None:
            return
        if e.status is None and (e.stopped == "user" or e.failed_step):
            e.status = self._stop_ramsweep(wait=30)
        running.end()
        self.terminal.finish()
        self._last_progress()
        if running.transcript != self.out / "ramsweep.out" and running.transcript.exists():
            shutil.copy(running.transcript, self.out / "ramsweep.out")  # read with the log by the report

    def _reach_phone(self) -> None:
        """After a lost connection or a failed step: whether the phone
        answers (waiting for it), and then no ramsweep left on it."""
        e, device = self.evidence, self.device
        if not (e.lost or e.failed_step):
            return
        self.reachable = device.answers()
        if not self.reachable:
            self.say(f"waiting up to {device.answer_seconds:.0f} s for {device.name} to answer")
            self.reachable = device.wait_back(device.answer_seconds)
        if self.reachable and self.running is not None and e.status is None:
            try:
                device.shell("kill $(pidof ramsweep) 2>/dev/null")
            except PhoneError:
                pass

    def _put_back(self) -> None:
        """What the run changed, as it was read before the run."""
        if not self.reachable:
            self.say(f"{self.device.name} did not come back: it may still run ramsweep, with SELinux, the UI,"
                     " thermal-engine, core control, msm_thermal and the wake lock as the run left them; a restart"
                     " of the phone puts them back")
            return
        if not self.before:
            return
        if not self.changed:
            self.say("nothing on the phone was changed yet")
            return
        self.say("putting the phone back (SELinux, the UI, thermal-engine, core control, msm_thermal, the wake lock)")
        before = self.before
        try:
            self.device.shell(restore_script(before))
            after = read_state(self.device)
            if before.get("boot_id") and after.get("boot_id") and before["boot_id"] != after["boot_id"]:
                self.say("the phone restarted during the run: it is as it boots")
            left = not_restored(before, after)
            self.say(f"could not put back: {'; '.join(left)}" if left
                     else f"the phone as before: {describe_state(after)}")
        except PhoneError as error:
            self.say(f"could not put the phone back: {error}; a restart of the phone does")

    def _pull_log(self) -> bool:
        """The phone's log pulled into ramsweep.log and the lines this run
        added cut from it into run.log; whether they were."""
        if not self.reachable or (self.log_before is None and not self.changed):
            return False  # no phone, or nothing was run
        self.say(f"pulling {LOG}")
        log = self.out / "ramsweep.log"
        try:
            pulled = self.device.pull(LOG, log)
        except PhoneError as error:
            self.say(f"{LOG} could not be pulled: {error}")
            pulled = False
        if not pulled:
            self.say(f"{LOG} could not be pulled from {self.device.name}")
            return False
        if self.log_before is None:
            self.say("the log as it was before the run is not known: this run's lines cannot be told apart")
            return False
        if not _cut(log, self.log_before, self.out / "run.log"):
            self.say(f"{LOG} was not appended to during the run (it was replaced or cut): its lines are not judged")
            return False
        return True

    def _badmem_page(self) -> str | None:
        """The page of the word phone-badmem held, from its output; "unknown"
        when it said none, or when it was not started or cannot be reached;
        None when its physical page was never mapped in ramsweep, which then
        met no fault."""
        if self.running is None or not self.reachable:
            return "unknown"
        text = self._badmem_output()
        if text is None:
            self.say("phone-badmem left no output")
            return "unknown"
        m = BADMEM_LINE.search(text)
        never = BADMEM_NEVER.search(text) if self.plan.badmem_at is not None else None
        if never and not m:
            self.badmem_held = False
            self.say(visible(never.group(0)))
            return None
        if not m:
            self.say(f"phone-badmem found no {'page' if self.plan.badmem_at is not None else 'locked slot'}: "
                     + (visible(text.strip().split("\n")[0]) if text.strip() else "no output"))
            return "unknown"
        self.badmem_held = True
        self.say(m.group(0))
        return f"0x{int(m.group(1), 16) & ~0xFFF:08x}"

    def _badmem_output(self) -> str | None:
        """What phone-badmem wrote, pulled into badmem.out once it has ended:
        ramsweep has, and SIGTERM ends a watch that has not seen it go (or
        never saw it come), with its last line. None when nothing could be
        pulled."""
        try:
            self.device.shell("kill $(pidof phone-badmem) 2>/dev/null")
            for _ in range(BADMEM_END_LOOKS):
                if self.device.shell("pidof phone-badmem >/dev/null")[0] != 0:
                    break
                time.sleep(BADMEM_END_PAUSE)
            pulled = self.device.pull(REMOTE_BADMEM_OUT, self.out / "badmem.out")
        except PhoneError:
            pulled = False
        if not pulled:
            return None
        with open(self.out / "badmem.out", "rb") as f:
            return f.read(BLOCK).decode(errors="replace")  # it writes a few lines; a phone could send more

    def _report_lines(self) -> list[str]:
        """The report's lines on this run's log lines and its terminal."""
        if not self.this_run_log or not (self.out / "run.log").stat().st_size:
            return []
        _, text = paired_report(self.out)
        # The report knows the log and the terminal alone; the verdict weighs the rest too.
        return ["this run's log lines, by tools/ramsweep-report:"] + [
            visible(line) for line in text.split("\n")
            if not re.match(r"^(PASS|FAIL|INCOMPLETE): |^    read with its standard output ", line)]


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
