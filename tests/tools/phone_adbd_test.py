"""phone-adbd (tools/phone/guest/adbd), built for the build machine, as
Debian's adb client meets it and as hostile hosts do.

Each case has its fixture tree ROOT with propd serving the phone's
properties under it, and phone-adbd --root ROOT on a free port of
127.0.0.1. The adb cases run an adb server of their own: on a free port,
with HOME a directory of the test's (so the server's key is the test's,
never the user's), killed at the end with every process of it. They skip
where adb is not installed; the raw hosts need nothing but a socket."""
import hashlib
import os
import re
import resource
import select
import shutil
import signal
import socket
import stat
import subprocess
import tempfile
import threading
import time
import unittest
from pathlib import Path

from adb_raw_host import (A_AUTH, A_CNXN, A_OPEN, A_WRTE, AUTH_RSAPUBLICKEY, AUTH_SIGNATURE, AUTH_TOKEN, RawHost,
                          message, sync_answers, sync_request, sync_send)

PHONE_ADBD = os.environ["PHONE_ADBD"]
PROPD = os.environ["PROPD"]
ADB = shutil.which("adb")
NO_ADB = "Debian's adb client is not installed (tools/install-deps installs the adb package)"
AS_ROOT = os.geteuid() == 0
SHELL_UID = 2000
# How long a step may take before the test gives up on a daemon that no
# longer answers; no case measures time.
ANSWER_SECONDS = 60
PRODUCT = {"ro.product.name": "emu_name", "ro.product.model": "EmuModel", "ro.product.device": "emu_device"}
BANNER = b"device::ro.product.name=emu_name;ro.product.model=EmuModel;ro.product.device=emu_device;"
# Another host's key, from the signature check's fixtures.
OTHER_HOST_KEY = Path(__file__).resolve().parent / "phone/guest/adbd/fixtures/adbkey.pub"
SANITIZER_REPORT = re.compile(r"ERROR: AddressSanitizer|ERROR: LeakSanitizer|runtime error:")


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def read_line(pipe, what: str) -> str:
    ready, _, _ = select.select([pipe], [], [], ANSWER_SECONDS)
    if not ready:
        raise AssertionError(f"{what} said nothing in {ANSWER_SECONDS} s")
    return pipe.readline()


def wait_for(condition, what: str) -> None:
    deadline = time.monotonic() + ANSWER_SECONDS
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(f"not in {ANSWER_SECONDS} s: {what}")
        time.sleep(0.02)


def sha256(path: Path) -> str:
    return hashlib.sha256(path.read_bytes()).hexdigest()


def work_dir(case: unittest.TestCase) -> Path:
    """A directory for the files a case pushes and reads, which the daemon
    may reach when it runs as the shell user."""
    path = Path(tempfile.mkdtemp())
    case.addCleanup(shutil.rmtree, path, ignore_errors=True)
    path.chmod(0o777)
    return path


