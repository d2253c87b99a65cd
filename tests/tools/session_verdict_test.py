#!/usr/bin/env python3
"""A phone session's verdict on its run folder: where the report on the
folder's files fails, the report's failure, never a verdict on the run;
where the run failed, the reservation of its pages in verdict.json and
as device-tree files beside it, made for the phone the folder describes."""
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
                                          "reservation": None, "reserved_memory": None, "mem_banks": None})

    def test_a_failed_run_leaves_its_reservation_in_the_phones_forms(self):
        page = "0x48c4d000"
        paste = ("/ {\n\treserved-memory {\n\t\t#address-cells = <2>;\n\t\t#size-cells = <2>;\n\t\tranges;\n"
                 "\t\tbad_dram_48c4d000: bad-dram@48c4d000 {\n\t\t\treg = <0x0 0x48c4d000 0x0 0x1000>;\n"
                 "\t\t\tno-map;\n\t\t};\n\t};\n};\n")
        with tempfile.TemporaryDirectory() as tmp:
            out = Path(tmp)
            # The phone's facts as the session left them: a link in their
            # place is not followed.
            (out / "iomem").write_bytes((HERE / "iomem/virt-512m").read_bytes())
            (out / "cells").write_text("2 2\n")
            os.symlink(out / "cells", out / "device-tree-cells")
            status, line = verdict.decide(out, self.followed(out, "phone-bad-memory", 3), "EMU0000PHONE1")
            record = json.loads((out / "verdict.json").read_text())
            self.assertEqual((status, line), (1, f"FAIL: 1 of 1 run failed; failing page {page}"))
            self.assertEqual({k: record[k] for k in ("failing_pages", "reservation", "reserved_memory", "mem_banks")}, {
                "failing_pages": [page], "reservation": f"memmap=4K${page}",
                "reserved_memory": paste.replace("<2>", "<1>").replace("0x0 ", ""),
                "mem_banks": "mem=143668K@0x40000000 mem=380616K@0x48c4e000"})
            self.assertEqual(list(record)[-3:], ["reservation", "reserved_memory", "mem_banks"])
            (out / "device-tree-cells").unlink()
            (out / "device-tree-cells").write_text("2 2\n")
            verdict.decide(out, self.followed(out, "phone-bad-memory", 3), "EMU0000PHONE1")
            self.assertEqual(json.loads((out / "verdict.json").read_text())["reserved_memory"], paste)
            self.assertEqual((out / "reserved-memory.dtsi").read_text(), paste)
            self.assertTrue((out / "reserved-memory-overlay.dts").read_text().startswith(
                '/dts-v1/;\n/plugin/;\n/ {\n\tfragment@0 {\n\t\ttarget-path = "/";\n'))
            # The demo's folder again, for a run that passed: none of the run before is left.
            status, _ = verdict.decide(out, self.followed(out, "phone-2-2", 2), "EMU0000PHONE1")
            self.assertEqual(status, 0)
            self.assertEqual(sorted(p.name for p in out.iterdir()),
                             ["cells", "device-tree-cells", "followed.out", "iomem", "ramsweep.out", "run.log",
                              "verdict.json"])
            record = json.loads((out / "verdict.json").read_text())
            self.assertEqual((record["reservation"], record["reserved_memory"], record["mem_banks"]),
                             (None, None, None))

    def followed(self, out, run, cycles):
        """A run's files in `out` with what the session saw of it."""
        shutil.copy(LOGS / f"{run}.out", out / "followed.out")
        shutil.copy(LOGS / f"{run}.out", out / "ramsweep.out")
        shutil.copy(LOGS / f"{run}.log", out / "run.log")
        terminal = Terminal(out / "followed.out")
        terminal.update()
        terminal.finish()
        return verdict.Evidence(cycles=cycles, status=0, terminal=terminal)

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
