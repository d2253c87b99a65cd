"""What a scenario found: one named check per outcome, and the scenario
table that system-tests runs."""
import re
import time
from dataclasses import dataclass, field


class Checks:
    def __init__(self):
        self.results = []  # (what, passed, detail)

    def true(self, what, ok, detail=""):
        self.results.append((what, bool(ok), "" if ok else detail))
        return bool(ok)

    def equal(self, what, actual, expected):
        return self.true(what, actual == expected, f"got {actual!r}, want {expected!r}")

    def contains(self, what, text, needle):
        return self.true(what, needle in text, f"{needle!r} not found")

    def lines_in_order(self, what, text, needles):
        """Each needle is found as a whole line, in this order."""
        lines = text.split("\n")
        pos = 0
        for needle in needles:
            try:
                pos = lines.index(needle, pos) + 1
            except ValueError:
                return self.true(what, False, f"line {needle!r} missing (or out of order)")
        return self.true(what, True)

    @property
    def passed(self):
        return all(ok for _, ok, _ in self.results) and bool(self.results)

    def failures(self):
        return [(what, detail) for what, ok, detail in self.results if not ok]


@dataclass
class Scenario:
    name: str
    program: str          # the deliverable it needs; skipped while not built
    run: object           # run(phone, checks)
    cpus: int = 1
    boot_completed: bool = True
    fb_pages: int = 2
    lifetime: int = 240   # seconds the emulator may live
    module: str = ""      # an extra kernel module it loads (test_power)
    expected_failure: str = ""  # why its checks fail today (XFAIL); their passing is then a failure (XPASS)
    tags: list = field(default_factory=list)


SCENARIOS = []


def scenario(name, program, **options):
    def register(run):
        SCENARIOS.append(Scenario(name, program, run, **options))
        return run
    return register


def kernel_records(phone, prefix):
    """The kernel log's records whose text starts with `prefix`, as
    (level, text), oldest first."""
    records = []
    for line in phone.check("dmesg -r").split("\n"):
        m = re.match(r"<(\d+)>(?:\[\s*[\d.]+\] )?(.*)", line)
        if m and m.group(2).startswith(prefix):
            records.append((int(m.group(1)) & 7, m.group(2)))
    return records


def wait_for(predicate, timeout, interval=0.25):
    """Polls `predicate` until it returns a true value or `timeout` passes;
    returns its last value."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(interval)
