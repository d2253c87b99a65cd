#!/usr/bin/env -S python3 -B
"""Test logs made from the real ones in logs/, for measuring the report and
for fleet fixtures:

    make_logs.py big OUT MEGABYTES    one log of appended runs, MEGABYTES long
    make_logs.py long OUT MEGABYTES   one endless run over a stuck bit, MEGABYTES long
    make_logs.py fleet DIR COUNT      COUNT phones, DIR/SERIAL/ramsweep.log each
    make_logs.py folders DIR COUNT    COUNT phones with three sessions each, as run-on-device leaves them

The big log repeats the emulated phone's runs (passing, a stuck bit,
SIGTERM, the menu) in turn. In a fleet, each phone's log is a passing run
with its own serial number, and every tenth phone fails: its word has bit
13 held at 0 (as phone-badmem does) at an address of its own; every
hundredth ends with the interruption line. In the folders of run-on-device
(DIR/SERIAL/TIME/), each phone passes, fails over a stuck bit, and passes
again after its repair."""
import argparse
import json
import sys
from pathlib import Path

LOGS = Path(__file__).resolve().parent / "logs"
SERIAL = b"EMU0000PHONE1"
BAD_WORD = b"48c4d5a4"


def runs():
    return [(LOGS / name).read_bytes() for name in
            ("phone-2-2.log", "phone-bad-memory.log", "phone-sigterm.log", "phone-menu.log")]


def big(out, megabytes):
    size = megabytes << 20
    templates = runs()
    written = 0
    with open(out, "wb") as f:
        i = 0
        while written < size:
            run = templates[i % len(templates)]
            f.write(run)
            written += len(run)
            i += 1
    return written


def long(out, megabytes):
    """The stuck bit's run going on and on: its three reports every cycle
    and a cycle record every tenth, as a phone left running for days logs."""
    bad = (LOGS / "phone-bad-memory.log").read_bytes()
    lines = bad.split(b"\n")
    reports, record = lines[29:32], lines[33]
    size = megabytes << 20
    with open(out, "wb") as f:
        f.write(b"\n".join(lines[:34]) + b"\n")  # up to the record of cycle 0
        written, cycle = len(bad), 1
        while written < size:
            chunk = b"\n".join(reports) + b"\n"
            if cycle % 10 == 0:
                chunk += record.replace(b"#    0", b"#%5d" % cycle).replace(b"cycles=0, errcnt=1",
                                                                           b"cycles=%d, errcnt=%d" % (cycle, cycle + 1)) + b"\n"
            f.write(chunk)
            written += len(chunk)
            cycle += 1


def phone_log(index):
    """The log of phone INDEX of a fleet: its serial, and its fault if any."""
    passing, bad, sigterm, _ = runs()
    serial = b"FLEET%08d" % index
    if index % 10 == 3:
        word = b"%08x" % (0x48c4d5a4 + (index % 7) * 0x100000)
        return bad.replace(SERIAL, serial).replace(BAD_WORD, word)
    if index % 100 == 7:
        return sigterm.replace(SERIAL, serial)
    return passing.replace(SERIAL, serial)


def fleet(directory, count):
    directory = Path(directory)
    for i in range(count):
        phone = directory / f"FLEET{i:08d}"
        phone.mkdir(parents=True, exist_ok=True)
        (phone / "ramsweep.log").write_bytes(phone_log(i))


BAD_PAGE = "0x48c4d000"
# What a session of run-on-device leaves of one run: the lines it added to
# the phone's log, its terminal, and its verdict.
SESSIONS = {
    "pass": ("phone-2-2.log", "phone-2-2.out",
             {"verdict": "PASS", "reason": "2 of 2 cycles over 56 MB, no failure", "status": 0, "cycles_asked": 2,
              "cycles_done": 2, "failing_pages": [], "reservation": None}),
    "fail": ("phone-bad-memory.log", "phone-bad-memory.out",
             {"verdict": "FAIL", "reason": f"failing page {BAD_PAGE}", "status": 1, "cycles_asked": 3,
              "cycles_done": 3, "failing_pages": [BAD_PAGE], "reservation": f"memmap=4K${BAD_PAGE}"}),
    "stopped": ("phone-sigterm.log", None,
                {"verdict": "INCOMPLETE", "reason": "interrupted by signal 0xf after 1 of 1 cycles", "status": 2,
                 "cycles_asked": 1, "cycles_done": 1, "failing_pages": [], "reservation": None}),
    # A run by hand between sessions: its lines are in the phone's log alone.
    "hand": ("phone-menu.log", None, None),
}
BADMEM_OUT = "phone-badmem: pid 174: bit 13 of the word at virt 0xb58445a4 (phys 0x48c4d5a4) stuck at 0\n"


def run_folders(directory, sessions):
    """The folders of run-on-device for `sessions`, (serial, kind of
    SESSIONS) in the order they ran: DIR/SERIAL/TIME/ with the phone's
    whole log as it was pulled then, the run's lines, its terminal, its
    verdict, and phone-badmem's output beside a failing run."""
    directory = Path(directory)
    logs = {}
    for i, (serial, kind) in enumerate(sessions):
        log, out, verdict = SESSIONS[kind]
        lines = (LOGS / log).read_bytes().replace(SERIAL, serial.encode())
        logs[serial] = logs.get(serial, b"") + lines
        if verdict is None:
            continue
        folder = directory / serial / f"20261221-{i // 3600:02d}{i // 60 % 60:02d}{i % 60:02d}"
        folder.mkdir(parents=True)
        (folder / "ramsweep.log").write_bytes(logs[serial])
        (folder / "run.log").write_bytes(lines)
        if out:
            (folder / "ramsweep.out").write_bytes((LOGS / out).read_bytes())
        (folder / "verdict.json").write_text(json.dumps(verdict))
        if kind == "fail":
            (folder / "badmem.out").write_text(BADMEM_OUT)


def main(argv):
    parser = argparse.ArgumentParser(prog="make_logs.py", description=__doc__.split("\n\n")[0])
    sub = parser.add_subparsers(dest="what", required=True)
    b = sub.add_parser("big", help="one long log of appended runs")
    b.add_argument("out")
    b.add_argument("megabytes", type=int)
    g = sub.add_parser("long", help="one endless run over a stuck bit")
    g.add_argument("out")
    g.add_argument("megabytes", type=int)
    f = sub.add_parser("fleet", help="one folder per phone, one log in each")
    f.add_argument("dir")
    f.add_argument("count", type=int)
    d = sub.add_parser("folders", help="phones with three sessions each, in run-on-device's folders")
    d.add_argument("dir")
    d.add_argument("count", type=int)
    args = parser.parse_args(argv)
    if args.what == "big":
        big(args.out, args.megabytes)
    elif args.what == "long":
        long(args.out, args.megabytes)
    elif args.what == "fleet":
        fleet(args.dir, args.count)
    else:
        run_folders(args.dir, [(f"PHONE{i:08d}", kind) for i in range(args.count) for kind in ("pass", "fail", "pass")])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