class Phone:
    """The fixture tree, propd and phone-adbd; `keep_running()` starts the
    daemon again whenever it exits, as the phone's init does."""

    def __init__(self, case: unittest.TestCase, properties: dict[str, str], limit_file_size: int | None = None):
        self.case = case
        self.root = Path(tempfile.mkdtemp())
        case.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        # As on a phone, the property area, the property service and
        # adb_keys are open to the shell user, which the daemon may become.
        self.root.chmod(0o755)
        self.requests = self.root / "property-requests"
        self.propd = subprocess.Popen([PROPD, str(self.root), "--record", str(self.requests)]
                                      + [f"{k}={v}" for k, v in properties.items()], stdout=subprocess.PIPE,
                                      text=True)
        case.addCleanup(self.propd.stdout.close)
        case.addCleanup(self.propd.wait)
        case.addCleanup(self.propd.terminate)
        self.case.assertTrue(read_line(self.propd.stdout, "propd").startswith("propd: serving properties"))
        for path in ("dev", "dev/socket"):
            (self.root / path).chmod(0o755)
        (self.root / "dev/socket/property_service").chmod(0o666)
        self.limit_file_size = limit_file_size
        self.errors = self.root / "phone-adbd.err"
        self.exits: list[int] = []
        self.lock = threading.Lock()
        self.stopping = False
        self.loop: threading.Thread | None = None
        self.port = 0
        case.addCleanup(self.assert_no_sanitizer_report)
        case.addCleanup(self.stop)
        self.start()

    def start(self) -> None:
        def limits():
            if self.limit_file_size is not None:
                resource.setrlimit(resource.RLIMIT_FSIZE, (self.limit_file_size, self.limit_file_size))

        with open(self.errors, "a") as errors:
            self.process = subprocess.Popen([PHONE_ADBD, "--root", str(self.root), "--port", str(self.port),
                                             "--address", "127.0.0.1", "--no-reboot"], stdout=subprocess.PIPE,
                                            stderr=errors, stdin=subprocess.DEVNULL, text=True, preexec_fn=limits)
        line = read_line(self.process.stdout, "phone-adbd")
        ready = re.fullmatch(r"phone-adbd: listening on port (\d+)\n", line)
        self.case.assertTrue(ready, f"phone-adbd's first line: {line!r}")
        self.port = int(ready.group(1))

    @property
    def serial(self) -> str:
        return f"127.0.0.1:{self.port}"

    def keep_running(self) -> None:
        def restart():
            while True:
                status = self.process.wait()
                with self.lock:
                    if self.stopping:
                        return
                    self.exits.append(status)
                    self.process.stdout.close()
                    self.start()

        self.loop = threading.Thread(target=restart, daemon=True)
        self.loop.start()

    def stop(self) -> None:
        with self.lock:
            self.stopping = True
            if self.process.poll() is None:
                self.process.terminate()
            self.process.wait()
            self.process.stdout.close()
        if self.loop is not None:
            self.loop.join()

    def raw_host(self) -> RawHost:
        host = RawHost(self.port, ANSWER_SECONDS)
        self.case.addCleanup(host.close)
        return host

    def write_keys(self, text: str) -> None:
        keys = self.root / "data/misc/adb/adb_keys"
        keys.parent.mkdir(parents=True, exist_ok=True)
        keys.write_text(text)

    def zombies(self) -> list[int]:
        """The daemon's children that have ended and are not reaped."""
        found = []
        for entry in Path("/proc").glob("[0-9]*"):
            try:
                fields = (entry / "stat").read_text().rsplit(")", 1)[1].split()
            except (OSError, IndexError):
                continue
            if fields[0] == "Z" and int(fields[1]) == self.process.pid:
                found.append(int(entry.name))
        return found

    def error_text(self) -> str:
        return self.errors.read_text(errors="replace")

    def assert_no_sanitizer_report(self) -> None:
        self.case.assertIsNone(SANITIZER_REPORT.search(self.error_text()), self.error_text())

    def assert_serving(self) -> None:
        """A new host still gets the banner."""
        self.case.assertIsNone(self.process.poll(), self.error_text())
        host = self.raw_host()
        self.case.assertEqual(host.connect(), (A_CNXN, 0x01000000, 4096, BANNER))
        host.close()


class AdbServer:
    """Debian's adb server, of this test alone."""

    def __init__(self, case: unittest.TestCase):
        self.case = case
        self.home = Path(tempfile.mkdtemp())
        case.addCleanup(shutil.rmtree, self.home, ignore_errors=True)
        self.env = {k: v for k, v in os.environ.items() if not k.startswith(("ADB_", "ANDROID_"))}
        self.env["HOME"] = str(self.home)
        case.addCleanup(self.stop)
        # A port found free may be taken before the server binds it (the
        # emulated phones of a parallel test run forward ports of their own):
        # adb then talks to whatever took it and fails. Another port is tried.
        for _ in range(5):
            self.port = free_port()
            got = self.adb("start-server")
            if got.returncode == 0:
                break
        case.assertEqual(got.returncode, 0, got)

    @property
    def key(self) -> Path:
        """The public key the server made for itself at its start."""
        return self.home / ".android/adbkey.pub"

    def command(self, *args: str, serial: str | None = None) -> list[str]:
        return [ADB, "-P", str(self.port)] + (["-s", serial] if serial else []) + list(args)

    def adb(self, *args: str, serial: str | None = None, input: bytes | None = None,
            check: bool = False) -> subprocess.CompletedProcess:
        got = subprocess.run(self.command(*args, serial=serial), input=input, capture_output=True, env=self.env,
                             timeout=ANSWER_SECONDS, stdin=subprocess.DEVNULL if input is None else None)
        if check:
            self.case.assertEqual(got.returncode, 0, got)
        return got

    def start(self, *args: str, serial: str) -> subprocess.Popen:
        process = subprocess.Popen(self.command(*args, serial=serial), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=subprocess.DEVNULL, env=self.env)
        self.case.addCleanup(process.stdout.close)
        self.case.addCleanup(process.stdin.close)
        self.case.addCleanup(process.wait)
        self.case.addCleanup(process.kill)
        return process

    def online(self, phone: Phone) -> str:
        """Connects to the phone; its serial once it is a device."""
        self.case.assertIn(b"connected to " + phone.serial.encode(), self.adb("connect", phone.serial).stdout)
        self.adb("wait-for-device", serial=phone.serial, check=True)
        return phone.serial

    def processes(self) -> list[int]:
        pids = []
        for entry in Path("/proc").iterdir():
            try:
                argv = (entry / "cmdline").read_bytes().split(b"\0")
            except OSError:
                continue
            if entry.name.isdigit() and os.path.basename(argv[0]) == b"adb" and f"tcp:{self.port}".encode() in argv:
                pids.append(int(entry.name))
        return pids

    def stop(self) -> None:
        subprocess.run(self.command("kill-server"), capture_output=True, env=self.env, timeout=ANSWER_SECONDS)
        for pid in self.processes():
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        wait_for(lambda: not self.processes(), f"the adb server on port {self.port} is gone")


