"""tools/phone/demo's refusals, which must come before it installs, builds
or boots anything: a command line it does not take, and a user who may not
install the Debian packages or fill the phone's cache."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

DEMO = Path(__file__).resolve().parents[2] / "tools/phone/demo"
USAGE = "tools/phone/demo [--bad-memory] [--minutes N] [CYCLES:SLOTS]   (default 3:2)"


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
            (["-3:2"], "unrecognized arguments: -3:2"),
            (["3:2", "4:1"], "unrecognized arguments: 4:1"),
            (["--endless"], "argument --endless: expected one argument"),
            (["--endless", "0"], "argument --endless: a number from 1 to 999, not '0'"),
            (["--endless", "2:2"], "argument --endless: a number from 1 to 999, not '2:2'"),
            (["--endless", "2", "3:2"], "--endless SLOTS takes no CYCLES:SLOTS"),
            (["--minutes", "0"], "argument --minutes: not a positive number of minutes: '0'"),
            (["--minutes", "soon"], "argument --minutes: not a positive number of minutes: 'soon'"),
            (["--bad"], "unrecognized arguments: --bad"),
        ]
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
        # The other user runs a copy of the phone tools (and of picture.py,
        # which they import) in the test's own directory, as the checkout may
        # lie under one that user cannot enter; the copy's tools/install-deps
        # is a stand-in that exits as the real one would, with or without the
        # packages installed, so that nothing here depends on what this
        # machine has installed.
        os.chmod(self.dir.name, 0o777)
        tree = Path(self.dir.name) / "tree"
        shutil.copytree(DEMO.parent, tree / "tools/phone", ignore=shutil.ignore_patterns("__pycache__"))
        (tree / "tools/status_screen").mkdir()
        shutil.copy(DEMO.parents[1] / "status_screen/picture.py", tree / "tools/status_screen")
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


if __name__ == "__main__":
    unittest.main()
