"""tools/ramsweep-report run as a user runs it, on logs that ramsweep wrote:
on the emulated phone (logs/phone-*: a 2:2 run, the menu run, a run ended by
SIGTERM, and a run with one bit of one word held at 0 by phone-badmem, with
its standard output) and in the host build's whole-program tests
(logs/host-*: the real engine without a page map, so "0x(nil)"; scripted
failing passes; a run with nothing to allocate). The malformed logs are cut
and spliced out of those."""
import contextlib
import csv
import importlib.machinery
import importlib.util
import io
import json
import os
import re
import resource
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path
from unittest import mock

HERE = Path(__file__).resolve().parent
LOGS = HERE / "logs"
REPORT = HERE.parents[1] / "tools/ramsweep-report"
sys.path[:0] = [str(HERE), str(HERE.parents[1] / "tools")]
import make_logs  # noqa: E402

BAD = LOGS / "phone-bad-memory.log"
BAD_WORD = "0x48c4d5a4"   # what phone-badmem printed for that run
BAD_PAGE = "0x48c4d000"


def report(*args, memory=None):
    """Runs the report; `memory` bounds its address space (bytes)."""
    def bound():
        resource.setrlimit(resource.RLIMIT_AS, (memory, memory))
    got = subprocess.run([sys.executable, "-B", str(REPORT), *map(str, args)], capture_output=True, text=True,
                         timeout=60, preexec_fn=bound if memory else None)
    return got.returncode, got.stdout, got.stderr


def runs(*args, memory=None):
    status, out, err = report("--json", *args, memory=memory)
    return status, [json.loads(line) for line in out.splitlines()], err


class Scratch(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def file(self, name, data):
        path = Path(self.dir.name) / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data if isinstance(data, bytes) else data.encode())
        return path


def in_process(*args):
    """The report run in this process, where a test may replace a part of
    it: (status, standard output, standard error)."""
    loader = importlib.machinery.SourceFileLoader("ramsweep_report_entry", str(REPORT))
    spec = importlib.util.spec_from_loader(loader.name, loader)
    entry = importlib.util.module_from_spec(spec)
    loader.exec_module(entry)
    out, err = io.TextIOWrapper(io.BytesIO(), encoding="utf-8"), io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        status = entry.run([str(a) for a in args])
    out.flush()
    return status, out.buffer.getvalue().decode(), err.getvalue()


class RealLogs(unittest.TestCase):
    def test_verdict_and_facts_of_each_run(self):
        # file, the cycles asked (a standard output says them itself), status,
        # (verdict, serial, cycles, megabytes, errors, number of failures, bad pages)
        cases = [
            ("phone-2-2.log", 2, 0, ("PASS", "EMU0000PHONE1", 2, 56, 0, 0, [])),
            ("phone-2-2.out", None, 0, ("PASS", None, 2, 56, 0, 0, [])),
            ("phone-menu.log", 1, 0, ("PASS", "EMU0000PHONE1", 1, 28, 0, 0, [])),
            ("phone-sigterm.log", 1, 2, ("INCOMPLETE", "EMU0000PHONE1", 1, 28, 0, 0, [])),
            ("phone-bad-memory.log", 3, 1, ("FAIL", "EMU0000PHONE1", 3, 56, 3, 9, [BAD_PAGE])),
            ("phone-bad-memory.out", None, 1, ("FAIL", None, 3, 56, 3, 9, [BAD_PAGE])),
            ("host-engine.log", 1, 0, ("PASS", "", 1, 28, 0, 0, [])),
            ("host-failing-passes.log", 2, 1, ("FAIL", None, 2, 56, 3, 0, [])),
            ("host-no-memory.log", 3, 2, ("INCOMPLETE", None, 3, 0, 0, 0, [])),
        ]
        for name, asked, status, want in cases:
            with self.subTest(name):
                got_status, got, err = runs(*(["--cycles", asked] if asked else []), LOGS / name)
                self.assertEqual(err, "")
                self.assertEqual(got_status, status)
                self.assertEqual(len(got), 1)
                r = got[0]
                self.assertEqual((r["verdict"], r["serial"], r["cycles"], r["megabytes"], r["errors"],
                                  len(r["failures"]), r["bad_pages"]), want)

    def test_failing_words_of_the_stuck_bit(self):
        _, (run,), _ = runs(BAD)
        self.assertEqual(run["first"], "20261221-02:35:00")
        self.assertEqual(run["last"], "20261221-02:35:06")
        tests = ["ddr_arithmatic_sequence_test", "ddr_specific_value_test", "ddr_random_value_test"] * 3
        self.assertEqual([f["test"] for f in run["failures"]], tests)
        self.assertEqual({(f["physical"], f["virtual"], f["bits"]) for f in run["failures"]},
                         {(BAD_WORD, "0xb58445a4", "0x00002000")})
        # The fill line's blank-padded "%8x" values read as numbers.
        self.assertEqual(run["failures"][1:3], [
            {"test": "ddr_specific_value_test", "kind": "invert fill", "physical": BAD_WORD,
             "virtual": "0xb58445a4", "found": "0xaaaa8aaa", "expected": "0xaaaaaaaa", "bits": "0x00002000",
             "line": 31},
            {"test": "ddr_random_value_test", "kind": "fill", "physical": BAD_WORD, "virtual": "0xb58445a4",
             "found": "0xd2b90b4f", "expected": "0xd2b92b4f", "bits": "0x00002000", "line": 32}])
        self.assertEqual(run["reservation"], f"memmap=4K${BAD_PAGE}")

    def test_text_report_begins_with_the_summary_and_ends_with_the_verdict(self):
        status, out, _ = report(BAD)
        self.assertEqual(status, 1)
        lines = out.splitlines()
        # The reservation's forms (tests/tools/reservation_test.py) between
        # the pages and what each page holds.
        reserve = lines.index(f"    x86 kernels only: memmap=4K${BAD_PAGE}")
        self.assertEqual(lines[:5] + lines[reserve:reserve + 4], [
            f"{BAD}: run 1 (lines 1-41): FAIL",
            "    serial EMU0000PHONE1; 3 cycles over 56 MB; 3 failing slot passes;"
            " 20261221-02:35:00 to 20261221-02:35:06",
            "    failing bits: bit 13 in 9 reports",
            f"    failing pages: {BAD_PAGE} (1 word, 9 reports)",
            "    reserve them until repair, in the device tree (the phone's cells unknown: #address-cells 1,"
            " #size-cells 1 assumed, a 32-bit phone's; device-tree-cells in the run folder or --dt-cells A,S gives"
            " them):",
            f"    x86 kernels only: memmap=4K${BAD_PAGE}",
            f"    page {BAD_PAGE}: stuck (1 word, failing in 3 of 3 passes); bit 13 reads 0",
            "    1 failing word:",
            f"      phys {BAD_WORD} (virt 0xb58445a4): stuck, failed in 3 of 3 passes, 9 reports; bit 13 reads 0"])
        self.assertIn("      ddr_random_value_test fill: phys 0x48c4d5a4 (virt 0xb58445a4): found 0xd2b90b4f,"
                      " expected 0xd2b92b4f, bits 0x00002000", lines)
        self.assertEqual(lines[-1], f"FAIL: 1 of 1 run failed; failing page {BAD_PAGE}")

    def test_nil_physical_address_of_a_failed_page_map_lookup(self):
        # The host engine's slot line reads "Allocated=0x(nil) (virt 0x0x7f...)".
        self.assertIn("Allocated=0x(nil) (virt 0x0x", (LOGS / "host-engine.log").read_text())
        status, out, err = report("--cycles", 1, LOGS / "host-engine.log")
        self.assertEqual((status, err), (0, ""))
        self.assertIn("serial empty (ro.boot.serialno unset)", out)


