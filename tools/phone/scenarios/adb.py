"""tools/phone/run-on-device against the emulated phone as against a real
one: Debian's adb client (a server of the scenario's own) and the phone's
adbd, with the faults a factory line meets. Each run must end with one
clear line and status, the phone put back wherever it answers, and no adb
process or ramsweep left running."""
import json
import os
import re
import shutil
import signal
import subprocess
import threading
from collections.abc import Callable
from pathlib import Path

import bringup
from adb_server import AdbServer
from emulator import Phone

from .checks import Checks, scenario
from .shared import wait_for

RUN_ON_DEVICE = Path(__file__).resolve().parents[1] / "run-on-device"
VERDICT = re.compile(r"^(PASS|FAIL|INCOMPLETE): ")


def _station(phone: Phone) -> Path:
    """A build root of the station's own holding the programs that
    run-on-device pushes, so that it neither builds nor installs beside
    the test run's own steps."""
    build = phone.workdir.parents[1] / "target"
    station = phone.workdir / "station"
    for rel in ("ramsweep/ramsweep", "tools/phone/guest/phone-badmem"):
        where = station / "target" / ("install/bin/ramsweep" if rel.startswith("ramsweep") else rel)
        where.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy(build / rel, where)
    return station


class Run:
    """run-on-device as a user starts it, its output read line by line;
    `at(pattern, action)` does something once a line matches (a fault)."""

    def __init__(self, phone: Phone, server: AdbServer, *args: str) -> None:
        self.lines: list[str] = []
        self.errors = ""
        self.actions: list[tuple[re.Pattern, Callable[[], None]]] = []
        self.env = dict(os.environ, **server.env, BUILD_ROOT=str(_station(phone)))
        self.command = [str(RUN_ON_DEVICE), "--out", str(phone.workdir / "device"), *args]
        self.record = phone.workdir / "run-on-device.out"  # what it printed, for whoever reads a failure

    def at(self, pattern: str, action: Callable[[], None]) -> "Run":
        self.actions.append((re.compile(pattern), action))
        return self

    def run(self, timeout: float = 200) -> int:
        process = subprocess.Popen(self.command, env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True, errors="replace")
        timer = threading.Timer(timeout, process.kill)
        timer.start()
        try:
            for line in process.stdout:
                self.lines.append(line.rstrip("\n"))
                for pattern, action in list(self.actions):
                    if pattern.search(line):
                        self.actions.remove((pattern, action))
                        action()
            self.errors = process.stderr.read()
            return process.wait()
        finally:
            timer.cancel()
            self.record.write_text(self.text + "\n")

    @property
    def verdict(self) -> str:
        found = [line for line in self.lines if VERDICT.match(line)]
        return found[-1] if found else ""

    @property
    def text(self) -> str:
        return "\n".join(self.lines) + ("\n" + self.errors if self.errors else "")


def _phone_state(phone: Phone) -> dict[str, str]:
    """What the run changes, read through the agent (the bring-up's script)."""
    state = bringup.parse_state(phone.check(bringup.STATE_SCRIPT))
    state.pop("boot_id", None)
    return state


def _left_running(server: AdbServer, serial: str) -> list[str]:
    """The host's processes of this server or this phone: the server itself
    and any adb client still talking to the phone."""
    left = []
    for proc in Path("/proc").iterdir():
        if not proc.name.isdigit():
            continue
        try:
            argv = (proc / "cmdline").read_bytes().split(b"\0")
        except OSError:
            continue
        words = [w.decode(errors="replace") for w in argv if w]
        if words and Path(words[0]).name == "adb" and (f"tcp:{server.port}" in words or serial in words):
            left.append(f"{proc.name}: {' '.join(words)}")
    return left


def _ends_well(c: Checks, phone: Phone, server: AdbServer, serial: str, before: dict[str, str]) -> None:
    """After the run: nothing of it left on the phone or the host."""
    c.equal("no ramsweep left on the phone", phone.sh("pidof ramsweep")[0], 1)
    c.equal("the phone as before the run", _phone_state(phone), before)
    server.stop()
    c.equal("no adb process of the run left", _left_running(server, serial), [])


def _start(phone: Phone, server: AdbServer) -> str:
    serial = f"127.0.0.1:{phone.adb_port}"
    server.connect(serial)
    return serial


