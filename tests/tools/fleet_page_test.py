"""tools/ramsweep-report --html: the fleet page, built from a fixture fleet
(passing, a stuck bit, an intermittent word, a run stopped by SIGTERM, a
log torn inside a record) made of the emulated phone's real logs, read as
data, and opened in headless Chromium, where the tests sort, filter and
page the table with the mouse and the keyboard and read what it shows.

    fleet_page_test.py                 the tests
    fleet_page_test.py --screenshot P  also writes the fixture fleet's page as PNG to P
"""
import html.parser
import json
import os
import re
import resource
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import cdp  # noqa: E402
import make_logs  # noqa: E402

LOGS = HERE / "logs"
REPORT = HERE.parents[1] / "tools/ramsweep-report"
BAD_PAGE = "0x48c4d000"
SCREENSHOT = None  # --screenshot PATH


def page_libraries():
    """Why the page cannot be made here, or None."""
    for python in (sys.executable, "/usr/bin/python3"):
        if os.path.exists(python) and subprocess.run([python, "-c", "import jinja2, matplotlib"],
                                                     capture_output=True).returncode == 0:
            return None
    return "python3-jinja2 and python3-matplotlib are not installed (tools/install-deps installs them)"


NO_LIBRARIES = page_libraries()
NO_BROWSER = NO_LIBRARIES or (None if cdp.chromium() else "chromium is not installed (tools/install-deps installs it)")


def report(*args, memory=None):
    """Runs the report; `memory` bounds its address space (bytes)."""
    def bound():
        resource.setrlimit(resource.RLIMIT_AS, (memory, memory))
    got = subprocess.run([sys.executable, "-B", str(REPORT), *map(str, args)], capture_output=True, text=True,
                         timeout=300, preexec_fn=bound if memory else None)
    return got.returncode, got.stdout, got.stderr


def fixture_fleet(top):
    """Five phones, each in its own folder as run-on-device leaves them."""
    top = Path(top)
    good_log = (LOGS / "phone-2-2.log").read_text()
    good_out = (LOGS / "phone-2-2.out").read_text()
    bad = (LOGS / "phone-bad-memory.log").read_text()
    bad_lines = bad.splitlines(keepends=True)
    flaky_word = "-ddr_random_value_test-\tfill failure at addr 0x0x48c4e010 (virt 0x0xb5845010) is 0xd2b90b4f (intended 0xd2b92b4f)\n"
    record = good_log.index("20261221-02:35:42")
    phones = {
        "EMU0000PASS01": {"ramsweep.log": good_log.replace("EMU0000PHONE1", "EMU0000PASS01"), "ramsweep.out": good_out},
        "EMU0000PHONE1": {"ramsweep.log": bad, "ramsweep.out": (LOGS / "phone-bad-memory.out").read_text()},
        # One word failing in the first of three cycles, in the stuck word's 1 MiB and at its bit.
        "EMU0000FLAKY1": {"ramsweep.log": ("".join(bad_lines[:29]) + flaky_word + "".join(bad_lines[32:34])
                                           + bad_lines[40].replace("errcnt=3", "errcnt=1"))
                          .replace("EMU0000PHONE1", "EMU0000FLAKY1")},
        "EMU0000STOP01": {"ramsweep.log": (LOGS / "phone-sigterm.log").read_text().replace("EMU0000PHONE1",
                                                                                          "EMU0000STOP01")},
        # The phone stopped while it wrote the last record; its terminal shows both cycles.
        "EMU0000TORN01": {"ramsweep.log": good_log[:record + 50].replace("EMU0000PHONE1", "EMU0000TORN01"),
                          "ramsweep.out": good_out},
    }
    for serial, files in phones.items():
        folder = top / serial / "20261221-023500"
        folder.mkdir(parents=True)
        for name, text in files.items():
            (folder / name).write_text(text)
    return top


class Rows(html.parser.HTMLParser):
    """The table's rows as the page carries them (script#rows), and every
    reference the page makes to anything outside itself."""

    def __init__(self):
        super().__init__()
        self.rows = None
        self.in_rows = False
        self.outside = []
        self.scripts = 0

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        self.in_rows = tag == "script" and attrs.get("id") == "rows"
        self.scripts += tag == "script"
        for name in ("src", "href", "action", "data", "poster"):
            if name in attrs and not attrs[name].startswith("#"):
                self.outside.append((tag, name, attrs[name]))
        if tag == "link":
            self.outside.append((tag, "link", attrs))

    def handle_data(self, data):
        if self.in_rows:
            self.rows = json.loads(data)
            self.in_rows = False


