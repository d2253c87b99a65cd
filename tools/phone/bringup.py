"""ramsweep on a phone, step by step, with the report's verdict at the end.

The same steps run against a real phone through adb (tools/phone/run-on-device)
and against the emulated phone through its agent (tools/phone/demo, and the
bad-memory system test): only the transport differs.

    root; push ramsweep to /data/local/tmp and chmod 755; SELinux permissive
    for the test; stop the UI (the framework holds the framebuffer); run
    ramsweep CYCLES:SLOTS on a terminal, showing its progress; start the UI
    again; pull /cache/ramsweep.log; tools/ramsweep-report --last on it.
"""
import re
import shutil
import subprocess
import threading
import time
from pathlib import Path

from errors import PhoneError

REPO = Path(__file__).resolve().parents[2]
REPORT = REPO / "tools/ramsweep-report"
REMOTE_DIR = "/data/local/tmp"
REMOTE_RAMSWEEP = f"{REMOTE_DIR}/ramsweep"
LOG = "/cache/ramsweep.log"
PROGRESS_SECONDS = 4  # a progress line at least this often

# The cycle row of the status screen, which ramsweep echoes on its terminal
# at every redraw: during a cycle it shows that cycle's 0-based index.
CYCLE_ROW = re.compile(r"printing cycle: (\d+)(?: of (\d+))?  errors:(\d+)")
EXIT_LINE = re.compile(r"^@@ramsweep-status (\d+)\r?$", re.M)


class Running:
    """A ramsweep run on a phone's terminal; its output grows in `transcript`."""

    def __init__(self, transcript, status, alive):
        self.transcript = transcript
        self._status = status  # () -> exit status or None
        self._alive = alive    # () -> whether the transport still works

    def status(self):
        status = self._status()
        if status is None and not self._alive():
            raise PhoneError("the connection to the phone ended while ramsweep ran")
        return status

    def output(self):
        return self.transcript.read_text(errors="replace") if self.transcript.exists() else ""


class EmulatedPhone:
    """The emulated phone (emulator.Phone) through its agent and its shared
    directory (the guest's /mnt/host)."""

    def __init__(self, phone):
        self.phone = phone
        self.name = "the emulated phone"

    def shell(self, script):
        return self.phone.sh(script)

    def push(self, local, remote):
        staged = self.phone.host_dir / "push" / Path(local).name
        staged.parent.mkdir(exist_ok=True)
        shutil.copy(local, staged)
        check(self, f"cp /mnt/host/push/{staged.name} {remote}")

    def pull(self, remote, local):
        name = Path(remote).name
        (self.phone.host_dir / "pull").mkdir(exist_ok=True)
        if self.shell(f"cp {remote} /mnt/host/pull/{name}")[0] != 0:
            return False
        shutil.copy(self.phone.host_dir / "pull" / name, local)
        return True

    def start(self, command, transcript):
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

    def stop_run(self, running):
        self.phone.power_key()  # the menu's Run/Stop row is selected while the test runs


class AdbPhone:
    """A phone on USB, through Debian's adb."""

    def __init__(self, serial=None):
        self.adb = ["adb"] + (["-s", serial] if serial else [])
        self.name = f"phone {serial}" if serial else "the phone"
        self.process = None

    def _adb(self, *args, **kw):
        try:
            return subprocess.run(self.adb + list(args), text=True, capture_output=True, timeout=120, **kw)
        except FileNotFoundError:
            raise PhoneError("adb is not installed (Debian: apt-get install adb)") from None
        except subprocess.TimeoutExpired:
            raise PhoneError(f"adb {' '.join(args)}: no answer in 120 s") from None

    def connect(self):
        got = self._adb("get-state")
        if got.returncode != 0 or got.stdout.strip() != "device":
            raise PhoneError(f"no phone ready for adb: {(got.stderr or got.stdout).strip()}"
                             " (USB debugging on, the computer authorised, --serial for one of several)")
        if self.shell("id -u")[1].strip() != "0":
            self._adb("root")  # adbd restarts as root on userdebug and eng builds
            self._adb("wait-for-device")

    def shell(self, script):
        # adbd of Android 6 has no shell protocol and so no exit status: the
        # status comes back as the last line.
        got = self._adb("shell", f"{script}; echo @@ramsweep-status $?")
        found = list(EXIT_LINE.finditer(got.stdout))
        if not found:
            raise PhoneError(f"adb shell {script}: {got.stderr.strip() or 'no answer'}")
        return int(found[-1].group(1)), got.stdout[:found[-1].start()].replace("\r\n", "\n")

    def push(self, local, remote):
        got = self._adb("push", str(local), remote)
        if got.returncode != 0:
            raise PhoneError(f"adb push {local} {remote}: {got.stderr.strip()}")

    def pull(self, remote, local):
        return self._adb("pull", remote, str(local)).returncode == 0

    def start(self, command, transcript):
        features = self._adb("features").stdout
        # A terminal, so that ramsweep's output comes line by line: -tt with
        # the shell protocol; older adbd gives every shell command a pty.
        tty = ["-tt"] if "shell_v2" in features else []
        out = open(transcript, "wb")
        # A session of its own: the user's ^C reaches us, not adb.
        self.process = subprocess.Popen(self.adb + ["shell", *tty, f"{command}; echo @@ramsweep-status $?"],
                                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT, start_new_session=True)

        def copy():
            with out:
                for chunk in iter(lambda: self.process.stdout.read1(65536), b""):
                    out.write(chunk)
                    out.flush()

        reader = threading.Thread(target=copy, daemon=True)
        reader.start()

        def status():
            found = EXIT_LINE.findall(transcript.read_text(errors="replace"))
            return int(found[-1]) if found else None

        return Running(transcript, status, lambda: self.process.poll() is None or reader.is_alive())

    def stop_run(self, running):
        # Started after boot completion, ramsweep has no signal handler: it
        # ends at once and leaves thermal-engine stopped, so start it again.
        self.shell("kill -INT $(pidof ramsweep); sleep 1; start thermal-engine")


