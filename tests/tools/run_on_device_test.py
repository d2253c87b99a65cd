"""tools/phone/run-on-device against a stand-in for adb and a phone: the adb
here runs each shell command on this machine, with the phone's /data and
/cache moved into a directory of the test, and the "ramsweep" it pushes
prints cycle rows and appends a log that ramsweep wrote on the emulated
phone. What the adb transport does (its commands, the exit status that
Android 6's adbd does not pass on, the terminal's line ends, pull) and the
steps and verdict around it are what is checked; the emulated phone's
system tests run the same steps with the real program."""
import os
import stat
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent
LOGS = HERE / "logs"
RUN_ON_DEVICE = HERE.parents[1] / "tools/phone/run-on-device"

FAKE_ADB = r'''#!/usr/bin/env python3
import os, shutil, subprocess, sys
phone = os.environ["FAKE_PHONE"]
args = sys.argv[1:]
with open(os.path.join(phone, "adb-calls"), "a") as calls:
    calls.write(repr(args) + "\n")
if args[:1] == ["-s"]:
    args = args[2:]
def local(text):
    return text.replace("/data/", phone + "/data/").replace("/cache/", phone + "/cache/")
if args[0] == "get-state":
    print("device")
elif args[0] == "features":
    print("cmd")  # no shell_v2: an Android 6 adbd
elif args[0] == "push":
    shutil.copy(args[1], local(args[2]))
elif args[0] == "pull":
    if not os.path.exists(local(args[1])):
        sys.exit("adb: error: failed to stat remote object")
    shutil.copy(local(args[1]), args[2])
elif args[0] == "shell":
    # Android 6's adbd: a terminal's line ends, and always status 0.
    sh = subprocess.Popen(["sh", "-c", local(" ".join(args[1:]))], stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, env=dict(os.environ, PATH=phone + "/bin:" + os.environ["PATH"]))
    for line in sh.stdout:
        sys.stdout.buffer.write(line.replace(b"\n", b"\r\n"))
        sys.stdout.flush()
    sh.wait()
elif args[0] not in ("root", "wait-for-device"):
    sys.exit(f"fake adb: {args}")
'''

# The phone's commands that this machine lacks or answers otherwise.
PHONE_BIN = {
    "id": "echo 0",
    "getenforce": "echo Enforcing",
    "setenforce": 'echo "setenforce $1" >> "$FAKE_PHONE/selinux"',
    "stop": 'echo stop >> "$FAKE_PHONE/ui"',
    "start": 'echo "start $*" >> "$FAKE_PHONE/ui"',
}

FAKE_RAMSWEEP = '''#!/bin/sh
echo PAGE_SIZE=4096
echo "max_cycles=3 max_memcount=2"
for i in 0 1 2; do echo "printing cycle: $i of 3  errors:$i"; sleep 0.2; done
cat "$FAKE_PHONE/this-run.log" >> "$FAKE_PHONE/cache/ramsweep.log"
'''


def executable(path, text):
    path.write_text(text)
    path.chmod(path.stat().st_mode | stat.S_IXUSR)


