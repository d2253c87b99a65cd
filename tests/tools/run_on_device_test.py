"""tools/phone/run-on-device against a stand-in for adb and a phone: the adb
here runs each shell command on this machine, with the phone's /data,
/cache, /sys and /proc/sys moved into a directory of the test, and the
"ramsweep" it pushes follows a plan: cycle rows on its terminal, a log that
ramsweep wrote on the emulated phone appended to /cache/ramsweep.log, the
phone's controls switched as ramsweep switches them, and then an end: by
itself, at the power key, or with the phone hanging or the connection
dropping. What the adb transport does (its commands, the exit status that
Android 6's adbd does not pass on, the terminal's line ends, pull), the
steps around it, the verdict on the run and the phone's state afterwards
are what is checked; the emulated phone's system tests run the same steps
with the real program."""
import os
import re
import signal
import stat
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent
LOGS = HERE / "logs"
RUN_ON_DEVICE = HERE.parents[1] / "tools/phone/run-on-device"
SERIAL = "FAKE0001"

FAKE_ADB = r'''#!/usr/bin/env python3
import os, re, shutil, signal, subprocess, sys, threading, time
phone = os.environ["FAKE_PHONE"]
args = sys.argv[1:]
def at(name):
    return os.path.join(phone, name)
with open(at("adb-calls"), "a") as calls:
    calls.write(repr(args) + "\n")
with open(at("adb-pids"), "a") as pids:
    pids.write(f"{os.getpid()}\n")
if args[:1] == ["-s"]:
    args = args[2:]
def local(text):
    return re.sub(r"(?<![\w.])/(data|cache|sys|proc/sys)/", phone + r"/\1/", text)
def die_with_group(message):
    print(message, file=sys.stderr, flush=True)
    os.killpg(os.getpgid(0), signal.SIGKILL)
if args[0] == "start-server":
    sys.exit(0)
if os.path.exists(at("hung")) or os.path.exists(at("hang-" + args[0])):
    time.sleep(3600)
if os.path.exists(at("offline")):
    if args[0] == "wait-for-device" and os.path.exists(at("comes-back")):
        os.remove(at("offline"))
        sys.exit(0)
    if args[0] == "wait-for-device":
        time.sleep(3600)
    sys.exit("error: device offline")
if os.path.exists(at("refuse-" + args[0])):
    sys.exit(open(at("refuse-" + args[0])).read().strip())
if args[0] == "get-state":
    print("device")
elif args[0] == "get-serialno":
    print("FAKE0001")
elif args[0] == "features":
    print("cmd")  # no shell_v2: an Android 6 adbd
elif args[0] == "push":
    shutil.copy(args[1], local(args[2]))
elif args[0] == "pull":
    if not os.path.exists(local(args[1])):
        sys.exit("adb: error: failed to stat remote object")
    shutil.copy(local(args[1]), args[2])
elif args[0] == "shell":
    def drop():  # the cable pulled: this connection ends, and with it the shell
        while not os.path.exists(at("offline")):
            time.sleep(0.05)
        die_with_group("error: device offline")
    threading.Thread(target=drop, daemon=True).start()
    # Android 6's adbd: a terminal's line ends, and always status 0.
    sh = subprocess.Popen(["sh", "-c", local(" ".join(args[1:]))], stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, env=dict(os.environ, PATH=phone + "/bin:" + os.environ["PATH"]))
    for line in sh.stdout:
        sys.stdout.buffer.write(line.replace(b"\n", b"\r\n"))
        sys.stdout.flush()
    sh.wait()
    # The kernel's wake_unlock: the name written there leaves wake_lock.
    unlock = open(at("sys/power/wake_unlock")).read().split()
    if unlock:
        held = [n for n in open(at("sys/power/wake_lock")).read().split() if n not in unlock]
        open(at("sys/power/wake_lock"), "w").write(" ".join(held) + ("\n" if held else ""))
        open(at("sys/power/wake_unlock"), "w").close()
elif args[0] not in ("root", "wait-for-device"):
    sys.exit(f"fake adb: {args}")
'''

