"""What a scenario found: one named check per outcome, and the scenario
table that system-tests runs."""
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any

from emulator import Phone


class Checks:
    def __init__(self) -> None:
        self.results: list[tuple[str, bool, str]] = []  # (what, passed, detail)

    def true(self, what: str, ok: object, detail: str = "") -> bool:
        self.results.append((what, bool(ok), "" if ok else detail))
        return bool(ok)

    def equal(self, what: str, actual: object, expected: object) -> bool:
        return self.true(what, actual == expected, f"got {actual!r}, want {expected!r}")

    def contains(self, what: str, text: str, needle: str) -> bool:
        return self.true(what, needle in text, f"{needle!r} not found")

    def lines_in_order(self, what: str, text: str, needles: list[str]) -> bool:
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
    def passed(self) -> bool:
        return all(ok for _, ok, _ in self.results) and bool(self.results)

    def failures(self) -> list[tuple[str, str]]:
        return [(what, detail) for what, ok, detail in self.results if not ok]


@dataclass
class Scenario:
    name: str
    program: str          # the deliverable it needs, skipped while not built; "": the helpers only
    run: Callable[[Phone, Checks], None]
    cpus: int = 1
    boot_completed: bool = True
    fb_pages: int = 2
    lifetime: int = 240   # seconds the emulator may live
    module: str = ""      # an extra kernel module it loads (test_power)
    debuggable: bool = True   # False: a user build, whose adbd cannot become root
    adb_secure: bool = False  # adbd authorises only the keys in /data/misc/adb/adb_keys


SCENARIOS: list[Scenario] = []


def scenario(name: str, program: str, **options: Any) -> Callable[[Callable[[Phone, Checks], None]],
                                                                  Callable[[Phone, Checks], None]]:
    """Registers the function below as a scenario of system-tests."""
    def register(run: Callable[[Phone, Checks], None]) -> Callable[[Phone, Checks], None]:
        SCENARIOS.append(Scenario(name, program, run, **options))
        return run
    return register
