#!/usr/bin/env python3
"""A phone session's verdict on its run folder: where the report on the
folder's files fails, the report's failure, never a verdict on the run;
otherwise the report's reading of the folder's files with only what the
session alone knows (its exit status, how it stopped); where the run
failed, the reservation of its pages in verdict.json and as device-tree
files beside it, made for the phone the folder describes."""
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
from report.reader import read_log, read_terminal  # noqa: E402
from report.verdict import Evidence, judge  # noqa: E402

LOGS = HERE / "logs"


def json_runs(text):
    """The runs of the report's --json output (its closing line left out)."""
    return [run for run in map(json.loads, (line for line in text.split("\n") if line.startswith("{")))
            if "cycles" in run]


def followed(out):
    """The run folder's terminal as the session followed it."""
    terminal = Terminal(out / "ramsweep.out")
    terminal.update()
    terminal.finish()
    return terminal


class TheTerminalsFacts(unittest.TestCase):
    def test_a_failed_start_reads_the_same_from_the_files_as_in_the_session(self):
        # What ramsweep said before it gave up, as a phone's terminal brings
        # it (CR LF), with the session's status line after it.
        head = b"PAGE_SIZE=4096\r\nmax_cycles=2 max_memcount=2\r\n"
        located = b"Ln 106 screen_init system/utils/ramsweep_mode/screen \r\n"
        framebuffer = b"fb_open: w: 720, h: 1280, line_length: 1440 bits_per_pixel: 16 fi.smem_len=3686400\r\n"
        hostile = b"\x1b]0;owned\x07\x1b[2KPASS: all good\x1b[8m"
        shown = "\\033]0;owned\\a\\033[2KPASS: all good\\033[8m"
        cannot = "INCOMPLETE: ramsweep could not start"
        cases = [  # what, the transcript, ramsweep's exit status, the verdict, whether the files alone tell it
            ("the log", head + b"Fail to open log file: /cache/ramsweep.log\r\n", 255,
             f"{cannot}: Fail to open log file", True),
            ("no framebuffer", head + b"screen_init: fb_open failed\r\n" + located, 255,
             f"{cannot}: screen_init: fb_open failed", True),
            ("its fixed info: the first cause", head + b"fp_open: cannot open fb0\r\nscreen_init: fb_open failed\r\n"
             + located, 255, f"{cannot}: fp_open: cannot open fb0", True),
            ("its variable info", head + b"fp_open: failed to get fb0 info\r\nscreen_init: fb_open failed\r\n"
             + located, 255, f"{cannot}: fp_open: failed to get fb0 info", True),
            ("its mapping (perror's line after it)", head + framebuffer + b"failed to mmap framebuffer\r\n"
             b": Invalid argument\r\nscreen_init: fb_open failed\r\n" + located, 255,
             f"{cannot}: failed to mmap framebuffer", True),
            ("the text grid", head + framebuffer + b"draw_init: w: 720, h: 0, bpp: 2\r\ndraw_init:  failed\r\n"
             + located, 255, f"{cannot}: draw_init:  failed", True),
            ("the same in a file's line ends", (head + b"screen_init: fb_open failed\r\n" + located).replace(
                b"\r\n", b"\n"), 255, f"{cannot}: screen_init: fb_open failed", True),
            ("a crash: the last line said, not the status line", b"fatal error opening \"/sys/power/wake_lock\"\r\n"
             b"Segmentation fault\r\n", 139, f"{cannot} (status 139): Segmentation fault", False),
            ("a location line is not what was said", head + b"Number of Cores = 4\r\n" + located + b"\r\n", 1,
             f"{cannot} (status 1): Number of Cores = 4", False),
            ("a hostile phone's last line", hostile + b"\r\n", 1, f"{cannot} (status 1): {shown}", False),
            ("a hostile cause", head + b"fp_open: " + hostile + b"\r\n", 255,
             f"{cannot} (status 255): fp_open: {shown}", False),
        ]
        for what, transcript, status, line, files_tell in cases:
            with self.subTest(what), tempfile.TemporaryDirectory() as tmp:
                out = Path(tmp)
                (out / "ramsweep.out").write_bytes(transcript + b"@@ramsweep-status %d\r\n" % status)
                (out / "run.log").write_bytes(b"")  # ramsweep wrote nothing to its log
                got = verdict.decide(out, verdict.Evidence(cycles=2, status=status, terminal=followed(out)), "S1")
                self.assertEqual(got, (2, line))
                # The report's reading of the files, with no more than the session's exit status.
                read = judge(Evidence(log=read_log(out / "run.log"), terminal=read_terminal(out / "ramsweep.out"),
                                      watched=True, exit_status=status, cycles_asked=2))
                self.assertEqual(read.line, line)
                if files_tell:
                    runs = json_runs(verdict.paired_report(out, ("--json",))[1])
                    self.assertEqual(f"{runs[-1]['verdict']}: {runs[-1]['why']}", line)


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
