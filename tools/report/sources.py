"""What the report reads: the files named, and the logs found in the folders
named, as units that can be read each on its own (on any core).

A folder is walked without following a link (a link is named and skipped,
and a file is opened refusing one, so that none swapped in later is
followed either). A folder that holds a run of run-on-device's or of the
demo (run.log, ramsweep.log, ramsweep.out, verdict.json) is a run folder;
the run folders side by side in one folder (SERIAL/TIME/) are one phone's
history, read as one unit: each run is its run folder's run.log with its
ramsweep.out and verdict.json, and the phone's whole log adds only the runs
no run folder holds. A run folder's iomem and device-tree-cells are its
phone's (iomem.py), for every run of the logs in it; so are those beside a
log named on the command line. The other files of a run folder (build.log,
serial.log, badmem.out, screen.png ...) are the helpers', not ramsweep's,
and are passed over. Elsewhere every *.log and *.out is read, a log and the standard
output beside it of the same name as one run; one that holds nothing of
ramsweep's is passed over. What a folder passed over is said in one line."""
import errno
import json
import os
import re
import stat
from dataclasses import dataclass, field

from .iomem import CELLS, IOMEM, PhoneFacts, Unusable, read_banks, read_cells
from .reader import open_regular
from .verdict import STATUS, WORDS, Verdict
from .visible import visible

RUN_FILES = ("run.log", "ramsweep.log", "ramsweep.out", "verdict.json", IOMEM, CELLS)
TIME = re.compile(r"\d{8}-\d{6}\+*\Z")  # run-on-device's UTC time of the run, "+" for a second in the same second
NAMED = 5          # names of passed-over files said
RECORDED_CAP = 1 << 16


@dataclass
class Unit:
    """One thing to read: a file (with the standard output read with it),
    a part of JSON lines, a phone's run folders, or a name that gives
    nothing."""
    kind: str                    # "file", "part", "phone" or "nothing"
    name: str
    terminal: str | None = None  # file: its standard output
    folders: list = field(default_factory=list)  # phone: its run folders, the oldest first
    follow: bool = True          # named on the command line: a link is followed
    in_folder: bool = False      # found in a folder by its ending: passed over when it holds nothing of ramsweep's
    error: str | None = None     # nothing: why


@dataclass
class FolderEnd:
    """The end of a folder named: what it passed over."""
    name: str
    passed: list = field(default_factory=list)  # files that are not ramsweep's logs
    links: list = field(default_factory=list)


def units(names, pair):
    """The units and folder ends of the names given, in order."""
    if pair:
        yield from paired(names)
        return
    for name in names:
        if os.path.isdir(name):
            yield from folder(name)
        elif name.endswith(".jsonl"):
            yield Unit("part", name)
        else:
            yield Unit("file", name)


def paired(names):
    """Named files, a log and its standard output of the same name taken
    together."""
    by_path = {os.path.abspath(n): n for n in names}
    used = set()
    for name in names:
        if name in used:
            continue
        stem, ext = os.path.splitext(os.path.abspath(name))
        partner = by_path.get(stem + (".out" if ext == ".log" else ".log")) if ext in (".log", ".out") else None
        if partner and partner not in used:
            log, out = (name, partner) if ext == ".log" else (partner, name)
            used.update((log, out))
            yield Unit("file", log, terminal=out)
        elif name.endswith(".jsonl"):
            yield Unit("part", name)
        else:
            yield Unit("file", name)


def listing(top, end):
    """(folder, the names of the files in it, sorted) of every folder under
    `top`, each before the folders in it; links are named in `end` and not
    followed."""
    found = []
    stack = [top]
    while stack:
        path = stack.pop()
        try:
            with os.scandir(path) as it:
                entries = sorted(it, key=lambda e: e.name)
        except OSError:
            continue
        files, dirs = [], []
        for entry in entries:
            try:
                mode = entry.stat(follow_symlinks=False).st_mode
            except OSError:
                continue
            if stat.S_ISLNK(mode):
                end.links.append(entry.path)
            elif stat.S_ISDIR(mode):
                dirs.append(entry.path)
            else:
                files.append(entry.name)  # a FIFO or a device too: named as not a regular file when read
        found.append((path, files))
        stack.extend(reversed(dirs))
    return found


def is_run_folder(path, files):
    return "run.log" in files or "verdict.json" in files or (
        "ramsweep.log" in files and TIME.match(os.path.basename(path)) is not None)