class SeveralRuns(Scratch):
    def test_an_appended_log_and_several_files(self):
        appended = self.file("ramsweep.log", "".join((LOGS / n).read_text() for n in
                                                     ("phone-2-2.log", "phone-bad-memory.log", "phone-sigterm.log",
                                                      "phone-menu.log")))
        # files (each run asked for at least one cycle), status, verdicts, closing line
        cases = [
            ([appended], 1, ["PASS", "FAIL", "INCOMPLETE", "PASS"], f"FAIL: 1 of 4 runs failed; failing page {BAD_PAGE}"),
            (["--last", appended], 0, ["PASS"], "PASS: the run passed"),
            ([LOGS / "phone-2-2.log", LOGS / "phone-menu.log"], 0, ["PASS", "PASS"], "PASS: 2 runs passed"),
            ([LOGS / "phone-2-2.log", LOGS / "phone-sigterm.log"], 2, ["PASS", "INCOMPLETE"],
             "INCOMPLETE: 1 of 2 runs incomplete"),
        ]
        cases = [(["--cycles", 1, *args], *rest) for args, *rest in cases]
        for args, status, verdicts, closing in cases:
            with self.subTest(args):
                got_status, got, err = runs(*args)
                self.assertEqual((got_status, [r["verdict"] for r in got], err), (status, verdicts, ""))
                self.assertEqual(report(*args)[1].splitlines()[-1], closing)
        _, got, _ = runs(appended)
        self.assertEqual([r["lines"][0] for r in got], [1, 33, 74, 107])

    def test_a_banner_after_cycle_records_begins_a_run(self):
        # A log that begins inside a run (its first lines lost) and a run
        # that begins at its banner, as the host build's runs do.
        text = (LOGS / "host-failing-passes.log").read_text() + (LOGS / "host-engine.log").read_text()
        _, got, _ = runs(self.file("ramsweep.log", text))
        self.assertEqual([(r["run"], r["lines"][0], r["verdict"], r["serial"]) for r in got],
                         [(1, 1, "FAIL", None), (2, 3, "INCOMPLETE", "")])

    def test_files_that_cannot_be_read(self):
        missing = Path(self.dir.name) / "missing.log"
        empty = self.file("empty.log", "")
        fifo = Path(self.dir.name) / "fifo.log"  # nobody writes it: opening it to read would wait for ever
        os.mkfifo(fifo)
        # files, status, message on standard error, closing line
        cases = [
            ([missing], 2, f"ramsweep-report: {missing}: No such file or directory",
             "INCOMPLETE: no run found (a file could not be read)"),
            # A folder is read for its logs: here the FIFO; the empty one,
            # holding nothing of ramsweep's, is passed over.
            ([self.dir.name], 2, f"ramsweep-report: {self.dir.name}: passed over 1 file that is not ramsweep's logs"
                                 " (empty.log)", "INCOMPLETE: no run found (a file could not be read)"),
            ([fifo], 2, f"ramsweep-report: {fifo}: not a regular file",
             "INCOMPLETE: no run found (a file could not be read)"),
            ([empty], 2, f"ramsweep-report: {empty}: no ramsweep run in it", "INCOMPLETE: no run found"),
            (["--cycles", 2, LOGS / "phone-2-2.log", missing], 2, "No such file", "INCOMPLETE: 1 file could not be read"),
            ([BAD, missing], 1, "No such file", f"FAIL: 1 of 1 run failed; failing page {BAD_PAGE}"),
        ]
        for args, status, message, closing in cases:
            with self.subTest(args):
                got_status, out, err = report(*args)
                self.assertEqual(got_status, status)
                self.assertIn(message, err)
                self.assertEqual(out.splitlines()[-1], closing)

    def test_command_line(self):
        # arguments, status, standard output holds, standard error: a command
        # line it does not take is the report's failure (3), not a verdict
        cases = [
            (["-h"], 0, "tools/ramsweep-report [--json] [--last]", ""),
            (["--help"], 0, "Exit status: 1 when a run failed", ""),
            ([], 3, None, "ramsweep-report: the following arguments are required: FILE_OR_DIR"
                          " (tools/ramsweep-report --help)\n"),
            (["--jsn", BAD], 3, None, "ramsweep-report: unrecognized arguments: --jsn (tools/ramsweep-report --help)\n"),
            (["--html"], 3, None, "ramsweep-report: argument --html: expected one argument"
                                  " (tools/ramsweep-report --help)\n"),
            (["--cycles", "-1", BAD], 3, None, "ramsweep-report: argument --cycles: a number of cycles, 0 for no"
                                               " limit, not '-1' (tools/ramsweep-report --help)\n"),
            (["--minutes", "soon", BAD], 3, None, "ramsweep-report: argument --minutes: a positive number of minutes,"
                                                  " not 'soon' (tools/ramsweep-report --help)\n"),
        ]
        for args, status, out, err in cases:
            with self.subTest(args):
                got_status, got_out, got_err = report(*args)
                self.assertEqual((got_status, got_err), (status, err))
                if out is None:
                    self.assertEqual(got_out, "")
                else:
                    self.assertIn(out, got_out)


class MalformedLogs(Scratch):
    """Torn and garbled lines are named with their file and line; the rest
    of the file is still read."""

    def test_torn_and_garbled_lines(self):
        good = (LOGS / "phone-2-2.log").read_bytes()
        bad = BAD.read_bytes()
        record_at = bad.index(b"20261221-02:35:06 -- Test Cycle#")  # the last record, line 41
        # name, contents, status, verdicts, messages on standard error (after "FILE:")
        cases = [
            ("record cut at the end", bad[:record_at + 50], 1, ["FAIL"],
             ["41: the file ends in the middle of a line", "41: a cycle record cut short"]),
            ("record cut within its time stamp", bad[:record_at + 20], 1, ["FAIL"],
             ["41: a cycle record cut short: '20261221-02:35:06 --'"]),
            ("the phone restarted inside a record", bad[:record_at + 50] + good, 1, ["FAIL", "PASS"],
             ["41: a cycle record cut short: '20261221-02:35:06 -- Test Cycle#    2, settings (C'"]),
            ("a failure line cut short", good.replace(b"Slot 0x01", b"-ddr_random_value_test-\tfill failure at"
                                                      b" addr 0x0x4\nSlot 0x01"), 1, ["FAIL"],
             ["30: a failure line cut short: '-ddr_random_value_test-\\tfill failure at addr 0x0x4'"]),
            ("zeros after a crash", good + b"\0" * 300 + b"\n" + good, 0, ["PASS", "PASS"],
             ["33: binary bytes in the line: b'\\x00\\x00"]),
            ("bytes of another file", good.replace(b"Phone Settings\n", b"Phone Settings\n\xff\xd8\xff\xe0JFIF\n"),
             0, ["PASS"], ["5: binary bytes in the line"]),
            ("a line no program wrote", b"a long line that ramsweep never writes to its log\n" + good, 0, ["PASS"],
             ["1: not a line that ramsweep writes: 'a long line that ramsweep never writes to its log'"]),
            ("a record with its settings cut out", good.replace(b"cycles=1, errcnt=0)", b"cycl"), 2, ["INCOMPLETE"],
             ["32: a cycle record cut short"]),
            ("the interruption line appended to a torn line",
             good[:-40] + b"Ramsweep Interrupted - SIG=0xf\n\n", 2, ["INCOMPLETE"],
             ["32: a cycle record cut short"]),
        ]
        for name, data, status, verdicts, messages in cases:
            with self.subTest(name):
                path = self.file("ramsweep.log", data)
                got_status, got, err = runs("--cycles", 2, path)  # the runs of phone-2-2.log
                self.assertNotIn("Traceback", err)
                self.assertEqual((got_status, [r["verdict"] for r in got]), (status, verdicts))
                for message in messages:
                    self.assertIn(f"ramsweep-report: {path}:{message}", err)


    def test_standard_output_cut_before_the_last_cycle(self):
        out = (LOGS / "phone-2-2.out").read_bytes()
        third_pass = out.index(b"Pass mem test", out.index(b"Pass mem test", out.index(b"Pass mem test") + 1) + 1)
        # contents, status, verdict, cycles, closing line
        cases = [
            (out[:third_pass], 2, "INCOMPLETE", 1, ", 1 of 2 cycles done"),
            (out[:third_pass] + b"Ramsweep Interrupted - SIG=0xf\n\n", 2, "INCOMPLETE", 1,
             ", interrupted by signal 0xf"),
            (out[:out.index(b"Pass mem test")], 2, "INCOMPLETE", 0, ", no slot pass completed"),
        ]
        for data, status, verdict, cycles, why in cases:
            with self.subTest(why):
                path = self.file("ramsweep.out", data)
                got_status, (run,), _ = runs(path)
                self.assertEqual((got_status, run["verdict"], run["cycles"]), (status, verdict, cycles))
                lines = data.count(b"\n")
                self.assertEqual(report(path)[1].splitlines()[0], f"{path}: run 1 (lines 1-{lines}): {verdict}{why}")


