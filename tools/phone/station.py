"""run-on-device's runs: ramsweep on one phone, or on every phone attached
to adb at once (a station), each with a run folder of its own.

The phones of a station run side by side, one thread each, through the
same steps as a single phone; every line a phone's run says is prefixed by
its serial. The threads learn of ^C (and SIGTERM, SIGHUP) through their
bringup.Stop, which the main thread asks. At the end one line per phone,
then the station's verdict: PASS only when every phone passed.
"""
from __future__ import annotations

import re
import threading
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Callable

import bringup
from errors import PhoneError
from report.visible import visible
from verdict import REPORT_FAILED, verdict_record, write_verdict

RESULTS = ("ramsweep.log", "run.log", "ramsweep.out", "badmem.out", "verdict.json", "iomem", "device-tree-cells",
           "reserved-memory.dtsi", "reserved-memory-overlay.dts")
# A serial names a run folder only when it is one plain name: never "..",
# never a path, nothing a shell or a terminal would act on.
PLAIN_NAME = re.compile(r"[A-Za-z0-9][A-Za-z0-9._:-]{0,127}")
STATE_HINTS = {
    "unauthorized": "allow USB debugging for this computer on the phone",
    "offline": "adb lost it: plug it in again",
    "no permissions": "this user may not open its USB device (udev rules, plugdev)",
}


@dataclass
class Request:
    """What every phone of a run is asked to do."""
    plan: bringup.Plan
    answer_seconds: float
    top: Path  # the results go under top/SERIAL/TIME


def folder_name(serial: str | None) -> str | None:
    return serial if serial and PLAIN_NAME.fullmatch(serial) else None


def run_folder(top: Path, serial: str | None, fallback: str, say: Callable[[str], None]) -> Path:
    """top/SERIAL/TIME, TIME in UTC; `fallback` for SERIAL when the serial is
    not a plain name."""
    name = folder_name(serial)
    if serial and name is None:
        say(f'the serial "{visible(serial)}" names no folder: the results go under {fallback}/')
    out = top / (name or fallback) / time.strftime("%Y%m%d-%H%M%S", time.gmtime())
    while out.exists():  # two runs in one second
        out = out.with_name(out.name + "+")
    return out


def run_one(request: Request, device: bringup.AdbPhone, say: Callable[[str], None], stop: bringup.Stop,
            fallback: str = "phone") -> tuple[int, str, Path]:
    """One phone, from the connection to the verdict: (status, text, run folder)."""
    say(f"connecting to {device.name} (adb root)")
    device.connect()
    out = run_folder(request.top, device.serial, fallback, say)
    status, text = bringup.Session(device, request.plan, out, say, stop).run()
    names = [n for n in RESULTS if (out / n).exists()]
    say(f"results in {out}: {', '.join(names) or 'nothing'}")
    return status, text, out


def run_all(request: Request, say: Callable[[str], None], stops: list[bringup.Stop]) -> tuple[int, str]:
    """Every phone that `adb devices` lists, at once; each phone's Stop is
    added to `stops` for the signal handler. Returns the station's status
    and verdict line (station_verdict)."""
    phones = bringup.AdbPhone(answer_seconds=request.answer_seconds).devices()
    if not phones:
        raise PhoneError("no phone attached to adb (USB debugging on, the computer authorised)")
    verdicts: dict[int, tuple[int, str]] = {}
    threads = []
    for index, (serial, state) in enumerate(phones):
        prefix = visible(serial)

        def phone_say(text: str, prefix=prefix) -> None:
            say(f"{prefix}: {text}")

        if state != "device":
            verdicts[index] = _not_ready(request, serial, state, index, phone_say)
            continue
        stop = bringup.Stop()
        stops.append(stop)
        device = bringup.AdbPhone(serial, answer_seconds=request.answer_seconds, stop=stop)
        thread = threading.Thread(target=_one, args=(request, device, phone_say, stop, index, verdicts),
                                  name=f"phone {prefix}")
        thread.start()
        threads.append(thread)
    _wait(lambda: all(i in verdicts for i in range(len(phones))), stops, say)
    for thread in threads:
        thread.join()
    for index, (serial, _) in enumerate(phones):
        say(f"{visible(serial)}: {verdicts[index][1]}")
    return station_verdict([(serial, *verdicts[i]) for i, (serial, _) in enumerate(phones)])


