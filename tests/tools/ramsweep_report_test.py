"""tools/ramsweep-report run as a user runs it, on logs that ramsweep wrote:
on the emulated phone (logs/phone-*: a 2:2 run, the menu run, a run ended by
SIGTERM, and a run with one bit of one word held at 0 by phone-badmem, with
its standard output) and in the host build's whole-program tests
(logs/host-*: the real engine without a page map, so "0x(nil)"; scripted
failing passes; a run with nothing to allocate). The malformed logs are cut
and spliced out of those."""
import json
import os
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent
LOGS = HERE / "logs"
REPORT = HERE.parents[1] / "tools/ramsweep-report"

BAD = LOGS / "phone-bad-memory.log"
BAD_WORD = "0x48c4d5a4"   # what phone-badmem printed for that run
BAD_PAGE = "0x48c4d000"


def report(*args):
    got = subprocess.run([sys.executable, "-B", str(REPORT), *map(str, args)], capture_output=True, text=True,
                         timeout=60)
    return got.returncode, got.stdout, got.stderr


def runs(*args):
    status, out, err = report("--json", *args)
    return status, [json.loads(line) for line in out.splitlines()], err


class Scratch(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def file(self, name, data):
        path = Path(self.dir.name) / name
        path.write_bytes(data if isinstance(data, bytes) else data.encode())
        return path


class RealLogs(unittest.TestCase):
    def test_verdict_and_facts_of_each_run(self):
        # file, status, (verdict, serial, cycles, megabytes, errors, number of failures, bad pages)
        cases = [
            ("phone-2-2.log", 0, ("PASS", "EMU0000PHONE1", 2, 56, 0, 0, [])),
            ("phone-2-2.out", 0, ("PASS", None, 2, 56, 0, 0, [])),
            ("phone-menu.log", 0, ("PASS", "EMU0000PHONE1", 1, 28, 0, 0, [])),
            ("phone-sigterm.log", 2, ("INCOMPLETE", "EMU0000PHONE1", 1, 28, 0, 0, [])),
            ("phone-bad-memory.log", 1, ("FAIL", "EMU0000PHONE1", 3, 56, 3, 9, [BAD_PAGE])),
            ("phone-bad-memory.out", 1, ("FAIL", None, 3, 56, 3, 9, [BAD_PAGE])),
            ("host-engine.log", 0, ("PASS", "", 1, 28, 0, 0, [])),
            ("host-failing-passes.log", 1, ("FAIL", None, 2, 56, 3, 0, [])),
            ("host-no-memory.log", 2, ("INCOMPLETE", None, 3, 0, 0, 0, [])),
        ]
        for name, status, want in cases:
            with self.subTest(name):
                got_status, got, err = runs(LOGS / name)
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

    def test_text_report_ends_with_the_summary_and_the_verdict(self):
        status, out, _ = report(BAD)
        self.assertEqual(status, 1)
        lines = out.splitlines()
        self.assertEqual(lines[0], f"{BAD}: run 1 (lines 1-41): FAIL")
        self.assertIn("      ddr_random_value_test fill: phys 0x48c4d5a4 (virt 0xb58445a4): found 0xd2b90b4f,"
                      " expected 0xd2b92b4f, bits 0x00002000", lines)
        self.assertEqual(lines[-4:], [
            "    failing bits: bit 13 in 9 reports",
            f"    failing pages: {BAD_PAGE} (1 word, 9 reports)",
            f"    reserve them until repair: memmap=4K${BAD_PAGE}",
            f"FAIL: 1 of 1 run failed; failing page {BAD_PAGE}"])

    def test_nil_physical_address_of_a_failed_page_map_lookup(self):
        # The host engine's slot line reads "Allocated=0x(nil) (virt 0x0x7f...)".
        self.assertIn("Allocated=0x(nil) (virt 0x0x", (LOGS / "host-engine.log").read_text())
        status, out, err = report(LOGS / "host-engine.log")
        self.assertEqual((status, err), (0, ""))
        self.assertIn("serial empty (ro.boot.serialno unset)", out)


class SeveralRuns(Scratch):
    def test_an_appended_log_and_several_files(self):
        appended = self.file("ramsweep.log", "".join((LOGS / n).read_text() for n in
                                                     ("phone-2-2.log", "phone-bad-memory.log", "phone-sigterm.log",
                                                      "phone-menu.log")))
        # files, status, verdicts, closing line
        cases = [
            ([appended], 1, ["PASS", "FAIL", "INCOMPLETE", "PASS"], f"FAIL: 1 of 4 runs failed; failing page {BAD_PAGE}"),
            (["--last", appended], 0, ["PASS"], "PASS: the run passed"),
            ([LOGS / "phone-2-2.log", LOGS / "phone-menu.log"], 0, ["PASS", "PASS"], "PASS: 2 runs passed"),
            ([LOGS / "phone-2-2.log", LOGS / "phone-sigterm.log"], 2, ["PASS", "INCOMPLETE"],
             "INCOMPLETE: 1 of 2 runs incomplete"),
        ]
        for args, status, verdicts, closing in cases:
            with self.subTest(args):
                got_status, got, err = runs(*args)
                self.assertEqual((got_status, [r["verdict"] for r in got], err), (status, verdicts, ""))
                self.assertEqual(report(*args)[1].splitlines()[-1], closing)
        _, got, _ = runs(appended)
        self.assertEqual([r["lines"][0] for r in got], [1, 33, 74, 107])

    def test_files_that_cannot_be_read(self):
        missing = Path(self.dir.name) / "missing.log"
        empty = self.file("empty.log", "")
        # files, status, message on standard error, closing line
        cases = [
            ([missing], 2, f"ramsweep-report: {missing}: No such file or directory",
             "INCOMPLETE: no run found (a file could not be read)"),
            ([self.dir.name], 2, f"ramsweep-report: {self.dir.name}: Is a directory",
             "INCOMPLETE: no run found (a file could not be read)"),
            ([empty], 2, f"ramsweep-report: {empty}: no ramsweep run in it", "INCOMPLETE: no run found"),
            ([LOGS / "phone-2-2.log", missing], 2, "No such file", "INCOMPLETE: 1 file could not be read"),
            ([BAD, missing], 1, "No such file", f"FAIL: 1 of 1 run failed; failing page {BAD_PAGE}"),
        ]
        for args, status, message, closing in cases:
            with self.subTest(args):
                got_status, out, err = report(*args)
                self.assertEqual(got_status, status)
                self.assertIn(message, err)
                self.assertEqual(out.splitlines()[-1], closing)

    def test_command_line(self):
        for args in ([], ["--jsn", BAD]):
            with self.subTest(args):
                status, out, err = report(*args)
                self.assertEqual((status, out), (2, ""))
                self.assertIn("tools/ramsweep-report [--json] [--last] FILE...", err)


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
            ("a record with its settings cut out", good.replace(b"cycles=1, errcnt=0)", b"cycl"), 0, ["PASS"],
             ["32: a cycle record cut short"]),
            ("the interruption line appended to a torn line",
             good[:-40] + b"Ramsweep Interrupted - SIG=0xf\n\n", 2, ["INCOMPLETE"],
             ["32: a cycle record cut short"]),
        ]
        for name, data, status, verdicts, messages in cases:
            with self.subTest(name):
                path = self.file("ramsweep.log", data)
                got_status, got, err = runs(path)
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


if __name__ == "__main__":
    os.environ.pop("COLUMNS", None)
    unittest.main()
