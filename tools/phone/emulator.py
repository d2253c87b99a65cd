"""One emulated phone: qemu-system-arm's virt board with a real ARMv7 kernel,
driven through QMP (keys, screen dumps, the end of the run) and through the
guest's agent on a virtio-serial port (shell scripts)."""
import base64
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
from pathlib import Path
from typing import Any, Callable

from errors import PhoneError

# picture.py lives with the status-png target (tools/status_screen), which
# turns a drawn frame into a PNG the same way; the entry scripts put its
# folder on the module path.
import picture

# 720 x 1280: a phone's portrait panel. virtio-gpu offers it as the preferred
# mode and the drm fbdev emulation takes that for /dev/fb0.
DISPLAY = (720, 1280)


def _option_text(path):
    """A path inside a qemu option list, where a comma is written twice."""
    return str(path).replace(",", ",,")


# The emulator must not outlive a test run that is killed. The kernel's
# parent-death signal (PR_SET_PDEATHSIG) does that, but setting it from a
# preexec_fn can deadlock the child of a threaded program (the system tests
# start phones from a thread pool), so util-linux's setpriv sets it after the
# fork and then runs qemu. The signal follows the death of the thread that
# started the phone, which is also the thread that closes it.
DIE_WITH_PARENT = ["setpriv", "--pdeathsig", "KILL", "--"]

NETDEV = "net0"


def _free_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Qmp:
    """QMP client: replies to our commands, and the asynchronous events."""

    def __init__(self, path: Path, timeout: float) -> None:
        self.sock = _connect(path, timeout)
        self.file = self.sock.makefile("rb")
        self.lock = threading.Condition()
        self.replies = []
        self.events = []
        self.closed = False
        json.loads(self.file.readline())  # greeting
        threading.Thread(target=self._reader, daemon=True).start()
        self.command("qmp_capabilities")

    def _reader(self):
        try:
            for line in self.file:
                msg = json.loads(line)
                with self.lock:
                    (self.events if "event" in msg else self.replies).append(msg)
                    self.lock.notify_all()
        except (OSError, ValueError):
            pass
        with self.lock:
            self.closed = True
            self.lock.notify_all()

    def command(self, execute: str, timeout: float = 30, **arguments: Any) -> Any:
        """Sends one command and waits for its reply; returns what it returned."""
        msg = {"execute": execute}
        if arguments:
            msg["arguments"] = arguments
        with self.lock:
            self.sock.sendall(json.dumps(msg).encode() + b"\n")
            if not self.lock.wait_for(lambda: self.replies or self.closed, timeout):
                raise PhoneError(f"QMP {execute}: no reply")
            if not self.replies:
                raise PhoneError(f"QMP {execute}: qemu has gone")
            reply = self.replies.pop(0)
        if "error" in reply:
            raise PhoneError(f"QMP {execute}: {reply['error']}")
        return reply.get("return")

    def wait_event(self, name: str, timeout: float) -> dict | None:
        """The first event of that name, waiting for it up to `timeout` s."""
        with self.lock:
            self.lock.wait_for(lambda: self.closed or any(e["event"] == name for e in self.events), timeout)
            for e in self.events:
                if e["event"] == name:
                    return e
        return None


def _connect(path, timeout):
    deadline = time.monotonic() + timeout
    while True:
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            s.connect(str(path))
            return s
        except OSError:
            s.close()
            if time.monotonic() > deadline:
                raise PhoneError(f"cannot connect to {path}")
            time.sleep(0.05)


class Agent:
    """The guest agent's protocol (tools/phone/guest/agent)."""

    def __init__(self, path: Path, timeout: float) -> None:
        self.sock = _connect(path, timeout)
        self.buffer = b""
        self.next_id = 1

    def _read_until(self, predicate, deadline):
        while not predicate():
            left = deadline - time.monotonic()
            if left <= 0:
                raise PhoneError("agent: timed out")
            self.sock.settimeout(left)
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                continue
            if not data:
                raise PhoneError("agent: the phone has gone")
            self.buffer += data

    def _line(self, deadline):
        self._read_until(lambda: b"\n" in self.buffer, deadline)
        line, self.buffer = self.buffer.split(b"\n", 1)
        return line.decode(errors="replace")

    def hello(self, timeout: float) -> None:
        """Waits for the agent's greeting: the phone has booted."""
        deadline = time.monotonic() + timeout
        while self._line(deadline) != "@@hello":
            pass

    def run(self, script: str, timeout: float) -> tuple[int, str]:
        """Runs a shell script on the phone: (exit status, output)."""
        request_id = self.next_id
        self.next_id += 1
        encoded = base64.b64encode(script.encode()).decode()
        self.sock.sendall(f"{request_id} {encoded}\n".encode())
        deadline = time.monotonic() + timeout
        while True:
            header = self._line(deadline)
            if header.startswith(f"@@{request_id} "):
                break
        _, status, size = header.split()
        size = int(size)
        self._read_until(lambda: len(self.buffer) >= size, deadline)
        output, self.buffer = self.buffer[:size], self.buffer[size:]
        return int(status), output.decode(errors="replace")