class RunOnDevice(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.top = Path(self.dir.name)
        self.phone = self.top / "phone"
        for d in ("bin", "data", "cache"):
            (self.phone / d).mkdir(parents=True)
        for name, body in PHONE_BIN.items():
            executable(self.phone / "bin" / name, f"#!/bin/sh\n{body}\n")
        self.adb_dir = self.top / "adb"
        self.adb_dir.mkdir()
        executable(self.adb_dir / "adb", FAKE_ADB)
        self.build = self.top / "build"
        (self.build / "target/install/bin").mkdir(parents=True)
        executable(self.build / "target/install/bin/ramsweep", FAKE_RAMSWEEP)

    def run_on_device(self, *args, path=None):
        env = dict(os.environ, FAKE_PHONE=str(self.phone), BUILD_ROOT=str(self.build),
                   PATH=path if path is not None else f"{self.adb_dir}:{os.environ['PATH']}")
        return subprocess.run([sys.executable, "-B", str(RUN_ON_DEVICE), *args], capture_output=True, text=True,
                              env=env, timeout=120)

    def test_the_steps_and_the_verdict_on_this_run(self):
        # the log on the phone before, what this run appends, status, verdict line
        cases = [
            ("phone-bad-memory.log", "phone-2-2.log", 0, "PASS: the run passed"),
            ("phone-2-2.log", "phone-bad-memory.log", 1, "FAIL: 1 of 1 run failed; failing page 0x48c4d000"),
        ]
        for before, this_run, status, verdict in cases:
            with self.subTest(this_run):
                (self.phone / "cache/ramsweep.log").write_bytes((LOGS / before).read_bytes())
                (self.phone / "this-run.log").write_bytes((LOGS / this_run).read_bytes())
                for f in ("adb-calls", "ui", "selinux"):
                    (self.phone / f).unlink(missing_ok=True)
                got = self.run_on_device("--serial", "EMU123", "3:2")
                self.assertEqual((got.returncode, got.stderr), (status, ""))
                lines = got.stdout.splitlines()
                steps = [line for line in lines if line.startswith("run-on-device: ")]
                self.assertEqual(steps[:6], [
                    "run-on-device: connecting to phone EMU123 (adb root)",
                    "run-on-device: pushing ramsweep to /data/local/tmp/ramsweep",
                    "run-on-device: SELinux is enforcing: permissive for the test (setenforce 0)",
                    "run-on-device: stopping the UI (stop), which holds the framebuffer",
                    "run-on-device: running ramsweep 3:2",
                    "run-on-device: starting: allocating and locking the slots (0 s)"])
                self.assertTrue(any(s.startswith("run-on-device: cycle 3 of 3, errors so far 2 (") for s in steps),
                                steps)
                self.assertIn("run-on-device: ramsweep exited with status 0", " ".join(steps))
                self.assertEqual(steps[-3:], ["run-on-device: starting the UI again (start)",
                                              "run-on-device: pulling /cache/ramsweep.log",
                                              f"run-on-device: results in {self.build}/device/EMU123:"
                                              " ramsweep.log, ramsweep.out"])
                self.assertEqual(lines[-1], verdict)
                self.assertEqual((self.phone / "ui").read_text(), "stop\nstart \n")
                self.assertEqual((self.phone / "selinux").read_text(), "setenforce 0\nsetenforce 1\n")
                self.assertTrue(os.access(self.phone / "data/local/tmp/ramsweep", os.X_OK))
                out = self.build / "device/EMU123"
                self.assertEqual((out / "ramsweep.log").read_bytes(), (LOGS / before).read_bytes()
                                 + (LOGS / this_run).read_bytes())
                self.assertIn(b"printing cycle: 2 of 3  errors:2\r\n", (out / "ramsweep.out").read_bytes())
                calls = (self.phone / "adb-calls").read_text()
                self.assertIn("['-s', 'EMU123', 'shell', '/data/local/tmp/ramsweep 3:2;"
                              " echo @@ramsweep-status $?']", calls)

    def test_what_it_refuses(self):
        # arguments, PATH, status, message on standard error
        no_adb = "/nonexistent"
        cases = [
            ([], None, 2, "tools/phone/run-on-device [--serial S] [--out DIR] CYCLES:SLOTS"),
            (["0:2"], None, 2, "CYCLES:SLOTS"),
            (["3"], None, 2, "CYCLES:SLOTS"),
            (["--serial"], None, 2, "CYCLES:SLOTS"),
            (["3:2"], no_adb, 2, "run-on-device: adb is not installed (Debian: apt-get install adb)"),
        ]
        for args, path, status, message in cases:
            with self.subTest(args):
                got = self.run_on_device(*args, path=path)
                self.assertEqual(got.returncode, status)
                self.assertIn(message, got.stderr)
                self.assertNotIn("Traceback", got.stderr)

    def test_the_ramsweep_of_the_target_build_is_needed(self):
        (self.build / "target/install/bin/ramsweep").unlink()
        got = self.run_on_device("3:2")
        self.assertEqual(got.returncode, 2)
        self.assertIn("ramsweep is not built: tools/test target builds it", got.stderr)


if __name__ == "__main__":
    unittest.main()
