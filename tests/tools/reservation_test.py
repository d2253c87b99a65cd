"""The reservation that tools/ramsweep-report gives for a run's failing
pages, in the forms a 32-bit ARM kernel takes: a /reserved-memory node in
the device tree (compiled by dtc into a board's tree, and applied as an
overlay by fdtoverlay) and mem= banks on the command line, made from the
phone's facts that a session leaves beside the run (its /proc/iomem, the
cells of its device tree), which the phone wrote and so may hold anything.

The iomem fixtures (iomem/) are the emulated phone's (qemu's virt board,
-m 512) as root read them: as it boots, and booted again with the report's
node for its stuck word's page pasted into the tree that qemu dumps (the
page is then a hole in its System RAM); phone-carveouts is in the shape of
a 32-bit Qualcomm phone's, its System RAM cut around the firmware's
carveouts."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent
LOGS = HERE / "logs"
IOMEM = HERE / "iomem"
REPORT = HERE.parents[1] / "tools/ramsweep-report"
sys.path.insert(0, str(HERE.parents[1] / "tools"))
from report import reservation  # noqa: E402

BAD_PAGE = "0x48c4d000"  # the page of the word phone-badmem held in logs/phone-bad-memory.*
VIRT = [(0x40000000, 0x60000000)]
DTC = shutil.which("dtc")
FDTOVERLAY = shutil.which("fdtoverlay")
NO_DTC = None if DTC and FDTOVERLAY else ("dtc and fdtoverlay are not installed (device-tree-compiler;"
                                          " tools/install-deps installs it)")


def report(*args):
    got = subprocess.run([sys.executable, "-B", str(REPORT), *map(str, args)], capture_output=True, text=True,
                         timeout=60)
    return got.returncode, got.stdout, got.stderr


def json_runs(out):
    return [json.loads(line) for line in out.splitlines() if line.startswith("{")]


FAILURE = ("-ddr_specific_value_test-\tinvert fill failure at addr 0x0x{phys:x} (virt 0x0x{virt:x})"
           " is 0xaaaa8aaa (intended 0xaaaaaaaa)\n")


def failing_log(pages):
    """The emulated phone's passing 2:2 run with a failing word in each page."""
    lines = "".join(FAILURE.format(phys=p + 0x5a4, virt=0xb0000000 + i * 0x1000 + 0x5a4) for i, p in enumerate(pages))
    return (LOGS / "phone-2-2.log").read_text().replace("Slot 0x01", lines + "Slot 0x01", 1)


