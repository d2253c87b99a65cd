"""The report's own JSON lines, read back: the parts of a bucket of logs
that other machines read (FILE.jsonl). A line is taken only when it is an
object of the report's with every key the text, the fleet and the page
read, each of the type they read it as, and with the reservation that its
failing pages and its phone's facts make; any other line is named and
skipped, so that one hostile part cannot stop the page of the others. A
line of a report from before the phone's facts gets the reservation of its
pages on a phone of which nothing is known."""
import json
import re

from .figures import phone_figures
from .iomem import BANKS_CAP, PhoneFacts
from .verdict import WORDS

HEX = re.compile(r"0x[0-9a-f]{1,16}\Z")
MEMMAP = re.compile(r"memmap=\d+[KMG]\$0x[0-9a-f]{1,16}(?: memmap=\d+[KMG]\$0x[0-9a-f]{1,16})*\Z")
NAME = re.compile(r"\w+\Z")
KINDS = ("stuck", "intermittent", "undetermined", "mixed")
LINE_CAP = 1 << 26  # a part's line: the JSON of one run, every report of a long one in it


def integer(v):
    return type(v) is int and v >= 0


def signed(v):
    return type(v) is int


def text(v):
    return type(v) is str


def maybe(check):
    return lambda v: v is None or check(v)


def hexa(v):
    return type(v) is str and HEX.match(v) is not None


def items(schema):
    return lambda v: type(v) is list and all(type(i) is dict and fits(i, schema) for i in v)


def fits(obj, schema):
    return all(key in obj and check(obj[key]) for key, check in schema.items())


REPORT = {"test": lambda v: type(v) is str and NAME.match(v) is not None, "kind": text,
          "physical": maybe(hexa), "virtual": maybe(hexa), "found": hexa, "expected": hexa, "bits": hexa,
          "line": integer}
BIT = {"bit": lambda v: type(v) is int and 0 <= v < 32, "reports": integer, "reads": maybe(text)}
PAGE = {"page": hexa, "kind": lambda v: v in KINDS, "words": integer, "reports": integer, "stuck_words": integer,
        "intermittent_words": integer, "read_0": hexa, "read_1": hexa, "passes_failed": integer, "passes": integer}
WORD = {"physical": maybe(hexa), "virtual": maybe(hexa), "reports": integer, "passes_failed": integer,
        "passes": integer, "kind": lambda v: v in KINDS, "read_0": hexa, "read_1": hexa, "stuck_bits": hexa}
RUN = {"file": text, "run": integer, "lines": lambda v: type(v) is list and len(v) == 2 and all(map(integer, v)),
       "source": lambda v: v in ("log", "output"), "verdict": lambda v: v in WORDS, "serial": maybe(text),
       "cycles": integer, "megabytes": signed, "errors": signed, "first": maybe(text), "last": maybe(text),
       "interrupted": maybe(text), "failures": items(REPORT), "torn_failures": integer,
       "bad_pages": lambda v: type(v) is list and all(map(hexa, v)),
       "reservation": lambda v: v is None or type(v) is str and MEMMAP.match(v) is not None,
       "why": maybe(text), "sources": lambda v: type(v) is list and v and all(map(text, v)),
       "cycles_asked": maybe(integer), "reports": integer, "bits": items(BIT), "pages": items(PAGE),
       "words": items(WORD), "words_total": integer, "words_untracked_reports": integer, "words_cap": integer,
       "unknown_physical": integer, "cut_lines": integer}
NO_RUN = {"file": text, "verdict": lambda v: v in WORDS, "error": text}
PHONE_KEYS = ("reserved_memory", "reserved_memory_overlay", "mem_banks", "dt_cells", "not_tested", "ram_banks")
RANGE = re.compile(r"0x([0-9a-f]{1,16})-0x([0-9a-f]{1,16})\Z")


