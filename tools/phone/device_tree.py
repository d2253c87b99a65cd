"""A board's device tree with the report's reservation in it: the tree that
qemu's board gives (emulator.Phone.dump_dtb) decompiled by dtc, the
report's paste form (a /reserved-memory node per bad range, `no-map`)
appended, and compiled again, dtc merging the nodes of the same path as it
does for a board's .dts and the .dtsi files it includes.

dtc's warnings are errors, bar those the board's tree gives by itself
(qemu's trees draw some: their phandle cells are numbers, not references),
and the result is read back with fdtget: every node of the form is in it,
under /reserved-memory, with its reg and no-map.
"""
from __future__ import annotations

import re
import subprocess
import tempfile
from pathlib import Path

from errors import PhoneError

PACKAGE = "device-tree-compiler"  # Debian's: dtc and fdtget
WARNING = re.compile(r"^[^:\n]*:(?:[0-9.-]+:)? *(Warning|ERROR) \(([^)]*)\): (.*)$", re.M)


def _run(*command: str) -> subprocess.CompletedProcess:
    try:
        return subprocess.run(command, capture_output=True, text=True, timeout=60)
    except FileNotFoundError:
        raise PhoneError(f"{command[0]} is not installed (Debian's {PACKAGE})") from None


def _warnings(stderr: str) -> set[str]:
    """dtc's warnings, without the file and the line they name."""
    return {f"{kind} ({check}): {text}" for kind, check, text in WARNING.findall(stderr)}


def _compile(source: str, out: Path) -> set[str]:
    """The dts `source` compiled into `out`; its warnings. A source that does
    not compile raises PhoneError with dtc's words."""
    with tempfile.NamedTemporaryFile("w", suffix=".dts") as dts:
        dts.write(source)
        dts.flush()
        got = _run("dtc", "-I", "dts", "-O", "dtb", "-o", str(out), dts.name)
    if got.returncode != 0:
        raise PhoneError(f"dtc: {got.stderr.strip().replace(dts.name, 'the tree')}")
    return _warnings(got.stderr)


def _property(dtb: Path, node: str, name: str) -> str | None:
    """A property of `node` in `dtb` as fdtget gives it; None where it is not there."""
    got = _run("fdtget", str(dtb), node, name)
    return got.stdout.strip() if got.returncode == 0 else None


def _nodes(dtb: Path) -> dict[str, tuple[str | None, bool]]:
    """The nodes under /reserved-memory: name -> (reg in hex cells, no-map)."""
    listed = _run("fdtget", "-l", str(dtb), "/reserved-memory")
    if listed.returncode != 0:
        return {}
    found = {}
    for name in listed.stdout.split():
        node = f"/reserved-memory/{name}"
        properties = _run("fdtget", "-p", str(dtb), node).stdout.split()
        reg = _run("fdtget", "-t", "x", str(dtb), node, "reg")
        found[name] = (reg.stdout.strip() if reg.returncode == 0 else None, "no-map" in properties)
    return found


def with_reservation(board: Path, form: str, out: Path) -> dict[str, tuple[str | None, bool]]:
    """The board's tree `board` (a dtb) with the paste form `form` merged in,
    written to `out`; returns its nodes under /reserved-memory (name -> reg,
    no-map). Raises PhoneError when dtc refuses the form, warns of it, or
    the tree does not hold every node of the form with its reg and no-map."""
    if re.search(r"/include/|/incbin/", form):
        raise PhoneError("the reservation names other files (/include/, /incbin/): a reservation needs none")
    decompiled = _run("dtc", "-I", "dtb", "-O", "dts", str(board))
    if decompiled.returncode != 0:
        raise PhoneError(f"dtc cannot read the board's tree {board}: {decompiled.stderr.strip()}")
    board_warnings = _warnings(decompiled.stderr)
    with tempfile.TemporaryDirectory(prefix="device-tree-") as tmp:
        board_alone = Path(tmp) / "board.dtb"
        board_warnings |= _compile(decompiled.stdout, board_alone)
        added = _compile(decompiled.stdout + "\n" + form.strip() + "\n", out) - board_warnings
        if added:
            raise PhoneError("dtc warns of the reservation: " + "; ".join(sorted(added)))
        # The form on its own, over a root node with the board's cells: the
        # nodes it holds, which the board's tree must now hold as they are.
        cells = "".join(f" {name} = <{_property(board_alone, '/', name) or '1'}>;"
                        for name in ("#address-cells", "#size-cells"))
        form_alone = Path(tmp) / "form.dtb"
        _compile(f"/dts-v1/;\n/ {{{cells} }};\n{form.strip()}\n", form_alone)
        wanted = _nodes(form_alone)
    if not wanted:
        raise PhoneError("the reservation holds no node under /reserved-memory")
    merged = _nodes(out)
    for name, (reg, no_map) in wanted.items():
        if reg is None or not no_map:
            raise PhoneError(f"the reservation's /reserved-memory/{name} has {'no reg' if reg is None else 'no no-map'}:"
                             " the kernel would still map its range")
        if merged.get(name) != (reg, no_map):
            raise PhoneError(f"the board's tree with the reservation has /reserved-memory/{name} as"
                             f" {merged.get(name)}, not reg <{reg}> with no-map")
    return merged
