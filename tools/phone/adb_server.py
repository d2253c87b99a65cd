"""Debian's adb client as the phone tools run it, and an adb server of
their own.

Every adb command runs in a session of its own, so that the user's ^C
reaches the tool alone and a command that gets no answer ends with
everything it started (adb_command). AdbServer is a private server for the
tests, the demo and the scenarios: its own port on 127.0.0.1, its own HOME
(so its own key, ~/.android/adbkey, never the user's) and TMPDIR (its log),
ended on exit with every process of it. Without one the tools use the
user's server on adb's default port, which outlives them as adb's server
always does.
"""
from __future__ import annotations

import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
from pathlib import Path
from typing import Callable

from errors import PhoneError
from report.visible import visible

# What adb reads from the environment that would reach past a private
# server: another server's address, the default phone, the user's keys.
FOREIGN = ("ADB_SERVER_SOCKET", "ANDROID_ADB_SERVER_ADDRESS", "ANDROID_SERIAL", "ADB_VENDOR_KEYS",
           "ANDROID_SDK_HOME", "ANDROID_USER_HOME", "ANDROID_PREFS_ROOT")
TCP_SERIAL = re.compile(r"[^\s:/]+:\d{1,5}")  # HOST:PORT, a phone that adb reaches over TCP
POLL_SECONDS = 0.2
START_ATTEMPTS = 5  # free ports tried for a private server


def end_group(process: subprocess.Popen) -> None:
    """Ends a child started in a session of its own, with everything it started."""
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    try:
        process.wait(10)
    except subprocess.TimeoutExpired:
        pass


# The signals that end a run as ^C does (bringup turns them into a
# KeyboardInterrupt).
ENDING_SIGNALS = {signal.SIGINT, signal.SIGTERM, signal.SIGHUP}


def spawn(command: list[str], **options) -> subprocess.Popen:
    """subprocess.Popen of a command in a session of its own, which the
    signals that end a run cannot interrupt half made: one that came while
    Popen forked would leave a child that no one holds, and so no one ends.
    They are held until the child is ours, then taken."""
    held = threading.current_thread() is threading.main_thread()
    if held:
        before = signal.pthread_sigmask(signal.SIG_BLOCK, ENDING_SIGNALS)
    try:
        return subprocess.Popen(command, start_new_session=True, **options)
    finally:
        if held:
            signal.pthread_sigmask(signal.SIG_SETMASK, before)


def adb_command(command: list[str], timeout: float, env: dict[str, str] | None = None,
                cancelled: Callable[[], bool] = lambda: False) -> subprocess.CompletedProcess:
    """Runs an adb command to its end and returns what it wrote. A command
    that outlives `timeout`, or that is cancelled (`cancelled()` turns true:
    a station's ^C), is ended with all it started; the first raises
    PhoneError, the second KeyboardInterrupt, as ^C on the main thread does."""
    try:
        process = spawn(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                        text=True, errors="replace", env=env)
    except FileNotFoundError:
        raise PhoneError("adb is not installed (Debian: apt-get install adb)") from None
    deadline = time.monotonic() + timeout
    try:
        while True:
            try:
                out, err = process.communicate(timeout=max(0.0, min(POLL_SECONDS, deadline - time.monotonic())))
                break
            except subprocess.TimeoutExpired:
                if cancelled():
                    raise KeyboardInterrupt from None
                if time.monotonic() >= deadline:
                    raise PhoneError(f"adb {_verb(command)}: no answer in {timeout:.0f} s") from None
    except BaseException:
        end_group(process)
        process.stdout.close()
        process.stderr.close()
        raise
    return subprocess.CompletedProcess(command, process.returncode, out, err)


def _verb(command: list[str]) -> str:
    """The adb command's name, past the options (-s SERIAL, -P PORT)."""
    args = command[1:]
    while len(args) > 2 and args[0] in ("-s", "-P", "-H", "-L", "-t"):
        args = args[2:]
    return args[0] if args else ""


def tcp_connect(adb: Callable[..., subprocess.CompletedProcess], serial: str) -> None:
    """`adb connect HOST:PORT` through `adb(*args)`. adb exits 0 whether or
    not it connected: its answer says which."""
    got = adb("connect", serial)
    answer = (got.stdout + got.stderr).strip()
    if not re.match(r"(already )?connected to ", answer):
        raise PhoneError(f"adb connect {visible(serial)}: {visible(answer) or 'no answer'}")


