"""tools/phone/demo: its refusals, which must come before it installs,
builds or boots anything (a command line it does not take, and a user who
may not install the Debian packages or fill the phone's cache), and its
verdict on --bad-memory, with the booted phone replaced by run-on-device's
stand-ins (run_on_device/)."""
import contextlib
import importlib.machinery
import importlib.util
import io
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path
from unittest import mock

from run_on_device_test import HERE, LOGS, SERVER_PORT, STANDINS, Phones

DEMO = Path(__file__).resolve().parents[2] / "tools/phone/demo"
USAGE = "tools/phone/demo [--bad-memory | --bad-memory-at 0xADDRESS] [--minutes N] [CYCLES:SLOTS]   (default 3:2)"


class Demo(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.build = Path(self.dir.name) / "build"

    def demo(self, *args, user=(), cache="none/cache", demo=DEMO):
        env = dict(os.environ, BUILD_ROOT=str(self.build), PHONE_CACHE=str(Path(self.dir.name) / cache))
        return subprocess.run([*user, sys.executable, "-B", str(demo), *args], capture_output=True, text=True,
                              env=env, timeout=60, cwd=self.dir.name)

    def test_command_lines_it_refuses(self):
        # each refusal is one line that names what was wrong
        cases = [
            (["banana"], "argument CYCLES:SLOTS: two numbers from 1 with a colon, not 'banana'"),
            (["0:2"], "argument CYCLES:SLOTS: two numbers from 1 with a colon, not '0:2'"),
            (["3"], "argument CYCLES:SLOTS: two numbers from 1 with a colon, not '3'"),
            (["3:0"], "argument CYCLES:SLOTS: two numbers from 1 with a colon, not '3:0'"),
            (["\u0663:2"], "argument CYCLES:SLOTS: two numbers from 1 with a colon, not '\u0663:2'"),
            (["3:99999"], "argument CYCLES:SLOTS: at most 999 slots, not '3:99999'"),
            (["1000000:2"], "argument CYCLES:SLOTS: at most 999999 cycles, not '1000000:2'"),
            (["-3:2"], "unrecognized arguments: -3:2"),
            (["3:2", "4:1"], "unrecognized arguments: 4:1"),
            (["--endless"], "argument --endless: expected one argument"),
            (["--endless", "0"], "argument --endless: a number from 1 to 999, not '0'"),
            (["--endless", "2:2"], "argument --endless: a number from 1 to 999, not '2:2'"),
            (["--endless", "2", "3:2"], "--endless SLOTS takes no CYCLES:SLOTS"),
            (["--minutes", "0"], "argument --minutes: not a positive number of minutes: '0'"),
            (["--minutes", "soon"], "argument --minutes: not a positive number of minutes: 'soon'"),
            (["--minutes", "nan"], "argument --minutes: not a positive number of minutes: 'nan'"),
            (["--minutes", "1e9"], "argument --minutes: less than 100000 minutes, not '1e9'"),
            (["--endless", "1000"], "argument --endless: a number from 1 to 999, not '1000'"),
            (["--bad"], "unrecognized arguments: --bad"),
            (["--bad-memory-at", "0x4c81b5a6"], "argument --bad-memory-at: 0x4c81b5a6 is not the address of a word"
                                                " (a multiple of 4)"),
            (["--bad-memory-at", "4c81b5a4"], "argument --bad-memory-at: 0x and hex digits below 0x10000000000"
                                              " (40 bits), not '4c81b5a4'"),
            (["--bad-memory", "--bad-memory-at", "0x4c81b5a4"],
             "argument --bad-memory-at: not allowed with argument --bad-memory"),
            (["--repair", "0:2"], "argument CYCLES:SLOTS: two numbers from 1 with a colon, not '0:2'"),
        ] + [(["--repair", *other], "--repair takes CYCLES:SLOTS alone (its own stuck bit; no --endless, --minutes,"
                                    " --bad-memory or --bad-memory-at)")
             for other in (["--bad-memory"], ["--bad-memory-at", "0x4c81b5a4"], ["--minutes", "1"],
                           ["--endless", "2"])]
        for args, message in cases:
            with self.subTest(args):
                got = self.demo(*args)
                self.assertEqual((got.returncode, got.stdout), (2, ""))
                self.assertEqual(got.stderr, f"demo: {message} (--help for the usage)\n")
                self.assertFalse(self.build.exists(), "it went on to build")

    def test_help(self):
        for word in ("--help", "-h"):
            with self.subTest(word):
                got = self.demo(word)
                self.assertEqual((got.returncode, got.stderr), (0, ""))
                self.assertIn(USAGE, got.stdout)
                self.assertFalse(self.build.exists(), "it went on to build")

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("setpriv"), "needs root to become another user")
    def test_a_user_who_may_not_install_or_fill_the_cache_is_told_why(self):
        # The other user runs a copy of the phone tools (and of picture.py and
        # the report package, which they import) in the test's own directory, as the checkout may
        # lie under one that user cannot enter; the copy's tools/install-deps
        # is a stand-in that exits as the real one would, with or without the
        # packages installed, so that nothing here depends on what this
        # machine has installed.
        os.chmod(self.dir.name, 0o777)
        tree = Path(self.dir.name) / "tree"
        shutil.copytree(DEMO.parent, tree / "tools/phone", ignore=shutil.ignore_patterns("__pycache__"))
        (tree / "tools/status_screen").mkdir()
        shutil.copy(DEMO.parents[1] / "status_screen/picture.py", tree / "tools/status_screen")
        shutil.copytree(DEMO.parents[1] / "report", tree / "tools/report", ignore=shutil.ignore_patterns("__pycache__"))
        (Path(self.dir.name) / "root-only").mkdir(mode=0o755)
        (Path(self.dir.name) / "empty").mkdir()
        os.chmod(Path(self.dir.name) / "empty", 0o777)
        other_user = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
        reach = subprocess.run([*other_user, sys.executable, "-c", "import sys; open(sys.argv[1]).close()",
                                str(tree / "tools/phone/demo")], capture_output=True, text=True)
        if reach.returncode != 0:
            why = (reach.stderr.strip().splitlines() or ["no reason given"])[-1]
            self.skipTest(f"user 65534 cannot run {sys.executable} on {tree}: {why}")
        cases = [  # tools/install-deps exits with, PHONE_CACHE, message
            (100, "empty", "Debian packages for the build and the emulator are missing: installing them needs root"
                           " (apt-get): run this once as root, or install them yourself"),
            (0, "root-only/cache", "cannot be created or locked by this user: run this once as root to fill it,"
                                   " or set PHONE_CACHE to a directory of yours"),
            (0, "empty", "are not in {}/empty yet, and fetching them needs root".format(self.dir.name)),
        ]
        install_deps = tree / "tools/install-deps"
        for status, cache, message in cases:
            with self.subTest(install_deps=status, cache=cache):
                install_deps.write_text(f"#!/bin/sh\nexit {status}\n")
                install_deps.chmod(0o755)
                got = self.demo(user=other_user, cache=cache, demo=tree / "tools/phone/demo")
                self.assertEqual(got.returncode, 2)
                self.assertIn(message, got.stderr)
                self.assertNotIn("Traceback", got.stderr)
                self.assertFalse((self.build / "target").exists(), "it went on to build")


