#!/usr/bin/env -S python3 -B
"""Test logs made from the real ones in logs/, for measuring the report and
for fleet fixtures:

    make_logs.py big OUT MEGABYTES    one log of appended runs, MEGABYTES long
    make_logs.py long OUT MEGABYTES   one endless run over a stuck bit, MEGABYTES long
    make_logs.py fleet DIR COUNT      COUNT phones, DIR/SERIAL/ramsweep.log each

The big log repeats the emulated phone's runs (passing, a stuck bit,
SIGTERM, the menu) in turn. In a fleet, each phone's log is a passing run
with its own serial number, and every tenth phone fails: its word has bit
13 held at 0 (as phone-badmem does) at an address of its own; every
hundredth ends with the interruption line."""
import argparse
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
    args = parser.parse_args(argv)
    if args.what == "big":
        big(args.out, args.megabytes)
    elif args.what == "long":
        long(args.out, args.megabytes)
    else:
        fleet(args.dir, args.count)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
