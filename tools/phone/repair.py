"""The repair loop on the emulated phone, for tools/phone/demo --repair and
its scenario: a DRAM cell stuck at one physical address, the report's
reservation of its page applied to the phone, and a retest.

    the fault    phone-badmem --physical FAULT beside ramsweep, which takes
                 as much memory as the phone allows: FAIL at FAULT's page
    device tree  the report's /reserved-memory form added to the board's
                 own tree (qemu's dumpdtb, dtc), booted with -dtb
    mem=         the report's mem= banks on the kernel command line
    control      no reservation: FAIL at the page again, so that the PASS
                 of the retests is the reservation's doing

In each retest the phone's /proc/iomem (the run folder's iomem) must leave
the page out of "System RAM", and the run with the same fault must PASS,
the report saying that the reserved range was not tested. Every run has a
boot of its own and a run folder of its own. A step's outcome is a list of
checks, each saying what it saw: the demo prints them, the scenario counts
them. A run in which phone-badmem never found its page in ramsweep where
it should have says that the chain missed it, instead of a verdict.
"""
from __future__ import annotations

import json
import re
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable

import bringup
import device_tree
from adb_server import AdbServer
from emulator import Phone
from errors import PhoneError
from report import iomem, reservation
from verdict import report

# The stuck word: in RAM that ramsweep's slots held on every boot measured
# (0x49000000-0x59ba3fff in 10 of 10 boots of the 512 MiB phone running
# ramsweep 3:999: 12 slots, 336 MB), past the kernel, the initramfs and the
# early allocations; not at the start of its page.
FAULT = 0x4C81B5A4
PAGE = FAULT & ~0xFFF
PAGE_RANGE = f"0x{PAGE:08x}-0x{PAGE | 0xFFF:08x}"
MEM_BANKS = re.compile(r"mem=[0-9]+[KMG]?@0x[0-9a-f]+( mem=[0-9]+[KMG]?@0x[0-9a-f]+)*")


@dataclass
class Outcome:
    """What one run of the loop showed."""
    step: str                  # "run 1: the fault, no reservation"
    folder: Path               # its run folder
    status: int | None = None  # the session's verdict status
    text: str = ""             # the session's text, ending with its verdict line
    checks: list[tuple[str, bool, str]] = field(default_factory=list)  # (what, held, what was seen)

    def check(self, what: str, held: bool, seen: str) -> bool:
        self.checks.append((what, held, seen))
        return held

    @property
    def closed(self) -> bool:
        return bool(self.checks) and all(held for _, held, _ in self.checks)


def system_ram(folder: Path) -> list[tuple[int, int]]:
    """The System RAM of a run folder's iomem, [start, end) each; [] where
    it has none that the report would take."""
    try:
        return list(iomem.read_banks(folder / iomem.IOMEM, follow=False))
    except (OSError, iomem.Unusable):
        return []


def outside(ram: list[tuple[int, int]], board: list[tuple[int, int]]) -> list[tuple[int, int]]:
    """What of the ranges `board` lies outside the ranges `ram`."""
    return reservation.banks_without(board, ram)[0]


def verdict_of(folder: Path) -> dict:
    """The verdict.json of a run folder; {} where there is none to read."""
    try:
        record = json.loads((folder / "verdict.json").read_text())
    except (OSError, ValueError):
        return {}
    return record if isinstance(record, dict) else {}


def shown(ranges: list[tuple[int, int]]) -> str:
    return ", ".join(reservation.range_text(a, b) for a, b in ranges) or "none"


RUNS = 4  # the fault, the two retests, the control


def closed(outcomes: list[Outcome]) -> bool:
    """Whether the loop closed: every run taken, every check held."""
    return sum(o.status is not None for o in outcomes) == RUNS and all(o.closed for o in outcomes)


