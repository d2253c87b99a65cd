"""tools/phone/adb_server.py with Debian's adb: a server of its own (its
port, its HOME and so its key, its log) that is gone with every process of
it once the `with` block ends, even when kill-server does not end it; adb
connect and disconnect of a phone over TCP (here the start of an adbd,
adb_server/fake_adbd.py, which completes the handshake); bringup.AdbPhone
sending its commands to that server. Skipped where adb is not installed."""
import os
import shutil
import signal
import socket
import subprocess
import sys
import time
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parents[1] / "tools/phone"))
sys.path.append(str(HERE.parents[1] / "tools"))  # the report package, for bringup
import adb_server  # noqa: E402
import bringup  # noqa: E402
from errors import PhoneError  # noqa: E402


def refused(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) != 0


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@unittest.skipUnless(shutil.which("adb"), "needs Debian's adb (apt-get install adb)")
class AdbServer(unittest.TestCase):
    def test_a_server_of_its_own_ends_with_all_of_it(self):
        for how in ("kill-server", "a server that does not end at kill-server (stopped)"):
            with self.subTest(how):
                with adb_server.AdbServer() as server:
                    port, home, pid = server.port, server.home, server.pid
                    self.assertEqual((server.env["ANDROID_ADB_SERVER_PORT"], server.env["HOME"]), (str(port), str(home)))
                    self.assertFalse(refused(port), "nothing listens on the server's port")
                    self.assertIn(f"tcp:{port}", Path(f"/proc/{pid}/cmdline").read_bytes().decode())
                    key = server.key_pub()
                    self.assertEqual(key, (home / ".android/adbkey.pub").read_text())
                    self.assertRegex(key, r"^[A-Za-z0-9+/]{100,}=* \S+")
                    user_key = Path.home() / ".android/adbkey.pub"
                    if user_key.exists():
                        self.assertNotEqual(key, user_key.read_text())
                    self.assertTrue((home / f"adb.{os.getuid()}.log").exists(), "its log is not in its own TMPDIR")
                    if how != "kill-server":
                        os.kill(pid, signal.SIGSTOP)
                self.assertFalse(adb_server._running(pid), f"the server {pid} still runs")
                self.assertEqual(server._processes(), [])
                self.assertFalse(home.exists())
                self.assertTrue(refused(port))

    def test_a_phone_over_tcp(self):
        port = free_port()
        adbd = subprocess.Popen([sys.executable, str(HERE / "adb_server/fake_adbd.py"), str(port)],
                                stdout=subprocess.PIPE, text=True)
        self.addCleanup(adbd.wait)
        self.addCleanup(adbd.kill)
        self.assertEqual(adbd.stdout.readline(), "listening\n")
        adbd.stdout.close()
        serial = f"127.0.0.1:{port}"
        with adb_server.AdbServer() as server:
            phone = bringup.AdbPhone(serial, server=server)
            self.assertEqual(phone.adb, ["adb", "-P", str(server.port), "-s", serial])
            server.connect(serial)
            server.connect(serial)  # "already connected to ...": as good
            deadline = time.monotonic() + 30
            while phone.devices() != [(serial, "device")] and time.monotonic() < deadline:
                time.sleep(0.1)
            self.assertEqual(phone.devices(), [(serial, "device")])
            self.assertEqual(phone._adb("get-state").stdout.strip(), "device")
            server.disconnect(serial)
            self.assertEqual(phone.devices(), [])
            cases = [  # what is asked, what the error says
                (lambda: server.disconnect(serial), f"adb disconnect {serial}: error: no such device '{serial}'"),
                (lambda: server.connect(f"127.0.0.1:{free_port()}"), "failed to connect to '127.0.0.1:"),
            ]
            for ask, message in cases:
                with self.assertRaises(PhoneError) as caught:
                    ask()
                self.assertIn(message, str(caught.exception))


if __name__ == "__main__":
    unittest.main()
