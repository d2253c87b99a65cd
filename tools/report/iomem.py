"""What a run folder holds of its phone beside the run, written by the
session before ramsweep starts: `iomem`, the phone's /proc/iomem as root
read it, whose top-level "System RAM" ranges are the RAM its kernel holds,
and `device-tree-cells`, "ADDRESS_CELLS SIZE_CELLS" of the root node of
its device tree (absent for a phone without one).

The phone wrote them, so anything may be in them: each is read as a
regular file and no further than any real one goes, every line is checked,
and a file that is not what it should be gives a reason in one line and
counts as unknown, never as a guess."""
import re
from dataclasses import dataclass

from .lines import PAGE
from .reader import open_regular

IOMEM = "iomem"
CELLS = "device-tree-cells"
IOMEM_CAP = 1 << 20   # bytes: a phone's /proc/iomem is a few KiB, a large server's some tens
CELLS_CAP = 64
BANKS_CAP = 4096      # System RAM ranges
RESOURCE = re.compile(r"( *)([0-9a-fA-F]{1,16})-([0-9a-fA-F]{1,16}) : (.*)\Z")
CELL_PAIR = re.compile(r"([12]) ([12])\r?\n?\Z")


class Unusable(Exception):
    """A phone's file that is not what it should be; its text says why."""


@dataclass(frozen=True)
class PhoneFacts:
    """What is known of a run's phone: its root node's cells (address,
    size) and its System RAM banks ([start, end)); None where unknown."""
    cells: tuple | None = None
    banks: tuple | None = None


def bounded(path, cap, follow):
    """The bytes of a regular file of at most `cap` bytes (an OSError, or
    Unusable for a longer one)."""
    with open_regular(path, follow) as f:
        data = f.read(cap + 1)
    if len(data) > cap:
        raise Unusable(f"longer than {cap} bytes, more than any phone's")
    return data


def system_ram(text):
    """The top-level "System RAM" ranges of a /proc/iomem's text, as
    [start, end) in address order; Unusable for a text that is not one."""
    resources = []
    for number, line in enumerate(text.split("\n"), 1):
        line = line.removesuffix("\r")  # pulled through a terminal
        if not line:
            continue
        m = RESOURCE.match(line)
        if m is None:
            raise Unusable(f"line {number} is not START-END : NAME")
        indent, first, last, name = m.groups()
        start, end = int(first, 16), int(last, 16) + 1
        if start >= end:
            raise Unusable(f"line {number} ends before it begins")
        resources.append((start, end, not indent and name == "System RAM"))
    if resources and all(end == 1 for _, end, _ in resources):
        # Since 4.15 the kernel shows every address as 0 to a reader
        # without CAP_SYS_ADMIN.
        raise Unusable("every address in it reads 0: read without root")
    banks = sorted((start, end) for start, end, ram in resources if ram)
    if not banks:
        raise Unusable("no System RAM in it")
    if len(banks) > BANKS_CAP:
        raise Unusable(f"more than {BANKS_CAP} System RAM ranges")
    for start, end in banks:
        if start % PAGE or end % PAGE:
            raise Unusable(f"System RAM {start:#x}-{end - 1:#x} is not whole pages")
    for (_, end), (start, _) in zip(banks, banks[1:]):
        if start < end:
            raise Unusable("its System RAM ranges overlap, which a kernel's never do")
    return tuple(banks)


def read_banks(path, follow):
    """The System RAM banks of a phone's iomem file (OSError, Unusable)."""
    return system_ram(bounded(path, IOMEM_CAP, follow).decode("ascii", "replace"))


def cells_of(text):
    """(address cells, size cells) of "A S"; Unusable unless each is 1 or
    2, the cells of a 32-bit or a 64-bit address in a root node."""
    m = CELL_PAIR.match(text)
    if m is None:
        raise Unusable("not ADDRESS_CELLS SIZE_CELLS, each 1 or 2")
    return int(m.group(1)), int(m.group(2))


def read_cells(path, follow):
    """The cells a phone's device-tree-cells file gives (OSError, Unusable)."""
    return cells_of(bounded(path, CELLS_CAP, follow).decode("ascii", "replace"))