class TheSettingsDump(Scratch):
    """The values of a run's settings dump are passed over however they
    begin; a line of ramsweep's among them ends the dump and is read."""

    def test_lines_among_the_values(self):
        good = (LOGS / "phone-2-2.log").read_bytes()
        value = b"Hardware\t: Generic DT based system\n"  # line 23, inside the dump
        failure = b"-ddr_random_value_test-\tfill failure at addr 0x0x48c4d5a4 (virt 0x0xb58445a4) is 0xd2b90b4f" \
                  b" (intended 0xd2b92b4f)\n"
        # what is put after that value, status, (verdict, serial, first and last line) of each run, standard error
        cases = [
            ("a failure line (the values after it are none)", failure, 1, [("FAIL", "EMU0000PHONE1", 1, 33)],
             "LOG:28: not a line that ramsweep writes: '/sys/devices/system/cpu/present=0'\n"),
            ("the phone restarted in the dump", good, 2,
             [("INCOMPLETE", "EMU0000PHONE1", 1, 24), ("PASS", "EMU0000PHONE1", 24, 55)], ""),
            ("a value that begins as a slot line", b"Slot 0x99 is a value, not a slot line\n", 0,
             [("PASS", "EMU0000PHONE1", 1, 33)], ""),
            ("a value that begins as a record", b"20261221 is a value\n", 0, [("PASS", "EMU0000PHONE1", 1, 33)], ""),
            ("a second serial", b"  ro.boot.serialno=OTHER\n", 0, [("PASS", "EMU0000PHONE1", 1, 33)], ""),
        ]
        for name, put, status, expected, err in cases:
            with self.subTest(name):
                at = good.index(value) + len(value)
                data = good[:at] + put + (b"" if put == good else good[at:])  # a restart ends the run there
                path = self.file("ramsweep.log", data)
                got_status, got, got_err = runs("--cycles", 2, path)
                self.assertEqual((got_status, [(r["verdict"], r["serial"], *r["lines"]) for r in got],
                                  got_err.replace(f"ramsweep-report: {path}", "LOG")), (status, expected, err))

    def test_the_serial_is_read_only_inside_it(self):
        good = (LOGS / "phone-2-2.log").read_bytes()
        serial = b"              ro.boot.serialno=EMU0000PHONE1\n"
        moved = good.replace(serial, b"").replace(b"/sys/ram/info=\n", b"/sys/ram/info=\n" + serial)
        _, got, err = runs("--cycles", 2, self.file("ramsweep.log", moved))
        self.assertEqual([r["serial"] for r in got], [None])
        self.assertIn("28: not a line that ramsweep writes: '              ro.boot.serialno=EMU0000PHONE1'", err)


class Reservation(Scratch):
    LINE = ("-ddr_specific_value_test-\tinvert fill failure at addr 0x0x{phys:x} (virt 0x0x{virt:x})"
            " is 0xaaaa8aaa (intended 0xaaaaaaaa)\n")

    def log_with_failures(self, pages):
        text = (LOGS / "phone-2-2.log").read_text()
        lines = "".join(self.LINE.format(phys=p + 0x5a4, virt=0xb0000000 + i * 0x1000 + 0x5a4)
                        for i, p in enumerate(pages))
        return self.file("ramsweep.log", text.replace("Slot 0x01", lines + "Slot 0x01", 1))

    def test_adjacent_pages_merge_into_one_range(self):
        cases = [  # failing pages, reservation
            ([0x48c4d000], "memmap=4K$0x48c4d000"),
            ([0x40001000, 0x40000000, 0x40003000], "memmap=8K$0x40000000 memmap=4K$0x40003000"),
            ([0x40000000 + i * 0x1000 for i in range(256)], "memmap=1M$0x40000000"),
            ([0x40000000 + i * 0x1000 for i in range(257)], "memmap=1028K$0x40000000"),
        ]
        for pages, reservation in cases:
            with self.subTest(reservation):
                _, (run,), _ = runs(self.log_with_failures(pages))
                self.assertEqual(run["reservation"], reservation)
                self.assertEqual(len(run["bad_pages"]), len(set(pages)))

    def test_unknown_physical_address_reserves_nothing(self):
        text = (LOGS / "phone-2-2.log").read_text().replace(
            "Slot 0x01", "-ddr_arithmatic_sequence_test-\tfill failure at addr 0x(nil) (virt 0x0xb58445a4)"
                         " is 0x  2fd001 (intended 0x  2ff001)\nSlot 0x01", 1)
        status, (run,), _ = runs(self.file("ramsweep.log", text))
        self.assertEqual((status, run["verdict"], run["bad_pages"], run["reservation"]), (1, "FAIL", [], None))
        self.assertEqual(run["failures"][0]["physical"], None)
        self.assertIn("1 report without a physical address (the page map lookup failed)",
                      report(self.file("ramsweep.log", text))[1])


class HostileLines(Scratch):
    """Any line, however long or deep, costs one line's memory and no
    recursion: the report runs in an address space too small for the whole
    file held in memory a few times over."""
    MEMORY = 256 << 20

    def test_long_and_spliced_lines(self):
        good = (LOGS / "phone-2-2.log").read_bytes()
        record = good.index(b"20261221-02:35:42")
        eight_mb = b"x" * (8 << 20)
        slots = b"Slot 0x1" * 500
        # name, contents, status, verdicts, messages on standard error (after "FILE:")
        cases = [
            ("an 8 MB line among the records", good[:record] + eight_mb + b"\n" + good[record:], 0, ["PASS"],
             [f"32: a line longer than 4096 bytes, read up to its first 4096 ({(8 << 20) - 4096} bytes left out)",
              "32: not a line that ramsweep writes: 'xxxx"]),
            ("an 8 MB line with no line end at the end", good + eight_mb, 0, ["PASS"],
             ["33: a line longer than 4096 bytes", "33: the file ends in the middle of a line"]),
            # The last record lost: the log ends after cycle 0 of the 2 asked.
            ("an 8 MB record", good[:record] + b"20261221-02:35:42 -- Test Cycle#    1, settings (" + eight_mb
             + b")\n", 2, ["INCOMPLETE"], ["32: a line longer than 4096 bytes", "32: a cycle record cut short"]),
            ("500 torn slot lines in one line", good.replace(b"Slot 0x01", slots + b"\nSlot 0x01"), 0, ["PASS"],
             ["30: a slot line cut short: 'Slot 0x1'"]),
            ("500 torn slot lines in an 8 MB line", good.replace(b"Slot 0x01", slots * 4200 + b"\nSlot 0x01"), 0,
             ["PASS"], ["30: a line longer than 4096 bytes", "30: a slot line cut short: 'Slot 0x1'"]),
        ]
        for name, data, status, verdicts, messages in cases:
            with self.subTest(name):
                path = self.file("ramsweep.log", data)
                got_status, got, err = runs("--cycles", 2, path, memory=self.MEMORY)
                self.assertNotIn("Traceback", err)
                self.assertEqual((got_status, [r["verdict"] for r in got]), (status, verdicts))
                for message in messages:
                    self.assertIn(f"ramsweep-report: {path}:{message}", err)
                self.assertLessEqual(len(err.splitlines()), 102, "a file's unreadable lines named at most 100 times")

    def test_a_long_run_of_reports(self):
        # 100,000 reports of one stuck word: every one in the JSON line,
        # twenty in the text, and memory for neither.
        bad = BAD.read_text().splitlines(keepends=True)
        reports = "".join(bad[34:37])  # the three of cycle 1
        data = "".join(bad[:34]) + reports * 33333 + bad[40]
        path = self.file("ramsweep.log", data)
        status, (run,), err = runs(path, memory=self.MEMORY)
        self.assertEqual((status, err), (1, ""))
        self.assertEqual((len(run["failures"]), run["reports"]), (99999 + 3, 99999 + 3))
        self.assertEqual(run["failures"][-1], {**run["failures"][2], "line": 34 + 99999})
        status, out, _ = report(path, memory=self.MEMORY)
        self.assertEqual(sum(1 for line in out.splitlines() if line.startswith("      ddr_")), 20)
        self.assertIn("      ... and 99982 reports more (--all lists every one)", out.splitlines())