def _one(request, device, say, stop, index, verdicts) -> None:
    try:
        status, text, _ = run_one(request, device, say, stop, fallback=f"phone-{index + 1}")
        lines = text.split("\n")
        for line in lines[:-1]:
            say(line)
        verdicts[index] = status, lines[-1]
    except KeyboardInterrupt:
        verdicts[index] = _without_run(request, device.serial, index,
                                       f"INCOMPLETE: stopped by {stop.why or 'the user'} while connecting", say)
    except (PhoneError, OSError) as error:
        say(str(error))
        verdicts[index] = _without_run(request, device.serial, index, f"INCOMPLETE: {error}", say)
    finally:
        verdicts.setdefault(index, (2, "INCOMPLETE: the run ended without a verdict"))  # and the thread's traceback


def _not_ready(request: Request, serial: str, state: str, index: int, say) -> tuple[int, str]:
    hint = next((text for word, text in STATE_HINTS.items() if state.startswith(word)), "")
    line = f"INCOMPLETE: the phone is {visible(state)}" + (f" ({hint})" if hint else "")
    say(line)
    return _without_run(request, serial, index, line, say)


def _without_run(request: Request, serial: str, index: int, line: str, say) -> tuple[int, str]:
    """A phone of the station that ramsweep did not run on: a run folder with
    its verdict.json alone, so that what reads the run folders sees it too."""
    out = run_folder(request.top, serial, f"phone-{index + 1}", say)
    out.mkdir(parents=True)
    write_verdict(out, verdict_record(serial, 2, line, request.plan.cycles))
    return 2, line


def _wait(ended: Callable[[], bool], stops: list[bringup.Stop], say) -> None:
    """Until every phone's run has ended. ^C here (the signals reach the main
    thread alone) is passed on to every phone; a second one hurries them.
    Not Thread.join: a KeyboardInterrupt that breaks into it can leave a
    thread that still runs marked as ended (CPython gh-90882)."""
    while not ended():
        try:
            time.sleep(0.2)
        except KeyboardInterrupt:
            why = next((s.why for s in stops if s.why), None)
            say(f"{why or '^C'}: stopping every phone")
            for s in stops:
                s.ask(why)


def station_verdict(phones: list[tuple[str, int, str]]) -> tuple[int, str]:
    """(serial, status, verdict line) of every phone -> the station's status
    (0 only when every phone passed, 1 when one failed, else REPORT_FAILED
    when the report on one failed, 2 otherwise) and line."""
    failed = [visible(s) for s, status, _ in phones if status == 1]
    unread = [visible(s) for s, status, _ in phones if status == REPORT_FAILED]
    other = [f"{visible(s)} ({line.split(':')[0]})" for s, status, line in phones
             if status not in (0, 1, REPORT_FAILED)]
    passed = len(phones) - len(failed) - len(unread) - len(other)
    if not failed and not unread and not other:
        return 0, f"PASS: {passed} of {len(phones)} phones passed"
    parts = [f"{len(failed)} of {len(phones)} failed ({', '.join(failed)})"] if failed else []
    parts += [f"{len(other)} of {len(phones)} not passed ({', '.join(other)})"] if other else []
    if not failed and unread:
        parts.insert(0, f"the report failed on {len(unread)} of {len(phones)} ({', '.join(unread)})")
        return REPORT_FAILED, "; ".join(parts)
    if unread:
        parts.append(f"{len(unread)} of {len(phones)} without a verdict: the report failed ({', '.join(unread)})")
    return (1 if failed else 2), ("FAIL: " if failed else "INCOMPLETE: ") + "; ".join(parts)
