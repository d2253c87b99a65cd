"""What keeps a phone's kernel off its failing pages, in the forms each kind
of kernel takes, all made from one list of ranges (adjacent pages merged):

- a device-tree node per range under /reserved-memory, `no-map` (the kernel
  neither maps nor hands out a no-map range), its `reg` in the address and
  size cells of the phone's tree: a text that dtc merges into a board's .dts
  whether or not it has a /reserved-memory node already, and the same as an
  overlay for a bootloader that applies them;
- `mem=SIZE@START` banks: 32-bit ARM's early `mem=` drops the memory the
  tree gave and takes the banks given instead, so the banks are the phone's
  System RAM (its /proc/iomem) with the ranges left out;
- x86's `memmap=SIZE$START`, which only x86 (and a few others) take.

And the other way round: the holes in a phone's RAM span, which its kernel
does not hold as System RAM (a no-map range, a bank left out) and so no run
on it tests."""
import functools
from dataclasses import dataclass, field

from .lines import PAGE

DEFAULT_CELLS = (1, 1)   # a 32-bit phone's tree, when the phone's own are unknown
OLD_ARM_BANKS = 8        # banks a 3.x ARM kernel holds (NR_BANKS); later ones take memblock's many
COMMAND_LINE = 1024      # bytes of 32-bit ARM's kernel command line (COMMAND_LINE_SIZE)


def page_ranges(pages):
    """[start, end) of each run of adjacent pages, in address order."""
    ranges = []
    for page in sorted(pages):
        if ranges and ranges[-1][1] == page:
            ranges[-1][1] = page + PAGE
        elif not ranges or page >= ranges[-1][1]:
            ranges.append([page, page + PAGE])
    return [tuple(r) for r in ranges]


def size_text(size):
    """A size as the kernel's memparse reads it: in the largest of K, M and
    G that divides it, else in bytes."""
    for unit, shift in (("G", 30), ("M", 20), ("K", 10)):
        if size and size % (1 << shift) == 0:
            return f"{size >> shift}{unit}"
    return str(size)


def range_text(start, end):
    """[start, end) as the report writes a range: inclusive, in hex."""
    return f"0x{start:08x}-0x{end - 1:08x}"


def memmap_options(ranges):
    return " ".join(f"memmap={size_text(end - start)}${start:#x}" for start, end in ranges)


def cells_refusal(ranges, cells):
    """Why the ranges cannot be written in these cells (each cell is 32
    bits of an address or a size), or None."""
    address_cells, size_cells = cells
    for start, end in ranges:
        if end > 1 << 32 * address_cells:
            return (f"{range_text(start, end)} lies above what {address_cells} address cell"
                    f"{'s' if address_cells > 1 else ''} ({32 * address_cells} bits) can hold")
        if end - start >= 1 << 32 * size_cells:
            return (f"{range_text(start, end)} is larger than {size_cells} size cell"
                    f"{'s' if size_cells > 1 else ''} ({32 * size_cells} bits) can hold")
    return None


def cell_values(value, cells):
    return " ".join(f"{value >> 32 * i & 0xffffffff:#x}" for i in reversed(range(cells)))


def node_name(start):
    return f"bad-dram@{start:x}"


def reserved_memory_node(ranges, cells, indent):
    """/reserved-memory with a no-map node per range, each line indented by
    `indent` tabs."""
    address_cells, size_cells = cells
    lines = ["reserved-memory {", f"\t#address-cells = <{address_cells}>;", f"\t#size-cells = <{size_cells}>;",
             "\tranges;"]
    for start, end in ranges:
        lines += [f"\tbad_dram_{start:x}: {node_name(start)} {{",
                  f"\t\treg = <{cell_values(start, address_cells)} {cell_values(end - start, size_cells)}>;",
                  "\t\tno-map;", "\t};"]
    lines.append("};")
    return ["\t" * indent + line for line in lines]