def _nothing_run(c: Checks, run: Run) -> None:
    c.true("one clear line, status 2, nothing pushed", run.lines and "pushing ramsweep" not in run.text, run.text)


@scenario("run-on-device through Debian's adb: 2:1 passes, the phone put back, no adb process left", "ramsweep",
          lifetime=300)
def adb_run_passes(phone: Phone, c: Checks) -> None:
    with AdbServer() as server:
        serial = _start(phone, server)
        before = _phone_state(phone)
        run = Run(phone, server, "--serial", serial, "2:1")
        status = run.run()
        c.equal("the verdict", (status, run.verdict), (0, "PASS: 2 of 2 cycles over 28 MB, no failure"))
        c.true("adb root, the push and the log pull went through adbd",
               all(any(step in line for line in run.lines) for step in
                   (f"pushing ramsweep to {bringup.REMOTE_RAMSWEEP}", f"pulling {bringup.LOG}", "the phone as before")),
               run.text)
        c.contains("the terminal came over adb's pseudo-terminal, CR LF", _transcript(phone), "printing cycle: 1 of 2")
        _ends_well(c, phone, server, serial, before)


def _transcript(phone: Phone) -> str:
    found = sorted((phone.workdir / "device").glob("*/*/ramsweep.out"))
    return found[-1].read_text(errors="replace") if found else ""


def _incomplete(c: Checks, run: Run, status: int, reason: str) -> None:
    c.equal("status 2", status, 2)
    c.true(f"INCOMPLETE: {reason}", re.match(rf"INCOMPLETE: .*{reason}", run.verdict), run.text)


def _killed_mid_run(phone: Phone, c: Checks, kill: Callable[[AdbServer], None]) -> None:
    """A 20-cycle run whose connection a kill ends at its second cycle."""
    with AdbServer() as server:
        serial = _start(phone, server)
        before = _phone_state(phone)
        run = Run(phone, server, "--serial", serial, "--answer-seconds", "30", "20:1")
        run.at(r"cycle 2 of 20", lambda: kill(server))
        status = run.run()
        _incomplete(c, run, status, "")
        _ends_well(c, phone, server, serial, before)


@scenario("run-on-device: adbd killed mid-run ends INCOMPLETE, the phone put back once adbd is back", "ramsweep",
          lifetime=300)
def adb_adbd_killed(phone: Phone, c: Checks) -> None:
    _killed_mid_run(phone, c, lambda server: phone.check("killall phone-adbd"))


@scenario("run-on-device: the network cut for 20 s and back ends with a verdict that tells what ran", "ramsweep",
          lifetime=300)
def adb_network_cut(phone: Phone, c: Checks) -> None:
    with AdbServer() as server:
        serial = _start(phone, server)
        before = _phone_state(phone)

        def cut() -> None:
            phone.network(False)
            threading.Timer(20, phone.network, (True,)).start()

        run = Run(phone, server, "--serial", serial, "--answer-seconds", "60", "12:1")
        run.at(r"cycle 2 of 12", cut)
        status = run.run()
        # The connection may outlive the cut (TCP resends once the link is
        # back): then every cycle ran and the verdict is PASS. If it did not,
        # the run is INCOMPLETE. Never a verdict that the evidence lacks.
        c.true("PASS after every cycle, or INCOMPLETE (2)",
               (status, run.verdict) == (0, "PASS: 12 of 12 cycles over 28 MB, no failure")
               or (status == 2 and run.verdict.startswith("INCOMPLETE: ")), run.text)
        _ends_well(c, phone, server, serial, before)


@scenario("run-on-device: the adb server killed mid-run ends INCOMPLETE, the phone put back", "ramsweep",
          lifetime=300)
def adb_server_killed(phone: Phone, c: Checks) -> None:
    _killed_mid_run(phone, c, lambda server: os.kill(server.pid, signal.SIGKILL))


@scenario("run-on-device: two phones and no --serial is refused, naming both", "ramsweep", lifetime=240)
def adb_two_phones(phone: Phone, c: Checks) -> None:
    with Phone(phone.kit, phone.initrd, phone.workdir / "second") as second, AdbServer() as server:
        second.start()
        first = _start(phone, server)
        other = _start(second, server)
        run = Run(phone, server, "2:1")
        status = run.run()
        c.equal("status 2", status, 2)
        c.true("the refusal names both phones", first in run.text and other in run.text, run.text)
        _nothing_run(c, run)