def insecure_phone(case: unittest.TestCase, **properties: str) -> Phone:
    return Phone(case, PRODUCT | {"ro.secure": "0"} | properties)


def waiting_shell(hangup: Path) -> str:
    """A shell command that says "waiting" and waits for input; its hangup
    makes `hangup`."""
    return f"trap 'echo hangup > {hangup}; exit' HUP; echo waiting; read line"


@unittest.skipIf(ADB is None, NO_ADB)
class WithTheAdbClient(unittest.TestCase):
    def setUp(self):
        self.work = work_dir(self)

    def device(self) -> tuple[Phone, AdbServer, str]:
        """An insecure phone, an adb server, and the phone's serial once it is a device."""
        phone = insecure_phone(self)
        server = AdbServer(self)
        return phone, server, server.online(phone)

    def test_the_banner_makes_it_a_device_with_the_phones_names(self):
        phone, server, serial = self.device()
        self.assertEqual(server.adb("get-state", serial=serial).stdout, b"device\n")
        listed = server.adb("devices", "-l").stdout.decode()
        self.assertRegex(listed, rf"(?m)^{re.escape(serial)}\s+device product:emu_name model:EmuModel "
                                 r"device:emu_device\b")

    def test_shell_commands_run_on_a_terminal_without_the_shell_protocol(self):
        phone, server, serial = self.device()
        cases = (  # command, what the client prints; it exits 0 whatever the command's status
            ("echo hello", b"hello\r\n"),
            ("printf 'a\\nb\\n'", b"a\r\nb\r\n"),
            ("echo error >&2", b"error\r\n"),
            ("false", b""),
            ("exit 3", b""),
            ("[ -t 0 ] && [ -t 1 ] && [ -t 2 ] && echo terminal", b"terminal\r\n"),
            # The shell leads a session of its own: its session id is its pid.
            ("set -- $(cat /proc/$$/stat); [ $6 = $$ ] && echo session", b"session\r\n"),
        )
        for command, printed in cases:
            with self.subTest(command):
                got = server.adb("shell", command, serial=serial)
                self.assertEqual((got.returncode, got.stdout), (0, printed), got.stderr)
        wait_for(lambda: not phone.zombies(), "the daemon reaped every shell")

    def test_exec_out_passes_every_byte_unchanged(self):
        phone, server, serial = self.device()
        data = bytes(range(256)) * 4 + b"\r\n\n\r\0" + os.urandom(300 * 1024)
        (self.work / "data").write_bytes(data)
        got = server.adb("exec-out", f"cat {self.work}/data", serial=serial)
        self.assertEqual(got.stdout, data)
        got = server.adb("exec-out", "[ -t 0 ] || [ -t 1 ] || echo pipes", serial=serial)
        self.assertEqual(got.stdout, b"pipes\n")

    def test_push_then_pull_keeps_the_bytes_the_mode_and_the_time(self):
        phone, server, serial = self.device()
        local = self.work / "local"
        local.write_bytes(os.urandom(1 << 20))
        local.chmod(0o750)
        os.utime(local, (1_500_000_000, 1_500_000_000))
        remote = self.work / "made/by/the/push/file"
        for content in (local.read_bytes(), os.urandom(1000)):  # a new file, then over it
            local.write_bytes(content)
            os.utime(local, (1_500_000_000, 1_500_000_000))
            with self.subTest(size=len(content)):
                self.assertEqual(server.adb("push", str(local), str(remote), serial=serial).returncode, 0)
                st = remote.stat()
                self.assertEqual((stat.S_IMODE(st.st_mode), st.st_mtime), (0o750, 1_500_000_000))
                self.assertEqual(sha256(remote), sha256(local))
                self.assertEqual(os.listdir(remote.parent), ["file"], "nothing but the file is left")
                back = self.work / "back"
                back.unlink(missing_ok=True)
                self.assertEqual(server.adb("pull", str(remote), str(back), serial=serial).returncode, 0)
                self.assertEqual(sha256(back), sha256(local))

    def test_a_push_or_pull_that_cannot_be_done_says_why(self):
        phone, server, serial = self.device()
        local = self.work / "local"
        local.write_bytes(b"content\n")
        (self.work / "plain").write_text("a file where a directory should be\n")
        (self.work / "closed").mkdir(mode=0o555)
        cases = (  # the command, its two paths, what the client says
            ("pull", self.work / "missing", self.work / "got", r"remote object '.*/missing' does not exist"),
            ("push", local, self.work / "plain/file", r"remote couldn't create file: Not a directory"),
            ("push", local, self.work / "plain/deeper/file", r"remote couldn't create file: Not a directory"),
            ("push", local, self.work / "closed/file", r"remote couldn't create file: Permission denied"),
        )
        for command, source, target, reason in cases:
            with self.subTest(f"{command} {target.relative_to(self.work)}"):
                if AS_ROOT and target.parent.name == "closed":
                    self.skipTest("root may write into a directory without write permission")
                got = server.adb(command, str(source), str(target), serial=serial)
                self.assertEqual(got.returncode, 1)
                self.assertRegex((got.stdout + got.stderr).decode(), reason)
                self.assertFalse(target.exists())
        self.assertEqual(os.listdir(self.work / "closed"), [])

    def test_a_push_past_the_file_size_limit_fails_and_leaves_no_file(self):
        # A full disk, as the kernel reports a file size limit: the write
        # fails (EFBIG) and the daemon goes on (SIGXFSZ ignored).
        phone = Phone(self, PRODUCT | {"ro.secure": "0"}, limit_file_size=64 * 1024)
        server = AdbServer(self)
        serial = server.online(phone)
        local = self.work / "local"
        local.write_bytes(os.urandom(1 << 20))
        target = self.work / "pushed/file"
        got = server.adb("push", str(local), str(target), serial=serial)
        self.assertEqual(got.returncode, 1)
        self.assertIn(b"remote write failed: File too large", got.stdout + got.stderr)
        self.assertEqual(os.listdir(target.parent), [])
        local.write_bytes(b"small\n")
        self.assertEqual(server.adb("push", str(local), str(target), serial=serial).returncode, 0)
        self.assertEqual(target.read_bytes(), b"small\n")

    def test_a_shell_waiting_for_input_stalls_no_other_and_is_hung_up_when_its_stream_closes(self):
        phone, server, serial = self.device()
        hangup = self.work / "hangup"
        waiting = server.start("shell", waiting_shell(hangup), serial=serial)
        self.assertEqual(read_line(waiting.stdout, "the waiting shell"), b"waiting\r\n")
        self.assertEqual(server.adb("shell", "echo other", serial=serial).stdout, b"other\r\n")
        self.assertFalse(hangup.exists())
        waiting.kill()  # the client goes: its server closes the stream
        wait_for(hangup.exists, "the shell had its hangup")

    def test_a_dropped_connection_hangs_up_every_shell(self):
        phone, server, serial = self.device()
        shells = []
        for name in ("one", "two"):
            shell = server.start("shell", waiting_shell(self.work / name), serial=serial)
            self.assertEqual(read_line(shell.stdout, f"shell {name}"), b"waiting\r\n")
            shells.append(name)
        server.adb("disconnect", serial, check=True)
        for name in shells:
            wait_for((self.work / name).exists, f"shell {name} had its hangup")
        phone.assert_serving()

    def test_the_interactive_shell_reads_its_commands_from_the_host(self):
        phone, server, serial = self.device()
        got = server.adb("shell", serial=serial, input=b"echo $((6 * 7))\nexit\n")
        self.assertEqual(got.returncode, 0)
        self.assertRegex(got.stdout, rb"(^|\s)42\r\n")  # after the prompt

    def test_root_refuses_or_is_already_done(self):
        cases = (  # properties, the answer
            ({"ro.secure": "1", "ro.debuggable": "0"}, b"adbd cannot run as root in production builds\n"),
            ({"ro.secure": "0"}, b"adbd cannot run as root in production builds\n"),
            ({"ro.secure": "0", "ro.debuggable": "1"}, b"adbd is already running as root\n"),
        )
        for properties, answer in cases:
            with self.subTest(properties):
                if b"already" in answer and not AS_ROOT:
                    self.skipTest("only a daemon started as root is root already")
                phone = Phone(self, PRODUCT | properties)
                server = AdbServer(self)
                serial = server.online(phone)
                got = server.adb("root", serial=serial)
                self.assertEqual(got.stdout, answer)
                self.assertEqual(server.adb("get-state", serial=serial).stdout, b"device\n")
                self.assertFalse(phone.requests.exists(), "no property set")
                self.assertEqual(phone.exits, [])

    def test_root_on_a_debuggable_phone_restarts_the_daemon_as_root(self):
        phone = Phone(self, PRODUCT | {"ro.secure": "1", "ro.debuggable": "1"})
        phone.keep_running()
        server = AdbServer(self)
        serial = server.online(phone)
        # Started as root on a secure build, it serves as the shell user.
        before = SHELL_UID if AS_ROOT else os.getuid()
        self.assertEqual(server.adb("shell", "id -u", serial=serial).stdout, f"{before}\r\n".encode())
        self.assertEqual(server.adb("root", serial=serial).stdout, b"restarting adbd as root\n")
        wait_for(lambda: phone.exits, "the daemon exited")
        self.assertEqual(phone.exits, [0])
        self.assertEqual(phone.requests.read_text(), "service.adb.root=1\n")
        server.adb("wait-for-device", serial=serial, check=True)
        after = 0 if AS_ROOT else os.getuid()
        self.assertEqual(server.adb("shell", "id -u", serial=serial).stdout, f"{after}\r\n".encode())

    def test_reboot_answers_then_ends_the_daemon(self):
        phone, server, serial = self.device()
        self.assertEqual(server.adb("reboot", serial=serial).returncode, 0)
        self.assertEqual(phone.process.wait(ANSWER_SECONDS), 0)
        self.assertEqual(phone.process.stdout.read(), "phone-adbd: reboot\n")

    def test_a_secure_phone_serves_only_a_host_whose_key_it_holds(self):
        server = AdbServer(self)
        cases = (  # adb_keys, the state the host sees
            (lambda: server.key.read_text(), "device"),
            (lambda: OTHER_HOST_KEY.read_text() + server.key.read_text(), "device"),
            (lambda: OTHER_HOST_KEY.read_text(), "unauthorized"),
            (None, "unauthorized"),
        )
        for keys, state in cases:
            with self.subTest(keys=keys and keys().count("\n"), state=state):
                phone = Phone(self, PRODUCT | {"ro.secure": "0", "ro.adb.secure": "1"})
                if keys is not None:
                    phone.write_keys(keys())
                server.adb("connect", phone.serial)
                got = server.adb("get-state", serial=phone.serial)
                if state == "device":
                    self.assertEqual(got.stdout, b"device\n")
                    self.assertEqual(server.adb("shell", "echo in", serial=phone.serial).stdout, b"in\r\n")
                else:
                    self.assertNotEqual(got.returncode, 0)
                    self.assertIn(b"unauthorized", got.stderr)
                    self.assertIn("the host offers its public key", phone.error_text())
                server.adb("disconnect", phone.serial)


