"""tools/phone/demo's refusals, which must come before it installs, builds
or boots anything: a command line it does not take, and a user who may not
fill the phone's cache."""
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

    def demo(self, *args, user=(), cache="none/cache"):
        env = dict(os.environ, BUILD_ROOT=str(self.build), PHONE_CACHE=str(Path(self.dir.name) / cache))
        return subprocess.run([*user, sys.executable, "-B", str(DEMO), *args], capture_output=True, text=True,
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
    def test_a_user_who_may_not_fill_the_cache_is_told_why(self):
        os.chmod(self.dir.name, 0o777)
        (Path(self.dir.name) / "root-only").mkdir(mode=0o755)
        (Path(self.dir.name) / "empty").mkdir()
        os.chmod(Path(self.dir.name) / "empty", 0o777)
        cases = [  # PHONE_CACHE, message
            ("root-only/cache", "cannot be created or locked by this user: run this once as root to fill it,"
                                " or set PHONE_CACHE to a directory of yours"),
            ("empty", "are not in {}/empty yet, and fetching them needs root".format(self.dir.name)),
        ]
        for cache, message in cases:
            with self.subTest(cache):
                got = self.demo(user=["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"], cache=cache)
                self.assertEqual(got.returncode, 2)
                self.assertIn(message, got.stderr)
                self.assertNotIn("Traceback", got.stderr)

if __name__ == "__main__":
    unittest.main()