class CyclesFromEverySource(Scratch):
    """A log records cycles 0, 10, 20 and the last of a limited run; the
    standard output shows every cycle on the screen's cycle row."""

    def endless(self, shown):
        """An endless run (0:2) stopped after cycle `shown` began: its log
        with the records of cycles 0 and 10, its standard output."""
        log = (LOGS / "phone-2-2.log").read_text().replace("Test Cycle#    1,", "Test Cycle#   10,").replace(
            "cycles=1,", "cycles=10,")
        out = (LOGS / "phone-2-2.out").read_text().replace("max_cycles=2", "max_cycles=0")
        out = out.replace("printing cycle: 1 of 2  errors:0", f"printing cycle: {shown}  errors:0")
        out = out.replace("of 2  errors", "  errors").replace("printing cycle: 0   errors", "printing cycle: 0  errors")
        return log, out

    def test_the_terminal_shows_more_cycles_than_the_records(self):
        log, out = self.endless(14)
        folder = Path(self.dir.name) / "EMU0000PHONE1" / "20261221-023540"
        folder.mkdir(parents=True)
        (folder / "ramsweep.log").write_text(log)
        (folder / "ramsweep.out").write_text(out)
        # arguments, runs: (cycles, sources); none passes, as nothing says
        # how long a run without a cycle limit was to run
        cases = [
            ([folder / "ramsweep.log"], [(11, 1)]),
            (["--pair", folder / "ramsweep.log", folder / "ramsweep.out"], [(14, 2)]),
            (["--pair", folder / "ramsweep.out", folder / "ramsweep.log"], [(14, 2)]),
            ([self.dir.name], [(14, 2)]),
        ]
        for args, want in cases:
            with self.subTest(args):
                status, got, err = runs(*args)
                self.assertEqual((status, err), (2, ""))
                self.assertEqual([(r["cycles"], len(r["sources"])) for r in got], want)
        text = report(self.dir.name)[1].splitlines()
        self.assertEqual(text[1], f"    read with its standard output {folder / 'ramsweep.out'}")
        self.assertIn("; 14 cycles over 56 MB;", text[2])

    def test_a_limited_run_whose_log_stops_early(self):
        # The log ends after its cycle-0 record (the disk filled, the pull
        # came too early); the terminal shows both cycles done.
        log = (LOGS / "phone-2-2.log").read_text()
        log = log[:log.index("20261221-02:35:42")]
        self.file("ramsweep.log", log)
        self.file("ramsweep.out", (LOGS / "phone-2-2.out").read_text())
        status, (run,), _ = runs(self.dir.name)
        self.assertEqual((status, run["verdict"], run["why"], run["cycles_asked"]),
                         (2, "INCOMPLETE", "the log ends after cycle 0 of 2", 2))


class SummaryFirst(Scratch):
    def log_with_words(self, count):
        text = (LOGS / "phone-2-2.log").read_text()
        lines = "".join(f"-ddr_specific_value_test-\tinvert fill failure at addr 0x0x{0x40000000 + i * 0x1000 + 0x5a4:x}"
                        f" (virt 0x0x{0xb0000000 + i * 0x1000 + 0x5a4:x}) is 0xaaaa8aaa (intended 0xaaaaaaaa)\n"
                        for i in range(count))
        return self.file("ramsweep.log", text.replace("Slot 0x01", lines + "Slot 0x01", 1))

    def test_at_most_twenty_words_unless_all(self):
        path = self.log_with_words(30)
        # arguments, word lines shown, the line that counts the rest
        cases = [
            ([path], 20, "      ... and 10 words more (--all lists every one)"),
            (["--all", path], 30, None),
        ]
        for args, shown, rest in cases:
            with self.subTest(args):
                status, out, _ = report(*args)
                lines = out.splitlines()
                self.assertEqual(status, 1)
                words = lines.index("    30 failing words:")
                self.assertTrue(lines[2].startswith("    failing bits: bit 13 in 30 reports"))
                self.assertTrue(lines[3].startswith("    failing pages: 0x40000000 (1 word, 1 report), "))
                self.assertTrue(lines[4].startswith("    reserve them until repair, in the device tree ("))
                self.assertLess(lines.index("    x86 kernels only: memmap=120K$0x40000000"), words)
                listed = [line for line in lines[words + 1:] if line.startswith("      phys ")]
                self.assertEqual(len(listed), shown)
                if rest:
                    self.assertIn(rest, lines)
                else:
                    self.assertFalse(any("more (--all" in line for line in lines))


class StuckOrIntermittent(Scratch):
    """Per word: in how many of the run's passes it failed, and which way
    its bits read (from found against expected); per page the same."""

    def test_kinds_of_failing_word(self):
        bad = BAD.read_text().splitlines(keepends=True)
        first_cycle, later = "".join(bad[:34]), "".join(bad[34:40])
        flipped = "".join(bad[:29]) + bad[29].replace("0xffd00e95 (intended 0xffd02e95)",
                                                      "0xffd02e95 (intended 0xffd00e95)") + "".join(bad[30:])
        both = "".join(bad[:34]) + later.replace("0xaaaa8aaa (intended 0xaaaaaaaa)",
                                                 "0xaaaaaaab (intended 0xaaaaaaaa)") + bad[40]
        # name, log, (kind, passes failed, passes, read_0, read_1), page line of the text
        cases = [
            ("stuck at 0 in every pass", BAD.read_text(), ("stuck", 3, 3, "0x00002000", "0x00000000"),
             f"    page {BAD_PAGE}: stuck (1 word, failing in 3 of 3 passes); bit 13 reads 0"),
            ("failing in the first of three passes", first_cycle + bad[40].replace("errcnt=3", "errcnt=1"),
             ("intermittent", 1, 3, "0x00002000", "0x00000000"),
             f"    page {BAD_PAGE}: intermittent (1 word, failing in 1 of 3 passes); bit 13 reads 0"),
            ("bit 13 read 1 once, 0 otherwise", flipped, ("intermittent", 3, 3, "0x00002000", "0x00002000"),
             f"    page {BAD_PAGE}: intermittent (1 word, failing in 3 of 3 passes); bit 13 reads 0 and 1"),
            ("bit 0 reads 1 too in the later passes", both, ("intermittent", 3, 3, "0x00002000", "0x00000001"),
             f"    page {BAD_PAGE}: intermittent (1 word, failing in 3 of 3 passes); bit 13 reads 0, bit 0 reads 1"),
        ]
        for name, log, want, page_line in cases:
            with self.subTest(name):
                path = self.file("ramsweep.log", log)
                status, (run,), err = runs(path)
                self.assertEqual((status, err), (1, ""))
                (word,) = run["words"]
                self.assertEqual((word["kind"], word["passes_failed"], word["passes"], word["read_0"],
                                  word["read_1"]), want)
                (page,) = run["pages"]
                self.assertEqual((page["page"], page["kind"], page["words"], page["passes_failed"]),
                                 (BAD_PAGE, want[0], 1, want[1]))
                self.assertIn(page_line, report(path)[1].splitlines())

    def test_standard_output_counts_passes_by_its_pass_lines(self):
        _, (run,), _ = runs(LOGS / "phone-bad-memory.out")
        self.assertEqual([(w["physical"], w["kind"], w["passes_failed"], w["passes"]) for w in run["words"]],
                         [(BAD_WORD, "stuck", 3, 3)])

    def test_a_page_of_stuck_and_intermittent_words(self):
        text = BAD.read_text()
        other = "-ddr_random_value_test-\tfill failure at addr 0x0x48c4d010 (virt 0x0xb5844010) is 0x  2fd001 (intended 0x  2ff001)\n"
        path = self.file("ramsweep.log", text.replace("Slot 0x01", other + "Slot 0x01", 1))
        _, (run,), _ = runs(path)
        self.assertEqual([(w["physical"], w["kind"]) for w in run["words"]],
                         [("0x48c4d010", "intermittent"), (BAD_WORD, "stuck")])
        self.assertEqual([(p["kind"], p["stuck_words"], p["intermittent_words"], p["read_0"]) for p in run["pages"]],
                         [("mixed", 1, 1, "0x00002000")])