@scenario("run-on-device --all: a station of two phones, both pass, one folder and verdict.json each", "ramsweep",
          lifetime=240)
def adb_station(phone: Phone, c: Checks) -> None:
    with Phone(phone.kit, phone.initrd, phone.workdir / "second") as second, AdbServer() as server:
        second.start()
        serials = [_start(phone, server), _start(second, server)]
        run = Run(phone, server, "--all", "2:1")
        status = run.run()
        c.equal("the station's verdict", (status, run.lines[-1] if run.lines else ""),
                (0, "PASS: 2 of 2 phones passed"))
        for serial in serials:
            c.true(f"{serial}: its lines carry its serial", any(line.startswith(f"run-on-device: {serial}: cycle 2 of 2")
                                                               for line in run.lines), run.text)
            found = sorted((phone.workdir / "device" / serial).glob("*/verdict.json"))
            verdict = json.loads(found[-1].read_text()) if found else {}
            c.equal(f"{serial}: verdict.json", (verdict.get("verdict"), verdict.get("status"),
                                                verdict.get("cycles_asked"), verdict.get("cycles_done")),
                    ("PASS", 0, 2, 2))
        server.stop()
        c.equal("no adb process of the station left", [p for s in serials for p in _left_running(server, s)], [])


@scenario("run-on-device: an unauthorized phone is refused with the way out; its key authorised, it is a device",
          "ramsweep", lifetime=240, adb_secure=True)
def adb_unauthorized(phone: Phone, c: Checks) -> None:
    with AdbServer() as server:
        serial = f"127.0.0.1:{phone.adb_port}"
        got = server.adb("connect", serial)  # adb says it failed to authenticate; the phone is listed
        c.contains("adb connect: the phone does not let this host in", got.stdout + got.stderr, "authenticate")
        run = Run(phone, server, "--serial", serial, "2:1")
        status = run.run()
        c.equal("status 2", status, 2)
        c.contains("the refusal says unauthorized", run.text, "unauthorized")
        _nothing_run(c, run)
        phone.check(f"echo '{server.key_pub().strip()}' > /data/misc/adb/adb_keys")
        server.disconnect(serial)
        server.connect(serial)
        c.equal("with the host's key in adb_keys the phone is a device", _wait_state(server, serial), "device")


def _wait_state(server: AdbServer, serial: str, seconds: float = 20) -> str:
    """adb's state of the phone once it is "device", or the last one within `seconds`."""
    states = []

    def device() -> bool:
        got = server.adb("-s", serial, "get-state")
        states.append((got.stdout or got.stderr).strip())
        return states[-1] == "device"

    wait_for(device, seconds, 0.5)
    return states[-1]


@scenario("run-on-device: a user build's adbd cannot become root: refused at once, nothing changed", "ramsweep",
          lifetime=240, debuggable=False)
def adb_user_build(phone: Phone, c: Checks) -> None:
    with AdbServer() as server:
        serial = _start(phone, server)
        before = _phone_state(phone)
        run = Run(phone, server, "--serial", serial, "2:1")
        status = run.run()
        c.equal("status 2", status, 2)
        c.contains("the refusal says why", run.text, "needs root")
        c.true("no wait that does not wait", "waiting up to" not in run.text, run.text)
        _nothing_run(c, run)
        _ends_well(c, phone, server, serial, before)


@scenario("run-on-device: a push the phone refuses ends the run before anything changed, with the phone's reason",
          "ramsweep", lifetime=240)
def adb_push_refused(phone: Phone, c: Checks) -> None:
    phone.check("mount -t tmpfs -o ro tmpfs /data/local/tmp")
    with AdbServer() as server:
        serial = _start(phone, server)
        before = _phone_state(phone)
        run = Run(phone, server, "--serial", serial, "2:1")
        status = run.run()
        c.equal("status 2", status, 2)
        c.contains("the phone's reason", run.text, "Read-only file system")
        c.true("nothing on the phone was changed", "nothing on the phone was changed yet" in run.text, run.text)
        _ends_well(c, phone, server, serial, before)