def paste_form(ranges, cells):
    """The nodes as a root node of their own: appended to a board's .dts
    (or included at its end), dtc merges it into the board's root and into
    its /reserved-memory, if it has one."""
    return "\n".join(["/ {", *reserved_memory_node(ranges, cells, 1), "};"]) + "\n"


def overlay_form(ranges, cells):
    """The nodes as an overlay onto the root ("/"). The fragment sets no
    cells of its own: those of the root are the phone's."""
    return "\n".join(["/dts-v1/;", "/plugin/;", "/ {", "\tfragment@0 {", '\t\ttarget-path = "/";',
                      "\t\t__overlay__ {", *reserved_memory_node(ranges, cells, 3), "\t\t};", "\t};", "};"]) + "\n"


def merged_banks(banks):
    """The System RAM ranges [start, end) with those that touch made one."""
    merged = []
    for start, end in sorted(banks):
        if merged and start <= merged[-1][1]:
            merged[-1][1] = max(merged[-1][1], end)
        else:
            merged.append([start, end])
    return tuple(tuple(b) for b in merged)


def banks_without(banks, ranges):
    """The banks with the ranges cut out of them, and the ranges that lie
    in no bank at all."""
    left, outside = [], []
    for start, end in ranges:
        if not any(s < end and start < e for s, e in banks):
            outside.append((start, end))
    for s, e in banks:
        at = s
        for start, end in ranges:
            if end <= at or start >= e:
                continue
            if start > at:
                left.append((at, start))
            at = max(at, end)
        if at < e:
            left.append((at, e))
    return left, outside


def mem_options(banks):
    return " ".join(f"mem={size_text(end - start)}@{start:#x}" for start, end in banks)


def holes(banks):
    """The ranges between the banks, in the span from the first to the last."""
    banks = merged_banks(banks)
    return tuple((banks[i][1], banks[i + 1][0]) for i in range(len(banks) - 1))


@dataclass(eq=False)  # told apart by identity: each is made once (advised)
class Advice:
    """What the report says of the reservation of one run's failing pages on
    its phone; shared by the runs of the same pages on the same phone, and
    so never changed once made."""
    ranges: list
    cells: tuple | None            # the phone's; None: unknown (DEFAULT_CELLS assumed)
    banks: list | None             # the phone's System RAM, merged; None: unknown
    memmap: str | None = None
    paste: str | None = None
    overlay: str | None = None
    refused: str | None = None     # why there is no node
    mem: str | None = None
    outside: list = field(default_factory=list)  # ranges in no bank
    notes: list = field(default_factory=list)    # about the mem= banks


def advise(pages, cells, banks):
    """The reservation of the failing pages (addresses) on a phone of these
    cells and System RAM banks ([start, end), either None when unknown)."""
    return advised(tuple(pages), tuple(cells) if cells else None, tuple(banks) if banks is not None else None)


@functools.lru_cache(maxsize=64)  # a stuck cell fails run after run at the same pages
def advised(pages, cells, banks):
    ranges = page_ranges(pages)
    banks = merged_banks(banks) if banks is not None else None
    advice = Advice(ranges, cells, banks)
    if not ranges:
        return advice
    advice.memmap = memmap_options(ranges)
    used = cells or DEFAULT_CELLS
    advice.refused = cells_refusal(ranges, used)
    if advice.refused is None:
        advice.paste, advice.overlay = paste_form(ranges, used), overlay_form(ranges, used)
    if banks is not None:
        left, advice.outside = banks_without(banks, ranges)
        if left:
            advice.mem = mem_options(left)
            if len(left) > OLD_ARM_BANKS:
                advice.notes.append(f"{len(left)} banks: more than the {OLD_ARM_BANKS} a 3.x ARM kernel holds"
                                    " (NR_BANKS); such a kernel takes the device-tree form")
            if len(advice.mem) > COMMAND_LINE:
                advice.notes.append(f"{len(advice.mem)} bytes: longer than ARM's {COMMAND_LINE}-byte command"
                                    " line; take the device-tree form")
        else:
            advice.notes.append("no bank would be left: the failing pages cover all of the phone's System RAM")
    return advice
