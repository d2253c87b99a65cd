"""tools/phone/run-on-device against stand-ins for adb and phones
(run_on_device/): the adb there runs each shell command on this machine,
with a phone's /data, /cache, /sys and /proc/sys moved into a folder of the
test, and the "ramsweep" it pushes follows a plan: its terminal as
ramsweep prints it, a log that ramsweep wrote on the emulated phone
appended to /cache/ramsweep.log, the phone's controls switched as ramsweep
switches them, and then an end: by itself, at the power key, or with the
phone hanging, the connection dropping or ramsweep stuck. What the adb
transport does (its commands, the exit status that Android 6's adbd does
not pass on, the terminal's line ends, pull, root), the steps around it,
the verdict on the run and the phone's state afterwards are what is
checked; the emulated phone's system tests run the same steps with the
real program."""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent
LOGS = HERE / "logs"
STANDINS = HERE / "run_on_device"
RUN_ON_DEVICE = HERE.parents[1] / "tools/phone/run-on-device"
SERIAL = "FAKE0001"
SERVER_PORT = "15038"  # the tests' adb server; the stand-in refuses the user's, on 5037

# The phone as found: its state before the run, which it must have after.
STATE = {
    "selinux-mode": "Enforcing\n",
    "props/init.svc.zygote": "running\n",
    "props/init.svc.thermal-engine": "running\n",
    "sys/module/msm_thermal/parameters/enabled": "Y\n",
    "sys/module/msm_thermal/core_control/enabled": "1\n",
    "sys/power/wake_lock": "",
    "sys/power/wake_unlock": "",
    "proc/sys/fs/protected_hardlinks": "1\n",
    "proc/sys/kernel/random/boot_id": "6c1e7a55-0000-4000-8000-000000000001\n",
}


def installed(source, path):
    path.parent.mkdir(parents=True, exist_ok=True)
    shutil.copy(source, path)


def first_lines(path, count):
    return "".join(path.read_text().splitlines(keepends=True)[:count])


def left_running(leaders):
    """Processes still alive in the process groups of the stand-in adb's runs."""
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            fields = (entry / "stat").read_text().rsplit(")", 1)[1].split()
        except OSError:
            continue
        state, pgid = fields[0], int(fields[2])
        if pgid in leaders and state != "Z":
            found.append(int(entry.name))
    return found


