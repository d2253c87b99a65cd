"""The developer's commands of tools/ asked for their usage: each prints it
once on standard output and exits 0, and runs nothing (no package install,
no build, no search of the tree)."""
import os
import subprocess
import tempfile
import unittest
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
RECORDER = Path(__file__).resolve().parent / "commands/recorder"
# What the commands run to do their work; each stands in as the recorder.
WORKING_COMMANDS = ("apt-get", "dpkg-query", "cmake", "ctest", "find", "git", "file", "qemu-arm",
                    "clang-format", "clang-format-14")

# command, the beginning of its usage
TOOLS = (
    ("tools/test", "usage: tools/test [BUILD...]"),
    ("tools/bench", "usage: tools/bench [--json]"),
    ("tools/install-deps", "usage: tools/install-deps [PACKAGE...]"),
    ("tools/check-target-binaries", "usage: tools/check-target-binaries BUILD_DIR [INSTALL_PREFIX]"),
    ("tools/check-format", "usage: tools/check-format [--fix]"),
    ("tools/check-layers", "usage: tools/check-layers [ROOT]"),
)


class HelpOfEachTool(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.bin = Path(self.dir.name, "bin")
        self.bin.mkdir()
        for name in WORKING_COMMANDS:
            (self.bin / name).symlink_to(RECORDER)
        self.calls = Path(self.dir.name, "calls")

    def test_help_prints_the_usage_once_and_runs_nothing(self):
        env = dict(os.environ, PATH=f"{self.bin}:{os.environ['PATH']}", RECORDED_CALLS=str(self.calls))
        for tool, usage in TOOLS:
            for option in ("--help", "-h"):
                with self.subTest(tool=tool, option=option):
                    self.calls.unlink(missing_ok=True)
                    got = subprocess.run([str(REPO / tool), option], capture_output=True, text=True, env=env,
                                         cwd=self.dir.name, timeout=60)
                    self.assertEqual((got.returncode, got.stderr), (0, ""))
                    self.assertTrue(got.stdout.startswith(usage), got.stdout)
                    self.assertEqual(got.stdout.count("usage:"), 1)
                    self.assertFalse(self.calls.exists(), self.calls.exists() and self.calls.read_text())


if __name__ == "__main__":
    unittest.main()
