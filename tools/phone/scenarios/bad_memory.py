"""ramsweep on a phone whose memory fails: phone-badmem holds bit 13 of one
word of the first slot at 0 on the phone's real kernel, while ramsweep runs
through the bring-up steps that a real phone gets (tools/phone/bringup.py).
The failure has to come out everywhere a user looks: the report lines with
the word's real physical address, the error count on the screen, errcnt in
the cycle records, and tools/ramsweep-report's FAIL with that page."""
import json
import re

import bringup
import verdict
from emulator import Phone

from . import status_screen as screen
from .checks import Checks, scenario
from .shared import RAM, SLOT_LINE, adb_phone, record_settings, records

BIT = 13
HELPER = re.compile(r"^phone-badmem: pid (\d+): bit (\d+) of the word at virt 0x([0-9a-f]+) \(phys 0x([0-9a-f]+)\)"
                    r" stuck at 0$", re.M)
FAILURE = re.compile(r"^-\w+-\t.*failure at addr .*$", re.M)
SEED = 0x7DA4C39E  # the random value test's, as the slot pass passes it


def lfsr_next(x: int) -> int:
    """The random value test's next value: its 32-bit feedback shift register."""
    feedback = (x ^ x >> 1 ^ x >> 21 ^ x >> 31) & 1
    return x >> 1 | feedback << 31


def expected_reports(phys: int, virt: int, index: int) -> list[str]:
    """The three report lines of one pass over a word whose bit BIT reads 0:
    each test writes a value and its complement, so exactly one of the two
    has the bit set and fails, with the fill line's "%8x" or the invert
    fill line's "%08x"."""
    x = SEED
    for _ in range(index + 1):
        x = lfsr_next(x)
    lines = []
    for test, value in (("ddr_arithmatic_sequence_test", index + 1), ("ddr_specific_value_test", 0x55555555),
                        ("ddr_random_value_test", x)):
        if value >> BIT & 1:
            kind, shown = "fill", lambda v: f"0x{v:8x}"
        else:
            kind, value, shown = "invert fill", value ^ 0xFFFFFFFF, lambda v: f"0x{v:08x}"
        found = value & ~(1 << BIT)
        lines.append(f"-{test}-\t{kind} failure at addr 0x0x{phys:x} (virt 0x0x{virt:x}) is {shown(found)}"
                     f" (intended {shown(value)})")
    return lines


@scenario("ramsweep 3:2 over a word with bit 13 stuck at 0: reports, screen, records and the report's FAIL",
          "ramsweep", lifetime=300)
def ramsweep_bad_memory(phone: Phone, c: Checks) -> None:
    out = phone.workdir / "bringup"
    steps = []
    # system-tests gives each phone BUILD_ROOT/phone/<scenario>; the steps
    # push the target build's ramsweep and phone-badmem as they would to a
    # real phone.
    target = phone.workdir.parents[1] / "target"
    with adb_phone(phone) as device:
        plan = bringup.Plan(target / "ramsweep/ramsweep", 3, 2, badmem=target / "tools/phone/guest/phone-badmem")
        status, text = bringup.Session(device, plan, out, steps.append).run()
    c.equal("the report's status", status, 1)
    c.true("the report's verdict line names FAIL", text.split("\n")[-1].startswith("FAIL: 1 of 1 run failed"),
           text[-300:])
    actions = [s.split(" ")[0] for s in steps if not s.startswith("the phone ")]  # not the state lines
    c.true("the steps: push both, SELinux permissive, stop the UI, run, put the phone back, pull", actions[:5]
           == ["pushing", "pushing", "SELinux", "stopping", "running"] and "putting" in actions
           and "pulling /cache/ramsweep.log" in steps, f"steps {steps}")
    c.true("progress shown cycle by cycle", "cycle 3 of 3, errors so far 3" in " ".join(steps)
           or "cycle 3 of 3, errors so far 2" in " ".join(steps), f"steps {steps}")

    helper = (out / "badmem.out").read_text() if (out / "badmem.out").exists() else ""
    m = HELPER.search(helper)
    if not c.true("phone-badmem found the word", m, helper):
        return
    pid, bit, virt, phys = int(m.group(1)), int(m.group(2)), int(m.group(3), 16), int(m.group(4), 16)
    c.equal("the bit", bit, BIT)
    c.true("the word's physical address lies in the board's RAM", RAM[0] <= phys < RAM[1], f"{phys:#x}")
    c.true("same offset in the page as the virtual address, not 0",
           phys & 0xFFF == virt & 0xFFF != 0, f"virt {virt:#x} phys {phys:#x}")
    c.contains("phone-badmem saw ramsweep end", helper, "the word went away with ramsweep")

    log = (out / "ramsweep.log").read_text(errors="replace")
    transcript = (out / "ramsweep.out").read_text(errors="replace").replace("\r\n", "\n")
    slots = [m.groups() for m in map(SLOT_LINE.match, log.split("\n")) if m]
    areas = [(int(number), int(area, 16)) for number, _, _, _, area in slots]
    inside = [(n, start) for n, start in areas if start <= virt < start + (28 << 20) - 0x10000]
    if not c.equal("the word lies in one slot's tested area", len(inside), 1):
        return
    number, start = inside[0]
    # One core: the one worker's share is the whole area.
    once = expected_reports(phys, virt, (virt - start) // 4)
    c.equal("the log's report lines: three a cycle, in the exact formats", FAILURE.findall(log), once * 3)
    c.equal("the same lines on standard output", FAILURE.findall(transcript), once * 3)
    c.equal("one trace line per failing pass",
            len(re.findall(r"^Ln \d+ memmain system/utils/ramsweep_mode/ramsweep $", transcript, re.M)), 3)
    c.equal("errcnt in the cycle records", [(n.strip(), s) for _, n, s in records(log)],
            [("0", record_settings(56, 0, errors=1)), ("2", record_settings(56, 2, errors=3))])

    # The last frame comes after the last slot pass, before that pass's
    # error is counted: a bad last slot shows one error less.
    shown = 3 if number != len(areas) - 1 else 2
    rows = screen.block(memsize=56, cycle=2, max_cycles=3, errors=shown,
                        messages=("Run the test.", "", "", "Running the test!"),
                        status=["Running...", "56 MB allocated in 2 slots"], cpu_line="ON:0, 0.0Ghz, ")
    image = phone.screenshot(phone.workdir / "screen.png", until=screen.shows(rows, screen.offset(2)))
    screen.check(c, image, rows, screen.offset(2), f"last frame with errors:{shown} in the error colour")

    report_status, json_text = verdict.report(out / "ramsweep.log", options=("--json",))
    runs = [json.loads(line) for line in json_text.split("\n") if line.startswith("{")]
    c.equal("ramsweep-report --json: status", report_status, 1)
    page = f"0x{phys & ~0xFFF:08x}"
    c.equal("ramsweep-report --json: one run, FAIL, the failing page",
            [(r["verdict"], r["serial"], r["cycles"], r["megabytes"], r["errors"], r["bad_pages"]) for r in runs],
            [("FAIL", "EMU0000PHONE1", 3, 56, 3, [page])])
    c.equal("ramsweep-report --json: every failure at the word",
            {(f["physical"], f["virtual"], f["bits"]) for r in runs for f in r["failures"]},
            {(f"0x{phys:08x}", f"0x{virt:08x}", f"0x{1 << BIT:08x}")})
    c.contains("the report's reservation", text, f"memmap=4K${page}")
    c.true("ramsweep ended by itself", pid > 0 and "@@ramsweep-status 0" in transcript, transcript[-300:])