def phone_keys(obj):
    """Why a run's line does not hold the reservation its failing pages and
    its phone (dt_cells, ram_banks) make, or None; a line without any of
    those keys is given them."""
    pages = [int(p, 16) for p in obj["bad_pages"]]
    if not any(key in obj for key in PHONE_KEYS):
        obj.update(phone_figures(pages, None)[0])
        return None
    cells, banks = obj.get("dt_cells"), obj.get("ram_banks")
    if cells is not None and not (type(cells) is list and len(cells) == 2
                                  and all(type(c) is int and c in (1, 2) for c in cells)):
        return "dt_cells"
    if banks is not None:
        if not (type(banks) is list and 0 < len(banks) <= BANKS_CAP
                and all(type(b) is str and RANGE.match(b) for b in banks)):
            return "ram_banks"
        banks = [(int(m[1], 16), int(m[2], 16) + 1) for m in map(RANGE.match, banks)]
    expected = phone_figures(pages, PhoneFacts(tuple(cells) if cells else None, banks))[0]
    return next((key for key in PHONE_KEYS if key not in obj or obj[key] != expected[key]), None)


def figures_of(line):
    """(figures, None) for a line that is a run's or a file's object of the
    report; (None, None) for the fleet's, which is made afresh from the
    runs; (None, why) for anything else."""
    try:
        obj = json.loads(line)
    except (ValueError, RecursionError):
        return None, "not a JSON line of the report"
    if type(obj) is not dict:
        return None, "not a JSON line of the report"
    if "fleet" in obj:
        return None, None
    if "error" in obj:
        schema = NO_RUN
    elif "verdict" in obj and "bad_pages" in obj:
        schema = RUN
        if "runs" in obj and not (type(obj["runs"]) is int and obj["runs"] > 1):
            return None, "a JSON line of the report with a 'runs' it cannot use"
    else:
        return None, "not a JSON line of the report"
    missing = next((key for key, check in schema.items() if key not in obj or not check(obj[key])), None)
    if missing is None and schema is RUN:
        missing = phone_keys(obj)
    if missing:
        return None, f"a JSON line of the report without a usable {missing!r}"
    return obj, None


FAILURES = b'"failures": ['
AFTER = b'], "torn_failures": '
KEPT = 21                 # reports of a part's run kept for its text: the twenty shown, and one to say more follow
REPORTS_BYTES = 1 << 16   # bytes of reports kept to find them in
HEAD_CAP = 1 << 24        # a line's bytes besides its reports
CHUNK = 1 << 20


def part_lines(f, spool):
    """(line number, the line with its failure reports cut to the first
    KEPT, or None for a line too long to be the report's) of a part, read a
    chunk at a time: a run's line may hold millions of reports. The bytes
    of each line as read go to `spool`, emptied for every line, to be
    copied out as they are."""
    number = 0
    while chunk := f.readline(CHUNK):
        number += 1
        spool.seek(0)
        spool.truncate()
        head, reports, tail = bytearray(), bytearray(), bytearray()
        state, carry = "head", b""
        while chunk:
            spool.write(chunk)
            data, carry = carry + chunk, b""
            if state == "head":
                at = data.find(FAILURES)
                if at < 0:
                    cut = max(len(data) - len(FAILURES) + 1, 0)
                    head += data[:cut]
                    carry = data[cut:]
                else:
                    head += data[:at + len(FAILURES)]
                    data, state = data[at + len(FAILURES):], "reports"
            if state == "reports":
                at = data.find(AFTER)
                if at < 0:
                    cut = max(len(data) - len(AFTER) + 1, 0)
                    body, carry = data[:cut], data[cut:]
                else:
                    body, state = data[:at], "tail"
                    tail += data[at:]
                if len(reports) < REPORTS_BYTES:
                    reports += body[:REPORTS_BYTES - len(reports)]
            elif state == "tail":
                tail += data
            if chunk.endswith(b"\n") or len(head) + len(tail) > HEAD_CAP:
                break
            chunk = f.readline(CHUNK)
        if len(head) + len(tail) > HEAD_CAP:
            while chunk and not chunk.endswith(b"\n"):
                chunk = f.readline(CHUNK)
            yield number, None
            continue
        if state != "tail":
            yield number, bytes(head + tail) + carry
            continue
        # Whole reports only, at most KEPT of them: a report holds no brace.
        at, found = -1, 0
        while found < KEPT and (at := reports.find(b"}, {", at + 1)) >= 0:
            found += 1
        if found < KEPT:
            at = len(reports) - 1 if reports.endswith(b"}") else reports.rfind(b"}, {")
        yield number, bytes(head + reports[:at + 1] + tail)