class RunOnDevice(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.top = Path(self.dir.name)
        self.phones = self.top / "phones"
        self.phone = self.add_phone(SERIAL)
        self.adb_dir = STANDINS / "adb"
        self.build = self.top / "build"
        installed(STANDINS / "phone/ramsweep", self.build / "target/install/bin/ramsweep")
        installed(STANDINS / "phone/phone-badmem", self.build / "target/tools/phone/guest/phone-badmem")
        self.plan()

    def add_phone(self, name):
        """A phone as found, in the state that it must have again after the run."""
        phone = self.phones / name
        for d in ("data", "cache", "props"):
            (phone / d).mkdir(parents=True)
        for file, text in STATE.items():
            (phone / file).parent.mkdir(parents=True, exist_ok=True)
            (phone / file).write_text(text)
        return phone

    def plan(self, before=None, phone=None, **plan):
        """The phone's log before the run and ramsweep's plan for this one."""
        phone = phone or self.phone
        if before is not None:
            (phone / "cache/ramsweep.log").write_text(before)
        if "LOG" in plan:
            (phone / "this-run.log").write_text(plan["LOG"])
            plan["LOG"] = "this-run.log"
        (phone / "plan").write_text("".join(f"{k}={v}\n" for k, v in plan.items()))

    def environment(self, path=None):
        return dict(os.environ, FAKE_PHONES=str(self.phones), BUILD_ROOT=str(self.build),
                    ANDROID_ADB_SERVER_PORT=SERVER_PORT,
                    PATH=path if path is not None else f"{self.adb_dir}:{os.environ['PATH']}")

    def run_on_device(self, *args, path=None):
        return subprocess.run([sys.executable, "-B", str(RUN_ON_DEVICE), *args], capture_output=True, text=True,
                              env=self.environment(path), timeout=120)

    def interrupted(self, args, when):
        """run-on-device given ^C (SIGINT, as the terminal sends it) once a
        line of its output holds `when`."""
        runner = subprocess.Popen([sys.executable, "-B", str(RUN_ON_DEVICE), *args], stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True, env=self.environment())
        lines = []
        for line in runner.stdout:
            lines.append(line)
            if when in line:
                runner.send_signal(signal.SIGINT)
                break
        out, err = runner.communicate(timeout=120)
        return subprocess.CompletedProcess(args, runner.returncode, "".join(lines) + out, err)

    def results(self):
        runs = sorted((self.build / "device" / SERIAL).iterdir())
        self.assertEqual(len(runs), 1, runs)
        self.assertRegex(runs[0].name, r"^\d{8}-\d{6}$")
        return runs[0]

    def state(self):
        return {name: (self.phone / name).read_text() for name in STATE}

    def assert_put_back(self, got):
        self.assertEqual(self.state(), STATE, got.stdout)
        self.assertNotIn("could not put back", got.stdout)

    def assert_nothing_left(self):
        leaders = {int(p) for p in (self.phones / "adb-pids").read_text().split()}
        self.assertEqual(left_running(leaders), [])

    def test_the_steps_and_the_verdict_on_this_run(self):
        good, bad = (LOGS / "phone-2-2.log").read_text(), (LOGS / "phone-bad-memory.log").read_text()
        cases = [  # the log before, this run's log, argument, errors shown, status, verdict line
            (bad, good, "2:2", 0, 0, "PASS: 2 of 2 cycles over 56 MB, no failure"),
            (good, bad, "3:2", 3, 1, "FAIL: 1 of 1 run failed; failing page 0x48c4d000"),
        ]
        for before, this_run, argument, errors, status, verdict in cases:
            with self.subTest(argument):
                self.setUp()
                rows = int(argument.split(":")[0])
                self.plan(before, LOG=this_run, ROWS=rows, ERRORS=errors)
                got = self.run_on_device("--serial", SERIAL, argument)
                self.assertEqual((got.returncode, got.stderr), (status, ""), got.stdout)
                lines = got.stdout.splitlines()
                steps = [line for line in lines if line.startswith("run-on-device: ")]
                self.assertEqual(steps[:6], [
                    f"run-on-device: connecting to phone {SERIAL} (adb root)",
                    "run-on-device: the phone before the run: SELinux Enforcing, UI running, thermal-engine running,"
                    " core control 1, msm_thermal Y, wake lock ramsweep_mode not held",
                    "run-on-device: pushing ramsweep to /data/local/tmp/ramsweep",
                    "run-on-device: SELinux is enforcing: permissive for the test (setenforce 0)",
                    "run-on-device: stopping the UI (stop), which holds the framebuffer",
                    f"run-on-device: running ramsweep {argument}"])
                # The first progress line: "starting" when the first look
                # comes before ramsweep's first cycle row, which on a loaded
                # machine it need not.
                self.assertRegex(steps[6], r"^run-on-device: (starting: allocating and locking the slots"
                                           r"|cycle \d+ of \d+, errors so far \d+) \(\d+ s\)$")
                self.assertTrue(any(s.startswith(f"run-on-device: cycle {rows} of {rows}, errors so far {errors} (")
                                    for s in steps), steps)
                self.assertIn("run-on-device: ramsweep exited with status 0", " ".join(steps))
                out = self.results()
                self.assertEqual(steps[-4:], [
                    "run-on-device: putting the phone back (SELinux, the UI, thermal-engine, core control,"
                    " msm_thermal, the wake lock)",
                    "run-on-device: the phone as before: SELinux Enforcing, UI running, thermal-engine running,"
                    " core control 1, msm_thermal Y, wake lock ramsweep_mode not held",
                    "run-on-device: pulling /cache/ramsweep.log",
                    f"run-on-device: results in {out}: ramsweep.log, run.log, ramsweep.out, verdict.json"])
                self.assertEqual(lines[-1], verdict)
                self.assert_put_back(got)
                self.assertEqual((self.phone / "ui").read_text(), "stop \nstart \nstart thermal-engine\n")
                self.assertEqual((self.phone / "selinux").read_text(), "setenforce 0\nsetenforce 1\n")
                self.assertTrue(os.access(self.phone / "data/local/tmp/ramsweep", os.X_OK))
                self.assertEqual((out / "ramsweep.log").read_text(), before + this_run)
                self.assertEqual((out / "run.log").read_text(), this_run)
                self.assertIn(f"printing cycle: {rows - 1} of {rows}  errors:{errors}\r\n".encode(),
                              (out / "ramsweep.out").read_bytes())
                calls = (self.phones / "adb-calls").read_text()
                self.assertIn(f"['-s', '{SERIAL}', 'shell', '/data/local/tmp/ramsweep {argument};"
                              " echo @@ramsweep-status $?']", calls)
                self.assert_nothing_left()

    def test_runs_that_did_not_finish_do_not_pass(self):
        good, bad = (LOGS / "phone-2-2.log").read_text(), (LOGS / "phone-bad-memory.log").read_text()
        cut = first_lines(LOGS / "phone-2-2.log", 31)  # up to the cycle 0 record
        cases = [  # name, plan, adb's faults, arguments, status, verdict (a pattern), put back
            ("the log cannot be opened: an older run's PASS stays out of it",
             dict(START=STANDINS / "phone/start-no-log.out", STATUS=255), (), ["3:2"], 2,
             r"INCOMPLETE: ramsweep could not start: Fail to open log file", True),
            ("no framebuffer: the cause ramsweep printed, not the shell's status line",
             dict(START=STANDINS / "phone/start-no-framebuffer.out", STATUS=255), (), ["3:2"], 2,
             r"INCOMPLETE: ramsweep could not start: screen_init: fb_open failed", True),
            ("a start that fails otherwise: the last line ramsweep printed",
             dict(START=STANDINS / "phone/start-crash.out", STATUS=139), (), ["3:2"], 2,
             r"INCOMPLETE: ramsweep could not start \(status 139\): Segmentation fault", True),
            ("the log ends after the cycle 0 record",
             dict(ROWS=3, LOG=cut), (), ["3:2"], 2, r"INCOMPLETE: the log ends after cycle 0 of 3", True),
            ("ended by a signal (status 130)",
             dict(ROWS=1, STATUS=130, LOG=cut), (), ["3:2"], 2,
             r"INCOMPLETE: ramsweep ended with status 130 after 1 of 3 cycles", True),
            ("the log ends with the interruption line of a signal",
             dict(ROWS=1, LOG=(LOGS / "phone-sigterm.log").read_text()), (), ["1:1"], 2,
             r"INCOMPLETE: interrupted by signal 0xf after 1 of 1 cycles", True),
            ("the phone hangs during the run",
             dict(ROWS=1, THEN="hang", LOG=cut), (), ["--answer-seconds", "1", "3:2"], 2,
             r"INCOMPLETE: the phone stopped answering after \d+ s", False),
            ("the connection drops and comes back",
             dict(ROWS=1, THEN="drop", LOG=cut), ("comes-back",), ["--answer-seconds", "5", "3:2"], 2,
             r"INCOMPLETE: the connection to the phone ended while ramsweep ran after \d+ s", True),
            ("the connection drops for good",
             dict(ROWS=1, THEN="drop", LOG=cut), (), ["--answer-seconds", "1", "3:2"], 2,
             r"INCOMPLETE: the connection to the phone ended while ramsweep ran after \d+ s", False),
            ("the push is refused",
             dict(ROWS=2, LOG=good), ("refuse-push",), ["3:2"], 2,
             r"INCOMPLETE: pushing ramsweep failed: adb push ramsweep /data/local/tmp/ramsweep: remote couldn't"
             r" create file: Read-only file system", True),
            ("the failures count even when the run did not finish",
             dict(ROWS=2, ERRORS=1, STATUS=130, LOG=bad), (), ["3:2"], 1,
             r"FAIL: 1 of 1 run failed; failing page 0x48c4d000 \(and the run is incomplete: ramsweep ended with"
             r" status 130 after 3 of 3 cycles\)", True),
        ]
        for name, plan, faults, args, status, verdict, put_back in cases:
            with self.subTest(name):
                self.setUp()
                self.plan(good, **plan)
                for fault in faults:
                    (self.phone / fault).write_text("remote couldn't create file: Read-only file system\n")
                got = self.run_on_device(*args)
                self.assertEqual(got.returncode, status, got.stdout + got.stderr)
                self.assertRegex(got.stdout.splitlines()[-1], "^" + verdict + "$")
                self.assertNotIn("Traceback", got.stderr)
                if put_back:
                    self.assert_put_back(got)
                    if "push" not in name:
                        out = self.results()
                        self.assertEqual((out / "ramsweep.log").read_text(), good + plan.get("LOG", ""))
                else:
                    self.assertIn("did not come back: it may still run ramsweep", got.stdout)
                self.assert_nothing_left()

    def test_a_refusal_says_what_is_left_as_it_was(self):
        # setenforce 1 refused after the run: the one line names it
        self.plan((LOGS / "phone-2-2.log").read_text(), ROWS=2, LOG=(LOGS / "phone-2-2.log").read_text())
        (self.phone / "selinux-stuck").touch()
        (self.phone / "selinux-mode").write_text("Enforcing\n")
        got = self.run_on_device("2:2")
        self.assertEqual(got.returncode, 0, got.stdout)
        self.assertIn("run-on-device: could not put back: SELinux Permissive (was Enforcing)", got.stdout)

    def test_ctrl_c(self):
        good = (LOGS / "phone-2-2.log").read_text()
        cases = [  # when ^C comes, plan, adb fault, verdict line, what the phone ran
            # two cycles done, the third waits for the power key
            ("run-on-device: cycle 3 of 50", dict(ROWS=2, THEN="power", LOG=good), None,
             "INCOMPLETE: stopped by the user after 2 of 50 cycles", True),
            ("run-on-device: pushing ramsweep", dict(ROWS=2), "hang-push",
             "INCOMPLETE: stopped by the user while pushing ramsweep", False),
        ]
        for when, plan, fault, verdict, ran in cases:
            with self.subTest(when):
                self.setUp()
                self.plan("", **plan)
                if fault:
                    (self.phone / fault).touch()
                got = self.interrupted(["50:2"], when)
                self.assertEqual(got.returncode, 2, got.stdout + got.stderr)
                self.assertEqual(got.stdout.splitlines()[-1], verdict)
                self.assertNotIn("Traceback", got.stderr)
                self.assert_put_back(got)
                self.assert_nothing_left()
                if ran:  # the power key, as a person stops ramsweep
                    self.assertEqual((self.phone / "events").read_text(), "/dev/input/event0 1 116 1\n"
                                     "/dev/input/event0 0 0 0\n/dev/input/event0 1 116 0\n/dev/input/event0 0 0 0\n")
                    self.assertEqual((self.results() / "run.log").read_text(), good)
                else:
                    self.assertFalse((self.phone / "selinux").exists(), "SELinux was touched")

    def test_a_run_bounded_in_minutes(self):
        good = (LOGS / "phone-2-2.log").read_text()
        cases = [  # plan, status, verdict
            (dict(ROWS=2, THEN="power", LOG=good), 0,
             "PASS: 2 whole cycles over 56 MB in 0.01 minutes, no failure (stopped at the time limit)"),
            (dict(ROWS=0, THEN="power"), 2, "INCOMPLETE: stopped at the time limit (0.01 minutes) before a whole cycle ran"),
        ]
        for plan, status, verdict in cases:
            with self.subTest(verdict):
                self.setUp()
                self.plan("", **plan)
                got = self.run_on_device("--minutes", "0.01", "0:2")
                self.assertEqual(got.returncode, status, got.stdout + got.stderr)
                self.assertEqual(got.stdout.splitlines()[-1], verdict)
                self.assertIn("run-on-device: the time limit (0.01 minutes) is reached: stopping ramsweep with the power key", got.stdout)
                self.assertIn("/dev/input/event0 1 116 1\n", (self.phone / "events").read_text())
                self.assert_put_back(got)

    def test_the_bad_memory_self_test(self):
        good, bad = (LOGS / "phone-2-2.log").read_text(), (LOGS / "phone-bad-memory.log").read_text()
        cases = [  # this run's log, status, verdict
            (bad, 1, "FAIL: 1 of 1 run failed; failing page 0x48c4d000"),
            (good, 2, "INCOMPLETE: no failure found over the stuck word's page 0x48c4d000:"
                      " the chain misses failures"),
        ]
        for log, status, verdict in cases:
            with self.subTest(verdict):
                self.setUp()
                self.plan("", ROWS=3 if log == bad else 2, LOG=log)
                got = self.run_on_device("--bad-memory", "3:2" if log == bad else "2:2")
                self.assertEqual(got.returncode, status, got.stdout + got.stderr)
                self.assertEqual(got.stdout.splitlines()[-1], verdict)
                self.assertTrue(os.access(self.phone / "data/local/tmp/phone-badmem", os.X_OK))
                self.assertTrue((self.phone / "badmem-ran").exists())
                self.assertIn("run-on-device: phone-badmem: pid 1: bit 13 of the word at virt 0xb58505a4"
                              " (phys 0x48c4d5a4) stuck at 0", got.stdout)
                self.assertIn("stuck at 0", (self.results() / "badmem.out").read_text())

    def test_a_warning_for_unprotected_hard_links(self):
        (self.phone / "proc/sys/fs/protected_hardlinks").write_text("0\n")
        self.plan("", ROWS=2, LOG=(LOGS / "phone-2-2.log").read_text())
        got = self.run_on_device("2:2")
        self.assertEqual(got.returncode, 0, got.stdout)
        self.assertIn("run-on-device: warning: fs.protected_hardlinks is 0 on the phone", got.stdout)

    def test_what_it_refuses(self):
        # arguments, PATH, status, message on standard error
        no_adb = "/nonexistent"
        cases = [
            ([], None, 2, "run-on-device: the following arguments are required: CYCLES:SLOTS (--help for the usage)"),
            (["0:2"], None, 2, "run-on-device: CYCLES is 1 or more (0, no cycle limit, only with --minutes)"),
            (["3"], None, 2, "run-on-device: argument CYCLES:SLOTS: two numbers with a colon, not '3'"),
            (["--serial"], None, 2, "run-on-device: argument --serial: expected one argument"),
            (["--minutes", "-1", "3:2"], None, 2, "run-on-device: argument --minutes: not a positive number"),
            (["3:2", "4:1"], None, 2, "run-on-device: unrecognized arguments: 4:1"),
            (["3:2"], no_adb, 2, "run-on-device: adb is not installed (Debian: apt-get install adb)"),
        ]
        for args, path, status, message in cases:
            with self.subTest(args):
                got = self.run_on_device(*args, path=path)
                self.assertEqual(got.returncode, status)
                self.assertTrue(got.stderr.startswith(message), got.stderr)
                self.assertEqual(len(got.stderr.splitlines()), 1, got.stderr)
        for word in ("--help", "-h"):
            got = self.run_on_device(word)
            self.assertEqual((got.returncode, got.stderr), (0, ""))
            self.assertIn("usage: tools/phone/run-on-device [--serial S | --all] [--out DIR] [--minutes N] [--bad-memory]"
                          " CYCLES:SLOTS", got.stdout)

    def test_it_installs_or_builds_what_it_pushes(self):
        cases = [  # what the target build holds, what run-on-device must ask of cmake (in TARGET)
            ("the install", []),
            ("ramsweep built, not installed", ["--install TARGET --prefix TARGET/install"]),
            ("nothing", [f"-S {RUN_ON_DEVICE.parents[2]} --preset target -B TARGET",
                         "--build TARGET -j 1 --target ramsweep stacker pkgfeed",
                         "--install TARGET --prefix TARGET/install"]),
        ]
        for holds, expected in cases:
            with self.subTest(holds):
                self.setUp()
                calls, source, target = self.top / "cmake-calls", self.top / "source", self.build / "target"
                installed(STANDINS / "phone/ramsweep", source / "ramsweep")
                installed(STANDINS / "phone/phone-badmem", source / "phone-badmem")
                if holds != "the install":
                    (target / "install/bin/ramsweep").unlink()
                    (target / "tools/phone/guest/phone-badmem").unlink()
                if holds == "ramsweep built, not installed":
                    installed(STANDINS / "phone/ramsweep", target / "ramsweep/ramsweep")
                self.plan("", ROWS=2, LOG=(LOGS / "phone-2-2.log").read_text())
                env = self.environment(f"{self.adb_dir}:{STANDINS / 'cmake'}:{os.environ['PATH']}")
                env.update(CMAKE_CALLS=str(calls), FAKE_SOURCE=str(source), JOBS="1")
                got = subprocess.run([sys.executable, "-B", str(RUN_ON_DEVICE), "2:2"], capture_output=True,
                                     text=True, env=env, timeout=120)
                self.assertEqual(got.returncode, 0, got.stdout + got.stderr)
                self.assertEqual(calls.read_text().replace(str(target), "TARGET").splitlines()
                                 if calls.exists() else [], expected)


if __name__ == "__main__":
    unittest.main()