def read_page(path):
    parser = Rows()
    text = Path(path).read_text()
    parser.feed(text)
    return parser, text


@unittest.skipIf(NO_LIBRARIES, NO_LIBRARIES)
class PageAsData(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.fleet = fixture_fleet(Path(self.dir.name) / "fleet")
        self.page = Path(self.dir.name) / "fleet.html"

    def test_one_computation_three_renderings(self):
        status, out, err = report("--html", self.page, self.fleet)
        self.assertEqual(status, 1, err)
        _, text, _ = report("--fleet", self.fleet)
        _, lines, _ = report("--json", "--fleet", self.fleet)
        objects = [json.loads(line) for line in lines.splitlines()]
        runs, fleet = objects[:-1], objects[-1]["fleet"]
        page, html_text = read_page(self.page)
        self.assertEqual(out.strip(), text.splitlines()[-1])  # the closing line, as the text ends
        self.assertIn(text.splitlines()[-1], html_text)
        by_file = {r["file"]: r for r in page.rows}
        self.assertEqual(sorted(by_file), sorted(r["file"] for r in runs))
        for run in runs:
            row = by_file[run["file"]]
            with self.subTest(run["serial"]):
                self.assertEqual((row["serial"], row["verdict"], row["why"], row["cycles"], row["megabytes"],
                                  row["errors"], row["words"], row["pages"], row["first"], row["last"]),
                                 (run["serial"], run["verdict"], run["why"] or "", run["cycles"], run["megabytes"],
                                  run["errors"], run["words_total"], len(run["bad_pages"]), run["first"] or "",
                                  run["last"] or ""))
                self.assertEqual(row["bits"], " ".join(str(b) for b in sorted(b["bit"] for b in run["bits"])))
        verdicts = {r["serial"]: (r["verdict"], r["why"]) for r in page.rows}
        self.assertEqual(verdicts, {
            "EMU0000PASS01": ("PASS", ""), "EMU0000PHONE1": ("FAIL", ""), "EMU0000FLAKY1": ("FAIL", ""),
            "EMU0000STOP01": ("INCOMPLETE", "interrupted by signal 0xf"),
            "EMU0000TORN01": ("INCOMPLETE", "the log ends after cycle 0 of 2")})
        # Across the fleet: bit 13 and the stuck word's 1 MiB fail on two phones.
        self.assertEqual([(b["bit"], b["phones"]) for b in fleet["shared_bits"]], [(13, 2)])
        self.assertEqual([(r["range"], r["phones"]) for r in fleet["shared_ranges"]], [("0x48c00000-0x48cfffff", 2)])
        self.assertIn("    bits failing on more than one phone: bit 13 on 2 phones", text.splitlines())
        self.assertIn("bit 13 on 2 phones", html_text)
        self.assertIn("<code>0x48c00000-0x48cfffff</code> on 2 phones", html_text)

    def test_the_page_is_self_contained(self):
        report("--html", self.page, self.fleet)
        page, text = read_page(self.page)
        self.assertEqual(page.outside, [])
        outside = re.findall(r"(?i)https?://(?!www\.w3\.org/)[^\s\"']*", text)  # SVG's namespaces are names only
        self.assertEqual(outside, [])
        self.assertEqual(text.count("<svg"), 3)  # the fleet's map and one per failing phone
        self.assertIn(f"memmap=4K${BAD_PAGE}", text)

    def test_values_from_a_log_stay_text(self):
        hostile = "</script><script>document.title='owned'</script><b>"
        log = (LOGS / "phone-bad-memory.log").read_text().replace("EMU0000PHONE1", hostile)
        folder = self.fleet / "hostile"
        folder.mkdir()
        (folder / "<img src=x>.log").write_text(log)
        report("--html", self.page, self.fleet)
        page, text = read_page(self.page)
        self.assertEqual(page.scripts, 2)  # the rows and the page's own code
        self.assertEqual(page.outside, [])
        self.assertIn(hostile, [r["serial"] for r in page.rows])
        self.assertNotIn("<img src=x>", text)
        self.assertIn("&lt;/script&gt;&lt;script&gt;", text)  # the map's heading

    def test_parts_read_elsewhere_make_the_same_page(self):
        # A bucket split over machines: each writes the JSON lines of its
        # part, and one page is made of the parts.
        parts = []
        folders = sorted(self.fleet.iterdir())
        missing = Path(self.dir.name) / "missing.log"
        for i, chosen in enumerate((folders[:2], folders[2:] + [missing])):
            part = Path(self.dir.name) / f"part-{i}.jsonl"
            part.write_text(report("--json", *chosen)[1])
            parts.append(part)
        whole = Path(self.dir.name) / "whole.html"
        joined = Path(self.dir.name) / "joined.html"
        status, out, _ = report("--html", whole, *folders, missing)
        self.assertEqual(report("--html", joined, *parts)[:2], (status, out))
        self.assertEqual(read_page(joined)[0].rows, read_page(whole)[0].rows)
        self.assertEqual(report("--fleet", *parts)[1], report("--fleet", *folders, missing)[1])

    def test_a_fleet_without_a_readable_run(self):
        empty = Path(self.dir.name) / "empty"
        empty.mkdir()
        (empty / "ramsweep.log").write_text("")
        status, out, _ = report("--html", self.page, empty, Path(self.dir.name) / "missing.log")
        self.assertEqual((status, out.strip()), (2, "INCOMPLETE: no run found (a file could not be read)"))
        page, _ = read_page(self.page)
        self.assertEqual([(r["verdict"], r["why"]) for r in page.rows],
                         [("INCOMPLETE", "no ramsweep run in it"), ("INCOMPLETE", "No such file or directory")])


@unittest.skipIf(NO_LIBRARIES, NO_LIBRARIES)
class PhoneByPhone(unittest.TestCase):
    """The page has a row per phone: its latest run, the verdicts before
    it, the reservation that keeps the kernel off its failing pages."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.top = Path(self.dir.name)
        self.page = self.top / "fleet.html"

    def test_the_folders_of_run_on_device(self):
        device = self.top / "device"
        make_logs.run_folders(device, [("PHONEA", "pass"), ("PHONEB", "fail"), ("PHONEA", "fail"), ("PHONEC", "fail"),
                                       ("PHONEC", "pass")])
        status, out, err = report("--html", self.page, device)
        self.assertEqual((status, out), (1, f"FAIL: 2 of 3 phones failed in the latest run; failing page {BAD_PAGE}\n"))
        self.assertNotIn("badmem", read_page(self.page)[1])
        rows = read_page(self.page)[0].rows
        self.assertEqual([(r["serial"], r["verdict"], r["runs"], r["history"], r["reservation"]) for r in rows], [
            ("PHONEA", "FAIL", 2, "PASS", f"memmap=4K${BAD_PAGE}"), ("PHONEB", "FAIL", 1, "", f"memmap=4K${BAD_PAGE}"),
            ("PHONEC", "PASS", 2, "FAIL", "")])
        self.assertEqual(read_page(self.page)[1].count("<svg"), 3)  # the fleet's map, and PHONEA's and PHONEB's

    def test_one_core_or_many_make_one_page(self):
        fleet = self.top / "fleet"
        make_logs.fleet(fleet, 120)
        make_logs.run_folders(fleet / "device", [(f"PHONE{i}", kind) for i in range(20) for kind in ("fail", "pass")])
        pages = []
        for jobs in (1, 4):
            page = self.top / f"jobs-{jobs}.html"
            got = report("--jobs", jobs, "--html", page, fleet)
            pages.append((got, page.read_bytes()))
        self.assertEqual(pages[0], pages[1])
        self.assertEqual(pages[0][0][0], 1)

    def test_a_link_planted_beside_the_page(self):
        # Written under a name of its own, made new: nothing planted beside
        # the page is written through.
        victim = self.top / "victim"
        victim.write_text("kept\n")
        for name in ("fleet.html.tmp", ".fleet.html.tmp"):
            (self.top / name).symlink_to(victim)
        status, _, _ = report("--html", self.page, LOGS / "phone-bad-memory.log")
        self.assertEqual((status, victim.read_text()), (1, "kept\n"))
        self.assertEqual(sorted(p.name for p in self.top.iterdir()),
                         [".fleet.html.tmp", "fleet.html", "fleet.html.tmp", "victim"])

    def test_a_page_that_cannot_be_written(self):
        folder = self.top / "taken"
        folder.mkdir()
        # where, message on standard error
        cases = [
            (self.top / "missing" / "fleet.html", f"--html {self.top / 'missing' / 'fleet.html'}: no folder"
                                                  f" {self.top / 'missing'} to write it in"),
            (folder, f"--html {folder}: a folder"),
        ]
        for where, message in cases:
            with self.subTest(message):
                status, out, err = report("--html", where, LOGS / "phone-bad-memory.log")
                self.assertEqual((status, out, err), (3, "", f"ramsweep-report: {message}\n"))
        # A disk that takes no more (the file size limit stands for it):
        # the verdict, the report's failure, and no part of a page left.
        def small_files():
            resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))
        got = subprocess.run([sys.executable, "-B", str(REPORT), "--html", str(self.page),
                              str(LOGS / "phone-bad-memory.log")], capture_output=True, text=True, timeout=300,
                             preexec_fn=small_files)
        self.assertEqual((got.returncode, got.stdout, got.stderr),
                         (3, f"FAIL: 1 of 1 phone failed in the latest run; failing page {BAD_PAGE}\n",
                          f"ramsweep-report: --html {self.page}: File too large\n"))
        self.assertEqual(sorted(p.name for p in self.top.iterdir()), ["taken"])


@unittest.skipIf(NO_LIBRARIES, NO_LIBRARIES)
class HostileLogs(unittest.TestCase):
    """One hostile log among a fleet's: named and skipped, and the page of
    the others made."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.top = Path(self.dir.name)
        self.page = self.top / "fleet.html"
        self.fleet = fixture_fleet(self.top / "fleet")

    def test_a_log_among_the_others(self):
        bad = (LOGS / "phone-bad-memory.log").read_text().replace("EMU0000PHONE1", "HOSTILE1")
        part = self.top / "part.jsonl"
        good_line = report("--json", LOGS / "phone-bad-memory.log")[1].replace("EMU0000PHONE1", "HOSTILE1")
        part.write_text(good_line + json.dumps({k: v for k, v in json.loads(good_line).items() if k != "words"}) + "\n")
        hostile = os.path.join(os.fsencode(self.top), b"hostile")
        os.mkdir(hostile)
        # name, the file (bytes of its name) and what it holds, or None for the part;
        # what standard error says of it, how the page names it
        cases = [
            ("an address of 300 hex digits", b"wide.log", bad.replace("0x0x48c4d5a4", "0x0x" + "f" * 300),
             "wide.log:30: a failure line cut short", "wide.log"),
            ("a failing run without a serial, in a name that is not UTF-8", b"\xff\xfe.log",
             bad.replace("              ro.boot.serialno=HOSTILE1\n", ""), None, r"\377\376.log"),
            ("a part without a key", None, None, "part.jsonl:2: a JSON line of the report without a usable 'words'",
             str(LOGS / "phone-bad-memory.log")),
        ]
        for name, file, text, message, shown in cases:
            with self.subTest(name):
                if file:
                    with open(os.path.join(hostile, file), "wb") as f:
                        f.write(text.encode())
                got = subprocess.run([sys.executable, "-B", str(REPORT), "--html", str(self.page), str(self.fleet),
                                      os.fsdecode(hostile) if file else str(part)], capture_output=True, timeout=300)
                self.assertEqual(got.returncode, 1, got.stderr)
                self.assertNotIn(b"Traceback", got.stderr)
                if message:
                    self.assertIn(message.encode(), got.stderr)
                rows = read_page(self.page)[0].rows
                self.assertEqual(len(rows), 6)  # the fleet's five phones and the hostile one
                self.assertTrue(rows[-1]["file"].endswith(shown), rows[-1])
                self.assertEqual(sorted(os.listdir(self.top)), ["fleet", "fleet.html", "hostile", "part.jsonl"])
                for entry in os.listdir(hostile):
                    os.unlink(os.path.join(hostile, entry))

    def test_a_million_runs_in_one_log(self):
        # Memory follows the phones, not their runs: one log of a million
        # runs is one row of the page, made in an address space of 256 MB.
        path = self.top / "restarts.log"
        path.write_bytes(b"Running...\n" * 1_000_000)
        status, out, err = report("--html", self.page, path, memory=256 << 20)
        self.assertEqual((status, out, err), (2, "INCOMPLETE: 1 of 1 phone incomplete in the latest run\n", ""))
        (row,) = read_page(self.page)[0].rows
        self.assertEqual((row["runs"], row["verdict"], row["why"]), (1_000_000, "INCOMPLETE", "no cycle record"))

    def test_one_file_naming_many_serials(self):
        bad = (LOGS / "phone-bad-memory.log").read_text()
        glued = self.top / "glued.log"
        glued.write_text("".join(bad.replace("EMU0000PHONE1", f"GLUED{i:02d}") for i in range(50)))
        report("--html", self.page, glued, self.fleet)
        rows, text = read_page(self.page)
        row = next(r for r in rows.rows if r["file"] == str(glued))
        self.assertEqual((row["serial"], row["several"], row["runs"]),
                         ("GLUED00, GLUED01, GLUED02 +47", "50 serials in one file", 50))
        self.assertIn("bit 13 on 3 phones", text)  # the glued file, and the fleet's two with bit 13


@unittest.skipIf(NO_BROWSER, NO_BROWSER)
class PageInChromium(unittest.TestCase):
    """The page as a person uses it, in a real browser."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        cls.browser = cdp.Browser()

    @classmethod
    def tearDownClass(cls):
        cls.browser.close()
        cls.dir.cleanup()

    def open(self, *inputs):
        page = Path(self.dir.name) / f"page-{len(os.listdir(self.dir.name))}.html"
        report("--html", page, *inputs)
        self.browser.open(page.as_uri())
        return page

    def table(self):
        """Every row the table shows: its cells' text."""
        return self.browser.evaluate(
            "[...document.querySelectorAll('#runs tbody tr')].map(tr => [...tr.cells].map(td => td.textContent))")

    def shown(self):
        return self.browser.evaluate("document.getElementById('shown').textContent")

    def test_sorting_filtering_and_maps(self):
        fleet = fixture_fleet(Path(self.dir.name) / "fleet")
        self.open(fleet)
        b = self.browser
        serials = [row[0] for row in self.table()]
        verdicts = [row[1] for row in self.table()]
        self.assertEqual(verdicts, ["FAIL", "FAIL", "INCOMPLETE", "INCOMPLETE", "PASS"])  # failing first
        self.assertEqual(set(serials), {"EMU0000PASS01", "EMU0000PHONE1", "EMU0000FLAKY1", "EMU0000STOP01",
                                        "EMU0000TORN01"})
        # A click on "failing words" sorts by it, most first; a second click turns the order.
        b.click('th[data-key="words"]')
        self.assertEqual([int(row[5]) for row in self.table()], [1, 1, 0, 0, 0])
        self.assertEqual(b.evaluate("document.querySelector('th[data-key=words]').getAttribute('aria-sort')"),
                         "descending")
        b.click('th[data-key="cycles"]')
        b.click('th[data-key="cycles"]')
        self.assertEqual([int(row[2]) for row in self.table()], [1, 2, 2, 3, 3])
        b.click('th[data-key="serial"]')
        self.assertEqual([row[0] for row in self.table()], sorted(serials))
        # Filtering by verdict with the keyboard, then by serial by typing.
        b.choose("#verdict-filter", "FAIL")
        self.assertEqual([(row[0], row[1]) for row in self.table()],
                         [("EMU0000FLAKY1", "FAIL"), ("EMU0000PHONE1", "FAIL")])
        b.type("#text-filter", "flaky")
        self.assertEqual([row[0] for row in self.table()], ["EMU0000FLAKY1"])
        self.assertEqual(self.shown(), "rows 1\u20131 of 1")
        # The maps: one per failing phone, stuck told from intermittent.
        maps = b.evaluate("[...document.querySelectorAll('#maps .map')].map(m => [m.dataset.serial,"
                          " m.querySelectorAll('svg').length, m.querySelector('h3').textContent,"
                          " m.querySelector('.reservation summary').textContent,"
                          " m.querySelector('.reservation pre').textContent.split('\\n')])")
        # Under each map its reservation, in short, and as the text gives
        # it: the device tree's node first, x86's memmap= last.
        for m, page in zip(maps, ("0x48c4e000", BAD_PAGE)):
            reservation = m.pop()
            self.assertEqual(m.pop(), f"reserve until repair: bad-dram@{page[2:]}; x86 kernels only: memmap=4K${page}")
            self.assertTrue(reservation[0].startswith("    reserve them until repair, in the device tree ("))
            self.assertIn(f"                bad_dram_{page[2:]}: bad-dram@{page[2:]} {{", reservation)
            self.assertEqual(reservation[-1], f"    x86 kernels only: memmap=4K${page}")
        self.assertEqual(maps, [
            ["EMU0000FLAKY1", 1, "EMU0000FLAKY1: 1 failing word, 0 stuck, 1 intermittent; bits 13; pages 0x48c4e000"],
            ["EMU0000PHONE1", 1, f"EMU0000PHONE1: 1 failing word, 1 stuck, 0 intermittent; bits 13; pages {BAD_PAGE}"]])
        self.assertEqual(b.evaluate("document.querySelectorAll('#shared svg').length"), 1)
        shot = Path(SCREENSHOT) if SCREENSHOT else Path(self.dir.name) / "fleet.png"
        b.type("#text-filter", "")
        b.evaluate("(() => { const f = document.getElementById('text-filter'); f.value = '';"
                   " f.dispatchEvent(new Event('input')); const v = document.getElementById('verdict-filter');"
                   " v.value = ''; v.dispatchEvent(new Event('change')); })()")
        b.screenshot(shot)
        self.assertEqual(shot.read_bytes()[:8], b"\x89PNG\r\n\x1a\n")

    def test_the_emulated_phones_bad_memory_run_and_a_passing_run(self):
        # The two runs are of one phone: one row, its latest run's, with the
        # verdict before it; the map is of a latest run that failed.
        pair = {run: [LOGS / f"{run}.{kind}" for kind in ("log", "out")] for run in ("phone-bad-memory", "phone-2-2")}
        self.open("--pair", *pair["phone-2-2"], *pair["phone-bad-memory"])
        (failing,) = self.table()
        self.assertEqual((failing[0], failing[1], failing[6], failing[7], failing[8], failing[-3], failing[-2],
                          failing[-1]), ("EMU0000PHONE1", "FAIL", f"1: {BAD_PAGE}", "13", "1 / 0",
                                         "bad-dram@48c4d000", "PASS", str(LOGS / "phone-bad-memory.log")))
        self.assertEqual(self.browser.evaluate("document.querySelector('#runs tbody tr a').getAttribute('href')"),
                         "#map-0")
        # Repaired, and passing a retest: PASS now, FAIL before, no map.
        self.open("--pair", *pair["phone-bad-memory"], *pair["phone-2-2"])
        (repaired,) = self.table()
        self.assertEqual((repaired[1], repaired[6], repaired[-3], repaired[-2], repaired[-1]),
                         ("PASS", "0", "", "FAIL", str(LOGS / "phone-2-2.log")))
        self.assertEqual(self.browser.evaluate("document.querySelectorAll('#maps .map').length"), 0)

    def test_a_large_fleet_pages_its_table(self):
        fleet = Path(self.dir.name) / "large"
        make_logs.fleet(fleet, 250)
        self.open(fleet)
        b = self.browser
        self.assertEqual((len(self.table()), self.shown()), (100, "rows 1\u2013100 of 250"))
        b.click("#next")
        b.click("#next")
        self.assertEqual((len(self.table()), self.shown()), (50, "rows 201\u2013250 of 250"))
        self.assertTrue(b.evaluate("document.getElementById('next').disabled"))
        b.choose("#verdict-filter", "FAIL")
        self.assertEqual(self.shown(), "rows 1\u201325 of 25")  # every tenth phone has the stuck bit
        self.assertEqual(b.evaluate("document.querySelectorAll('#maps .map').length"), 25)


if __name__ == "__main__":
    if "--screenshot" in sys.argv:
        at = sys.argv.index("--screenshot")
        SCREENSHOT = sys.argv[at + 1]
        del sys.argv[at:at + 2]
        sys.argv.append("PageInChromium.test_sorting_filtering_and_maps")
    os.environ.pop("COLUMNS", None)
    unittest.main()
