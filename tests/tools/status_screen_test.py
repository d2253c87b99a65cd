"""The status-screen tool (tools/status_screen) run as a developer runs it:
its picture holds the status block as the emulated phone's screen check
expects it (tools/phone/scenarios/status_screen.py), on a 32-bit and a 16-bit panel,
and becomes a compressed PNG; a panel it cannot draw is refused."""
import os
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

import picture  # tools/status_screen and tools/phone, on PYTHONPATH from the test's environment
from scenarios import status_screen
from scenarios.checks import Checks

ROOT = Path(__file__).resolve().parents[1].parent

TOOL = os.environ["STATUS_SCREEN"]
TO_PNG = ROOT / "tools/status_screen/picture.py"

# What the tool draws: cycle 3 of 10 with one error, the message lines, the
# status lines and the readouts of its sample.
ROWS = status_screen.block(
    memsize=1536, cycle=3, max_cycles=10, errors=1,
    messages=("Run the test.", "Run(Auto)/Stop RAM test", "", "power key down"),
    status=("Running...", "Allocated 1536 MB in 6 slots", "1 pass reported errors"),
    cpu_line="ON:0-3, 1.5Ghz, inter", power_line="CHGR=usb, B=87%,31.5C,4.123v",
    temps=(5, 47, 0, 33), temps_all=(5, 52, 1, 29))


class StatusScreenTool(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.ppm = Path(self.dir.name) / "screen.ppm"

    def draw(self, *panel):
        return subprocess.run([TOOL, str(self.ppm), *map(str, panel)], capture_output=True, text=True, timeout=60)

    def test_picture_shows_the_status_block(self):
        for panel in ((), (720, 1280, 2)):
            with self.subTest(panel=panel):
                got = self.draw(*panel)
                self.assertEqual(got.returncode, 0, got.stderr)
                self.assertEqual(got.stdout, "")
                image = picture.read_ppm(self.ppm)
                self.assertEqual((image.width, image.height), status_screen.DISPLAY)
                c = Checks()
                status_screen.check(c, image, ROWS, status_screen.offset(3), "tool")
                self.assertEqual(c.failures(), [])

    def test_png_is_compressed(self):
        self.assertEqual(self.draw().returncode, 0)
        png = Path(self.dir.name) / "screen.png"
        got = subprocess.run([sys.executable, "-B", str(TO_PNG), str(self.ppm), str(png)], capture_output=True,
                             text=True, timeout=60)
        self.assertEqual(got.returncode, 0, got.stderr)
        data = png.read_bytes()
        self.assertEqual(data[:8], b"\x89PNG\r\n\x1a\n")
        self.assertLess(len(data), 720 * 1280 * 3 // 20)

    def test_refuses_what_it_cannot_draw(self):
        cases = [
            ((720, 1280, 3), 1, "3 bytes per pixel: the screen draws only 2 or 4\n"),
            ((720, 1280), 2, "usage: "),
        ]
        for panel, status, message in cases:
            with self.subTest(panel=panel):
                got = self.draw(*panel)
                self.assertEqual(got.returncode, status)
                self.assertTrue(got.stderr.startswith(message), got.stderr)
                self.assertFalse(self.ppm.exists())


if __name__ == "__main__":
    unittest.main()