class UnreadableFilesInJson(Scratch):
    def test_one_object_for_each_file_without_a_run(self):
        missing = Path(self.dir.name) / "missing.log"
        empty = self.file("empty.log", "")
        status, got, _ = runs(missing, BAD, empty)
        self.assertEqual(status, 1)
        self.assertEqual([(r["file"], r["verdict"], r.get("error")) for r in got], [
            (str(missing), "INCOMPLETE", "No such file or directory"),
            (str(BAD), "FAIL", None),
            (str(empty), "INCOMPLETE", "no ramsweep run in it")])


class WhatWasAsked(Scratch):
    """A log does not hold the cycles its run was asked for: its records are
    cycles 0, 10, 20 ... and the last of a limited run. Without --cycles,
    --minutes or the run's standard output (its max_cycles= line), a run
    without failure is not PASS."""

    def test_a_verdict_from_a_log_alone_does_not_lie(self):
        log = (LOGS / "phone-2-2.log").read_text()
        cycle_0 = log[:log.index("20261221-02:35:42")]  # the record of cycle 0 and no more
        out = (LOGS / "phone-2-2.out").read_text()
        endless = out.replace("max_cycles=2", "max_cycles=0").replace(" of 2  errors", "  errors")
        unknown = "the cycles asked are unknown ({} done; --cycles N or the run's standard output tells them)"
        shown = ("{} of the 1 minute asked shown (a log's records come every tenth cycle; its standard output shows"
                 " the rest)")
        # name, files, arguments (LOG: the log's path, OUT: the output's), status, verdict, why, cycles asked
        cases = [
            ("two cycles, the cycles asked unknown", {"log": log}, ["LOG"], 2, "INCOMPLETE",
             unknown.format("2 cycles"), None),
            ("a 20-cycle run stopped after cycle 3", {"log": cycle_0}, ["LOG"], 2, "INCOMPLETE",
             unknown.format("1 cycle"), None),
            ("the same, asked", {"log": cycle_0}, ["--cycles", 20, "LOG"], 2, "INCOMPLETE", "1 of 20 cycles done", 20),
            ("a 3-cycle run cut after cycle 0's record", {"log": cycle_0}, ["--cycles", 3, "LOG"], 2, "INCOMPLETE",
             "1 of 3 cycles done", 3),
            ("two cycles of two", {"log": log}, ["--cycles", 2, "LOG"], 0, "PASS", None, 2),
            ("two cycles of three", {"log": log}, ["--cycles", 3, "LOG"], 2, "INCOMPLETE", "2 of 3 cycles done", 3),
            ("its standard output says two", {"log": log, "out": out}, ["--pair", "LOG", "OUT"], 0, "PASS", None, 2),
            ("asked otherwise than the standard output says", {"log": log, "out": out},
             ["--cycles", 3, "--pair", "LOG", "OUT"], 2, "INCOMPLETE", "ramsweep read max_cycles=2, not the 3 asked", 3),
            ("without a cycle limit", {"log": log, "out": endless}, ["--pair", "LOG", "OUT"], 2, "INCOMPLETE",
             "a run without a cycle limit, stopped after 2 cycles (--minutes M says how long it was to run)", 0),
            # The screen's duration row shows 3 s; the records, 2 s apart
            # after the first cycle, show 4.
            ("the standard output alone, for the 3 s its screen shows", {"out": endless}, ["--minutes", 0.05, "OUT"],
             0, "PASS", None, 0),
            ("the standard output alone, asked for a minute", {"out": endless}, ["--minutes", 1, "OUT"], 2,
             "INCOMPLETE", shown.format("0.05"), 0),
            ("a log alone, for the 4 s its records show", {"log": log}, ["--minutes", 0.066, "LOG"], 0, "PASS", None,
             None),
            ("a log alone, asked for a minute", {"log": log}, ["--minutes", 1, "LOG"], 2, "INCOMPLETE",
             shown.format("0.0667"), None),
            ("with its standard output, asked for a minute", {"log": log, "out": endless},
             ["--minutes", 1, "--pair", "LOG", "OUT"], 2, "INCOMPLETE", shown.format("0.0667"), 0),
        ]
        for name, files, args, status, verdict, why, asked in cases:
            with self.subTest(name):
                paths = {key.upper(): self.file(f"ramsweep.{key}", text) for key, text in files.items()}
                got_status, (run,), err = runs(*(paths.get(a, a) for a in args))
                self.assertEqual((got_status, run["verdict"], run["why"], run["cycles_asked"], err),
                                 (status, verdict, why, asked, ""))
                for path in paths.values():
                    path.unlink()


class OnePassCannotTell(Scratch):
    """A word failing in the only pass of a run may be stuck or may be
    intermittent: it is called neither, unless a bit of it read both ways."""

    def test_a_word_of_a_one_pass_run(self):
        bad = BAD.read_text().splitlines(keepends=True)
        one_pass = "".join(bad[:34])  # up to the record of cycle 0
        both_ways = one_pass.replace("0xaaaa8aaa (intended 0xaaaaaaaa)", "0xaaaaaaab (intended 0xaaaaaaaa)").replace(
            "0xd2b90b4f (intended 0xd2b92b4f)", "0xd2b92b4f (intended 0xd2b90b4f)")
        # name, log, word kind, page line of the text
        cases = [
            ("one pass", one_pass, "undetermined",
             f"    page {BAD_PAGE}: undetermined (1 word, failing in 1 of 1 pass); bit 13 reads 0"),
            ("one pass, bit 13 read both ways", both_ways, "intermittent",
             f"    page {BAD_PAGE}: intermittent (1 word, failing in 1 of 1 pass); bit 0 reads 1, bit 13 reads 0 and 1"),
        ]
        for name, log, kind, page_line in cases:
            with self.subTest(name):
                path = self.file("ramsweep.log", log)
                status, (run,), _ = runs(path)
                self.assertEqual((status, [w["kind"] for w in run["words"]], [p["kind"] for p in run["pages"]]),
                                 (1, [kind], [kind]))
                self.assertIn(page_line, report(path)[1].splitlines())


class ThePassRule(Scratch):
    """A report opens a new pass of its word unless it comes later in a
    pass's order (bus test, then each worker's fill before its inverse)
    than the word's last report of the same pass: a word that fails in one
    test only fails once a pass."""

    def test_a_word_failing_in_one_test_of_each_pass(self):
        bad = BAD.read_text().splitlines(keepends=True)
        # The random value test's report alone, in cycles 0, 1 and 2; the
        # records of cycles 0 and 2 only, as a run of 3 cycles writes them.
        log = "".join(bad[:29] + [bad[31], bad[33], bad[36], bad[39], bad[40]])
        torn = log.replace(bad[39], "20261221-02:35:0" + bad[39])  # the last report after a torn record
        # name, log: the same stuck word, read by the fast scan and by the careful path
        cases = [("in plain lines", log), ("after a record cut short", torn)]
        for name, text in cases:
            with self.subTest(name):
                _, (run,), _ = runs(self.file("ramsweep.log", text))
                self.assertEqual([(w["kind"], w["passes_failed"], w["passes"]) for w in run["words"]],
                                 [("stuck", 3, 3)])


