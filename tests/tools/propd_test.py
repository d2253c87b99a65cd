"""propd (tools/propd) as the phone's init and the
fixture trees start it: its usage, and its word that it is ready."""
import os
import select
import subprocess
import tempfile
import unittest
from pathlib import Path

PROPD = os.environ["PROPD"]


class Propd(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def test_help_prints_the_usage_and_serves_nothing(self):
        for option in ("--help", "-h"):
            with self.subTest(option):
                got = subprocess.run([PROPD, option], capture_output=True, text=True, timeout=10,
                                     cwd=self.dir.name)
                self.assertEqual(got.returncode, 0)
                self.assertTrue(got.stdout.startswith("usage: propd ROOT [--record FILE] [NAME=VALUE ...]\n"))
                self.assertEqual(os.listdir(self.dir.name), [])

    def test_an_option_for_a_root_is_a_usage_error(self):
        got = subprocess.run([PROPD, "--record", "x"], capture_output=True, text=True, timeout=10,
                             cwd=self.dir.name)
        self.assertEqual((got.returncode, got.stdout), (2, ""))
        self.assertIn("usage: propd ROOT", got.stderr)
        self.assertEqual(os.listdir(self.dir.name), [])

    def test_says_it_is_ready_once_the_service_is_there(self):
        root = Path(self.dir.name)
        (root / "dev/socket").mkdir(parents=True)
        propd = subprocess.Popen([PROPD, str(root), "ro.boot.serialno=EMU1"], stdout=subprocess.PIPE, text=True)
        self.addCleanup(propd.wait)
        self.addCleanup(propd.terminate)
        ready, _, _ = select.select([propd.stdout], [], [], 10)
        self.assertTrue(ready, "propd said nothing in 10 s")
        self.assertEqual(propd.stdout.readline(), f"propd: serving properties under {root}\n")
        self.assertTrue((root / "dev/socket/property_service").is_socket())
        self.assertTrue((root / "dev/__properties__").exists())


if __name__ == "__main__":
    unittest.main()