class BootedPhone:
    """What the demo uses of the emulated phone (emulator.Phone) once it is
    up: its adbd on 127.0.0.1:5555, which the stand-in adb serves."""
    adb_port = 5555
    boot_seconds = 0.0

    def __init__(self, host_dir):
        self.host_dir = host_dir
        self.serial_log = host_dir / "serial.log"
        self.serial_log.write_text("")

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        pass

    def start(self):
        pass

    def screendump_png(self, path):
        path.write_bytes(b"")


class Server:
    """What the demo uses of its adb server (adb_server.AdbServer)."""
    port = int(SERVER_PORT)

    def __init__(self, env):
        self.env = env

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        pass


def demo_script():
    """tools/phone/demo as a module, its entry not run."""
    if str(DEMO.parent) not in sys.path:
        sys.path.insert(0, str(DEMO.parent))  # as for the script itself: its modules beside it
    loader = importlib.machinery.SourceFileLoader("demo", str(DEMO))
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader("demo", loader))
    loader.exec_module(module)
    return module


class BadMemory(Phones):
    """demo --bad-memory must end FAIL with the stuck word's page, or say
    that the chain missed it: the demo itself, past its build and its boot,
    on a stand-in phone over TCP whose phone-badmem says it holds the word
    at 0x48c4d5a4."""

    def setUp(self):
        super().setUp()
        shutil.rmtree(self.phone)
        self.phone = self.add_phone("127.0.0.1:5555")
        (self.phone / "tcp").touch()

    def demo(self, *args):
        """The demo run in this process with its build, its adb server and
        its phone replaced: what it printed and its status."""
        script = demo_script()
        host = self.top / "host"
        host.mkdir()
        prepared = mock.Mock(ramsweep=STANDINS / "phone/ramsweep", badmem=STANDINS / "phone/phone-badmem")
        out, err = io.StringIO(), io.StringIO()
        with mock.patch.dict(os.environ, self.environment()), \
                mock.patch.object(sys, "argv", ["tools/phone/demo", *args]), \
                mock.patch.object(script, "prepare", return_value=prepared), \
                mock.patch.object(script, "AdbServer", return_value=Server(self.environment())), \
                mock.patch.object(script, "Phone", return_value=BootedPhone(host)), \
                contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
            status = script.main()
        return subprocess.CompletedProcess(args, status, out.getvalue(), err.getvalue())

    def test_the_verdict_names_the_stuck_words_page(self):
        good, bad = (LOGS / "phone-2-2.log").read_text(), (LOGS / "phone-bad-memory.log").read_text()
        cases = [  # arguments, ramsweep's plan, status, verdict
            (["--bad-memory"], dict(ROWS=3, LOG=bad), 1, "FAIL: 1 of 1 run failed; failing page 0x48c4d000"),
            (["--bad-memory", "2:2"], dict(ROWS=2, LOG=good), 2,
             "INCOMPLETE: no failure found over the stuck word's page 0x48c4d000: the chain misses failures"),
        ]
        for args, plan, status, verdict in cases:
            with self.subTest(verdict):
                self.setUp()
                self.plan("", **plan)
                got = self.demo(*args)
                self.assertEqual((got.returncode, got.stderr), (status, ""), got.stdout)
                lines = got.stdout.splitlines()
                self.assertEqual(lines[-1], verdict)
                self.assertIn("demo: pushing phone-badmem to /data/local/tmp/phone-badmem", lines)
                self.assertIn("demo: phone-badmem: pid 1: bit 13 of the word at virt 0xb58505a4 (phys 0x48c4d5a4)"
                              " stuck at 0", lines)
                results = self.build / "phone/demo"
                self.assertIn(f"    {results / 'badmem.out'}", lines)
                record = json.loads((results / "verdict.json").read_text())
                self.assertEqual(f"{record['verdict']}: {record['reason']}", verdict)
                self.assertTrue((self.phone / "badmem-ran").exists())
                self.assert_put_back(got)
                self.assert_nothing_left()