class TheReportsOwnFailure(Scratch):
    """A failure of the report itself is an error of its own, status 3,
    never a verdict on a run: the file it failed on is named, and the
    others are still read."""

    def test_a_crash_while_reading(self):
        def crash(reader, first, lines):
            if "planted" in reader.name:
                raise RuntimeError("planted")
            return scan(reader, first, lines)
        from report import reader
        scan = reader.Reader.scan
        planted = self.file("planted.log", BAD.read_text())
        good = self.file("good.log", (LOGS / "phone-2-2.log").read_text())
        # arguments, status, closing line
        cases = [
            ([planted], 3, "ERROR: the report failed on 1 file (named above)"),
            (["--cycles", 2, planted, good], 3, "ERROR: the report failed on 1 file (named above); PASS: the run passed"),
            (["--jobs", 2, "--cycles", 2, good, planted], 3,
             "ERROR: the report failed on 1 file (named above); PASS: the run passed"),
        ]
        for args, status, closing in cases:
            with self.subTest(args), mock.patch.object(reader.Reader, "scan", crash):
                got_status, out, err = in_process(*args)
                self.assertEqual((got_status, out.splitlines()[-1]), (status, closing))
                self.assertRegex(err, rf"ramsweep-report: {planted}: the report failed on it: RuntimeError: planted"
                                      r" \(at ramsweep_report_test.py:\d+\)\n")

    def test_a_crash_anywhere_else(self):
        from report import text
        with mock.patch.object(text, "closing_line", side_effect=ZeroDivisionError("planted")):
            status, _, err = in_process("--cycles", 2, LOGS / "phone-2-2.log")
        self.assertEqual(status, 3)
        self.assertRegex(err, r"^ramsweep-report: the report failed: ZeroDivisionError: planted \(at .*\)\n$")

    def test_a_phone_session_is_told_the_reading_failed(self):
        from report import reader
        from report.reader import read_log, read_terminal
        from report.verdict import ReportFailed
        with mock.patch.object(reader.Reader, "scan", side_effect=RuntimeError("planted")):
            for read in (read_log, read_terminal):
                with self.subTest(read.__name__), self.assertRaisesRegex(ReportFailed, "RuntimeError: planted"):
                    read(BAD)
        self.assertEqual((read_log(Path(self.dir.name) / "none.log"), read_terminal(Path(self.dir.name) / "none")),
                         ((), None))


class ThePhoneSessionsVerdict(unittest.TestCase):
    """The verdict of a phone session is the report's own (verdict.judge),
    given what the session saw: how ramsweep ended and its exit status."""

    def test_what_a_session_saw(self):
        from report.reader import read_log, read_terminal
        from report.verdict import Evidence, Stop, judge
        good = read_log(LOGS / "phone-2-2.log")
        out = LOGS / "phone-2-2.out"
        failing = read_log(BAD)
        bad_out = read_terminal(LOGS / "phone-bad-memory.out")
        # name, evidence, status, the line the session ends with
        cases = [
            ("by itself", dict(log=good, terminal=read_terminal(out), exit_status=0, cycles_asked=2), 0,
             "PASS: 2 of 2 cycles over 56 MB, no failure"),
            ("^C", dict(log=good, terminal=read_terminal(out), stopped=Stop.USER, exit_status=0, cycles_asked=50), 2,
             "INCOMPLETE: stopped by the user after 2 of 50 cycles"),
            ("^C before ramsweep ran", dict(stopped=Stop.USER, why_stopped="stopped by the user while pushing ramsweep",
                                            cycles_asked=2), 2,
             "INCOMPLETE: stopped by the user while pushing ramsweep"),
            ("the deadline", dict(log=good, terminal=read_terminal(out), stopped=Stop.DEADLINE, exit_status=0,
                                  cycles_asked=0, minutes=0.01), 0,
             "PASS: 2 whole cycles over 56 MB in 0.01 minutes, no failure (stopped at the time limit)"),
            ("a lost phone", dict(log=good, terminal=read_terminal(out), stopped=Stop.LOST,
                                  why_stopped="the phone stopped answering after 12 s", cycles_asked=2), 2,
             "INCOMPLETE: the phone stopped answering after 12 s"),
            ("no exit status", dict(log=good, terminal=read_terminal(out), cycles_asked=2), 2,
             "INCOMPLETE: ramsweep did not end (no exit status) after 2 of 2 cycles"),
            ("the log not pulled", dict(terminal=read_terminal(out), exit_status=0, cycles_asked=2), 2,
             "INCOMPLETE: the log holds no cycle record of this run"),
            ("a start-up failure", dict(terminal=read_terminal(b"PAGE_SIZE=4096\nmax_cycles=3 max_memcount=2\n"
                                                               b"Fail to open log file: /cache/ramsweep.log\n"),
                                        exit_status=255, cycles_asked=3), 2,
             "INCOMPLETE: ramsweep could not start: Fail to open log file"),
            ("the program could not run", dict(terminal=read_terminal(b"/data/local/tmp/ramsweep: not executable\n"),
                                               exit_status=126, cycles_asked=3), 2,
             "INCOMPLETE: ramsweep could not start (status 126): /data/local/tmp/ramsweep: not executable"),
            ("failures, and a status of a signal", dict(log=failing, terminal=bad_out, exit_status=130,
                                                        cycles_asked=3), 1,
             f"FAIL: 1 of 1 run failed; failing page {BAD_PAGE} (and the run is incomplete: ramsweep ended with"
             " status 130 after 3 of 3 cycles)"),
            ("the self-test over the stuck word's page", dict(log=failing, terminal=bad_out, exit_status=0,
                                                              cycles_asked=3, stuck_page=BAD_PAGE), 1,
             f"FAIL: 1 of 1 run failed; failing page {BAD_PAGE}"),
            ("the self-test elsewhere", dict(log=failing, terminal=bad_out, exit_status=0, cycles_asked=3,
                                             stuck_page="0x40000000"), 2,
             f"INCOMPLETE: 1 of 1 run failed; failing page {BAD_PAGE}; the stuck word's page 0x40000000 is not"
             " among them"),
            ("the self-test missed", dict(log=good, terminal=read_terminal(out), exit_status=0, cycles_asked=2,
                                          stuck_page=BAD_PAGE), 2,
             f"INCOMPLETE: no failure found over the stuck word's page {BAD_PAGE}: the chain misses failures"),
        ]
        for name, evidence, status, line in cases:
            with self.subTest(name):
                verdict = judge(Evidence(watched=True, **evidence))
                self.assertEqual((verdict.status, verdict.line), (status, line))