class Loop:
    """The loop's runs, one boot each: `first` (a booted phone, or None to
    boot one) for the fault; the others are booted here, their emulators'
    folders under `phones`, the run folders under `top`."""

    def __init__(self, kit: dict, initrd: Path, plan: bringup.Plan, top: Path, phones: Path,
                 say: Callable[[str], None], lifetime: float = 240) -> None:
        self.kit, self.initrd, self.plan = kit, initrd, plan
        self.top, self.phones, self.say, self.lifetime = top, phones, say, lifetime
        self.board_ram: list[tuple[int, int]] = []  # System RAM as run 1's phone, with no reservation, had it

    def run(self, server: AdbServer, first: Phone | None = None) -> list[Outcome]:
        """Every step of the loop that can be taken; the first whose outcome
        fails ends it where the next would need what it did not give."""
        fault = self._fault_run(server, "1-fault", "run 1: the fault, no reservation", first)
        outcomes = [fault]
        self.board_ram = system_ram(fault.folder)
        fault.check("the phone's /proc/iomem shows its System RAM", bool(self.board_ram),
                    f"System RAM {shown(self.board_ram)}")
        if not fault.closed:
            return outcomes
        forms = Outcome("the report's reservation, from run 1's verdict.json", self.top / "2-device-tree")
        paste, banks = self._forms(forms)
        outcomes.append(forms)
        if paste is not None:
            tree = self._board_tree(forms, paste)
            if tree is not None:
                outcomes.append(self._retest(server, "2-device-tree", "run 2: the device-tree form, booted with -dtb",
                                             dtb=tree))
        if banks is not None:
            outcomes.append(self._retest(server, "3-mem", f"run 3: the mem= form on the command line ({banks})",
                                         append=banks))
        outcomes.append(self._fault_run(server, "4-control", "run 4: the control, no reservation"))
        return outcomes

    # The runs

    def _session(self, server: AdbServer, phone: Phone, outcome: Outcome) -> bringup.Session:
        device = bringup.AdbPhone(f"127.0.0.1:{phone.adb_port}", server=server)
        device.connect()
        session = bringup.Session(device, self.plan, outcome.folder, self.say)
        outcome.status, outcome.text = session.run()
        return session

    def _phone(self, name: str, append: str = "", dtb: Path | None = None) -> Phone:
        """A phone for one run, not yet booted: its close() ends it however its boot went."""
        self.say("booting the phone" + (f" with -dtb {dtb.name}" if dtb else "") + (f" with {append}" if append else ""))
        return Phone(self.kit, self.initrd, self.phones / name, lifetime=self.lifetime, append=append, dtb=dtb)

    def _booted_run(self, server: AdbServer, outcome: Outcome, name: str, phone: Phone | None,
                    **options) -> bringup.Session | None:
        """The session of one run, on `phone` or on a phone booted for it;
        None, with the failure as the outcome's check, when it could not be made."""
        self.say(outcome.step)
        try:
            if phone is not None:
                return self._session(server, phone, outcome)
            with self._phone(name, **options) as booted:
                return self._session(server, booted.start(), outcome)
        except PhoneError as error:
            outcome.check("the phone boots and takes the run", False, str(error))
            return None

    def _fault_run(self, server: AdbServer, name: str, step: str, phone: Phone | None = None) -> Outcome:
        outcome = Outcome(step, self.top / name)
        session = self._booted_run(server, outcome, name, phone)
        if session is None or not self._held(outcome, session, True):
            return outcome
        verdict = verdict_of(outcome.folder)
        outcome.check(f"the run ends FAIL at the stuck word's page 0x{PAGE:08x}",
                      outcome.status == 1 and verdict.get("failing_pages") == [f"0x{PAGE:08x}"],
                      f"status {outcome.status}, {_last_line(outcome.text)}")
        return outcome

    def _retest(self, server: AdbServer, name: str, step: str, **options) -> Outcome:
        outcome = Outcome(step, self.top / name)
        session = self._booted_run(server, outcome, name, None, **options)
        if session is None:
            return outcome
        ram = system_ram(outcome.folder)
        left_out = outside(ram, self.board_ram)
        outcome.check(f"the phone's /proc/iomem leaves {PAGE_RANGE} out of System RAM, and nothing else",
                      bool(ram) and left_out == [(PAGE, PAGE + 0x1000)] and not outside(self.board_ram, ram),
                      f"System RAM {shown(ram)}; of run 1's, outside it {shown(left_out)}" if ram else "no iomem")
        self._held(outcome, session, False)
        outcome.check("the run with the same fault ends PASS", outcome.status == 0,
                      f"status {outcome.status}, {_last_line(outcome.text)}")
        said = [line.strip() for line in outcome.text.split("\n") if "not tested" in line]
        not_tested = self._report_json(outcome).get("not_tested")
        outcome.check(f"the report says {PAGE_RANGE} was not tested", not_tested == [PAGE_RANGE] and bool(said),
                      f"not_tested {not_tested}; {'; '.join(said) or 'no line says it'}")
        return outcome

    def _held(self, outcome: Outcome, session: bringup.Session, mapped: bool) -> bool:
        """Whether phone-badmem found its page in ramsweep (`mapped`) or never did."""
        if mapped:
            return outcome.check(f"phone-badmem holds the word at phys 0x{FAULT:08x} in ramsweep",
                                 session.badmem_held is True,
                                 "held it" if session.badmem_held else
                                 "the chain missed it: phone-badmem says the page was never mapped in ramsweep"
                                 if session.badmem_held is False else "phone-badmem said neither")
        return outcome.check(f"ramsweep never has the page 0x{PAGE:08x}", session.badmem_held is False,
                             "phone-badmem never found it" if session.badmem_held is False else
                             "phone-badmem held the word: the page was in use" if session.badmem_held else
                             "phone-badmem said neither")

    # What the report gives, and the board's tree

    @staticmethod
    def _report_json(outcome: Outcome) -> dict:
        """The report's JSON object on the run of the run folder."""
        _, text = report(outcome.folder, options=("--json", "--last"))
        runs = [json.loads(line) for line in text.split("\n") if line.startswith("{")]
        return runs[-1] if runs else {}

    def _forms(self, outcome: Outcome) -> tuple[str | None, str | None]:
        """The paste form and the mem= banks from run 1's verdict.json."""
        verdict = verdict_of(self.top / "1-fault")
        paste, banks = verdict.get("reserved_memory"), verdict.get("mem_banks")
        held = isinstance(paste, str) and f"bad-dram@{PAGE:x}" in paste and "no-map" in paste
        outcome.check("verdict.json has the device-tree form of the page", held,
                      " ".join(paste.split()) if isinstance(paste, str) else f"reserved_memory {paste!r}")
        ok = isinstance(banks, str) and MEM_BANKS.fullmatch(banks) is not None
        outcome.check("verdict.json has the mem= banks", ok, f"mem_banks {banks!r}")
        return (paste if held else None), (banks if ok else None)

    def _board_tree(self, outcome: Outcome, paste: str) -> Path | None:
        """The board's tree as qemu gives it, with the paste form merged in."""
        board, tree = outcome.folder / "board.dtb", outcome.folder / "reserved.dtb"
        outcome.folder.mkdir(parents=True, exist_ok=True)
        try:
            with Phone(self.kit, self.initrd, self.phones / "board") as phone:
                phone.dump_dtb(board)
            nodes = device_tree.with_reservation(board, paste, tree)
        except PhoneError as error:
            outcome.check("dtc merges the form into the board's tree", False, str(error))
            return None
        outcome.check("dtc merges the form into the board's tree", True,
                      "; ".join(f"/reserved-memory/{name}: reg <{reg}>{', no-map' if no_map else ''}"
                                for name, (reg, no_map) in nodes.items()))
        return tree


def _last_line(text: str) -> str:
    return text.split("\n")[-1] if text else "no verdict"