FAULT_PAGE = "0x4c81b000"
FULL = (LOGS.parent / "iomem/virt-512m").read_text()
RESERVED = FULL.replace("40000000-5fffffff : System RAM\n",
                        "40000000-4c81afff : System RAM\n4c81c000-5fffffff : System RAM\n")
FAILING_AT_THE_PAGE = (LOGS / "phone-bad-memory.log").read_text().replace("48c4d", "4c81b")


@unittest.skipUnless(shutil.which("dtc") and shutil.which("fdtget"), "needs dtc and fdtget (device-tree-compiler)")
class Repair(Phones):
    """demo --repair past its build: each boot of the loop a stand-in phone
    over TCP (the same folder) that does what the boot's turn says, its
    board's tree the fixture board's (device_tree/board.dts). The loop must
    close only when every run showed what it must, and otherwise name the
    run that did not and what it saw."""
    # A boot's turn: the phone's iomem, whether phone-badmem finds its page, this run's log.
    FAULT = (FULL, True, FAILING_AT_THE_PAGE)
    HOLE = (RESERVED, False, (LOGS / "phone-2-2.log").read_text())

    def setUp(self):
        super().setUp()
        shutil.rmtree(self.phone)
        self.phone = self.add_phone("127.0.0.1:5555")
        (self.phone / "tcp").touch()
        self.boots = []  # (append, dtb) of each boot

    def booted(self, turns):
        """The stand-in for emulator.Phone, each boot taking the next turn."""
        test, host = self, self.top / "host"
        host.mkdir(exist_ok=True)
        turns = list(turns)

        class LoopPhone(BootedPhone):
            def __init__(self, kit, initrd, workdir, lifetime=None, append="", dtb=None):
                super().__init__(host)
                self.append, self.dtb = append, dtb

            def start(self):
                iomem, found, log = turns.pop(0)
                test.boots.append((self.append, self.dtb and Path(self.dtb).name))
                (test.phone / "proc/iomem").write_text(iomem)
                (test.phone / "badmem-never").unlink(missing_ok=True)
                if not found:
                    (test.phone / "badmem-never").touch()
                test.plan("", ROWS=2, LOG=log)
                return self

            def dump_dtb(self, path):
                subprocess.run(["dtc", "-I", "dts", "-O", "dtb", "-o", str(path),
                                str(HERE / "device_tree/board.dts")], check=True, capture_output=True)

        return LoopPhone

    def repair(self, *turns):
        """demo --repair 2:2 with its boots taking these turns: what it printed and its status."""
        script = demo_script()
        prepared = mock.Mock(ramsweep=STANDINS / "phone/ramsweep", badmem=STANDINS / "phone/phone-badmem")
        out, err = io.StringIO(), io.StringIO()
        with mock.patch.dict(os.environ, self.environment()), \
                mock.patch.object(sys, "argv", ["tools/phone/demo", "--repair", "2:2"]), \
                mock.patch.object(script, "prepare", return_value=prepared), \
                mock.patch.object(script, "AdbServer", return_value=Server(self.environment())), \
                mock.patch.object(script.repair, "Phone", self.booted(turns)), \
                contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
            status = script.main()
        return subprocess.CompletedProcess([], status, out.getvalue(), err.getvalue())

    def test_the_loop_closes_only_when_every_run_shows_what_it_must(self):
        F, H = self.FAULT, self.HOLE
        missed = (FULL, False, (LOGS / "phone-2-2.log").read_text())
        cases = [  # the boots' turns, status, the last line
            ((F, H, H, F), 0, "the loop closed: the reservation keeps the bad page out, and the retests pass because"
                              " of it"),
            ((missed,), 1, "the loop did not close at run 1: the fault, no reservation: phone-badmem holds the word at"
                           " phys 0x4c81b5a4 in ramsweep: the chain missed it: phone-badmem says the page was never"
                           " mapped in ramsweep"),
            ((F, F, H, F), 1, "the loop did not close at run 2: the device-tree form, booted with -dtb: the phone's"
                              " /proc/iomem leaves 0x4c81b000-0x4c81bfff out of System RAM, and nothing else: System"
                              " RAM 0x40000000-0x5fffffff; of run 1's, outside it none"),
            ((F, H, H, missed), 1, "the loop did not close at run 4: the control, no reservation: phone-badmem holds"
                                   " the word at phys 0x4c81b5a4 in ramsweep: the chain missed it: phone-badmem says"
                                   " the page was never mapped in ramsweep"),
        ]
        for turns, status, last in cases:
            with self.subTest(last):
                self.setUp()
                got = self.repair(*turns)
                self.assertEqual((got.returncode, got.stderr), (status, ""), got.stdout)
                self.assertEqual(got.stdout.splitlines()[-1], last)
                runs = self.build / "phone/demo/repair"
                taken = ["1-fault", "2-device-tree", "3-mem", "4-control"][:len(turns)]
                self.assertEqual(sorted(p.name for p in runs.iterdir() if (p / "verdict.json").exists()), taken)
                self.assert_nothing_left()
        # The closed loop's boots: the board's tree with the reservation, then the report's mem= banks.
        self.assertEqual(self.boots, [("", None), ("", "reserved.dtb"),
                                      ("mem=204908K@0x40000000 mem=319376K@0x4c81c000", None), ("", None)])

    def test_each_run_says_what_it_showed(self):
        got = self.repair(self.FAULT, self.HOLE, self.HOLE, self.FAULT)
        self.assertEqual(got.returncode, 0, got.stdout)
        runs = self.build / "phone/demo/repair"
        self.assertIn(f"run 1: the fault, no reservation ({runs / '1-fault'}):", got.stdout)
        self.assertIn(f"    yes the run ends FAIL at the stuck word's page {FAULT_PAGE}: status 1, FAIL: 1 of 1 run"
                      f" failed; failing page {FAULT_PAGE}", got.stdout)
        self.assertIn("    yes dtc merges the form into the board's tree: /reserved-memory/bad-dram@4c81b000:"
                      " reg <0 4c81b000 0 1000>, no-map", got.stdout)
        self.assertIn("    yes the report says 0x4c81b000-0x4c81bfff was not tested: not_tested"
                      " ['0x4c81b000-0x4c81bfff']; not tested (outside the kernel's System RAM):"
                      " 0x4c81b000-0x4c81bfff (4K)", got.stdout)
        self.assertEqual(got.stdout.count("    yes the run with the same fault ends PASS: status 0, PASS: 2 of 2"
                                          " cycles over 56 MB, no failure"), 2)
        tree = subprocess.run(["fdtget", "-t", "x", str(runs / "2-device-tree/reserved.dtb"),
                               "/reserved-memory/bad-dram@4c81b000", "reg"], capture_output=True, text=True)
        self.assertEqual(tree.stdout, "0 4c81b000 0 1000\n")


if __name__ == "__main__":
    unittest.main()