class RunFolders(Scratch):
    """The folders run-on-device writes, SERIAL/TIME/ with the phone's whole
    log, the run's lines, its terminal, its verdict and phone-badmem's
    output: each run is counted once, the helper's output is not a log,
    and the fleet has one row per phone with its latest verdict."""

    def folders(self, sessions):
        top = Path(self.dir.name) / "device"
        make_logs.run_folders(top, sessions)
        return top

    def test_each_run_once_and_each_phone_by_its_latest_run(self):
        # Three phones, five sessions and a run by hand between two of them.
        top = self.folders([("PHONEA", "fail"), ("PHONEB", "pass"), ("PHONEC", "stopped"), ("PHONEB", "hand"),
                            ("PHONEA", "pass"), ("PHONEB", "pass")])
        status, got, err = runs(top)
        self.assertEqual(status, 1)  # every run: one failed
        self.assertEqual([(r["serial"], r["verdict"], Path(r["file"]).name) for r in got], [
            ("PHONEA", "FAIL", "run.log"), ("PHONEA", "PASS", "run.log"), ("PHONEB", "PASS", "run.log"),
            ("PHONEB", "INCOMPLETE", "ramsweep.log"), ("PHONEB", "PASS", "run.log"),
            ("PHONEC", "INCOMPLETE", "run.log")])
        self.assertEqual(got[-1]["why"], "interrupted by signal 0xf after 1 of 1 cycles")  # the session's own
        _, latest, _ = runs("--last", top)
        self.assertEqual([(r["serial"], r["verdict"]) for r in latest],
                         [("PHONEA", "PASS"), ("PHONEB", "PASS"), ("PHONEC", "INCOMPLETE")])
        self.assertEqual(err, f"ramsweep-report: {top}: passed over 1 file that is not ramsweep's logs"
                              " (PHONEA/20261221-000000/badmem.out)\n")
        # The fleet: each phone by its latest run, and the status with it.
        status, lines, _ = runs("--fleet", top)
        fleet = lines[-1]["fleet"]
        self.assertEqual((status, fleet["phones"], fleet["runs"], fleet["latest"]),
                         (2, 3, 6, {"PASS": 2, "FAIL": 0, "INCOMPLETE": 1}))
        table = Path(self.dir.name) / "fleet.csv"
        status, out, _ = report("--csv", table, top)
        self.assertEqual((status, out), (2, "INCOMPLETE: 1 of 3 phones incomplete in the latest run\n"))
        with open(table, newline="") as f:
            rows = [(r["serial"], r["verdict"], r["runs"], r["runs before"], r["reservation"]) for r in csv.DictReader(f)]
        self.assertEqual(rows, [("PHONEA", "PASS", "2", "FAIL", ""), ("PHONEB", "PASS", "3", "INCOMPLETE, PASS", ""),
                                ("PHONEC", "INCOMPLETE", "1", "", "")])

    def test_a_phones_runs_come_in_the_order_they_ran(self):
        # Runs are judged a batch at a time: a folder whose session left its
        # verdict alone (its files gone) is written after the run before it.
        top = self.folders([("PHONEA", "pass"), ("PHONEA", "pass")])
        for name in ("ramsweep.log", "run.log", "ramsweep.out"):
            (top / "PHONEA/20261221-000001" / name).unlink()
        _, got, _ = runs(top)
        self.assertEqual([(r["file"][len(str(top)) + 1:], r["verdict"], r.get("error")) for r in got],
                         [("PHONEA/20261221-000000/run.log", "PASS", None),
                          ("PHONEA/20261221-000001", "PASS", "2 of 2 cycles over 56 MB, no failure")])

    def test_a_failing_phone_and_its_reservation(self):
        top = self.folders([("PHONEA", "pass"), ("PHONEA", "fail")])
        table = Path(self.dir.name) / "fleet.csv"
        self.assertEqual(report("--csv", table, top)[:2],
                         (1, f"FAIL: 1 of 1 phone failed in the latest run; failing page {BAD_PAGE}\n"))
        with open(table, newline="") as f:
            (row,) = csv.DictReader(f)
        self.assertEqual((row["verdict"], row["runs before"], row["failing pages"], row["reservation"]),
                         ("FAIL", "PASS", "1", f"memmap=4K${BAD_PAGE}"))
        # The phone's facts in its run folder: the forms for it, after the columns there were.
        (failed,) = (p.parent for p in top.glob("PHONEA/*/badmem.out"))
        shutil.copy(HERE / "iomem/virt-512m", failed / "iomem")
        (failed / "device-tree-cells").write_text("2 2\n")
        report("--csv", table, top)
        with open(table, newline="") as f:
            reader = csv.DictReader(f)
            (row,) = reader
        self.assertEqual(reader.fieldnames[-6:], ["several serials", "reserved-memory", "reserved-memory overlay",
                                                  "mem banks", "dt cells", "not tested"])
        self.assertIn("\t\t\treg = <0x0 0x48c4d000 0x0 0x1000>;\n\t\t\tno-map;\n", row["reserved-memory"])
        self.assertIn('\t\ttarget-path = "/";\n', row["reserved-memory overlay"])
        self.assertEqual((row["mem banks"], row["dt cells"], row["not tested"]),
                         ("mem=143668K@0x40000000 mem=380616K@0x48c4e000", "2 2", ""))

    def test_each_run_takes_its_own_folders_phone(self):
        # A phone that failed, had its page reserved and passed the retest;
        # a run by hand between sessions, in the latest whole log, takes the
        # facts of that log's folder.
        top = self.folders([("PHONEA", "fail"), ("PHONEA", "hand"), ("PHONEA", "pass")])
        failed, passed = sorted(top.glob("PHONEA/*"))
        shutil.copy(HERE / "iomem/virt-512m", failed / "iomem")
        shutil.copy(HERE / "iomem/virt-512m-reserved", passed / "iomem")
        status, got, err = runs("--cycles", 1, top)
        self.assertEqual((status, err.count("\n")), (1, 1))  # the line of what the folder passed over
        self.assertEqual([(r["verdict"], Path(r["file"]).name, r["mem_banks"], r["not_tested"]) for r in got], [
            ("FAIL", "run.log", "mem=143668K@0x40000000 mem=380616K@0x48c4e000", []),
            ("PASS", "ramsweep.log", None, ["0x48c4d000-0x48c4dfff"]),
            ("PASS", "run.log", None, ["0x48c4d000-0x48c4dfff"])])
        self.assertIn("    not tested (outside the kernel's System RAM): 0x48c4d000-0x48c4dfff (4K)\n",
                      report("--last", top)[1])

    def test_the_demos_folder(self):
        # build/phone/demo: the run's files beside the demo's own outputs.
        demo = Path(self.dir.name) / "phone" / "demo"
        log = (LOGS / "phone-2-2.log").read_text()
        out = (LOGS / "phone-2-2.out").read_text()
        for name, text in (("ramsweep.log", log), ("run.log", log), ("ramsweep.out", out),
                           ("build.log", "[ 12%] Building CXX object ramsweep/CMakeFiles/ramsweep.dir/main.cpp.o\n"),
                           ("serial.log", "Booting Linux on physical CPU 0x0\nRunning...\n"), ("property-requests", "")):
            self.file(f"phone/demo/{name}", text)
        status, out, err = report(demo.parent)
        self.assertEqual((status, out.splitlines()[-1]), (0, "PASS: the run passed"))
        self.assertEqual(err, f"ramsweep-report: {demo.parent}: passed over 3 files that are not ramsweep's logs"
                              " (demo/build.log, demo/property-requests, demo/serial.log)\n")

    def test_a_verdict_json_that_is_not_one(self):
        top = self.folders([("PHONEA", "pass")])
        (folder,) = (top / "PHONEA").iterdir()
        recorded = folder / "verdict.json"
        secret = Path(self.dir.name) / "secret"
        secret.write_text('{"verdict": "FAIL"}')
        # name, what verdict.json holds (a link: to the file above), verdict, message on standard error
        cases = [
            ("not JSON", b"{\\x00", "PASS", "not a verdict of a run (not a JSON object)"),
            ("a list", b"[1, 2]", "PASS", "not a verdict of a run (not a JSON object)"),
            ("a word of no verdict", b'{"verdict": "OK", "reason": null, "status": 0, "cycles_asked": 2}', "PASS",
             "not a verdict of a run (no usable 'verdict')"),
            ("a status that is not the verdict's", b'{"verdict": "PASS", "reason": null, "status": 2,'
                                                   b' "cycles_asked": 2}', "PASS",
             "not a verdict of a run (no usable 'status')"),
            ("deep", b"[" * 50000, "PASS", "not a verdict of a run (not a JSON object)"),
            ("1 MB", b'{"reason": "' + b"x" * (1 << 20) + b'"}', "PASS",
             "not a verdict of a run (longer than a verdict is)"),
            ("a link", None, "PASS", "link"),
            ("the session's, that the run was stopped",
             b'{"verdict": "INCOMPLETE", "reason": "stopped by the user after 1 of 2 cycles", "status": 2,'
             b' "cycles_asked": 2}', "INCOMPLETE", None),
        ]
        for name, data, verdict, message in cases:
            with self.subTest(name):
                recorded.unlink()
                if data is None:
                    recorded.symlink_to(secret)
                else:
                    recorded.write_bytes(data)
                status, (run,), err = runs(top)
                self.assertEqual(run["verdict"], verdict)
                self.assertNotIn("Traceback", err)
                if message:
                    self.assertIn(message, err)
                else:
                    self.assertEqual((run["why"], err), ("stopped by the user after 1 of 2 cycles", ""))


