"""tools/phone/device_tree.py: the report's paste form merged into a board's
tree by dtc, on fixture boards (device_tree/): the shape of qemu's virt
board (two cells, with the warnings qemu's trees give dtc by themselves),
a phone's board with a carve-out of its own, and a board of one cell.
Skips without Debian's dtc."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path
from unittest import mock

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parents[1] / "tools/phone"))

import device_tree  # noqa: E402
from errors import PhoneError  # noqa: E402

BOARDS = HERE / "device_tree"


def node(address, size="0x1000", cells=2):
    """A node of the paste form for one range."""
    reg = f"0x0 {address} 0x0 {size}" if cells == 2 else f"{address} {size}"
    return f"bad-dram@{address[2:]} {{ reg = <{reg}>; no-map; }};"


def form(*nodes, cells=2):
    return (f"/ {{ reserved-memory {{ #address-cells = <{cells}>; #size-cells = <{cells}>; ranges;"
            f" {' '.join(nodes)} }}; }};")


@unittest.skipUnless(shutil.which("dtc") and shutil.which("fdtget"), "needs dtc and fdtget (device-tree-compiler)")
class WithReservation(unittest.TestCase):
    def setUp(self):
        self.dir = Path(tempfile.mkdtemp())
        self.addCleanup(shutil.rmtree, self.dir)

    def board(self, name):
        dtb = self.dir / f"{name}.dtb"
        subprocess.run(["dtc", "-I", "dts", "-O", "dtb", "-o", str(dtb), str(BOARDS / f"{name}.dts")],
                       check=True, capture_output=True)
        return dtb

    def test_the_form_is_merged_into_the_boards_tree(self):
        cases = [  # board, form, the nodes under /reserved-memory afterwards (name: reg, no-map)
            ("board", form(node("0x4c81b000")), {"bad-dram@4c81b000": ("0 4c81b000 0 1000", True)}),
            ("board", form(node("0x4c81b000"), node("0x5fffe000", "0x2000")),
             {"bad-dram@4c81b000": ("0 4c81b000 0 1000", True), "bad-dram@5fffe000": ("0 5fffe000 0 2000", True)}),
            ("board-carveout", form(node("0x4c81b000")),
             {"ramoops@5ff00000": ("0 5ff00000 0 100000", False), "bad-dram@4c81b000": ("0 4c81b000 0 1000", True)}),
            ("board-1-1", form(node("0x8c81b000", cells=1), cells=1), {"bad-dram@8c81b000": ("8c81b000 1000", True)}),
        ]
        for board, text, nodes in cases:
            with self.subTest(board=board, form=text):
                out = self.dir / "out.dtb"
                self.assertEqual(device_tree.with_reservation(self.board(board), text, out), nodes)
                # The board's own nodes are still there.
                listed = subprocess.run(["fdtget", "-l", str(out), "/"], capture_output=True, text=True).stdout
                self.assertIn("memory@", listed)

    def test_a_form_the_kernel_would_not_take_is_refused_in_words(self):
        cases = [  # board, form, what the refusal says
            ("board", form(node("0x4c81b000", cells=1), cells=1), "Warning (ranges_format)"),
            ("board", form("bad-dram@4c81b000 { reg = <0x4c81b000 0x1000>; no-map; };"), "Warning (reg_format)"),
            ("board", form("bad-dram@4c81b000 { reg = <0x0 0x4c81b000 0x0 0x1000>; };"),
             "/reserved-memory/bad-dram@4c81b000 has no no-map: the kernel would still map its range"),
            ("board", form("bad-dram { no-map; };"), "/reserved-memory/bad-dram has no reg"),
            ("board", form("bad-dram@4c81b000 { no-map; };"), "Warning (unit_address_vs_reg)"),
            # the board's own carve-out read with one cell
            ("board-carveout", form(node("0x4c81b000", cells=1), cells=1), "Warning (ranges_format)"),
            ("board", "/ { reserved-memory { ", "dtc: Error"),
            ("board", "", "the reservation holds no node under /reserved-memory"),
            ("board", "/ { };", "the reservation holds no node under /reserved-memory"),
            ("board", form(node("0x4c81b000")) + ' / { x = /incbin/("/etc/passwd"); };',
             "the reservation names other files"),
            ("board", '/include/ "/etc/passwd"', "the reservation names other files"),
        ]
        for board, text, why in cases:
            with self.subTest(form=text):
                out = self.dir / "out.dtb"
                with self.assertRaises(PhoneError) as raised:
                    device_tree.with_reservation(self.board(board), text, out)
                self.assertIn(why, str(raised.exception))

    def test_a_board_tree_that_is_not_one_is_named(self):
        cases = [  # what lies at the board's path
            b"",
            b"\xd0\x0d\xfe\xed" + b"\xff" * 60,  # the magic, then nonsense
            b"/dts-v1/; / { };",  # source, not a blob
        ]
        for content in cases:
            with self.subTest(content=content[:8]):
                board = self.dir / "board.dtb"
                board.write_bytes(content)
                with self.assertRaises(PhoneError) as raised:
                    device_tree.with_reservation(board, form(node("0x4c81b000")), self.dir / "out.dtb")
                self.assertIn(f"dtc cannot read the board's tree {board}", str(raised.exception))

    def test_without_dtc_it_names_the_package(self):
        board = self.board("board")
        with mock.patch.dict(os.environ, PATH=str(self.dir)), self.assertRaises(PhoneError) as raised:
            device_tree.with_reservation(board, form(node("0x4c81b000")), self.dir / "out.dtb")
        self.assertEqual(str(raised.exception), "dtc is not installed (Debian's device-tree-compiler)")


if __name__ == "__main__":
    unittest.main()
