"""phone-tty (tools/phone/guest), built for the build machine: its
interface as the phone's scenarios use it. Its reboot filter matches ARM
calls only, so here it is installed but never stops a call."""
import os
import shutil
import signal
import subprocess
import tempfile
import unittest
from pathlib import Path

PHONE_TTY = os.environ["PHONE_TTY"]
NO_FILTER = "phone-tty: no reboot filter"


def kill_if_sleeping(pid_file: Path) -> None:
    """Kills the test's sleep by the pid it left, only while that pid is
    still the sleep: an ended one's pid may be a stranger's by now."""
    if not pid_file.exists():
        return
    pid = int(pid_file.read_text())
    try:
        if Path(f"/proc/{pid}/cmdline").read_bytes().split(b"\0")[0].endswith(b"sleep"):
            os.kill(pid, signal.SIGKILL)
    except (OSError, ProcessLookupError):
        pass


class PhoneTty(unittest.TestCase):
    def setUp(self):
        self.dir = Path(tempfile.mkdtemp())
        self.addCleanup(shutil.rmtree, self.dir)
        self.transcript = self.dir / "out"
        self.transcript.write_text("before\n")

    def run_tty(self, script):
        return subprocess.run([PHONE_TTY, str(self.transcript), "sh", "-c", script], capture_output=True,
                              text=True, timeout=20, stdin=subprocess.DEVNULL)

    def assert_own_output(self, got):
        # Nothing of its own, unless this machine refuses the filter.
        self.assertTrue(got.stderr == "" or (got.stderr.startswith(NO_FILTER) and got.stderr.count("\n") == 1),
                        got.stderr)

    def test_copies_to_the_transcript_and_standard_output_and_passes_the_status_on(self):
        cases = (  # what the program does, what it writes on its terminal, phone-tty's status
            ("printf 'a\\nb\\n'; exit 3", "a\nb\n", 3),
            ("echo out; echo err >&2", "out\nerr\n", 0),
            ("[ -t 0 ] && [ -t 1 ] && [ -t 2 ] && echo terminal", "terminal\n", 0),
            ("echo last; kill -TERM $$", "last\n", 128 + signal.SIGTERM),
            ("exec /nonexistent/program", None, 127),
        )
        for script, written, status in cases:
            with self.subTest(script):
                self.transcript.write_text("before\n")
                got = self.run_tty(script)
                self.assertEqual(got.returncode, status)
                self.assert_own_output(got)
                if written is not None:
                    self.assertEqual(got.stdout, written)
                    self.assertEqual(self.transcript.read_text(), "before\n" + written)

    def test_ends_with_the_program_though_a_descendant_under_the_filter_lives_on(self):
        # The descendant has closed the terminal but keeps the filter (and
        # so its listener) alive: phone-tty waits for the program, not for it.
        pid_file = self.dir / "pid"
        self.addCleanup(kill_if_sleeping, pid_file)
        # It ignores the hang-up that the program's end sends its group, and
        # says so before the program ends.
        got = self.run_tty(f"sh -c \"trap '' HUP; echo \\$\\$ > {pid_file}; exec sleep 120\""
                           f" </dev/null >/dev/null 2>&1 & while [ ! -s {pid_file} ]; do sleep 0.05; done;"
                           " echo started")
        pid = int(pid_file.read_text())
        self.assertEqual((got.returncode, got.stdout), (0, "started\n"))
        self.assert_own_output(got)
        state = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
        self.assertEqual(state, "S", "the descendant has ended: nothing held the filter")


if __name__ == "__main__":
    unittest.main()