class HostileLogs(Scratch):
    """A fleet's report must survive one hostile log among the others: a
    log it cannot use is named and skipped, and no name, line or serial
    reaches the terminal with its control characters."""

    def test_names_are_shown_as_ls_b_shows_them(self):
        log = BAD.read_text().replace("              ro.boot.serialno=EMU0000PHONE1\n", "")  # no serial
        # file name (bytes), as the report shows it
        cases = [
            (b"\x1b]0;owned\x07\x1b[2J.log", r"\033]0;owned\a\033[2J.log"),
            (b"run\nPASS: the run passed\r.log", r"run\nPASS: the run passed\r.log"),
            (b"\xff\xfe.log", r"\377\376.log"),
        ]
        for raw, shown in cases:
            with self.subTest(shown):
                path = os.path.join(os.fsencode(self.dir.name), raw)
                with open(path, "wb") as f:
                    f.write(log.encode() + b"\x00\n")  # and a line to name on standard error
                got = subprocess.run([sys.executable, "-B", str(REPORT), os.fsdecode(path)], capture_output=True,
                                     timeout=60)
                self.assertEqual(got.returncode, 1, got.stderr)
                for stream in (got.stdout, got.stderr):
                    self.assertFalse(set(stream) & set(range(32)) - {10}, stream)  # no control character but \n
                self.assertIn(f"{self.dir.name}/{shown}: run 1 (lines 1-40): FAIL".encode(), got.stdout)
                self.assertIn(f"{self.dir.name}/{shown}:41: binary bytes in the line".encode(), got.stderr)
                os.unlink(path)

    def test_links_in_folders_and_files_that_are_not_ramsweeps(self):
        # A file only its owner may read, and links to it and to its folder.
        secret = Path(self.dir.name) / "private" / "secret"
        secret.parent.mkdir()
        secret.write_text("SECRET the owner's first line\nSECRET and more\n")
        secret.chmod(0o600)
        logs = Path(self.dir.name) / "logs"
        (logs / "phone").mkdir(parents=True)
        (logs / "phone" / "ramsweep.log").write_text((LOGS / "phone-2-2.log").read_text())
        (logs / "phone" / "stolen.log").symlink_to(secret)
        (logs / "private").symlink_to(secret.parent)
        (logs / "notes.log").write_text("SECRET written by someone else, not ramsweep\n")
        status, got, err = runs("--cycles", 2, logs)
        self.assertEqual((status, [Path(r["file"]).name for r in got]), (0, ["ramsweep.log"]))
        self.assertNotIn("SECRET", err)
        self.assertEqual(err, f"ramsweep-report: {logs}: passed over 1 file that is not ramsweep's logs (notes.log)"
                              " and 2 links, not followed (private, phone/stolen.log)\n")
        # Named on the command line, a file is read, but none of its lines
        # is shown unless it holds one of ramsweep's.
        status, got, err = runs(logs / "notes.log")
        self.assertEqual((status, err), (2, f"ramsweep-report: {logs / 'notes.log'}: no ramsweep run in it\n"))

    def test_a_link_swapped_in_after_the_listing_is_not_followed(self):
        from report.reader import open_regular
        secret = self.file("secret", "SECRET\n")
        link = Path(self.dir.name) / "ramsweep.log"
        link.symlink_to(secret)
        with self.assertRaises(OSError):
            open_regular(str(link), follow=False)

    def test_a_million_runs_that_hold_nothing_but_their_start(self):
        # A phone that restarts as soon as the test begins, a million times.
        path = self.file("ramsweep.log", b"Running...\n" * 1_000_000 + (LOGS / "phone-2-2.log").read_bytes())
        status, got, err = runs("--cycles", 2, path, memory=HostileLines.MEMORY)
        self.assertEqual((status, err), (2, ""))
        self.assertEqual([(r["run"], r["lines"], r["verdict"], r.get("runs")) for r in got],
                         [(1, [1, 1_000_000], "INCOMPLETE", 1_000_000), (1_000_001, [1_000_001, 1_000_032], "PASS",
                                                                         None)])
        self.assertEqual(report("--cycles", 2, path)[1].splitlines()[:2], [
            f"{path}: runs 1-1000000 (lines 1-1000000): INCOMPLETE, no cycle record",
            "    1000000 runs one after another, each holding nothing but its start line"])

    def test_one_file_naming_fifty_serials(self):
        bad = BAD.read_text()
        glued = self.file("glued.log", "".join(bad.replace("EMU0000PHONE1", f"GLUED{i:02d}") for i in range(50)))
        other = self.file("other.log", bad.replace("EMU0000PHONE1", "OTHER"))
        _, got, _ = runs("--fleet", glued, other)
        fleet = got[-1]["fleet"]
        self.assertEqual((fleet["phones"], fleet["runs"], [(b["bit"], b["phones"], b["serials"])
                                                           for b in fleet["shared_bits"]]),
                         (2, 51, [(13, 2, sorted(["OTHER", str(glued)]))]))
        table = Path(self.dir.name) / "fleet.csv"
        report("--csv", table, glued, other)
        with open(table, newline="") as f:
            rows = [(r["serial"], r["several serials"], r["runs"]) for r in csv.DictReader(f)]
        self.assertEqual(rows, [("GLUED00, GLUED01, GLUED02 +47", "50 serials in one file", "50"), ("OTHER", "", "1")])

    def test_parts_with_lines_it_cannot_use(self):
        _, good_line, _ = report("--json", BAD)
        good = json.loads(good_line)
        without_bits = {k: v for k, v in good.items() if k != "bits"}
        lines = [
            good_line.strip(),                                            # 1: a run of the report's
            json.dumps(without_bits),                                     # 2
            json.dumps({**good, "bits": "13"}),                           # 3
            json.dumps({**good, "words": [{**good["words"][0], "physical": "0xzz"}]}),  # 4
            json.dumps({**good, "serial": "\x1b]0;owned\x07"}),          # 5: a serial to show escaped
            "[1, 2]",                                                     # 6
            "[" * 100000,                                                 # 7
            json.dumps({"file": "x.log", "verdict": "INCOMPLETE"}),       # 8
            "{not json",                                                  # 9
        ]
        part = self.file("part.jsonl", "\n".join(lines) + "\n")
        status, out, err = report(part)
        self.assertEqual((status, out.splitlines()[-1]), (1, f"FAIL: 2 of 2 runs failed; failing page {BAD_PAGE}"))
        self.assertEqual(err.splitlines(), [
            f"ramsweep-report: {part}:2: a JSON line of the report without a usable 'bits'",
            f"ramsweep-report: {part}:3: a JSON line of the report without a usable 'bits'",
            f"ramsweep-report: {part}:4: a JSON line of the report without a usable 'words'",
            f"ramsweep-report: {part}:6: not a JSON line of the report",
            f"ramsweep-report: {part}:7: not a JSON line of the report",
            f"ramsweep-report: {part}:8: not a JSON line of the report",
            f"ramsweep-report: {part}:9: not a JSON line of the report"])
        self.assertIn(r"serial \033]0;owned\a;", out)
        self.assertNotIn("\x1b", out)


class TheMap(unittest.TestCase):
    def test_each_module_of_the_report_uses_only_those_above_it(self):
        # docs/ARCHITECTURE.md lists tools/report's modules in their layers.
        architecture = (HERE.parents[1] / "docs/ARCHITECTURE.md").read_text()
        table = architecture[architecture.index("| module | what it holds |"):]
        table = table[:table.index("\n\n")]
        listed = [m for row in table.splitlines() for m in re.findall(r"`(\w+)\.py`", row.split("|")[1])]
        self.assertEqual(sorted(listed + ["__init__"]),
                         sorted(p.stem for p in (HERE.parents[1] / "tools/report").glob("*.py")))
        for i, module in enumerate(listed):
            source = (HERE.parents[1] / "tools/report" / f"{module}.py").read_text()
            used = set(re.findall(r"^\s*from \.(\w+) import|^\s*from \. import (\w+)", source, re.M))
            used = {a or b for a, b in used}
            with self.subTest(module):
                self.assertLessEqual(used, set(listed[:i]), "uses a module below it")

if __name__ == "__main__":
    os.environ.pop("COLUMNS", None)
    unittest.main()