class HostileHosts(unittest.TestCase):
    """Hosts on a raw socket that break the protocol: each loses its own
    connection, or its stream, and the daemon serves the next one."""

    def setUp(self):
        self.phone = insecure_phone(self)
        self.work = work_dir(self)

    def open_waiting_shell(self, host: RawHost):
        """A shell that waits for input; its hangup makes work/hangup."""
        shell = host.open("shell:" + waiting_shell(self.work / "hangup"))
        while b"waiting" not in shell.data:
            host.pump()
        return shell

    def online_host(self) -> RawHost:
        host = self.phone.raw_host()
        self.assertEqual(host.connect(), (A_CNXN, 0x01000000, 4096, BANNER))
        return host

    def test_a_bad_message_header_or_payload_ends_the_connection(self):
        cnxn = (A_CNXN, 0x01000000, 4096)
        cases = (  # what the host sends first
            ("a bad magic", message(*cnxn, b"host::\0", magic=0)),
            ("a payload one byte over 4096", message(*cnxn, length=4097)),
            ("a payload length of 4 GiB", message(*cnxn, length=0xffffffff)),
            ("a bad checksum", message(*cnxn, b"host::\0", check=1)),
            ("an unknown command", message(0x434e5953, 0, 0)),  # SYNC, of long gone hosts
            ("half a header", message(*cnxn)[:12]),
        )
        for what, data in cases:
            with self.subTest(what):
                host = self.phone.raw_host()
                host.send_bytes(data)
                if what == "half a header":
                    host.sock.shutdown(socket.SHUT_WR)
                self.assertTrue(host.closed())
                self.phone.assert_serving()
        # Online, with a shell open: the shell has its hangup too.
        host = self.online_host()
        shell = self.open_waiting_shell(host)
        host.send_bytes(message(A_WRTE, shell.local, shell.remote, b"x", magic=0))
        self.assertTrue(host.closed())
        wait_for((self.work / "hangup").exists, "the shell had its hangup")
        self.phone.assert_serving()

    def test_a_host_that_writes_again_before_the_okay_is_dropped(self):
        host = self.online_host()
        # Nothing reads the pipe of `sleep`: once the pipe is full the daemon
        # holds the host's next write and its OKAY, and a write after that
        # breaks the flow control.
        stream = host.open("exec:sleep 1000")
        try:
            for _ in range(40):
                host.send(A_WRTE, stream.local, stream.remote, bytes(4096))
        except (BrokenPipeError, ConnectionResetError):
            pass
        self.assertTrue(host.closed())
        self.phone.assert_serving()

    def test_a_secure_phone_opens_nothing_before_the_host_signs(self):
        phone = Phone(self, PRODUCT | {"ro.secure": "0", "ro.adb.secure": "1"})
        phone.write_keys(OTHER_HOST_KEY.read_text())
        touched = self.work / "touched"
        host = phone.raw_host()
        host.send(A_OPEN, 1, 0, f"exec:touch {touched}\0".encode())
        command, kind, _, token = host.connect()
        self.assertEqual((command, kind, len(token)), (A_AUTH, AUTH_TOKEN, 20))
        host.send(A_OPEN, 2, 0, f"exec:touch {touched}\0".encode())
        host.send(A_AUTH, AUTH_SIGNATURE, 0, bytes(256))
        command, kind, _, second = host.read()
        self.assertEqual((command, kind, len(second)), (A_AUTH, AUTH_TOKEN, 20))
        self.assertNotEqual(second, token)
        host.send(A_AUTH, AUTH_RSAPUBLICKEY, 0, b"QUFBQQ== someone@somewhere\0")
        host.send(A_OPEN, 3, 0, f"exec:touch {touched}\0".encode())
        # The next answer is the token for a new CNXN: nothing was opened
        # in between, and the offered key was taken for nothing.
        command, kind, _, _ = host.connect()
        self.assertEqual((command, kind), (A_AUTH, AUTH_TOKEN))
        self.assertFalse(touched.exists())
        self.assertIn("the host offers its public key", phone.error_text())

    def test_connections_are_served_side_by_side_and_the_oldest_gives_way_past_four(self):
        # An adb server asked to connect to a phone it has opens a second
        # connection and closes it: the first must go on as it was.
        first = self.online_host()
        self.open_waiting_shell(first)
        passing = self.online_host()
        passing.sock.close()
        self.assertEqual(first.open("exec:echo still").read_to_end(), b"still\n")
        others = [self.online_host() for _ in range(3)]
        self.assertEqual(first.open("exec:echo four").read_to_end(), b"four\n", "four connections at once")
        self.online_host()
        self.assertTrue(first.closed(), "a fifth connection takes the oldest one's place")
        wait_for((self.work / "hangup").exists, "the old connection's shell had its hangup")
        self.assertEqual(others[-1].open("exec:echo on").read_to_end(), b"on\n")

    def test_each_stream_waits_for_its_own_okay_and_no_other(self):
        host = self.online_host()
        endless = host.open("exec:yes")
        endless.hold = True
        while endless.writes == 0:
            host.pump()
        # While `yes` waits for our OKAY, another stream runs to its end.
        other = host.open("exec:echo other")
        self.assertEqual(other.read_to_end(), b"other\n")
        self.assertEqual(endless.writes, 1)
        endless.acknowledge()
        while endless.writes == 1:
            host.pump()
        self.assertEqual(endless.writes, 2)
        self.assertEqual(set(endless.data), set(b"y\n"))

    def test_services_it_does_not_have_and_streams_past_the_limit_are_refused(self):
        host = self.online_host()
        for service in ("jdwp:1", "tcp:5037", "shell", "framebuffer:", ""):
            with self.subTest(service):
                self.assertTrue(host.open(service).closed)
        streams = [host.open("sync:") for _ in range(32)]
        self.assertFalse(any(s.closed for s in streams))
        self.assertTrue(host.open("sync:").closed, "a 33rd stream")
        streams[0].close()
        stream = host.open("exec:echo again")
        self.assertEqual(stream.read_to_end(), b"again\n")

    def sync_fixture(self) -> Path:
        directory = self.work / f"sync{len(os.listdir(self.work))}"
        directory.mkdir()
        (directory / "file").write_bytes(b"some content\n" * 500)
        os.utime(directory / "file", (1_400_000_000, 1_400_000_000))
        os.mkfifo(directory / "fifo")
        os.mkfifo(directory / "fifo-pushed-over")
        return directory

    def test_sync_requests_may_span_writes_and_share_them(self):
        # Every way of cutting the same requests into the host's writes
        # gets the same answers.
        for piece in (1, 7, 4096):
            with self.subTest(bytes_per_write=piece):
                directory = self.sync_fixture()
                file = directory / "file"
                sent = os.urandom(100_000)
                requests = (
                    ("STAT", sync_request(b"STAT", bytes(file))),
                    ("STAT", sync_request(b"STAT", bytes(directory / "missing"))),
                    ("STAT", sync_request(b"STAT", bytes(directory / "fifo"))),
                    ("LIST", sync_request(b"LIST", bytes(directory))),
                    ("LIST", sync_request(b"LIST", bytes(directory / "missing"))),
                    ("RECV", sync_request(b"RECV", bytes(file))),
                    ("RECV", sync_request(b"RECV", bytes(directory / "missing"))),
                    ("RECV", sync_request(b"RECV", bytes(directory / "fifo"))),
                    ("SEND", sync_send(f"{directory}/new/sent", 0o100640, sent, 1_300_000_000, chunk=30_000)),
                    ("SEND", sync_send(f"{directory}/fifo-pushed-over", 0o100644, b"over\n", 0)),
                )
                data = b"".join(request for _, request in requests) + sync_request(b"QUIT")
                host = self.online_host()
                stream = host.open("sync:")
                for at in range(0, len(data), piece):
                    stream.write(data[at:at + piece])
                answers = sync_answers([kind for kind, _ in requests], stream.read_to_end())
                st = file.stat()
                fifo = (directory / "fifo").stat()
                listing = {name: (mode, size) for name, (mode, size) in answers[3][1].items()
                           if name not in (".", "..")}
                self.assertEqual(answers[:3], [("STAT", st.st_mode, st.st_size, 1_400_000_000), ("STAT", 0, 0, 0),
                                               ("STAT", fifo.st_mode, 0, int(fifo.st_mtime))])
                self.assertEqual(listing, {"file": (st.st_mode, st.st_size), "fifo": (fifo.st_mode, 0),
                                           "fifo-pushed-over": (fifo.st_mode, 0)})
                self.assertEqual(set(answers[3][1]) - set(listing), {".", ".."})
                self.assertEqual(answers[4:], [
                    ("LIST", {}),
                    ("DATA", file.read_bytes()),
                    ("FAIL", "open failed: No such file or directory"),
                    ("FAIL", "not a regular file"),  # a FIFO has no end to read to
                    ("OKAY",),
                    ("OKAY",),  # the FIFO is replaced, not opened: no wait for a reader
                ])
                pushed = directory / "new/sent"
                self.assertEqual(pushed.read_bytes(), sent)
                self.assertEqual((stat.S_IMODE(pushed.stat().st_mode), pushed.stat().st_mtime),
                                 (0o640, 1_300_000_000))
                self.assertEqual((directory / "fifo-pushed-over").read_bytes(), b"over\n")
                self.assertEqual(sorted(os.listdir(directory / "new")), ["sent"])

    def test_sync_sizes_past_the_limits_end_the_stream_and_leave_no_file(self):
        directory = self.sync_fixture()
        target = f"{directory}/target"
        start = sync_request(b"SEND", f"{target},33188".encode()) + sync_request(b"DATA", b"begun")
        cases = (  # what the host sends, the daemon's last answer
            (start + sync_request(b"DATA", length=64 * 1024 + 1),
             "data chunk of 65537 bytes is over the limit of 65536"),
            (start + sync_request(b"DATA", length=0xffffffff),
             "data chunk of 4294967295 bytes is over the limit of 65536"),
            (start + sync_request(b"OKAY"), "expected DATA or DONE"),
            (sync_request(b"STAT", b"/" * 1025), "path of 1025 bytes is over the limit of 1024"),
            (sync_request(b"RECV", length=0xffffffff), "path of 4294967295 bytes is over the limit of 1024"),
            (sync_request(b"STAT", f"{directory}/file\0/etc".encode()), "path holds a NUL byte"),
            (sync_request(b"ABCD", b"/"), "unknown request"),
        )
        host = self.online_host()
        for data, reason in cases:
            with self.subTest(reason):
                stream = host.open("sync:")
                stream.write(data)
                answer = stream.read_to_end()
                self.assertEqual(answer, b"FAIL" + len(reason).to_bytes(4, "little") + reason.encode())
                self.assertEqual(sorted(os.listdir(directory)), ["fifo", "fifo-pushed-over", "file"])
        stream = host.open("exec:echo still")
        self.assertEqual(stream.read_to_end(), b"still\n")

    def test_a_sync_stream_closed_in_the_middle_of_a_send_leaves_no_file(self):
        directory = self.sync_fixture()
        host = self.online_host()
        stream = host.open("sync:")
        stream.write(sync_request(b"SEND", f"{directory}/half,33188".encode())
                     + sync_request(b"DATA", length=1000) + bytes(500))
        stream.close()
        # Once a later stream has its answer, the first one's end is done.
        self.assertEqual(host.open("exec:echo next").read_to_end(), b"next\n")
        self.assertEqual(sorted(os.listdir(directory)), ["fifo", "fifo-pushed-over", "file"])


