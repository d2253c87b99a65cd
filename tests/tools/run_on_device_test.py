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
import ctypes
import json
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
SERVER_PORT = "15038"  # the adb server the tests name: the stand-in refuses adb's default, 5037, the user's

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
    # The emulated phone's memory map: qemu's virt board with 512 MiB.
    "proc/iomem": (LOGS.parent / "iomem/virt-512m").read_text(),
    "proc/device-tree/#address-cells": "\0\0\0\2",
    "proc/device-tree/#size-cells": "\0\0\0\2",
}


def installed(source, path):
    path.parent.mkdir(parents=True, exist_ok=True)
    shutil.copy(source, path)


def first_lines(path, count):
    return "".join(path.read_text().splitlines(keepends=True)[:count])


def become_subreaper():
    """Makes this process the one that the orphans of its descendants are
    given to (PR_SET_CHILD_SUBREAPER), so that whatever run-on-device leaves
    behind stays below it, where descendants() finds it."""
    if ctypes.CDLL(None, use_errno=True).prctl(36, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")


def processes():
    """pid -> (parent, process group, state) of every process."""
    found = {}
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                fields = (entry / "stat").read_text().rsplit(")", 1)[1].split()
            except OSError:
                continue
            found[int(entry.name)] = int(fields[1]), int(fields[2]), fields[0]
    return found


def descendants():
    """The processes below this one that still run; the orphans below it
    that have ended are reaped."""
    table = processes()
    running, below = [], [os.getpid()]
    while below:
        parent = below.pop()
        for pid, (ppid, _, state) in table.items():
            if ppid == parent:
                below.append(pid)
                if state != "Z":
                    running.append(pid)
                elif ppid == os.getpid():
                    os.waitpid(pid, os.WNOHANG)
    return running


def left_running(leaders):
    """Processes still alive in the process groups of the stand-in adb's runs."""
    return [pid for pid, (_, pgid, state) in processes().items() if pgid in leaders and state != "Z"]


class Phones(unittest.TestCase):
    """The stand-ins of one test: a phone (more with add_phone), a target
    build that holds the stand-in ramsweep, run-on-device run against them."""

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

    def interrupted(self, args, when, number=signal.SIGINT):
        """run-on-device given ^C (SIGINT, as the terminal sends it), or
        another signal, once its output has had a line holding `when` (each
        of them, for several)."""
        runner = subprocess.Popen([sys.executable, "-B", str(RUN_ON_DEVICE), *args], stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True, env=self.environment())
        lines, waiting = [], {when} if isinstance(when, str) else set(when)
        for line in runner.stdout:
            lines.append(line)
            waiting = {w for w in waiting if w not in line}
            if not waiting:
                runner.send_signal(number)
                break
        out, err = runner.communicate(timeout=120)
        return subprocess.CompletedProcess(args, runner.returncode, "".join(lines) + out, err)

    def results(self):
        return self.results_of(SERIAL)

    def results_of(self, name):
        runs = sorted((self.build / "device" / name).iterdir())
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
        left = descendants()
        for pid in left:
            os.kill(pid, signal.SIGKILL)
        self.assertEqual(left, [], "processes that run-on-device left behind")


class OnePhone(Phones):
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
                    f"run-on-device: results in {out}: ramsweep.log, run.log, ramsweep.out, verdict.json, iomem,"
                    " device-tree-cells" + (", reserved-memory.dtsi, reserved-memory-overlay.dts" if status == 1 else "")])
                self.assertEqual(lines[-1], verdict)
                word, reason = verdict.split(": ", 1)
                failing = ["0x48c4d000"] if status == 1 else []
                self.assertEqual(json.loads((out / "verdict.json").read_text()), {
                    "serial": SERIAL, "verdict": word, "reason": reason, "status": status, "cycles_asked": rows,
                    "cycles_done": rows, "failing_pages": failing,
                    "reservation": "memmap=4K$0x48c4d000" if failing else None,
                    # From the phone's iomem and cells, which the session keeps in the run folder.
                    "reserved_memory": ("/ {\n\treserved-memory {\n\t\t#address-cells = <2>;\n\t\t#size-cells = <2>;"
                                        "\n\t\tranges;\n\t\tbad_dram_48c4d000: bad-dram@48c4d000 {\n"
                                        "\t\t\treg = <0x0 0x48c4d000 0x0 0x1000>;\n\t\t\tno-map;\n\t\t};\n\t};\n};\n"
                                        if failing else None),
                    "mem_banks": "mem=143668K@0x40000000 mem=380616K@0x48c4e000" if failing else None})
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

    def test_a_refusal_says_what_is_left_as_it_was(self):
        # setenforce 1 refused after the run: the one line names it
        self.plan((LOGS / "phone-2-2.log").read_text(), ROWS=2, LOG=(LOGS / "phone-2-2.log").read_text())
        (self.phone / "selinux-stuck").touch()
        (self.phone / "selinux-mode").write_text("Enforcing\n")
        got = self.run_on_device("2:2")
        self.assertEqual(got.returncode, 0, got.stdout)
        self.assertIn("run-on-device: could not put back: SELinux Permissive (was Enforcing)", got.stdout)

    def test_one_count_of_cycles(self):
        # A run without a cycle limit, stopped at its deadline after 13
        # cycles; its log's records are of cycles 0 and 10. The last
        # progress line, the report's text on this run, the verdict and
        # verdict.json all count the 13 that the screen and the pass lines show.
        self.plan("", ROWS=13, THEN="power", PAUSE=0.05, LOG=(LOGS / "phone-endless.log").read_text())
        got = self.run_on_device("--minutes", "0.01", "0:2")
        self.assertEqual(got.returncode, 0, got.stdout + got.stderr)
        lines = got.stdout.splitlines()
        self.assertEqual(lines[-1], "PASS: 13 whole cycles over 56 MB in 0.01 minutes, no failure"
                                    " (stopped at the time limit)")
        shown = [line for line in lines if re.match(r"run-on-device: cycle \d+", line)]
        self.assertRegex(shown[-1], r"^run-on-device: cycle 13, errors so far 0 \(\d+ s\)$")
        self.assertIn("    serial EMU0000PHONE1; 13 cycles over 56 MB; 0 failing slot passes;"
                      " 20261221-02:35:40 to 20261221-02:35:58", lines)
        out = self.results()
        transcript = (out / "ramsweep.out").read_bytes().decode()
        self.assertEqual(transcript.count("Pass mem test\r\n"), 13 * 2)
        self.assertIn("printing cycle: 13  errors:0\r\n", transcript)
        self.assertEqual(json.loads((out / "verdict.json").read_text())["cycles_done"], 13)

    def test_a_serial_names_a_folder_only_when_it_is_a_plain_name(self):
        # What `adb devices` lists comes from the phone: a serial of ".."
        # wrote the results one level above --out.
        for serial in ("..", ".", "a/../..", "\x1b]0;owned\x07", "-rf"):
            with self.subTest(serial=serial):
                self.setUp()
                (self.phone / "serial").write_text(serial)
                self.plan("", ROWS=2, LOG=(LOGS / "phone-2-2.log").read_text())
                results = self.top / "results"
                got = self.run_on_device("--out", str(results), "2:2")
                self.assertEqual(got.returncode, 0, got.stdout + got.stderr)
                self.assertEqual(sorted(p.name for p in self.top.iterdir()), ["build", "phones", "results"])
                self.assertEqual([p.name for p in results.iterdir()], ["phone"])
                runs = list((results / "phone").iterdir())
                self.assertEqual([sorted(p.name for p in r.iterdir()) for r in runs],
                                 [["device-tree-cells", "iomem", "ramsweep.log", "ramsweep.out", "run.log",
                                   "verdict.json"]])
                self.assertIn(f'run-on-device: the serial "{serial.replace(chr(27), chr(92) + "033").replace(chr(7), chr(92) + "a")}" names no folder: the results'
                              " go under phone/", got.stdout)

    def test_what_a_phone_says_is_printed_with_its_control_characters_visible(self):
        # Escape sequences and line ends from a phone set the terminal's
        # title, draw a line that looks like a verdict or hide others: they
        # reach the terminal as ls -b writes them.
        hostile = "\x1b]0;owned\x07\x1b[2KPASS: all good\x1b[8m"
        shown = "\\033]0;owned\\a\\033[2KPASS: all good\\033[8m"
        cases = [  # what the phone says where, the line that must show it
            ("selinux-mode", hostile + "Permissive\n", ["2:2"],
             "run-on-device: the phone before the run: SELinux " + shown + "Permissive, UI running"),
            ("refuse-push", "remote couldn't create file\n" + hostile, ["2:2"],
             "INCOMPLETE: pushing ramsweep failed: adb push ramsweep /data/local/tmp/ramsweep: remote couldn't"
             " create file\\n" + shown),
            ("badmem-says", hostile + "\n", ["--bad-memory", "2:2"],
             "run-on-device: phone-badmem found no locked slot: " + shown),
            ("start.out", hostile + "\n", ["2:2"], "INCOMPLETE: ramsweep could not start (status 1): " + shown),
        ]
        for file, text, args, line in cases:
            with self.subTest(file):
                self.setUp()
                (self.phone / file).write_text(text)
                plan = dict(START=self.phone / "start.out", STATUS=1) if file == "start.out" else {}
                self.plan("", ROWS=2, LOG=(LOGS / "phone-2-2.log").read_text(), **plan)
                got = self.run_on_device(*args)
                self.assertNotRegex(got.stdout + got.stderr, "[\x00-\x08\x0b-\x1f\x7f]")
                self.assertTrue(any(l.startswith(line) for l in got.stdout.splitlines()), got.stdout)
                self.assertFalse([l for l in got.stdout.splitlines() if l.startswith("PASS: all good")], got.stdout)

    def test_a_big_log_costs_no_more_memory_than_a_small_one(self):
        # The phone's log holds 128 MiB of older runs: it is pulled before
        # and after the run and this run's lines cut from it on disk.
        good = (LOGS / "phone-2-2.log").read_bytes()
        with open(self.phone / "cache/ramsweep.log", "wb") as f:
            for _ in range((128 << 20) // len(good) + 1):
                f.write(good)
        self.plan(None, ROWS=2, LOG=good.decode())
        runner = subprocess.Popen([sys.executable, "-B", str(RUN_ON_DEVICE), "2:2"], stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, env=self.environment())
        with runner.stdout:
            out = runner.stdout.read().decode()
        _, status, usage = os.wait4(runner.pid, 0)
        runner.returncode = os.waitstatus_to_exitcode(status)
        self.assertEqual(runner.returncode, 0, out)
        self.assertEqual((self.results() / "run.log").read_bytes(), good)
        # ru_maxrss: the largest of run-on-device and the commands it waited for, in KiB
        self.assertLess(usage.ru_maxrss, 100 << 10, "run-on-device held the log in memory")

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
        # phone-badmem holds a word at 0: the run must end FAIL with that
        # word's page, and anything else INCOMPLETE, also when the failures
        # come from the terminal alone (the log was replaced during the run,
        # so this run's lines cannot be told apart).
        good, bad = (LOGS / "phone-2-2.log").read_text(), (LOGS / "phone-bad-memory.log").read_text()
        cases = [  # the log before, ramsweep's plan, argument, status, verdict
            ("", dict(ROWS=3, LOG=bad), "3:2", 1, "FAIL: 1 of 1 run failed; failing page 0x48c4d000"),
            ("", dict(ROWS=2, LOG=good), "2:2", 2,
             "INCOMPLETE: no failure found over the stuck word's page 0x48c4d000: the chain misses failures"),
            (good, dict(ROWS=3, ERRORS=3, LOG=bad, REPLACE=1), "3:2", 2,
             "INCOMPLETE: 1 of 1 run failed (failing slot passes without an address); the stuck word's page"
             " 0x48c4d000 is not among them"),
        ]
        for before, plan, argument, status, verdict in cases:
            with self.subTest(verdict):
                self.setUp()
                self.plan(before, **plan)
                got = self.run_on_device("--bad-memory", argument)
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
            # ramsweep's atoi reads ASCII digits alone: an Arabic-Indic 3 would have been no cycle limit
            (["\u0663:2"], None, 2, "run-on-device: argument CYCLES:SLOTS: two numbers with a colon, not '\u0663:2'"),
            (["3:9999"], None, 2, "run-on-device: argument CYCLES:SLOTS: at most 999 slots, not '3:9999'"),
            (["1000000:2"], None, 2, "run-on-device: argument CYCLES:SLOTS: at most 999999 cycles, not '1000000:2'"),
            (["3:" + "9" * 5000], None, 2, "run-on-device: argument CYCLES:SLOTS: at most 999 slots, not '3:999"),
            (["--serial"], None, 2, "run-on-device: argument --serial: expected one argument"),
            (["--minutes", "-1", "3:2"], None, 2, "run-on-device: argument --minutes: not a positive number"),
            (["--minutes", "100000", "0:2"], None, 2,
             "run-on-device: argument --minutes: less than 100000 minutes, not '100000'"),
            (["--answer-seconds", "0", "3:2"], None, 2,
             "run-on-device: argument --answer-seconds: not a positive number of seconds: '0'"),
            (["3:2", "4:1"], None, 2, "run-on-device: unrecognized arguments: 4:1"),
            (["--all", "--serial", "X", "3:2"], None, 2,
             "run-on-device: argument --serial: not allowed with argument --all"),
            (["--bad-memory-at", "0x48c4d5a2", "3:2"], None, 2,
             "run-on-device: argument --bad-memory-at: 0x48c4d5a2 is not the address of a word (a multiple of 4)"),
            (["--bad-memory-at", "48c4d5a4", "3:2"], None, 2, "run-on-device: argument --bad-memory-at: 0x and hex"
             " digits below 0x10000000000 (40 bits), not '48c4d5a4'"),
            (["--bad-memory-at", "0x10000000000", "3:2"], None, 2,
             "run-on-device: argument --bad-memory-at: 0x and hex digits below 0x10000000000 (40 bits)"),
            (["--bad-memory-at", "0x" + "f" * 5000, "3:2"], None, 2,
             "run-on-device: argument --bad-memory-at: 0x and hex digits below 0x10000000000 (40 bits)"),
            (["--bad-memory-at", "-0x4", "3:2"], None, 2, "run-on-device: argument --bad-memory-at: expected one"),
            (["--bad-memory", "--bad-memory-at", "0x4", "3:2"], None, 2,
             "run-on-device: argument --bad-memory-at: not allowed with argument --bad-memory"),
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
            self.assertIn("usage: tools/phone/run-on-device [--serial S | --all] [--out DIR] [--minutes N]\n"
                          "                                   [--bad-memory | --bad-memory-at 0xADDRESS] CYCLES:SLOTS",
                          got.stdout)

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


class PhoneFacts(Phones):
    """What the session learns of the phone for the report's reservations
    (its memory map) and a fault at a physical address (phone-badmem
    --physical), as a phone may give them."""

    def test_the_phones_memory_map_is_kept_and_nonsense_left_out_in_one_line(self):
        good, bad = (LOGS / "phone-2-2.log").read_text(), (LOGS / "phone-bad-memory.log").read_text()
        iomem = STATE["proc/iomem"]
        no_map = "run-on-device: the phone's /proc/iomem is no memory map ("
        no_cells = "run-on-device: the phone's device tree cells make no sense ("
        lines = "".join(f"{a:08x}-{a + 0xfff:08x} : System RAM\n" for a in range(0x40000000, 0x60000000, 0x1000))
        cases = [  # what, the phone's files (None: removed, "FIFO"), the iomem kept, the cells kept, the line said
            ("as the emulated phone has them", {}, iomem, "2 2\n", None),
            ("no /proc/iomem", {"proc/iomem": None}, None, "2 2\n", no_map + "status 1: cat: "),
            ("text that is no memory map", {"proc/iomem": "hello\n"}, None, "2 2\n", no_map + "line 1 is not START-END : NAME)"),
            ("a range that ends before it starts", {"proc/iomem": "5fffffff-40000000 : System RAM\n"}, None, "2 2\n",
             no_map + "line 1 ends before it begins)"),
            ("a line of escapes", {"proc/iomem": iomem + "\x1b]0;owned\x07\n"}, None, "2 2\n",
             no_map + "line 14 is not START-END : NAME)"),
            ("as a user without root reads it", {"proc/iomem": re.sub(r"[0-9a-f]{8}", "00000000", iomem)}, None,
             "2 2\n", no_map + "every address in it reads 0: read without root)"),
            ("2.4 MB of System RAM lines", {"proc/iomem": lines}, None, "2 2\n", no_map + "longer than 1024 KiB)"),
            ("a FIFO that no one writes", {"proc/iomem": "FIFO"}, None, "2 2\n",
             no_map + "adb shell: no answer in 5 s)"),
            ("no device tree", {"proc/device-tree/#address-cells": None, "proc/device-tree/#size-cells": None,
                                "proc/device-tree": None}, iomem, None,
             "run-on-device: the phone has no device tree (/proc/device-tree): the run folder has no device-tree-cells"),
            ("a cell of 3 bytes", {"proc/device-tree/#size-cells": "\0\0\2"}, iomem, None,
             no_cells + "not two 4-byte cells: '00 00 00 02 00 00 02')"),
            ("cells 0 and 5", {"proc/device-tree/#address-cells": "\0\0\0\0",
                               "proc/device-tree/#size-cells": "\0\0\0\5"}, iomem, None,
             no_cells + "0 and 5, not 1 or 2 each)"),
            ("a cell of 2^32 - 1", {"proc/device-tree/#address-cells": "\xff\xff\xff\xff"}, iomem, None,
             no_cells + "4294967295 and 2, not 1 or 2 each)"),
            ("cells written as text", {"proc/device-tree/#address-cells": "2\n"}, iomem, None,
             no_cells + "not two 4-byte cells: '32 0a 00 00 00 02')"),
            ("no cells file", {"proc/device-tree/#size-cells": None}, iomem, None, no_cells + "status 1: "),
        ]
        for what, files, kept_iomem, kept_cells, said in cases:
            with self.subTest(what):
                self.setUp()
                for name, content in files.items():
                    path = self.phone / name
                    if content is None:
                        shutil.rmtree(path) if path.is_dir() else path.unlink()
                    elif content == "FIFO":
                        path.unlink()
                        os.mkfifo(path)
                    else:
                        path.write_bytes(content.encode("latin-1"))
                self.plan("", ROWS=2, LOG=good)
                got = self.run_on_device("--answer-seconds", "5", "2:2")
                self.assertEqual((got.returncode, got.stdout.splitlines()[-1]),
                                 (0, "PASS: 2 of 2 cycles over 56 MB, no failure"), got.stdout + got.stderr)
                self.assertNotRegex(got.stdout + got.stderr, "[\x00-\x08\x0b-\x1f\x7f]")
                out = self.results()
                for name, kept in (("iomem", kept_iomem), ("device-tree-cells", kept_cells)):
                    self.assertEqual((out / name).read_text() if (out / name).exists() else None, kept, name)
                memory_lines = [line for line in got.stdout.splitlines()
                                if "/proc/iomem" in line or "device tree" in line]
                if said is None:
                    self.assertEqual(memory_lines, [])
                else:
                    self.assertEqual(len(memory_lines), 1, memory_lines)
                    self.assertTrue(memory_lines[0].startswith(said), memory_lines)
                self.assert_nothing_left()
        # Neither known: the device-tree form in a 32-bit phone's cells, and no mem= banks.
        self.setUp()
        for name in ("proc/iomem", "proc/device-tree/#address-cells", "proc/device-tree/#size-cells"):
            (self.phone / name).unlink()
        self.plan("", ROWS=3, LOG=bad)
        got = self.run_on_device("3:2")
        self.assertEqual(got.returncode, 1, got.stdout)
        record = json.loads((self.results() / "verdict.json").read_text())
        self.assertIn("#address-cells = <1>;", record["reserved_memory"])
        self.assertIsNone(record["mem_banks"])

    def test_a_bad_cell_at_a_physical_address(self):
        # phone-badmem --physical: a FAIL must be at its page, and a page
        # that ramsweep never mapped met no fault. Either way phone-badmem
        # is ended after the run and its last line pulled.
        good, bad = (LOGS / "phone-2-2.log").read_text(), (LOGS / "phone-bad-memory.log").read_text()
        held = "run-on-device: phone-badmem: pid 1: bit 13 of the word at virt 0xb58505a4 (phys {}) stuck at 0"
        never = ("run-on-device: phone-badmem: phys 0x48c4d5a4 was never mapped in ramsweep (pid 1): its page was"
                 " never faulty")
        cases = [  # the address, the page never found, ramsweep's plan, status, verdict, the line said
            ("0x48c4d5a4", False, dict(ROWS=3, LOG=bad), 1, "FAIL: 1 of 1 run failed; failing page 0x48c4d000",
             held.format("0x48c4d5a4")),
            ("0x48c4d5a4", True, dict(ROWS=2, LOG=good), 0, "PASS: 2 of 2 cycles over 56 MB, no failure", never),
            ("0x48c4d5a4", False, dict(ROWS=2, LOG=good), 2,
             "INCOMPLETE: no failure found over the stuck word's page 0x48c4d000: the chain misses failures",
             held.format("0x48c4d5a4")),
            ("0x5ffffffc", False, dict(ROWS=3, LOG=bad), 2,
             "INCOMPLETE: 1 of 1 run failed; failing page 0x48c4d000; the stuck word's page 0x5ffff000 is not"
             " among them", held.format("0x5ffffffc")),
        ]
        for address, never_found, plan, status, verdict, line in cases:
            with self.subTest(address=address, never=never_found, verdict=verdict):
                self.setUp()
                if never_found:
                    (self.phone / "badmem-never").touch()
                self.plan("", **plan)
                argument = f"{plan['ROWS']}:2"
                got = self.run_on_device("--bad-memory-at", address, argument)
                self.assertEqual(got.returncode, status, got.stdout + got.stderr)
                self.assertEqual(got.stdout.splitlines()[-1], verdict)
                self.assertIn(line, got.stdout.splitlines())
                self.assertEqual((self.phone / "badmem-args").read_text(), f"--physical {address} ramsweep 13\n")
                # its last line, which it writes when it is ended
                self.assertRegex((self.results() / "badmem.out").read_text(),
                                 r"phone-badmem: phys 0x[0-9a-f]+ was (never mapped|mapped 1 time) in ramsweep")
                self.assert_nothing_left()


class EndedEarly(Phones):
    """Runs that end before they should: ^C and the signals, a phone that hangs or drops,
    ramsweep stuck or failing to start, root refused."""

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
            ("ramsweep stuck in a cycle while the phone answers",
             dict(ROWS=2, THEN="stall", LOG=cut), (), ["--answer-seconds", "1", "3:2"], 2,
             r"INCOMPLETE: ramsweep stopped making progress after cycle 2", True),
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

    def test_ctrl_c_sigterm_and_sighup(self):
        # A CI job's or a station's timeout (SIGTERM) and a closed terminal
        # (SIGHUP) end the run as ^C does: the power key, the phone put back,
        # the log pulled, the verdict, no process left.
        good = (LOGS / "phone-2-2.log").read_text()
        cases = [  # signal, when it comes, plan, adb fault, verdict line, what the phone ran
            # two cycles done, the third waits for the power key
            (signal.SIGINT, "run-on-device: cycle 3 of 50", dict(ROWS=2, THEN="power", LOG=good), None,
             "INCOMPLETE: stopped by the user after 2 of 50 cycles", True),
            (signal.SIGTERM, "run-on-device: cycle 3 of 50", dict(ROWS=2, THEN="power", LOG=good), None,
             "INCOMPLETE: stopped by SIGTERM after 2 of 50 cycles", True),
            (signal.SIGHUP, "run-on-device: cycle 3 of 50", dict(ROWS=2, THEN="power", LOG=good), None,
             "INCOMPLETE: stopped by SIGHUP after 2 of 50 cycles", True),
            (signal.SIGINT, "run-on-device: pushing ramsweep", dict(ROWS=2), "hang-push",
             "INCOMPLETE: stopped by the user while pushing ramsweep", False),
            (signal.SIGTERM, "run-on-device: pushing ramsweep", dict(ROWS=2), "hang-push",
             "INCOMPLETE: stopped by SIGTERM while pushing ramsweep", False),
        ]
        for number, when, plan, fault, verdict, ran in cases:
            with self.subTest(signal=number.name, when=when):
                self.setUp()
                self.plan("", **plan)
                if fault:
                    (self.phone / fault).touch()
                got = self.interrupted(["50:2"], when, number)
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

    def test_root(self):
        # adb root's status says nothing: its answer tells a restart of adbd
        # from a refusal. After a restart the phone leaves adb for a moment
        # (over TCP until adb connect connects it again); after a refusal
        # there is nothing to wait for.
        good = (LOGS / "phone-2-2.log").read_text()
        refused = ("INCOMPLETE: checking for root failed: ramsweep needs root on the phone (adb root needs a"
                   " userdebug or eng build; it answered: adbd cannot run as root in production builds): it locks"
                   " memory, writes kernel files and stops services")
        cases = [  # phone's folder, its files, arguments, status, verdict
            (SERIAL, {"uid": "2000\n"}, ["2:2"], 0, "PASS: 2 of 2 cycles over 56 MB, no failure"),
            ("127.0.0.1:5555", {"uid": "2000\n", "tcp": ""}, ["--serial", "127.0.0.1:5555", "2:2"], 0,
             "PASS: 2 of 2 cycles over 56 MB, no failure"),
            (SERIAL, {"uid": "2000\n", "production": "0"}, ["2:2"], 2, refused),
            (SERIAL, {"uid": "2000\n", "production": "1"}, ["2:2"], 2, refused),
        ]
        for name, files, args, status, verdict in cases:
            with self.subTest(name=name, files=files):
                self.setUp()
                if name != SERIAL:
                    shutil.rmtree(self.phone)
                    self.phone = self.add_phone(name)
                for file, text in files.items():
                    (self.phone / file).write_text(text)
                self.plan("", ROWS=2, LOG=good)
                got = self.run_on_device(*args)
                self.assertEqual(got.returncode, status, got.stdout + got.stderr)
                self.assertEqual(got.stdout.splitlines()[-1], verdict, got.stderr)
                self.assertNotIn("waiting up to", got.stdout)
                if status == 0:
                    self.assertEqual((self.results_of(name) / "run.log").read_text(), good)
                self.assert_nothing_left()


class Station(Phones):
    """--all, and a choice that must be made among several phones."""

    def test_a_station_of_phones(self):
        # --all: every phone adb lists, at once, one folder each, every line
        # of a phone prefixed by its serial; one line per phone, then the
        # station's verdict, PASS only when every phone passed.
        good, bad = (LOGS / "phone-2-2.log").read_text(), (LOGS / "phone-bad-memory.log").read_text()
        passed = "PASS: 2 of 2 cycles over 56 MB, no failure"
        failed = "FAIL: 1 of 1 run failed; failing page 0x48c4d000"
        unauthorized = "INCOMPLETE: the phone is unauthorized (allow USB debugging for this computer on the phone)"
        cases = [  # the phones: serial, state, this run's log, errors; status, the phones' lines, the last line
            ([("A0001", "device", good, 0), ("B0002", "device", good, 0)], 0,
             [passed, passed], "PASS: 2 of 2 phones passed"),
            ([("A0001", "device", good, 0), ("B0002", "device", bad, 3), ("C0003", "unauthorized", good, 0)], 1,
             [passed, failed, unauthorized],
             "FAIL: 1 of 3 failed (B0002); 1 of 3 not passed (C0003 (INCOMPLETE))"),
            ([("A0001", "offline", good, 0)], 2,
             ["INCOMPLETE: the phone is offline (adb lost it: plug it in again)"],
             "INCOMPLETE: 1 of 1 not passed (A0001 (INCOMPLETE))"),
        ]
        for phones, status, verdicts, last in cases:
            with self.subTest(phones=[p[:2] for p in phones]):
                self.setUp()
                shutil.rmtree(self.phone)
                for serial, state, log, errors in phones:
                    phone = self.add_phone(serial)
                    (phone / "state").write_text(state + "\n")
                    self.plan("", phone=phone, ROWS=2, ERRORS=errors, LOG=log)
                got = self.run_on_device("--all", "2:2")
                self.assertEqual(got.returncode, status, got.stdout + got.stderr)
                lines = got.stdout.splitlines()
                self.assertEqual(lines[-1], last)
                self.assertEqual(lines[-1 - len(phones):-1], [f"run-on-device: {serial}: {verdict}" for
                                                             (serial, *_), verdict in zip(phones, verdicts)])
                self.assertEqual([line for line in lines[:-1] if not re.match(
                    r"run-on-device: (A0001|B0002|C0003): |this run's log lines|run.log: |    ", line)], [])
                for (serial, state, log, _), verdict in zip(phones, verdicts):
                    out = self.results_of(serial)
                    record = json.loads((out / "verdict.json").read_text())
                    self.assertEqual((record["serial"], record["status"], f"{record['verdict']}: {record['reason']}"),
                                     (serial, {"P": 0, "F": 1, "I": 2}[verdict[0]], verdict))
                    if state == "device":
                        self.assertEqual((out / "run.log").read_text(), log)
                        self.assertTrue(any(line.startswith(f"run-on-device: {serial}: cycle 2 of 2, errors so far")
                                            for line in lines), lines)
                        self.assertEqual({name: (self.phones / serial / name).read_text() for name in STATE}, STATE)
                self.assert_nothing_left()

    def test_a_station_stopped(self):
        # SIGTERM to a station: each phone is stopped as ^C stops one.
        for serial in ("A0001", "B0002"):
            self.plan("", phone=self.add_phone(serial), ROWS=2, THEN="power",
                      LOG=(LOGS / "phone-2-2.log").read_text())
        shutil.rmtree(self.phone)
        got = self.interrupted(["--all", "50:2"], ("A0001: cycle 3 of 50", "B0002: cycle 3 of 50"), signal.SIGTERM)
        self.assertEqual(got.returncode, 2, got.stdout + got.stderr)
        lines = got.stdout.splitlines()
        self.assertEqual(lines[-3:], ["run-on-device: A0001: INCOMPLETE: stopped by SIGTERM after 2 of 50 cycles",
                                      "run-on-device: B0002: INCOMPLETE: stopped by SIGTERM after 2 of 50 cycles",
                                      "INCOMPLETE: 2 of 2 not passed (A0001 (INCOMPLETE), B0002 (INCOMPLETE))"])
        self.assertIn("run-on-device: SIGTERM: stopping every phone", lines)
        for serial in ("A0001", "B0002"):
            self.assertIn("/dev/input/event0 1 116 1\n", (self.phones / serial / "events").read_text())
            self.assertEqual({name: (self.phones / serial / name).read_text() for name in STATE}, STATE)
        self.assert_nothing_left()

    def test_two_phones_and_no_choice(self):
        self.add_phone("B0002")
        got = self.run_on_device("2:2")
        self.assertEqual((got.returncode, got.stderr), (2, "run-on-device: 2 phones are attached (B0002, FAKE0001):"
                                                           " --serial S runs on one of them, --all on every one\n"))


if __name__ == "__main__":
    become_subreaper()
    unittest.main()
