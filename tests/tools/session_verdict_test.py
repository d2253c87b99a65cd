#!/usr/bin/env python3
"""A phone session's verdict on its run folder, where the report on the
folder's files fails: the report's failure, never a verdict on the run."""
import json
import os
import shutil
import sys
import tempfile
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parents[1] / "tools/phone"))
sys.path.append(str(HERE.parents[1] / "tools"))  # the report package, for verdict
import station  # noqa: E402
import verdict  # noqa: E402
from ramsweep_terminal import Terminal  # noqa: E402

LOGS = HERE / "logs"


class ReportFailure(unittest.TestCase):
    def test_a_file_the_report_cannot_read_ends_the_session_without_a_verdict(self):
        cases = [  # the file the report fails on, what is put in its place
            ("run.log", os.mkfifo),       # a FIFO would block a reader that waits for its writer
            ("ramsweep.out", os.mkfifo),
            ("run.log", os.mkdir),
        ]
        for name, make in cases:
            with self.subTest(name=name, make=make.__name__), tempfile.TemporaryDirectory() as tmp:
                out = Path(tmp)
                # A run that passed, as the session followed it: its terminal read from a copy.
                shutil.copy(LOGS / "phone-2-2.out", out / "followed.out")
                shutil.copy(LOGS / "phone-2-2.out", out / "ramsweep.out")
                shutil.copy(LOGS / "phone-2-2.log", out / "run.log")
                terminal = Terminal(out / "followed.out")
                terminal.update()
                terminal.finish()
                (out / name).unlink()
                make(out / name)
                status, line = verdict.decide(out, verdict.Evidence(cycles=2, status=0, terminal=terminal), "S1")
                self.assertEqual(status, 3)
                self.assertRegex(line, rf"^the report on this run failed: .*{name}")
                record = json.loads((out / "verdict.json").read_text())
                self.assertEqual(record, {"serial": "S1", "verdict": None, "reason": line, "status": 3,
                                          "cycles_asked": 2, "cycles_done": 0, "failing_pages": [],
                                          "reservation": None})

    def test_a_station_tells_a_phone_whose_report_failed_from_one_that_did_not_pass(self):
        unread = "the report on this run failed: run.log: OSError: not a regular file"
        cases = [  # (serial, status, line) of every phone; the station's status and line
            ([("A1", 0, "PASS: ..."), ("B2", 3, unread)], 3, "the report failed on 1 of 2 (B2)"),
            ([("A1", 2, "INCOMPLETE: ..."), ("B2", 3, unread)], 3,
             "the report failed on 1 of 2 (B2); 1 of 2 not passed (A1 (INCOMPLETE))"),
            ([("A1", 1, "FAIL: ..."), ("B2", 3, unread)], 1,
             "FAIL: 1 of 2 failed (A1); 1 of 2 without a verdict: the report failed (B2)"),
        ]
        for phones, status, line in cases:
            with self.subTest(phones=phones):
                self.assertEqual(station.station_verdict(phones), (status, line))


if __name__ == "__main__":
    unittest.main()