def folder(top):
    end = FolderEnd(top)
    found = listing(top, end)
    phones = {}  # the folder holding run folders -> its unit
    out = []
    for path, files in found:
        if is_run_folder(path, files):
            parent = os.path.dirname(path)
            if parent not in phones:
                phones[parent] = Unit("phone", parent, follow=False, in_folder=True)
                out.append(phones[parent])
            phones[parent].folders.append(path)
            end.passed.extend(os.path.join(path, n) for n in files if n not in RUN_FILES)
            continue
        names = set(files)
        for name in files:
            full = os.path.join(path, name)
            if name.endswith(".log"):
                partner = name[:-4] + ".out"
                out.append(Unit("file", full, terminal=os.path.join(path, partner) if partner in names else None,
                                follow=False, in_folder=name not in RUN_FILES))
            elif name.endswith(".out"):
                if name[:-4] + ".log" not in names:
                    out.append(Unit("file", full, follow=False, in_folder=name not in RUN_FILES))
            else:
                end.passed.append(full)
    if not out:
        out.append(Unit("nothing", top, error="no ramsweep log in it"))
    yield from out
    yield end


def passed_line(end):
    """The one line that says what a folder passed over, or None."""
    parts = []
    if end.passed:
        names = ", ".join(visible(os.path.relpath(n, end.name)) for n in end.passed[:NAMED])
        more = f" and {len(end.passed) - NAMED} more" if len(end.passed) > NAMED else ""
        parts.append(f"passed over {len(end.passed)} {'file' if len(end.passed) == 1 else 'files'} that"
                     f" {'is' if len(end.passed) == 1 else 'are'} not ramsweep's logs ({names}{more})")
    if end.links:
        names = ", ".join(visible(os.path.relpath(n, end.name)) for n in end.links[:NAMED])
        more = f" and {len(end.links) - NAMED} more" if len(end.links) > NAMED else ""
        parts.append(f"{len(end.links)} {'link' if len(end.links) == 1 else 'links'}, not followed ({names}{more})")
    return f"{visible(end.name)}: " + " and ".join(parts) if parts else None


def facts_of(folder, follow, warn):
    """What the phone's files in `folder` say of it (iomem.PhoneFacts): a
    file that is absent is unknown, and so is one that cannot be read or is
    not what it should be, named with why."""
    known = {}
    for name, read, what in ((IOMEM, read_banks, "the phone's System RAM banks unknown"),
                             (CELLS, read_cells, "the phone's device-tree cells unknown")):
        path = os.path.join(folder, name)
        try:
            known[name] = read(path, follow)
        except FileNotFoundError:
            pass
        except OSError as error:
            if error.errno != errno.ELOOP or follow:  # a link in a folder walked is named with the folder
                warn(f"{visible(path)}: {error.strerror or error} ({what})")
        except Unusable as why:
            warn(f"{visible(path)}: {why} ({what})")
    return PhoneFacts(known.get(CELLS), known.get(IOMEM))


def recorded(path, warn):
    """A session's verdict.json in a run folder: the verdict it made, or
    None when there is none or it is not one (then named)."""
    try:
        with open_regular(path, follow=False) as f:
            data = f.read(RECORDED_CAP + 1)
    except FileNotFoundError:
        return None
    except OSError as error:
        warn(f"{visible(path)}: {error.strerror or error}")
        return None
    why = None
    try:
        obj = json.loads(data) if len(data) <= RECORDED_CAP else None
    except (ValueError, RecursionError):
        obj = None
    if type(obj) is not dict:
        why = "not a JSON object" if len(data) <= RECORDED_CAP else "longer than a verdict is"
    else:
        checks = {"verdict": lambda v: v in WORDS, "reason": lambda v: v is None or type(v) is str,
                  "status": lambda v: type(v) is int and v == STATUS.get(obj.get("verdict")),
                  "cycles_asked": lambda v: v is None or type(v) is int and v >= 0}
        why = next((f"no usable {key!r}" for key, check in checks.items() if key not in obj or not check(obj[key])),
                   None)
    if why:
        warn(f"{visible(path)}: not a verdict of a run ({why}): passed over")
        return None
    reason = obj["reason"]
    return Verdict(obj["verdict"], reason, obj["status"], f"{obj['verdict']}: {reason}" if reason else obj["verdict"],
                   obj["cycles_asked"])