# The phone's commands that this machine lacks or answers otherwise.
PHONE_BIN = {
    "id": 'cat "$FAKE_PHONE/uid" 2>/dev/null || echo 0',
    "getenforce": 'cat "$FAKE_PHONE/selinux-mode"',
    "setenforce": 'echo "setenforce $1" >> "$FAKE_PHONE/selinux"\n'
                  '[ -e "$FAKE_PHONE/selinux-stuck" ] && [ "$1" = 1 ] && exit 1\n'
                  'case $1 in 1) echo Enforcing ;; 0) echo Permissive ;; esac > "$FAKE_PHONE/selinux-mode"',
    "getprop": 'cat "$FAKE_PHONE/props/$1" 2>/dev/null || echo',
    "stop": 'echo "stop $*" >> "$FAKE_PHONE/ui"; echo stopped > "$FAKE_PHONE/props/init.svc.${1:-zygote}"',
    "start": 'echo "start $*" >> "$FAKE_PHONE/ui"; echo running > "$FAKE_PHONE/props/init.svc.${1:-zygote}"',
    "getevent": 'cat <<EOF\nadd device 1: /dev/input/event1\n  name:     "gpio-keys"\n  events:\n'
                '    KEY (0001): KEY_VOLUMEDOWN        KEY_VOLUMEUP\nadd device 2: /dev/input/event0\n'
                '  name:     "qpnp_pon"\n  events:\n    KEY (0001): KEY_POWER\nEOF',
    "sendevent": 'echo "$*" >> "$FAKE_PHONE/events"; [ "$2 $3 $4" = "1 116 1" ] && touch "$FAKE_PHONE/power"; true',
    "pidof": 'cat "$FAKE_PHONE/ramsweep.pid" 2>/dev/null',
}

# ramsweep as the plan (a shell file) has it: ROWS cycle rows with ERRORS,
# the log LOG appended, then THEN: exit (with STATUS), power (wait for the
# power key, then the farewell row), hang, drop, or nolog (the start-up
# failure of a log that cannot be opened).
FAKE_RAMSWEEP = r'''#!/bin/sh
p=$FAKE_PHONE
echo $$ > "$p/ramsweep.pid"
ROWS=0 ERRORS=0 LOG= THEN=exit STATUS=0
. "$p/plan"
max=${1%%:*}
row() { if [ "$max" = 0 ]; then echo "printing cycle: $1  errors:$ERRORS"; else echo "printing cycle: $1 of $max  errors:$ERRORS"; fi; }
echo PAGE_SIZE=4096
echo "max_cycles=$max max_memcount=${1#*:}"
echo "Adjusting taskid $$, oom_adj to non-killable"
if [ "$THEN" = nolog ]; then echo "Fail to open log file: /cache/ramsweep.log"; exit 255; fi
echo ramsweep_mode > "$p/sys/power/wake_lock"
echo stopped > "$p/props/init.svc.thermal-engine"
echo N > "$p/sys/module/msm_thermal/parameters/enabled"
echo 0 > "$p/sys/module/msm_thermal/core_control/enabled"
i=0
while [ $i -lt "$ROWS" ]; do row $i; sleep 0.1; i=$((i + 1)); done
[ -n "$LOG" ] && cat "$p/$LOG" >> "$p/cache/ramsweep.log"
waited=0
case $THEN in
    power) while [ ! -e "$p/power" ] && [ $waited -lt 600 ]; do sleep 0.1; waited=$((waited + 1)); done
           row "$ROWS" ;;
    hang) touch "$p/hung"; sleep 60 ;;
    drop) touch "$p/offline"; sleep 60 ;;
esac
# The end of a run after boot completion: core control on, thermal-engine back.
echo 1 > "$p/sys/module/msm_thermal/core_control/enabled"
echo running > "$p/props/init.svc.thermal-engine"
exit "$STATUS"
'''

FAKE_BADMEM = '''#!/bin/sh
echo "phone-badmem: pid 1: bit $2 of the word at virt 0xb58505a4 (phys 0x48c4d5a4) stuck at 0"
touch "$FAKE_PHONE/badmem-ran"
'''

FAKE_CMAKE = '''#!/bin/sh
echo "$*" >> "$CMAKE_CALLS"
case "$1" in
    -S) mkdir -p "$6"; touch "$6/CMakeCache.txt" ;;
    --build) mkdir -p "$2/ramsweep" "$2/tools/phone/guest"; cp "$FAKE_SOURCE/ramsweep" "$2/ramsweep/ramsweep"
             cp "$FAKE_SOURCE/phone-badmem" "$2/tools/phone/guest/phone-badmem" ;;
    --install) mkdir -p "$4/bin"; cp "$2/ramsweep/ramsweep" "$4/bin/ramsweep" ;;
esac
'''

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


