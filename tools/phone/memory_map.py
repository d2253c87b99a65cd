"""The phone's memory map as a run folder keeps it, for the report's
reservations: `iomem`, the phone's /proc/iomem as root reads it (its
"System RAM" ranges are the memory the kernel runs in; a reserved range is
a hole in them), and `device-tree-cells`, one line "ADDRESS_CELLS
SIZE_CELLS" of the device tree's root node (the cells a /reserved-memory
node's reg is written in).

Both come from the phone, which may give anything: what is not a memory
map, or not cells a 32-bit ARM board's root has, is left out of the run
folder and said in one line; the run goes on either way.
"""
from __future__ import annotations

import re
from pathlib import Path
from typing import TYPE_CHECKING, Callable

from errors import PhoneError
from report import iomem
from report.iomem import CELLS, IOMEM
from report.visible import visible

if TYPE_CHECKING:
    from bringup import Device

DEVICE_TREE = "/proc/device-tree"


def iomem_problem(text: str) -> str | None:
    """What makes `text` no /proc/iomem as root reads it, by the report's
    reading of the run folder's file; None when it is one."""
    if len(text) > iomem.IOMEM_CAP:
        return f"longer than {iomem.IOMEM_CAP >> 10} KiB"
    try:
        iomem.system_ram(text)
    except iomem.Unusable as why:
        return str(why)
    return None


def parse_cells(od_output: str) -> tuple[int, int] | str:
    """#address-cells and #size-cells from `od -An -tx1` of the two files
    (4-byte big-endian each), or what is wrong with them."""
    words = od_output.split()
    if len(words) != 8 or not all(re.fullmatch(r"[0-9a-f]{2}", w) for w in words):
        return f"not two 4-byte cells: {visible(od_output.strip()[:80])!r}"
    cells = int("".join(words[:4]), 16), int("".join(words[4:]), 16)
    try:  # the cells the report takes from the run folder's file
        return iomem.cells_of(f"{cells[0]} {cells[1]}")
    except iomem.Unusable:
        return f"{cells[0]} and {cells[1]}, not 1 or 2 each"


def record(device: Device, out: Path, say: Callable[[str], None]) -> None:
    """Writes iomem and device-tree-cells into the run folder `out` from
    what `device` shows, each only when it makes sense; says why in one
    line where one is left out."""
    for name in (IOMEM, CELLS):
        (out / name).unlink(missing_ok=True)
    try:
        status, text = device.shell("cat /proc/iomem")
        problem = f"status {status}: {visible(text.strip()[:80])}" if status != 0 else iomem_problem(text)
    except PhoneError as error:
        problem = str(error)
    if problem:
        say(f"the phone's /proc/iomem is no memory map ({problem}): the run folder has no {IOMEM}")
    else:
        (out / IOMEM).write_text(text if text.endswith("\n") else text + "\n")
    try:
        status, text = device.shell(f"od -An -tx1 '{DEVICE_TREE}/#address-cells' '{DEVICE_TREE}/#size-cells'")
        if status != 0 and device.shell(f"test -d {DEVICE_TREE}")[0] != 0:
            say(f"the phone has no device tree ({DEVICE_TREE}): the run folder has no {CELLS}")
            return
        cells = parse_cells(text) if status == 0 else f"status {status}: {visible(text.strip()[:80])}"
    except PhoneError as error:
        cells = str(error)
    if isinstance(cells, str):
        say(f"the phone's device tree cells make no sense ({cells}): the run folder has no {CELLS}")
    else:
        (out / CELLS).write_text(f"{cells[0]} {cells[1]}\n")