def check(device, script):
    status, output = device.shell(script)
    if status != 0:
        raise PhoneError(f"on {device.name}: {script}: status {status}\n{output.strip()}")
    return output


def progress(running, cycles):
    """"cycle n of N, errors E" from the last cycle row ramsweep echoed."""
    rows = CYCLE_ROW.findall(running.output()[-16384:])
    if not rows:
        return "starting: allocating and locking the slots"
    index, _, errors = rows[-1]
    total = f" of {cycles}" if cycles else ""
    return f"cycle {int(index) + 1}{total}, errors so far {errors}"


def run_ramsweep(device, ramsweep, cycles, slots, out, say, after_start=None):
    """The whole sequence. `cycles` 0 runs until the user's ^C stops it.
    Returns (report status, report text); leaves ramsweep.out (its terminal)
    and ramsweep.log (the phone's test log) in `out`."""
    out.mkdir(parents=True, exist_ok=True)
    if check(device, "id -u").strip() != "0":
        raise PhoneError(f"ramsweep needs root on {device.name} (adb root needs a userdebug or eng build):"
                         " it locks memory, writes kernel files and stops services")
    say(f"pushing ramsweep to {REMOTE_RAMSWEEP}")
    check(device, f"mkdir -p {REMOTE_DIR}")
    device.push(ramsweep, REMOTE_RAMSWEEP)
    check(device, f"chmod 755 {REMOTE_RAMSWEEP}")
    enforcing = device.shell("getenforce")[1].strip() == "Enforcing"  # no SELinux: no getenforce
    if enforcing:
        say("SELinux is enforcing: permissive for the test (setenforce 0)")
        check(device, "setenforce 0")
    say("stopping the UI (stop), which holds the framebuffer")
    check(device, "stop")
    argument = f"{cycles}:{slots}"
    say(f"running ramsweep {argument}" + ("" if cycles else " until ^C"))
    running = device.start(f"{REMOTE_RAMSWEEP} {argument}", out / "ramsweep.out")
    try:
        if after_start:
            after_start()
        started = time.monotonic()
        shown, shown_at = None, 0.0
        try:
            while (status := running.status()) is None:
                now = time.monotonic()
                line = progress(running, cycles)
                if line != shown or now - shown_at >= PROGRESS_SECONDS:
                    say(f"{line} ({now - started:.0f} s)")
                    shown, shown_at = line, now
                time.sleep(0.5)
        except KeyboardInterrupt:
            say("stopping ramsweep")
            device.stop_run(running)
            deadline = time.monotonic() + 60
            while (status := running.status()) is None and time.monotonic() < deadline:
                time.sleep(0.5)
        elapsed = time.monotonic() - started
        if (line := progress(running, cycles)) != shown:
            say(f"{line} ({elapsed:.0f} s)")  # the last cycle row
        say(f"ramsweep exited with status {status} after {elapsed:.0f} s")
        if running.transcript != out / "ramsweep.out" and running.transcript.exists():
            shutil.copy(running.transcript, out / "ramsweep.out")
    finally:
        say("starting the UI again (start)")
        device.shell("start")
        if enforcing:
            device.shell("setenforce 1")
    say(f"pulling {LOG}")
    log = out / "ramsweep.log"
    if not device.pull(LOG, log):
        raise PhoneError(f"{LOG} could not be pulled from {device.name}")
    return report(log)


def report(*paths, options=("--last",)):
    """tools/ramsweep-report on the files: (its status, its text)."""
    got = subprocess.run([str(REPORT), *options, *map(str, paths)], capture_output=True, text=True)
    return got.returncode, (got.stderr + got.stdout).rstrip("\n")