class Phone:
    """Boots with `start()`; `close()` always ends the emulator.

    `workdir` receives serial.log (the console), host/ (the guest's
    /mnt/host, with host/cache as the guest's /cache) and the screen dumps.
    """

    def __init__(self, kit: dict, initrd: Path | str, workdir: Path | str, cpus: int = 1, memory_mb: int = 512,
                 boot_completed: bool = True, fb_pages: int = 2, lifetime: float | None = 240,
                 debuggable: bool = True, adb_secure: bool = False, append: str = "",
                 dtb: Path | str | None = None) -> None:
        self.kit = kit
        self.initrd = Path(initrd)
        self.workdir = Path(workdir)
        self.cpus = cpus
        self.memory_mb = memory_mb
        self.boot_completed = boot_completed
        self.fb_pages = fb_pages
        self.lifetime = lifetime
        # A user build's adbd cannot become root. A secure adbd lets in only
        # the hosts whose keys are in /data/misc/adb/adb_keys, which the phone
        # boots without: no host is authorised until a key is written there.
        self.debuggable = debuggable
        self.adb_secure = adb_secure
        # More of the kernel's command line (mem=, say), and a device tree
        # to boot instead of the board's own (-dtb; qemu still sets its
        # /chosen: the command line and the initramfs).
        self.append = append
        self.dtb = dtb
        self.adb_port = None  # the host's 127.0.0.1 port to the phone's adbd (5555)
        self.process = None
        self.watchdog = None
        self.qmp = None
        self.agent = None
        self.boot_seconds = None
        self.sockets = Path(tempfile.mkdtemp(prefix="phone-"))

    @property
    def host_dir(self) -> Path:
        return self.workdir / "host"

    @property
    def serial_log(self) -> Path:
        return self.workdir / "serial.log"

    def command_line(self) -> list[str]:
        append = f"console=ttyAMA0 panic=-1 quiet phone.fbpages={self.fb_pages}"
        if self.boot_completed:
            append += " phone.boot_completed=1"
        if not self.debuggable:
            append += " phone.debuggable=0"
        if self.adb_secure:
            append += " phone.adb_secure=1"
        accel = []
        if self.cpus > 1:
            # Only the boot CPU comes up; the others stay present and offline
            # until a program brings them online, as hotplug leaves a phone's
            # cores. Under multi-threaded TCG an 8-vCPU boot took 45-70 s and
            # offline vCPUs made it slower still (3 min); one TCG thread for
            # all vCPUs boots like this in about 35 s and runs ramsweep 1:1
            # on 8 cores in 16 s, against 2 min 15 s multi-threaded.
            append += " maxcpus=1"
            accel = ["-accel", "tcg,thread=single"]
        append += "".join(f" {words}" for words in (self.append, os.environ.get("PHONE_APPEND", "")) if words)
        xres, yres = DISPLAY
        sockets, host_dir = _option_text(self.sockets), _option_text(self.host_dir)
        return [
            "qemu-system-arm", "-M", "virt", "-cpu", "cortex-a15",
            "-m", str(self.memory_mb), "-smp", str(self.cpus), *accel,
            "-kernel", self.kit.get("boot_image", self.kit["vmlinuz"]), "-initrd", str(self.initrd), "-append", append,
            *(["-dtb", str(self.dtb)] if self.dtb else []),
            "-no-reboot", "-display", "none", "-monitor", "none",
            # adb's port, as a phone in tcpip mode offers it, behind qemu's
            # user network (the guest is 10.0.2.15).
            "-netdev", f"user,id={NETDEV},hostfwd=tcp:127.0.0.1:{self.adb_port}-:5555",
            "-device", f"virtio-net-device,netdev={NETDEV}",
            "-serial", f"file:{_option_text(self.serial_log)}",
            "-qmp", f"unix:{sockets}/qmp.sock,server=on,wait=off",
            "-global", "virtio-mmio.force-legacy=false",
            "-device", f"virtio-gpu-device,xres={xres},yres={yres}",
            "-device", "virtio-serial-device",
            "-chardev", f"socket,id=agent,path={sockets}/agent.sock,server=on,wait=off",
            "-device", "virtserialport,chardev=agent,name=phone.agent",
            "-fsdev", f"local,id=hostfs,path={host_dir},security_model=none",
            "-device", "virtio-9p-device,fsdev=hostfs,mount_tag=host",
        ]

    def dump_dtb(self, path: Path | str) -> None:
        """Writes to `path` the device tree this phone would boot with: its
        own command line with the board's dumpdtb option, which makes qemu
        write the tree it built (its devices, its memory, /chosen) and exit
        before the machine runs. Before start(), which empties the workdir:
        `path` lies elsewhere."""
        path = Path(path)
        path.unlink(missing_ok=True)
        (self.host_dir / "cache").mkdir(parents=True, exist_ok=True)  # the 9p share must exist
        self.adb_port = self.adb_port or _free_port()
        line = self.command_line()
        line[line.index("-M"):line.index("-M") + 2] = ["-machine", f"virt,dumpdtb={_option_text(path)}"]
        try:
            got = subprocess.run(DIE_WITH_PARENT + line, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                 timeout=60)
        except subprocess.TimeoutExpired:
            raise PhoneError("qemu did not dump the board's device tree within 60 s") from None
        if got.returncode != 0 or not path.is_file():
            raise PhoneError(f"qemu did not dump the board's device tree (status {got.returncode}):"
                             f" {(got.stderr or got.stdout).strip()}")

    def start(self, timeout: float = 90) -> "Phone":
        if self.workdir.exists():
            shutil.rmtree(self.workdir)
        (self.host_dir / "cache").mkdir(parents=True)
        started = time.monotonic()
        for _ in range(4):
            self._launch()
            try:
                self.qmp = Qmp(self.sockets / "qmp.sock", 10)
                break
            except PhoneError:
                # Another program took the port between our look and qemu's
                # bind: qemu refused to start; the next free port is tried.
                if self.process.poll() is None or "host forwarding" not in self._qemu_said():
                    break
        # Nothing may hang a test run: the emulator ends after its lifetime
        # (None: an endless run, ended by its user).
        if self.lifetime is not None:
            self.watchdog = threading.Timer(self.lifetime, self.kill)
            self.watchdog.daemon = True
            self.watchdog.start()
        try:
            if self.qmp is None:
                raise PhoneError("no QMP socket")
            self.agent = Agent(self.sockets / "agent.sock", 10)
            self.agent.hello(timeout)
        except PhoneError as e:
            raise PhoneError(f"boot failed ({e}); see {self.serial_log}\n{self._qemu_said()}") from None
        self.boot_seconds = time.monotonic() - started
        return self

    def _qemu_said(self) -> str:
        return (self.workdir / "qemu.out").read_text(errors="replace").strip()

    def _launch(self) -> None:
        self.adb_port = _free_port()
        with open(self.workdir / "qemu.out", "wb") as qemu_out:  # the child keeps its own copy
            self.process = subprocess.Popen(DIE_WITH_PARENT + self.command_line(), stdin=subprocess.DEVNULL,
                                            stdout=qemu_out, stderr=subprocess.STDOUT, start_new_session=True)

    def network(self, up: bool) -> None:
        """Cuts the phone's network (its adb connection) or brings it back, as
        a pulled cable would: the link goes down on both sides."""
        self.qmp.command("set_link", name=NETDEV, up=up)

    def sh(self, script: str, timeout: float = 60) -> tuple[int, str]:
        """Runs a shell script on the phone: (exit status, output)."""
        return self.agent.run(script, timeout)

    def check(self, script: str, timeout: float = 60) -> str:
        """Runs a shell script that must succeed; returns its output."""
        status, output = self.sh(script, timeout)
        if status != 0:
            raise PhoneError(f"phone command failed ({status}): {script}\n{output}")
        return output

    def wait_shell(self, script_test: str, timeout: float = 30, interval: float = 0.2) -> bool:
        """Polls until a shell test on the phone succeeds."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.sh(script_test)[0] == 0:
                return True
            time.sleep(interval)
        return False

    def power_key(self) -> None:
        """A press and release of the board's power key (gpio-keys)."""
        self.qmp.command("system_powerdown")

    def screenshot(self, png: Path, timeout: float = 10,
                   until: Callable[[picture.Image], bool] | None = None) -> picture.Image:
        """Dumps the display to `png`; with `until`, polls until that test of
        the picture holds (updates reach the dump asynchronously)."""
        ppm = self.workdir / "screen.ppm"
        deadline = time.monotonic() + timeout
        while True:
            if ppm.exists():
                ppm.unlink()
            self.qmp.command("screendump", filename=str(ppm))
            image = picture.read_ppm(ppm)
            if until is None or until(image) or time.monotonic() > deadline:
                picture.write_png(image, png)
                ppm.unlink()
                return image
            time.sleep(0.3)

    def screendump_png(self, png: Path) -> None:
        """The display as QEMU's own compressed PNG (QMP screendump, 7.1 on)."""
        self.qmp.command("screendump", filename=str(png), format="png")

    def wait_shutdown(self, timeout: float) -> str | None:
        """Waits for the guest to end; returns the SHUTDOWN reason or None."""
        event = self.qmp.wait_event("SHUTDOWN", timeout)
        return event["data"].get("reason") if event else None

    def kill(self) -> None:
        if self.process and self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGKILL)

    def close(self) -> None:
        if self.process:
            if self.process.poll() is None:
                try:
                    self.qmp and self.qmp.command("quit", timeout=5)
                except (PhoneError, OSError):
                    pass
                try:
                    self.process.wait(5)
                except subprocess.TimeoutExpired:
                    self.kill()
                    self.process.wait()
            if self.watchdog:
                self.watchdog.cancel()
        shutil.rmtree(self.sockets, ignore_errors=True)

    def __enter__(self) -> "Phone":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()