def executable(path, text):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)
    path.chmod(path.stat().st_mode | stat.S_IXUSR)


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
        self.phone = self.top / "phone"
        for d in ("bin", "data", "cache", "props"):
            (self.phone / d).mkdir(parents=True)
        for name, body in PHONE_BIN.items():
            executable(self.phone / "bin" / name, f"#!/bin/sh\n{body}\n")
        for name, text in STATE.items():
            (self.phone / name).parent.mkdir(parents=True, exist_ok=True)
            (self.phone / name).write_text(text)
        self.adb_dir = self.top / "adb"
        executable(self.adb_dir / "adb", FAKE_ADB)
        self.build = self.top / "build"
        executable(self.build / "target/install/bin/ramsweep", FAKE_RAMSWEEP)
        executable(self.build / "target/tools/phone/guest/phone-badmem", FAKE_BADMEM)
        self.plan()

    def plan(self, before=None, **plan):
        """The phone's log before the run and ramsweep's plan for this one."""
        if before is not None:
            (self.phone / "cache/ramsweep.log").write_text(before)
        if "LOG" in plan:
            (self.phone / "this-run.log").write_text(plan["LOG"])
            plan["LOG"] = "this-run.log"
        (self.phone / "plan").write_text("".join(f"{k}={v}\n" for k, v in plan.items()))

    def environment(self, path=None):
        return dict(os.environ, FAKE_PHONE=str(self.phone), BUILD_ROOT=str(self.build),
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
        leaders = {int(p) for p in (self.phone / "adb-pids").read_text().split()}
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
                    f"run-on-device: results in {out}: ramsweep.log, run.log, ramsweep.out"])
                self.assertEqual(lines[-1], verdict)
                self.assert_put_back(got)
                self.assertEqual((self.phone / "ui").read_text(), "stop \nstart \nstart thermal-engine\n")
                self.assertEqual((self.phone / "selinux").read_text(), "setenforce 0\nsetenforce 1\n")
                self.assertTrue(os.access(self.phone / "data/local/tmp/ramsweep", os.X_OK))
                self.assertEqual((out / "ramsweep.log").read_text(), before + this_run)
                self.assertEqual((out / "run.log").read_text(), this_run)
                self.assertIn(f"printing cycle: {rows - 1} of {rows}  errors:{errors}\r\n".encode(),
                              (out / "ramsweep.out").read_bytes())
                calls = (self.phone / "adb-calls").read_text()
                self.assertIn(f"['-s', '{SERIAL}', 'shell', '/data/local/tmp/ramsweep {argument};"
                              " echo @@ramsweep-status $?']", calls)
                self.assert_nothing_left()

    def test_runs_that_did_not_finish_do_not_pass(self):
        good, bad = (LOGS / "phone-2-2.log").read_text(), (LOGS / "phone-bad-memory.log").read_text()
        cut = first_lines(LOGS / "phone-2-2.log", 31)  # up to the cycle 0 record
        cases = [  # name, plan, adb's faults, arguments, status, verdict (a pattern), put back
            ("the log cannot be opened: an older run's PASS stays out of it",
             dict(THEN="nolog"), (), ["3:2"], 2, r"INCOMPLETE: ramsweep could not start: Fail to open log file",
             True),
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
            ("run-on-device: cycle 2 of 50", dict(ROWS=2, THEN="power", LOG=good), None,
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
            self.assertIn("usage: tools/phone/run-on-device [--serial S] [--out DIR] [--minutes N] [--bad-memory]"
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
                executable(source / "ramsweep", FAKE_RAMSWEEP)
                executable(source / "phone-badmem", FAKE_BADMEM)
                if holds != "the install":
                    (target / "install/bin/ramsweep").unlink()
                    (target / "tools/phone/guest/phone-badmem").unlink()
                if holds == "ramsweep built, not installed":
                    executable(target / "ramsweep/ramsweep", FAKE_RAMSWEEP)
                self.plan("", ROWS=2, LOG=(LOGS / "phone-2-2.log").read_text())
                executable(self.top / "cmake/cmake", FAKE_CMAKE)
                env = self.environment(f"{self.adb_dir}:{self.top / 'cmake'}:{os.environ['PATH']}")
                env.update(CMAKE_CALLS=str(calls), FAKE_SOURCE=str(source), JOBS="1")
                got = subprocess.run([sys.executable, "-B", str(RUN_ON_DEVICE), "2:2"], capture_output=True,
                                     text=True, env=env, timeout=120)
                self.assertEqual(got.returncode, 0, got.stdout + got.stderr)
                self.assertEqual(calls.read_text().replace(str(target), "TARGET").splitlines()
                                 if calls.exists() else [], expected)


if __name__ == "__main__":
    unittest.main()
