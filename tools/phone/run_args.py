"""The command line of the phone tools (tools/phone/demo, run-on-device,
emulate), and what demo and run-on-device share of it: CYCLES:SLOTS,
--minutes, --bad-memory and --bad-memory-at.

A command's help text is its entry script's docstring, written as toybox
writes one (its usage lines first, then what it does and its options) and
printed as it stands by --help; a command line it does not take is
refused in one line that names what was wrong, with status 2.
"""
from __future__ import annotations

import argparse
import re
import sys
from dataclasses import dataclass
from pathlib import Path
from typing import Callable, NoReturn

import bringup

LARGEST_CYCLES = 999999
LARGEST_SLOTS = 999
BELOW = 100000  # --minutes and the like: a number under this, which no run needs more of
CYCLES_AND_SLOTS = re.compile(r"([0-9]+):([0-9]+)")  # ASCII digits: ramsweep's atoi reads no others
PHYSICAL_LIMIT = 1 << 40  # 32-bit ARM with LPAE addresses 40 bits, as phone-badmem takes them


class Parser(argparse.ArgumentParser):
    """argparse with the command's help text as it is written, and its
    refusals as "NAME: what was wrong (--help for the usage)"."""

    def __init__(self, prog: str, help_text: str) -> None:
        super().__init__(prog=prog, allow_abbrev=False)
        self.help_text = help_text

    def format_help(self) -> str:
        return self.help_text.strip("\n") + "\n"

    def error(self, message: str) -> NoReturn:
        print(f"{Path(self.prog).name}: {message} (--help for the usage)", file=sys.stderr)
        sys.exit(2)


@dataclass(frozen=True)
class Asked:
    """The run a command line asks for."""
    cycles: int  # 0: no cycle limit
    slots: int
    minutes: float | None
    bad_memory: bool
    bad_memory_at: int | None = None  # --bad-memory-at: a word's physical address

    @property
    def badmem(self) -> bool:
        """Whether phone-badmem runs beside ramsweep."""
        return self.bad_memory or self.bad_memory_at is not None

    def plan(self, ramsweep: Path, badmem: Path | None) -> bringup.Plan:
        """The run of `ramsweep`, with phone-badmem beside it when --bad-memory
        or --bad-memory-at asked for it."""
        return bringup.Plan(ramsweep, self.cycles, self.slots, self.minutes, badmem if self.badmem else None,
                            self.bad_memory_at)


def _count(digits: str) -> int:
    # int() refuses more than 4300 digits; any count of more than 18 is too big anyway.
    return int(digits) if len(digits) <= 18 else 10 ** 18


def cycles_and_slots(lowest: int) -> Callable[[str], tuple[int, int]]:
    """CYCLES:SLOTS, each `lowest` (0 or 1) or more and at most the largest."""
    def read(text: str) -> tuple[int, int]:
        m = CYCLES_AND_SLOTS.fullmatch(text)
        if not m or min(_count(m.group(1)), _count(m.group(2))) < lowest:
            raise argparse.ArgumentTypeError(f"two numbers{' from 1' if lowest else ''} with a colon, not {text!r}")
        cycles, slots = _count(m.group(1)), _count(m.group(2))
        if cycles > LARGEST_CYCLES:
            raise argparse.ArgumentTypeError(f"at most {LARGEST_CYCLES} cycles, not {text!r}")
        if slots > LARGEST_SLOTS:
            raise argparse.ArgumentTypeError(f"at most {LARGEST_SLOTS} slots, not {text!r}")
        return cycles, slots
    return read


def slot_count(text: str) -> int:
    """SLOTS alone (the demo's --endless): 1 or more."""
    if not re.fullmatch(r"[0-9]+", text) or not 1 <= _count(text) <= LARGEST_SLOTS:
        raise argparse.ArgumentTypeError(f"a number from 1 to {LARGEST_SLOTS}, not {text!r}")
    return int(text)


def physical_address(text: str) -> int:
    """0xADDRESS of a word (a multiple of 4) below 1 TiB, as phone-badmem --physical takes it."""
    if not re.fullmatch(r"0[xX][0-9a-fA-F]+", text) or int(text, 16) >= PHYSICAL_LIMIT:
        raise argparse.ArgumentTypeError(f"0x and hex digits below 0x{PHYSICAL_LIMIT:x} (40 bits), not {text!r}")
    address = int(text, 16)
    if address % 4:
        raise argparse.ArgumentTypeError(f"0x{address:x} is not the address of a word (a multiple of 4)")
    return address


def positive(unit: str) -> Callable[[str], float]:
    """A positive number of `unit` (minutes, seconds), below BELOW."""
    def read(text: str) -> float:
        try:
            value = float(text)
        except ValueError:
            value = 0
        if not value > 0:  # NaN too
            raise argparse.ArgumentTypeError(f"not a positive number of {unit}: {text!r}")
        if not value < BELOW:
            raise argparse.ArgumentTypeError(f"less than {BELOW} {unit}, not {text!r}")
        return value
    return read


def add_run_arguments(parser: Parser, lowest: int, optional: bool = False) -> None:
    """--minutes N, --bad-memory or --bad-memory-at 0xADDRESS, and
    CYCLES:SLOTS (`args.run`, None when `optional` and not given), CYCLES
    and SLOTS `lowest` or more."""
    parser.add_argument("--minutes", type=positive("minutes"), metavar="N")
    which = parser.add_mutually_exclusive_group()
    which.add_argument("--bad-memory", action="store_true")
    which.add_argument("--bad-memory-at", type=physical_address, metavar="0xADDRESS")
    parser.add_argument("run", type=cycles_and_slots(lowest), metavar="CYCLES:SLOTS", nargs="?" if optional else None)