class AdbServer:
    """An adb server of one's own, for as long as the `with` block lasts:

        with AdbServer() as server:
            server.connect("127.0.0.1:5555")
            phone = bringup.AdbPhone("127.0.0.1:5555", server=server)

    `port` is its port on 127.0.0.1, `env` the environment of adb commands
    for it (ANDROID_ADB_SERVER_PORT, HOME, TMPDIR), `key_pub()` the public
    key it authenticates with (for a phone's /data/misc/adb/adb_keys)."""

    def __init__(self, answer_seconds: float = 30) -> None:
        self.answer_seconds = answer_seconds
        self.port = 0
        self.home: Path | None = None
        self.env: dict[str, str] = {}
        self.pid: int | None = None

    def __enter__(self) -> AdbServer:
        self.home = Path(tempfile.mkdtemp(prefix="adb-server-"))
        try:
            self._start()
        except BaseException:
            self.stop()
            raise
        return self

    def __exit__(self, *exc) -> None:
        self.stop()

    def adb(self, *args: str, timeout: float | None = None) -> subprocess.CompletedProcess:
        """An adb command for this server."""
        return adb_command(["adb", "-P", str(self.port), *args],
                           self.answer_seconds if timeout is None else timeout, self.env)

    def _start(self) -> None:
        # A port found free may be taken before the server binds it (by an
        # emulated phone's forward, say): adb then talks to whatever took it
        # and fails, or another program answers there. Another port is tried.
        for _ in range(START_ATTEMPTS):
            self.port = _free_port()
            self.env = {k: v for k, v in os.environ.items() if k not in FOREIGN}
            self.env.update(HOME=str(self.home), TMPDIR=str(self.home), ANDROID_ADB_SERVER_PORT=str(self.port))
            got = self.adb("start-server")
            ours = [pid for pid in _listeners(self.port) if _home_of(pid) == str(self.home)]
            if got.returncode == 0 and ours:
                self.pid = ours[0]
                return
        answer = visible((got.stderr or got.stdout).strip()) or "another program serves the port"
        raise PhoneError(f"adb start-server: no server of ours on {START_ATTEMPTS} free ports, the last"
                         f" {self.port}: {answer}")

    def key_pub(self) -> str:
        """The server's public key, once it has made it."""
        path = self.home / ".android/adbkey.pub"
        deadline = time.monotonic() + self.answer_seconds
        while not path.exists():
            if time.monotonic() > deadline:
                raise PhoneError(f"the adb server made no key in {self.answer_seconds:.0f} s ({path})")
            time.sleep(0.1)
        return path.read_text()

    def connect(self, serial: str) -> None:
        tcp_connect(self.adb, serial)

    def disconnect(self, serial: str) -> None:
        got = self.adb("disconnect", serial)
        answer = (got.stdout + got.stderr).strip()
        if got.returncode != 0 or not answer.startswith("disconnected "):
            raise PhoneError(f"adb disconnect {visible(serial)}: {visible(answer) or 'no answer'}")

    def stop(self) -> None:
        """Ends the server and every process of it (also on exit from `with`)."""
        if self.port and self.home:
            try:
                self.adb("kill-server", timeout=5)
            except PhoneError:
                pass
            # kill-server answers before the server has gone; anything of it
            # still there (it, or a child of it) shares its private HOME.
            deadline = time.monotonic() + 5
            while (left := self._processes()) and time.monotonic() < deadline:
                time.sleep(0.05)
            for pid in left:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            # SIGKILL is taken when the process next runs: on a loaded
            # machine that is not at once.
            deadline = time.monotonic() + 5
            while self._processes() and time.monotonic() < deadline:
                time.sleep(0.05)
        if self.home:
            shutil.rmtree(self.home, ignore_errors=True)

    def _processes(self) -> list[int]:
        """This server's processes still running: its own, and any that has its HOME."""
        found = [self.pid] if self.pid and _running(self.pid) else []
        for entry in Path("/proc").iterdir():
            if entry.name.isdigit() and int(entry.name) not in found and _running(int(entry.name)) \
                    and _home_of(int(entry.name)) == str(self.home):
                found.append(int(entry.name))
        return found


def _free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _listeners(port: int) -> list[int]:
    """The processes with a TCP socket listening on `port`."""
    inodes = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            rows = Path(table).read_text().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            fields = row.split()
            if len(fields) > 9 and fields[3] == "0A" and int(fields[1].rsplit(":", 1)[1], 16) == port:
                inodes.add(f"socket:[{fields[9]}]")
    pids = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            if any(os.readlink(fd) in inodes for fd in (entry / "fd").iterdir()):
                pids.append(int(entry.name))
        except OSError:
            continue
    return pids


def _home_of(pid: int) -> str | None:
    try:
        environ = Path(f"/proc/{pid}/environ").read_bytes()
    except OSError:
        return None
    for item in environ.split(b"\0"):
        if item.startswith(b"HOME="):
            return item[5:].decode(errors="replace")
    return None


def _running(pid: int) -> bool:
    """Alive and not a zombie waiting for its parent."""
    try:
        return Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0] != "Z"
    except (OSError, IndexError):
        return False