class Scratch(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.top = Path(self.dir.name)

    def run_folder(self, run, iomem=None, cells=None, name="run"):
        """A run folder as a session leaves it: `run` (a fixture's stem in
        logs/) as run.log and ramsweep.out, the phone's iomem (a fixture of
        iomem/, or bytes) and device-tree-cells."""
        folder = self.top / name
        folder.mkdir()
        for source, target in ((f"{run}.log", "run.log"), (f"{run}.out", "ramsweep.out")):
            if (LOGS / source).exists():
                shutil.copy(LOGS / source, folder / target)
        if iomem is not None:
            (folder / "iomem").write_bytes(iomem if isinstance(iomem, bytes) else (IOMEM / iomem).read_bytes())
        if cells is not None:
            (folder / "device-tree-cells").write_bytes(cells)
        return folder


EMULATED_FAIL_TEXT = f"""\
    failing pages: {BAD_PAGE} (1 word, 9 reports)
    reserve them until repair, in the device tree (#address-cells 2, #size-cells 2, the phone's):
      pasted at the end of the board's .dts:
        / {{
            reserved-memory {{
                #address-cells = <2>;
                #size-cells = <2>;
                ranges;
                bad_dram_48c4d000: bad-dram@48c4d000 {{
                    reg = <0x0 0x48c4d000 0x0 0x1000>;
                    no-map;
                }};
            }};
        }};
      or as an overlay, for a bootloader that applies them:
        /dts-v1/;
        /plugin/;
        / {{
            fragment@0 {{
                target-path = "/";
                __overlay__ {{
                    reserved-memory {{
                        #address-cells = <2>;
                        #size-cells = <2>;
                        ranges;
                        bad_dram_48c4d000: bad-dram@48c4d000 {{
                            reg = <0x0 0x48c4d000 0x0 0x1000>;
                            no-map;
                        }};
                    }};
                }};
            }};
        }};
    or on an ARM kernel's command line, in place of the tree's memory: mem=143668K@0x40000000 mem=380616K@0x48c4e000
    x86 kernels only: memmap=4K${BAD_PAGE}
    page {BAD_PAGE}: stuck (1 word, failing in 3 of 3 passes); bit 13 reads 0
"""
PASTE_2_2 = """\
/ {
\treserved-memory {
\t\t#address-cells = <2>;
\t\t#size-cells = <2>;
\t\tranges;
\t\tbad_dram_48c4d000: bad-dram@48c4d000 {
\t\t\treg = <0x0 0x48c4d000 0x0 0x1000>;
\t\t\tno-map;
\t\t};
\t};
};
"""


class EmulatedPhone(Scratch):
    """The emulated phone's runs in run folders with its facts beside them:
    the failing run, and the retests before and after its page was
    reserved."""

    def test_the_failing_run_in_text_and_json(self):
        folder = self.run_folder("phone-bad-memory", "virt-512m", b"2 2\n")
        status, out, err = report(folder)
        self.assertEqual((status, err), (1, ""))
        start = out.index("    failing pages:")
        self.assertEqual(out[start:out.index("    1 failing word:")], EMULATED_FAIL_TEXT)
        status, out, _ = report("--json", folder)
        (run,) = json_runs(out)
        keys = list(run)
        self.assertEqual(keys[keys.index("cut_lines") + 1:], ["reserved_memory", "reserved_memory_overlay", "mem_banks",
                                                             "dt_cells", "not_tested", "ram_banks"])
        self.assertEqual(run["reservation"], f"memmap=4K${BAD_PAGE}")
        self.assertEqual(run["reserved_memory"], PASTE_2_2)
        self.assertEqual(run["reserved_memory_overlay"], (
            '/dts-v1/;\n/plugin/;\n/ {\n\tfragment@0 {\n\t\ttarget-path = "/";\n\t\t__overlay__ {\n'
            + "".join("\t\t" + line + "\n" for line in PASTE_2_2.splitlines()[1:-1]) + "\t\t};\n\t};\n};\n"))
        self.assertEqual((run["mem_banks"], run["dt_cells"], run["not_tested"], run["ram_banks"]),
                         ("mem=143668K@0x40000000 mem=380616K@0x48c4e000", [2, 2], [], ["0x40000000-0x5fffffff"]))

    def test_what_a_run_did_not_test(self):
        # phone's iomem, the line after the run's facts (None: none), not_tested
        cases = [
            ("virt-512m", None, []),
            ("virt-512m-reserved", "    not tested (outside the kernel's System RAM): 0x48c4d000-0x48c4dfff (4K)",
             ["0x48c4d000-0x48c4dfff"]),
            ("phone-carveouts", "    not tested (outside the kernel's System RAM): 0x85e00000-0x867fffff (10M),"
                                " 0x8e000000-0x8e9fffff (10M)", ["0x85e00000-0x867fffff", "0x8e000000-0x8e9fffff"]),
        ]
        for iomem, line, holes in cases:
            with self.subTest(iomem):
                folder = self.run_folder("phone-2-2", iomem, b"2 2\n", name=iomem)
                status, out, err = report(folder)
                self.assertEqual((status, err), (0, ""))
                lines = out.splitlines()
                self.assertEqual(lines[-1], "PASS: the run passed")
                self.assertEqual(lines[3:-1], [line] if line else [])
                (run,) = json_runs(report("--json", folder)[1])
                self.assertEqual((run["verdict"], run["not_tested"], run["reserved_memory"], run["mem_banks"]),
                                 ("PASS", holes, None, None))

    def test_the_same_log_beside_the_phones_files_or_with_options(self):
        # A log named beside the phone's files takes them, as a run folder
        # does, and so do links to them beside it (as a phone session
        # hands the report a run folder's files); with the options a log
        # alone takes the same.
        folder = self.run_folder("phone-bad-memory", "virt-512m", b"2 2\n")
        alone = self.top / "alone"
        alone.mkdir()
        shutil.copy(LOGS / "phone-bad-memory.log", alone / "ramsweep.log")
        linked = self.top / "linked"
        linked.mkdir()
        for source, name in (("run.log", "run.log"), ("ramsweep.out", "run.out"), ("iomem", "iomem"),
                             ("device-tree-cells", "device-tree-cells")):
            os.symlink(folder / source, linked / name)
        expected = ("mem=143668K@0x40000000 mem=380616K@0x48c4e000", [2, 2], PASTE_2_2)
        for args in ([folder / "run.log"], ["--pair", linked / "run.log", linked / "run.out"],
                     ["--iomem", IOMEM / "virt-512m", "--dt-cells", "2,2", alone / "ramsweep.log"]):
            with self.subTest(args=args):
                status, out, err = report("--json", *args)
                (run,) = json_runs(out)
                self.assertEqual((status, err), (1, ""))
                self.assertEqual((run["mem_banks"], run["dt_cells"], run["reserved_memory"]), expected)
        # Without them: the cells of a 32-bit phone's tree, said so, and no banks.
        status, out, _ = report(alone / "ramsweep.log")
        self.assertIn("    reserve them until repair, in the device tree (the phone's cells unknown: #address-cells 1,"
                      " #size-cells 1 assumed, a 32-bit phone's; device-tree-cells in the run folder or --dt-cells A,S"
                      " gives them):\n", out)
        self.assertIn("                    reg = <0x48c4d000 0x1000>;\n", out)
        self.assertIn("    or on the kernel command line: mem= banks need the phone's System RAM, its /proc/iomem as"
                      " root reads it (iomem in the run folder, or --iomem FILE)\n", out)
        (run,) = json_runs(report("--json", alone / "ramsweep.log")[1])
        self.assertEqual((run["mem_banks"], run["dt_cells"], run["ram_banks"], run["not_tested"]),
                         (None, None, None, []))

    def test_more_ranges_than_the_text_shows(self):
        log = self.top / "ramsweep.log"
        log.write_text(failing_log([0x40000000 + 0x2000 * i for i in range(25)]))  # 25 ranges of a page
        # arguments, the line after the failing pages, nodes shown, mem= shown
        cases = [
            ([], "    reserve them until repair: 25 ranges, too many to show here (--all shows the device-tree and"
                 " mem= forms, --json holds them)", 0, False),
            (["--all"], "    reserve them until repair, in the device tree (#address-cells 2, #size-cells 2,"
                        " the phone's):", 2 * 25, True),
        ]
        for args, line, nodes, mem in cases:
            with self.subTest(args=args):
                status, out, _ = report(*args, "--iomem", IOMEM / "virt-512m", "--dt-cells", "2,2", log)
                lines = out.splitlines()
                self.assertEqual(lines[lines.index(next(x for x in lines if x.startswith("    failing pages: "))) + 1],
                                 line)
                self.assertEqual(out.count(": bad-dram@"), nodes)
                self.assertEqual("    or on an ARM kernel's command line, in place of the tree's memory: mem=" in out,
                                 mem)
                self.assertEqual(out.count("    x86 kernels only: memmap=4K$0x40000000 "), 1)

    def test_options_go_before_the_phones_files(self):
        folder = self.run_folder("phone-bad-memory", "virt-512m", b"2 2\n")
        status, out, _ = report("--json", "--dt-cells", "1,1", "--iomem", IOMEM / "virt-512m-reserved", folder)
        (run,) = json_runs(out)
        self.assertEqual((run["dt_cells"], run["not_tested"]), ([1, 1], ["0x48c4d000-0x48c4dfff"]))
        # The failing page lies in the hole: no bank leaves it out.
        self.assertEqual(run["mem_banks"], "mem=143668K@0x40000000 mem=380616K@0x48c4e000")
        self.assertIn(f"    {BAD_PAGE}-0x48c4dfff lies in no System RAM bank of the phone: no mem= bank is left out"
                      " for it\n", report("--dt-cells", "1,1", "--iomem", IOMEM / "virt-512m-reserved", folder)[1])


@unittest.skipIf(NO_DTC, NO_DTC)
class DeviceTree(Scratch):
    """The paste form appended to a board's .dts and the overlay applied to
    its .dtb, each read back from the compiled tree by dtc."""

    BOARD = """/dts-v1/;
/ {{
\t#address-cells = <{a}>;
\t#size-cells = <{s}>;
\tmodel = "test board";
\tcompatible = "test,board";
\tmemory@40000000 {{
\t\tdevice_type = "memory";
\t\treg = <{memory}>;
\t}};
{existing}}};
"""
    EXISTING = """\treserved-memory {{
\t\t#address-cells = <{a}>;
\t\t#size-cells = <{s}>;
\t\tranges;
\t\tramoops@5ff00000 {{
\t\t\tcompatible = "ramoops";
\t\t\treg = <{ramoops}>;
\t\t}};
\t}};
"""

    def board(self, cells, existing):
        a, s = cells
        def reg(start, size):
            return reservation.cell_values(start, a) + " " + reservation.cell_values(size, s)
        return self.BOARD.format(a=a, s=s, memory=reg(0x40000000, 0x20000000), existing=self.EXISTING.format(
            a=a, s=s, ramoops=reg(0x5ff00000, 0x100000)) if existing else "")

    def dtc(self, *args):
        got = subprocess.run([DTC, *map(str, args)], capture_output=True, text=True, timeout=60)
        self.assertEqual(got.returncode, 0, got.stderr)
        return got

    def decompiled(self, dtb):
        return self.dtc("-I", "dtb", "-O", "dts", dtb).stdout

    def test_the_nodes_in_a_boards_tree(self):
        pages = [0x48c4d000, 0x48c4e000, 0x5ffff000]
        # the board's cells, whether it has /reserved-memory already, the regs dtc decompiles
        regs_1 = ["<0x48c4d000 0x2000>", "<0x5ffff000 0x1000>"]
        regs_2 = ["<0x00 0x48c4d000 0x00 0x2000>", "<0x00 0x5ffff000 0x00 0x1000>"]
        cases = [((1, 1), False, regs_1), ((1, 1), True, regs_1), ((2, 2), False, regs_2), ((2, 2), True, regs_2)]
        for cells, existing, regs in cases:
            with self.subTest(cells=cells, existing=existing):
                advice = reservation.advise(pages, cells, VIRT)
                board = self.top / f"board-{cells[0]}-{existing}.dts"
                board.write_text(self.board(cells, existing) + advice.paste)
                got = self.dtc("-I", "dts", "-O", "dtb", "-o", board.with_suffix(".dtb"), board)
                self.assertEqual(got.stderr, "")  # no warning
                tree = self.decompiled(board.with_suffix(".dtb"))
                nodes = tree[tree.index("\treserved-memory {"):]
                for start, reg in zip(("48c4d000", "5ffff000"), regs):
                    node = nodes[nodes.index(f"\t\tbad-dram@{start} {{"):]
                    node = node[:node.index("\t\t};")]
                    self.assertIn(f"\t\t\treg = {reg};\n", node)
                    self.assertIn("\t\t\tno-map;\n", node)
                self.assertEqual("ramoops@5ff00000" in nodes, existing)
                self.assertEqual(tree.count("reserved-memory {"), 1)

    def test_the_overlay_on_a_boards_dtb(self):
        pages = [0x48c4d000]
        # A bootloader applies it onto the board's compiled tree.
        for cells, existing in (((1, 1), False), ((2, 2), False), ((2, 2), True)):
            with self.subTest(cells=cells, existing=existing):
                advice = reservation.advise(pages, cells, VIRT)
                base, overlay = self.top / "base.dts", self.top / "reserve.dts"
                base.write_text(self.board(cells, existing))
                overlay.write_text(advice.overlay)
                self.dtc("-I", "dts", "-O", "dtb", "-o", self.top / "base.dtb", base)
                got = self.dtc("-@", "-I", "dts", "-O", "dtb", "-o", self.top / "reserve.dtbo", overlay)
                # dtc cannot know the cells of the root it is applied to; it
                # says so, and only so.
                for line in got.stderr.splitlines():
                    self.assertRegex(line, r"Warning \((avoid_default_addr_size|ranges_format|"
                                           r"avoid_unnecessary_addr_size|unique_unit_address)\)")
                applied = subprocess.run([FDTOVERLAY, "-i", self.top / "base.dtb", "-o", self.top / "out.dtb",
                                          self.top / "reserve.dtbo"], capture_output=True, text=True, timeout=60)
                self.assertEqual((applied.returncode, applied.stderr), (0, ""))
                tree = self.decompiled(self.top / "out.dtb")
                node = tree[tree.index("\t\tbad-dram@48c4d000 {"):]
                node = node[:node.index("\t\t};")]
                self.assertIn("reg = <0x00 0x48c4d000 0x00 0x1000>;" if cells == (2, 2) else
                              "reg = <0x48c4d000 0x1000>;", node)
                self.assertIn("no-map;", node)
                self.assertEqual("ramoops@5ff00000" in tree, existing)
                self.assertIn("memory@40000000", tree)

    def test_a_range_the_cells_cannot_hold_gives_no_node(self):
        # failing pages, the tree's cells, why there is no node (None: a node)
        cases = [
            ([0x100000000], (1, 1), "0x100000000-0x100000fff lies above what 1 address cell (32 bits) can hold"),
            ([0xfffff000], (1, 1), None),  # the last page below 4 GiB
            ([0x100000000], (2, 1), None),
            ([0xfffffffffffff000], (2, 2), None),
        ]
        for pages, cells, why in cases:
            with self.subTest(pages=pages, cells=cells):
                advice = reservation.advise(pages, cells, None)
                self.assertEqual(advice.refused, why)
                self.assertEqual(advice.paste is None, why is not None)
                self.assertEqual(advice.memmap, f"memmap=4K${pages[0]:#x}")
                if advice.paste:
                    dts = self.top / "board.dts"
                    memory = reservation.cell_values(0, cells[0]) + " " + reservation.cell_values(0x1000, cells[1])
                    dts.write_text(self.BOARD.format(a=cells[0], s=cells[1], memory=memory, existing="") + advice.paste)
                    got = self.dtc("-I", "dts", "-O", "dtb", "-o", self.top / "board.dtb", dts)
                    self.assertEqual(got.stderr, "")
                    self.assertIn(f"bad-dram@{pages[0]:x}", self.decompiled(self.top / "board.dtb"))
        # The report says why, in place of the node, and gives the rest.
        log = self.top / "ramsweep.log"
        log.write_text(failing_log([0x100000000]))
        status, out, _ = report("--iomem", IOMEM / "phone-carveouts", log)
        self.assertEqual(status, 1)
        self.assertIn("    reserve them until repair: no device-tree node: 0x100000000-0x100000fff lies above what 1"
                      " address cell (32 bits) can hold (the phone's cells unknown:", out)
        self.assertNotIn("bad-dram", out)
        self.assertIn("    0x100000000-0x100000fff lies in no System RAM bank of the phone", out)
        self.assertIn("    x86 kernels only: memmap=4K$0x100000000\n", out)


class Banks(unittest.TestCase):
    """mem= banks: the phone's System RAM with the failing ranges left out."""

    def test_banks_around_the_failing_pages(self):
        two = [(0x80000000, 0x85e00000), (0x86800000, 0x8e000000)]
        adjacent = [(0x40000000, 0x50000000), (0x50000000, 0x60000000)]
        lpae = [(0x80000000, 0x180000000)]
        # case, System RAM, failing pages, mem=, ranges in no bank
        cases = [
            ("a page at the bank's start", VIRT, [0x40000000], "mem=524284K@0x40001000", []),
            ("a page at its end", VIRT, [0x5ffff000], "mem=524284K@0x40000000", []),
            ("a page in its middle (booted: the hole is there)", VIRT, [0x4c81b000],
             "mem=204908K@0x40000000 mem=319376K@0x4c81c000", []),
            ("adjacent pages, one range", VIRT, [0x4c81c000, 0x4c81b000],
             "mem=204908K@0x40000000 mem=319372K@0x4c81d000", []),
            ("two banks, a page in the first", two, [0x81000000],
             "mem=16M@0x80000000 mem=79868K@0x81001000 mem=120M@0x86800000", []),
            ("a range across two adjacent banks", adjacent, [0x4ffff000, 0x50000000],
             "mem=262140K@0x40000000 mem=262140K@0x50001000", []),
            ("a page outside every bank", two, [0x86000000], "mem=94M@0x80000000 mem=120M@0x86800000",
             [(0x86000000, 0x86001000)]),
            ("a page above 4 GiB", lpae, [0x100000000], "mem=2G@0x80000000 mem=2097148K@0x100001000", []),
            ("a whole bank", two, [0x86800000 + i * 0x1000 for i in range(0x7800)], "mem=94M@0x80000000", []),
        ]
        for name, banks, pages, mem, outside in cases:
            with self.subTest(name):
                advice = reservation.advise(pages, (2, 2), banks)
                self.assertEqual((advice.mem, advice.outside, advice.notes), (mem, outside, []))

    def test_what_an_old_kernel_or_the_command_line_cannot_take(self):
        old = "more than the 8 a 3.x ARM kernel holds (NR_BANKS); such a kernel takes the device-tree form"
        spread = [0x40000000 + 0x100000 * (i + 1) for i in range(60)]  # every MiB: a bank each between
        # failing pages, banks, bytes of the mem= options, notes
        cases = [
            (spread[:7], 8, 166, []),
            (spread[:8], 9, 187, [f"9 banks: {old}"]),
            (spread[:47], 48, 1006, [f"48 banks: {old}"]),
            (spread[:48], 49, 1027, [f"49 banks: {old}", "1027 bytes: longer than ARM's 1024-byte command line;"
                                                         " take the device-tree form"]),
        ]
        for pages, banks, length, notes in cases:
            with self.subTest(banks=banks):
                advice = reservation.advise(pages, (1, 1), VIRT)
                self.assertEqual((advice.mem.count("mem="), len(advice.mem), advice.notes), (banks, length, notes))
        # In the text, under the option.
        log = Path(tempfile.mkdtemp())
        self.addCleanup(shutil.rmtree, log)
        (log / "ramsweep.log").write_text(failing_log(spread[:8]))
        lines = report("--iomem", IOMEM / "virt-512m", log / "ramsweep.log")[1].splitlines()
        at = next(i for i, line in enumerate(lines) if line.startswith("    or on an ARM kernel's command line, "))
        self.assertEqual(lines[at + 1], f"      (9 banks: {old})")

    def test_everything_bad(self):
        advice = reservation.advise([0x40000000 + i * 0x1000 for i in range(0x20000)], (1, 1), VIRT)
        self.assertEqual((advice.mem, advice.notes),
                         (None, ["no bank would be left: the failing pages cover all of the phone's System RAM"]))


class PhoneFiles(Scratch):
    """The phone's files as an attacker would write them: the run's verdict
    stands, the file is named with why, nothing is guessed from it."""

    def test_hostile_iomem(self):
        ram = b"40000000-5fffffff : System RAM\n"
        # what is in the run folder's iomem, the line on standard error after its name (None: none), mem=
        cases = [
            ("CRLF, as pulled through a terminal", (IOMEM / "virt-512m").read_bytes().replace(b"\n", b"\r\n"), None,
             "mem=143668K@0x40000000 mem=380616K@0x48c4e000"),
            ("read without root", b"00000000-00000000 : System RAM\n  00000000-00000000 : Kernel code\n",
             "every address in it reads 0: read without root", None),
            ("not hex", b"4000000g-5fffffff : System RAM\n", "line 1 is not START-END : NAME", None),
            ("no name", b"40000000-5fffffff\n", "line 1 is not START-END : NAME", None),
            ("absurd number", b"40000000-10000000000000000 : System RAM\n", "line 1 is not START-END : NAME", None),
            ("reversed", b"5fffffff-40000000 : System RAM\n", "line 1 ends before it begins", None),
            ("overlapping", ram + b"50000000-6fffffff : System RAM\n",
             "its System RAM ranges overlap, which a kernel's never do", None),
            ("only nested", b"00000000-ffffffff : PCI\n  40000000-5fffffff : System RAM\n", "no System RAM in it",
             None),
            ("not whole pages", b"40000000-5ffff7ff : System RAM\n",
             "System RAM 0x40000000-0x5ffff7ff is not whole pages", None),
            ("binary", bytes(range(256)) * 4, "line 1 is not START-END : NAME", None),
            ("huge", ram * (1 << 16), "longer than 1048576 bytes, more than any phone's", None),
            ("too many banks", b"".join(b"%08x-%08x : System RAM\n" % (i << 13, (i << 13) + 0xfff)
                                        for i in range(4097)), "more than 4096 System RAM ranges", None),
            ("nested in System RAM, which stays whole", ram + b"  48c4d000-48c4dfff : System RAM\n", None,
             "mem=143668K@0x40000000 mem=380616K@0x48c4e000"),
            ("empty", b"", "no System RAM in it", None),
        ]
        for name, data, why, mem in cases:
            with self.subTest(name):
                folder = self.run_folder("phone-bad-memory", data, b"1 1\n", name=name.replace(" ", "-"))
                status, out, err = report("--json", folder)
                (run,) = json_runs(out)
                self.assertEqual((status, run["verdict"], run["mem_banks"]), (1, "FAIL", mem))
                self.assertEqual(run["reserved_memory"] is not None, True)
                self.assertEqual(err, f"ramsweep-report: {folder}/iomem: {why} (the phone's System RAM banks unknown)\n"
                                 if why else "")

    def test_hostile_cells(self):
        # what is in device-tree-cells, dt_cells (None: unknown, the line on standard error says why)
        cases = [(b"2 2\n", [2, 2]), (b"2 1", [2, 1]), (b"3 1\n", None), (b"4294967298 2\n", None), (b"2\n", None),
                 (b"2 2\n2 2\n", None), (b"\xff\xfe", None), (b"2 2" + b" " * 100, None), (b"", None)]
        for data, cells in cases:
            with self.subTest(data=data):
                folder = self.run_folder("phone-bad-memory", "virt-512m", data, name=data.hex() or "empty")
                status, out, err = report("--json", folder)
                (run,) = json_runs(out)
                self.assertEqual((status, run["dt_cells"]), (1, cells))
                why = ("longer than 64 bytes, more than any phone's" if len(data) > 64 else
                       "not ADDRESS_CELLS SIZE_CELLS, each 1 or 2")
                self.assertEqual(err, "" if cells else
                                 f"ramsweep-report: {folder}/device-tree-cells: {why} (the phone's device-tree cells"
                                 " unknown)\n")

    def test_a_fifo_a_link_or_a_folder_in_place_of_a_file(self):
        elsewhere = self.top / "elsewhere"
        elsewhere.write_bytes((IOMEM / "virt-512m").read_bytes())
        # what is put in place of iomem, the line on standard error
        cases = [
            ("fifo", os.mkfifo, "{folder}/iomem: not a regular file (the phone's System RAM banks unknown)"),
            ("folder", os.mkdir, "{folder}/iomem: Is a directory (the phone's System RAM banks unknown)"),
            ("link", lambda p: os.symlink(elsewhere, p), "{folder}: 1 link, not followed (iomem)"),
        ]
        for name, make, line in cases:
            with self.subTest(name):
                folder = self.run_folder("phone-bad-memory", None, b"2 2\n", name=name)
                make(folder / "iomem")
                status, out, err = report("--json", folder)  # a FIFO opened to read would wait for ever
                (run,) = json_runs(out)
                self.assertEqual((status, run["mem_banks"], run["ram_banks"]), (1, None, None))
                self.assertEqual(err, f"ramsweep-report: {line.format(folder=folder)}\n")
                self.assertNotIn("Traceback", err)

    def test_options_the_report_does_not_take(self):
        fifo = self.top / "fifo"
        os.mkfifo(fifo)
        bad = self.top / "bad-iomem"
        bad.write_bytes(b"40000000-5fffffff System RAM\n")
        log = LOGS / "phone-bad-memory.log"
        # arguments, standard error
        cases = [
            (["--iomem", fifo, log], f"ramsweep-report: --iomem {fifo}: not a regular file\n"),
            (["--iomem", self.top / "missing", log], f"ramsweep-report: --iomem {self.top}/missing: No such file or"
                                                     " directory\n"),
            (["--iomem", bad, log], f"ramsweep-report: --iomem {bad}: line 1 is not START-END : NAME\n"),
            (["--dt-cells", "2", log], "ramsweep-report: argument --dt-cells: A,S: the address and size cells, each 1"
                                       " or 2, not '2' (tools/ramsweep-report --help)\n"),
            (["--dt-cells", "3,1", log], "ramsweep-report: argument --dt-cells: A,S: the address and size cells, each"
                                         " 1 or 2, not '3,1' (tools/ramsweep-report --help)\n"),
        ]
        for args, err in cases:
            with self.subTest(args=args):
                self.assertEqual(report(*args), (3, "", err))


class Parts(Scratch):
    """A part's JSON line carries the reservation its failing pages and
    phone make, or it is named and skipped."""

    def test_parts_lines(self):
        folder = self.run_folder("phone-bad-memory", "virt-512m", b"2 2\n")
        line = report("--json", folder)[1].splitlines()[0]
        good = json.loads(line)
        old = {k: v for k, v in good.items() if k not in ("reserved_memory", "reserved_memory_overlay", "mem_banks",
                                                           "dt_cells", "not_tested", "ram_banks")}
        # the line's changes, the line on standard error (None: taken)
        cases = [
            ({}, None),
            ({"reserved_memory": good["reserved_memory"].replace("no-map;", "/delete-property/ no-map;")},
             "reserved_memory"),
            ({"reserved_memory": "\x1b]0;owned\x07"}, "reserved_memory"),
            ({"mem_banks": "mem=512M@0x40000000"}, "mem_banks"),
            ({"dt_cells": [3, 1]}, "dt_cells"),
            ({"dt_cells": [True, 1]}, "dt_cells"),
            ({"ram_banks": ["0x40000000-0x5fffffff", "0x40000000-0x5fffffff"]}, "ram_banks"),
            ({"ram_banks": []}, "ram_banks"),
            ({"ram_banks": "0x40000000-0x5fffffff"}, "ram_banks"),
            ({"not_tested": ["0x48c4d000-0x48c4dfff"]}, "not_tested"),
        ]
        for change, key in cases:
            with self.subTest(change=change):
                part = self.top / "part.jsonl"
                part.write_text(json.dumps({**good, **change}) + "\n")
                status, out, err = report(part)
                self.assertEqual(err, f"ramsweep-report: {part}:1: a JSON line of the report without a usable"
                                      f" {key!r}\n" if key else "")
                self.assertEqual(status, 2 if key else 1)
                self.assertNotIn("\x1b", out)
        # A line of a report from before the phone's facts: the forms of a
        # phone of which nothing is known.
        part = self.top / "old.jsonl"
        part.write_text(json.dumps(old) + "\n")
        status, out, err = report(part)
        self.assertEqual((status, err), (1, ""))
        self.assertIn("                    reg = <0x48c4d000 0x1000>;\n", out)
        self.assertIn("mem= banks need the phone's System RAM", out)


if __name__ == "__main__":
    unittest.main()