class CommandLine(unittest.TestCase):
    def test_help_and_bad_arguments(self):
        cases = (  # arguments, status, where the usage goes
            (["--help"], 0, "stdout"),
            (["-h"], 0, "stdout"),
            (["--port"], 2, "stderr"),
            (["--port", "65536"], 2, "stderr"),
            (["--port", "-1"], 2, "stderr"),
            (["--port", "12x"], 2, "stderr"),
            (["--bogus"], 2, "stderr"),
        )
        for args, status, stream in cases:
            with self.subTest(args):
                got = subprocess.run([PHONE_ADBD] + args, capture_output=True, text=True, timeout=ANSWER_SECONDS)
                self.assertEqual(got.returncode, status)
                self.assertTrue(getattr(got, stream).startswith("usage: phone-adbd [--port N]"), got)

    def test_a_port_in_use_is_an_error(self):
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            port = taken.getsockname()[1]
            got = subprocess.run([PHONE_ADBD, "--address", "127.0.0.1", "--port", str(port)], capture_output=True,
                                 text=True, timeout=ANSWER_SECONDS)
        self.assertEqual((got.returncode, got.stdout), (1, ""))
        self.assertIn(f"phone-adbd: cannot listen on 127.0.0.1:{port}: Address already in use", got.stderr)


if __name__ == "__main__":
    unittest.main()
