"""What the scenarios share, and the demo with them: polling, the kernel
log, the requests to init's property service, the lines of ramsweep's test
log, and stacker's matching build properties and its run on the phone."""
import contextlib
import re
import time
from collections.abc import Callable, Iterator
from typing import TypeVar

import bringup
from adb_server import AdbServer
from emulator import Phone

from .status_screen import NO_SUPPLY_LINE

T = TypeVar("T")


def kernel_records(phone: Phone, prefix: str) -> list[tuple[int, str]]:
    """The kernel log's records whose text starts with `prefix`, as
    (level, text), oldest first."""
    records = []
    for line in phone.check("dmesg -r").split("\n"):
        m = re.match(r"<(\d+)>(?:\[\s*[\d.]+\] )?(.*)", line)
        if m and m.group(2).startswith(prefix):
            records.append((int(m.group(1)) & 7, m.group(2)))
    return records


def property_requests(phone: Phone) -> list[str]:
    """What was asked of init's property service, in order."""
    path = phone.host_dir / "property-requests"
    return path.read_text().split() if path.exists() else []


@contextlib.contextmanager
def adb_phone(phone: Phone) -> Iterator[bringup.AdbPhone]:
    """The phone as the bring-up steps reach a real one: through Debian's
    adb, a server of the scenario's own, and the phone's adbd, root."""
    with AdbServer() as server:
        device = bringup.AdbPhone(f"127.0.0.1:{phone.adb_port}", server=server)
        device.connect()
        yield device


def wait_for(predicate: Callable[[], T], timeout: float, interval: float = 0.25) -> T:
    """Polls `predicate` until it returns a true value or `timeout` passes;
    returns its last value."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(interval)


# ramsweep's test log on this board

RAM = (0x40000000, 0x40000000 + 512 * 1024 * 1024)  # the virt board's memory
P = r"0x(?:0x)?([0-9a-f]+)"  # "0x%p": the C library's %p brings its own 0x
SLOT_LINE = re.compile(rf"^Slot 0x(\d\d) Allocated={P} \(virt {P}\) ,Roundup to={P} \(virt {P}\), Running 1 loops$")
RECORD = re.compile(r"^(\d{8}-\d\d:\d\d:\d\d) -- Test Cycle#([ \d]{5}), settings \((.*)\)$")


def records(log: str) -> list[tuple[str, ...]]:
    """The cycle records of a log: (time stamp, cycle, settings)."""
    return [m.groups() for m in map(RECORD.match, log.split("\n")) if m]


def record_settings(memsize: int, cycle: int, errors: int = 0, cpu_line: str = "ON:0, 0.0Ghz, ") -> str:
    """The settings part of a cycle record on this board."""
    # No thermal zone gives a reading, so no ", tsN=" part follows.
    return f"{NO_SUPPLY_LINE}, {cpu_line}, memsize={memsize}, cycles={cycle}, errcnt={errors}"


# stacker: a base's build properties and an overlay's that match them

BUILD_PROP = """ro.build.id=MMB29M
ro.build.version.sdk=23
ro.build.version.release=6.0.1
ro.product.name=emu_phone
ro.build.type=user
ro.product.model=Emulated Phone
ro.build.fingerprint=emu/emu_phone/phone:6.0.1/MMB29M/1:user/release-keys
"""
OVERLAY_PROP = "".join(line.replace("ro.", "ro.ovl.", 1) + "\n" for line in BUILD_PROP.splitlines())


def run_stacker(phone: Phone, args: str, umask: str = "022") -> tuple[int, str, str]:
    """stacker ARGS on the phone under that umask: (status, standard output, standard error)."""
    status, output = phone.sh(f"(umask {umask}; stacker {args}) >/tmp/stacker.out 2>/tmp/stacker.err; echo $?; "
                              "echo @@; cat /tmp/stacker.out; echo @@; cat /tmp/stacker.err")
    code, out, err = output.split("@@\n")
    return int(code), out, err

