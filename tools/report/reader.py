"""Reads what ramsweep left behind, one line at a time, into runs.

A file is a test log (/cache/ramsweep.log, every run appended to it) or what
ramsweep printed on its standard output (told apart by its "PAGE_SIZE=4096"
start-up line). Nothing here holds more than one line of a file: a line is
cut at LINE_CAP bytes, a run keeps at most FAILURES_KEPT failure reports in
memory (the rest go to a spool file) and at most WORDS_CAP failing words,
and a run is handed on as soon as the next one begins."""
import json
import os
import re
import stat
import tempfile
from dataclasses import dataclass, field

BANNER = "RAMSWEEP Ver 4.1.0 5/20/2015"
PAGE = 4096
LINE_CAP = 4096        # ramsweep's longest line (a cycle record with 16 zones) is under 400 bytes
FAILURES_KEPT = 1000   # failure reports a run keeps in memory; the rest are spooled
WORDS_CAP = 65536      # failing words (and pages) a run tells apart; beyond, only counted
COMPLAINTS_CAP = 100
# Whether reports beyond FAILURES_KEPT are spooled: only when all of them are
# written out (the JSON lines, or the text with every report).
KEEP_EVERY_REPORT = [True]   # unreadable lines named per file; beyond, only counted

# "0x%p": the format's own 0x, then the C library's %p, which brings its own
# 0x ("0x0x4a5c3010") and prints a null pointer as "(nil)".
P = r"0x(?:0x([0-9a-fA-F]+)|\(nil\))"
HEX = r"0x\s*([0-9a-fA-F]+)"  # "%08x", or the fill line's blank-padded "%8x"
FAILURE = re.compile(
    r"^-(\w+)-\t(addr bit stuck high|addr bit stuck low|addr bit stuck short|fill|invert fill) failure"
    rf" at addr {P} \(virt {P}(?:, tbl 0x([0-9a-f]+) byte offset 0x([0-9a-f]+))?\) is {HEX} \(intended {HEX}\)$")
CHECKSUM = re.compile(r"^-ddrTableTest-(\w+)-\tchecksum fails\.  newCRC is 0x([0-9a-f]+) \(intended 0x([0-9a-f]+)\)$")
RECORD = re.compile(r"^(\d{8}-\d\d:\d\d:\d\d) -- Test Cycle# *(\d+), settings \((.*), memsize=(-?\d+),"
                    r" cycles=(\d+), errcnt=(-?\d+)((?:, ts\d+=-?\d+)*)\)$")
SLOT = re.compile(rf"^Slot 0x(\d+) Allocated={P} \(virt {P}\) ?,Roundup to={P} \(virt {P}\), Running \d+ loops$")
INTERRUPTED = re.compile(r"^Ramsweep Interrupted - SIG=0x([0-9a-f]+)$")
SERIAL = re.compile(r"^ *ro\.boot\.serialno=(.*)$")
MEMMAIN_TRACE = re.compile(r"^Ln \d+ memmain system/utils/ramsweep_mode/ramsweep $")
LIMITS = re.compile(r"^max_cycles=(-?\d+) max_memcount=(-?\d+)$")
MEMSIZE_ROW = re.compile(r"^printing memsize: (-?\d+) MB$")
# The cycle row of the screen, echoed at every redraw: the cycles done so far.
CYCLE_ROW = re.compile(r"^printing cycle: (\d+)(?: of (\d+))?  errors:(\d+)$")
BINARY = re.compile(rb"[^\t\x20-\x7e]")

# Where a line that ramsweep writes begins: found inside another line, it
# shows a write that was cut off (the phone restarted, the disk filled) and
# the next write appended to it.
STARTS = re.compile(r"RAMSWEEP Ver |Running\.\.\.|Phone Settings|Ramsweep Interrupted - |Slot 0x\d"
                    r"|\d{8}-\d\d:\d\d:\d\d -- Test Cycle#|-(?:ddr\w*|ramSweepAddressBus)-\t")
TORN = [  # (what a cut-off line was, how it begins)
    ("a cycle record", re.compile(r"^\d{8}-\d\d:\d\d:\d\d |^\d{8}-[\d:]*$|^\d{1,8}$")),
    ("a failure line", re.compile(r"^-(?:ddr\w*|ramSweepAddressBus)-")),
    ("a slot line", re.compile(r"^Slot 0x")),
    ("the interruption line", re.compile(r"^Ramsweep Interrupted")),
    ("the banner", re.compile(r"^RAMSWEEP Ver ")),
]
TORN_ANY = re.compile("|".join(begins.pattern for _, begins in TORN))
STATUS_WIDTH = 30  # the status ring keeps at most 30 characters a line

# The order in which one slot pass reports a word: the address bus test on
# the controller's thread, then each worker's fill tests, each checking its
# fill before its inverse. A report of a word that does not come later in
# this order than the word's last one belongs to a later pass.
TEST_ORDER = {"ramSweepAddressBus": 0, "ddr_arithmatic_sequence_test": 1, "ddr_specific_value_test": 2,
              "ddr_random_value_test": 3}


@dataclass
class Failure:
    line: int
    test: str
    kind: str
    physical: int | None  # None: the report has none (checksum) or the lookup failed
    virtual: int | None
    found: int
    expected: int

    @property
    def bits(self):
        return self.found ^ self.expected

    def as_json(self):
        return {"test": self.test, "kind": self.kind, "physical": hex_or_none(self.physical),
                "virtual": hex_or_none(self.virtual), "found": f"0x{self.found:08x}",
                "expected": f"0x{self.expected:08x}", "bits": f"0x{self.bits:08x}", "line": self.line}


class Word:
    """One failing word of a run: its reports, the passes it failed in and
    which way its bits went wrong."""
    __slots__ = ("physical", "virtual", "reports", "passes_failed", "last_order", "last_pass", "read_0", "read_1",
                 "pass_bits", "bit_passes")

    def __init__(self, physical, virtual):
        self.physical = physical
        self.virtual = virtual
        self.reports = 0
        self.passes_failed = 0
        self.last_order = None
        self.last_pass = None
        self.read_0 = 0  # bits that read 0 where 1 was written
        self.read_1 = 0  # bits that read 1 where 0 was written
        self.pass_bits = 0     # bits failed in the word's latest pass
        self.bit_passes = {}   # bit -> passes it failed in



@dataclass
class Run:
    file: str
    number: int
    first_line: int
    output: bool = False          # from standard output rather than the log
    last_line: int = 0
    started: bool = False         # "Running..." or the banner seen
    banner: bool = False
    serial: str | None = None
    records: int = 0              # cycle records seen
    first_record: tuple | None = None   # (stamp, cycle, memsize, errcnt)
    last_record: tuple | None = None
    failures: list = field(default_factory=list)  # the first FAILURES_KEPT reports: (line, Failure fields)
    failure_count: int = 0
    spool: object = None          # the reports beyond FAILURES_KEPT, one JSON text a line
    torn_failures: int = 0
    interrupted: str | None = None
    cut_lines: int = 0            # lines longer than LINE_CAP, read up to the cap
    most_passes: int = 0          # the most passes any one word failed in
    repeats: dict = field(default_factory=dict)  # failure line -> [word, order, times again, bits, no physical]
    # What the failure reports add up to, kept as they come:
    bit_reports: list = field(default_factory=lambda: [0] * 32)
    words: dict = field(default_factory=dict)  # word address -> Word, at most WORDS_CAP
    untracked_reports: int = 0    # reports of words beyond WORDS_CAP
    unknown_physical: int = 0     # reports whose page map lookup failed
    # Standard output only:
    max_cycles: int = 0
    slots: int = 0
    passes: int = 0
    failing_passes: int = 0
    pass_failed: bool = False
    memsize: int | None = None
    cycle_shown: int = 0          # the highest cycle row shown
    # A log's last run read together with the standard output of the same run:
    terminal: "Run | None" = None
    sources: list = field(default_factory=list)

    def __post_init__(self):
        self.sources = [self.file]

    @property
    def ended(self):
        return self.interrupted is not None

    def keep(self, line, key, fields):
        """Counts a report and keeps it, in memory or in the spool."""
        self.failure_count += 1
        if len(self.failures) < FAILURES_KEPT:
            self.failures.append((line, fields[:6]))
        elif KEEP_EVERY_REPORT[0]:
            self.spool_file().write(b"%d %s\n" % (line, key))

    def spool_file(self):
        if self.spool is None:
            self.spool = tempfile.TemporaryFile("w+b")
        return self.spool

    def add_report(self, line, text, fields):
        """A failure line, `fields` as parse_failure gives them."""
        text = text.encode("ascii") if isinstance(text, str) else text
        repeat = self.repeats.get(text)
        if repeat is not None:
            self.keep(line, text, fields)
            self.again(repeat)
            return
        test, kind, physical, virtual, found, expected, order, bits = fields
        self.keep(line, text, fields)
        counts = self.bit_reports
        for b in bits:
            counts[b] += 1
        if kind == "checksum":
            return
        if physical is None:
            self.unknown_physical += 1
            key = ("virt", virtual)
        else:
            key = physical
        word = self.words.get(key)
        if word is None and len(self.words) < WORDS_CAP:
            word = self.words[key] = Word(physical, virtual)
            word.read_0 = expected & ~found
            word.read_1 = found & ~expected
        if word is None:
            self.untracked_reports += 1
        else:
            word.reports += 1
            word.read_0 |= expected & ~found
            word.read_1 |= found & ~expected
            self.passed(word, order, found ^ expected)
        if len(self.repeats) >= REPEATS_CAP:
            self.settle()
        self.repeats[text] = [word, order, 0, bits, physical is None, found ^ expected, fields[:6]]

    def passed(self, word, order, bits):
        """Counts the passes the word and each of its bits failed in: a
        report opens a new pass of the word unless it comes later in the
        pass's order than the word's last one."""
        pass_mark = self.passes if self.output else self.records
        if word.last_pass != pass_mark or word.last_order is None or order <= word.last_order:
            word.passes_failed += 1
            word.pass_bits = 0
            if word.passes_failed > self.most_passes:
                self.most_passes = word.passes_failed
        word.last_order, word.last_pass = order, pass_mark
        new = bits & ~word.pass_bits
        if new:
            word.pass_bits |= new
            for b in range(new.bit_length()):
                if new >> b & 1:
                    word.bit_passes[b] = word.bit_passes.get(b, 0) + 1

    def again(self, repeat):
        """A line seen before in this run: what it adds but the passes is
        only counted, and added up by settle()."""
        repeat[2] += 1
        if repeat[0] is not None:
            self.passed(repeat[0], repeat[1], repeat[5])

    def settle(self):
        """Adds up the repeated lines counted since the last call."""
        counts = self.bit_reports
        for word, _, n, bits, no_physical, _, _ in self.repeats.values():
            if not n:
                continue
            for b in bits:
                counts[b] += n
            if no_physical:
                self.unknown_physical += n
            if word is None:
                self.untracked_reports += n
            else:
                word.reports += n
        self.repeats.clear()

    def all_failures(self):
        """Every failure report as its JSON object, in the order read."""
        return Reports(self)

    def spooled(self):
        """(line number, text) of the spooled reports."""
        for chunk in self.spooled_chunks():
            for entry in chunk:
                line, _, text = entry.partition(b" ")
                yield int(line), text.decode("ascii")

    def spooled_chunks(self):
        """The spooled reports in lists of b"LINE TEXT", a block at a time."""
        if self.spool is None:
            return
        spool = self.spool
        spool.flush()
        spool.seek(0)
        carry = b""
        while block := spool.read(BLOCK >> 2):  # a quarter: each entry grows threefold as JSON
            block = carry + block
            end = block.rfind(b"\n") + 1
            carry = block[end:]
            chunk = block[:end].split(b"\n")
            chunk.pop()
            yield chunk
        spool.seek(0, os.SEEK_END)

    def close(self):
        if self.spool is not None:
            self.spool.close()
            self.spool = None

    # The facts of the run, from every source it left.
    @property
    def logged_cycles(self):
        return self.last_record[1] + 1 if self.last_record else 0

    @property
    def shown_cycles(self):
        """Cycles that standard output shows done: whole rounds of slot passes,
        or the cycle row of the screen."""
        if not self.output:
            return 0
        return max(self.passes // self.slots if self.slots else 0, self.cycle_shown)

    @property
    def cycles(self):
        t = self.terminal
        if self.output:
            return max(self.shown_cycles, self.most_passes)
        return max(self.logged_cycles, t.shown_cycles if t else 0, self.most_passes)

    @property
    def cycles_asked(self):
        source = self if self.output else self.terminal
        return source.max_cycles if source else None

    @property
    def megabytes(self):
        if self.output:
            return self.memsize or 0
        if self.last_record:
            return self.last_record[2]
        return self.terminal.memsize or 0 if self.terminal else 0

    @property
    def errors(self):
        if self.output:
            return self.failing_passes
        logged = self.last_record[3] if self.last_record else 0
        return max(logged, self.terminal.failing_passes if self.terminal else 0)

    @property
    def stamps(self):
        if not self.last_record:
            return None, None
        return self.first_record[0], self.last_record[0]

    @property
    def failed(self):
        t = self.terminal
        return bool(self.failure_count or self.torn_failures or self.errors > 0
                    or t and (t.failure_count or t.torn_failures))

    @property
    def verdict(self):
        if self.failed:
            return "FAIL"
        return "INCOMPLETE" if self.why_incomplete() else "PASS"

    def why_incomplete(self):
        """Why the run does not pass, or None."""
        t = self.terminal
        if self.ended:
            return f"interrupted by signal 0x{self.interrupted}"
        if t and t.ended:
            return f"interrupted by signal 0x{t.interrupted}"
        if self.cycles == 0:
            return "no slot pass completed" if self.output else "no cycle record"
        if self.megabytes <= 0:
            return "no memory under test"
        asked = self.cycles_asked or 0
        if 0 < self.cycles < asked:
            return f"{self.cycles} of {asked} cycles done"
        if not self.output and t and asked and self.logged_cycles < asked:
            return f"the log ends after cycle {self.logged_cycles - 1} of {asked}" if self.logged_cycles else \
                "no cycle record"
        return None

    def found_anything(self):
        return self.started or self.records or self.failure_count or self.torn_failures or self.passes

    def take_terminal(self, out):
        """Reads this log run together with `out`, the standard output of the
        same run. The failure reports are the source's that holds more of
        them: the log loses what its buffer held when the phone stopped."""
        self.terminal = out
        self.sources.append(out.file)
        self.settle()
        out.settle()
        if out.failure_count > self.failure_count:
            self.close()
            for name in ("failures", "failure_count", "spool", "bit_reports", "words", "untracked_reports",
                         "unknown_physical", "most_passes"):
                setattr(self, name, getattr(out, name))
            out.spool = None
        self.cut_lines += out.cut_lines
        self.torn_failures = max(self.torn_failures, out.torn_failures)


PARSED_CAP = 4096
# A report's JSON object and text but its line, by its fields: the same for
# a stuck cell's lines pass after pass and run after run.
REPORT_JSON = {}
REPORT_HEADS = {}


def report_json(fields):
    report = REPORT_JSON.get(fields)
    if report is None:
        if len(REPORT_JSON) >= PARSED_CAP:
            REPORT_JSON.clear()
        report = REPORT_JSON[fields] = Failure(0, *fields).as_json()
    return report


def report_head(fields):
    head = REPORT_HEADS.get(fields)
    if head is None:
        if len(REPORT_HEADS) >= PARSED_CAP:
            REPORT_HEADS.clear()
        body = json.dumps(report_json(fields))
        head = REPORT_HEADS[fields] = body[:body.rindex('"line": ') + 8]
    return head


def spooled_fields(text):
    """The Failure fields of a spooled report line."""
    if text.startswith("-ddrTableTest-"):
        m = CHECKSUM.match(text)
        return "ddr_table_value_test", "checksum", None, None, int(m.group(2), 16), int(m.group(3), 16)
    return parse_failure(text)[:6]


class Reports:
    """A run's failure reports, read as often as asked: as JSON objects, or
    as their JSON text, which a stuck cell's repeated lines share but for
    the line number."""

    def __init__(self, run):
        self.run = run

    def __iter__(self):
        for line, fields in self.run.failures:
            report = dict(report_json(fields))
            report["line"] = line
            yield report
        for line, text in self.run.spooled():
            yield Failure(line, *spooled_fields(text)).as_json()

    def json_chunks(self):
        """The reports' JSON texts joined by ", ", a spool block at a time,
        as ASCII bytes."""
        dumps = json.dumps
        kept = [report_head(fields) + str(line) + "}" for line, fields in self.run.failures]
        if kept:
            yield ", ".join(kept).encode("ascii")
        heads = {}
        for chunk in self.run.spooled_chunks():
            texts = []
            append = texts.append
            get = heads.get
            for entry in chunk:
                line, _, text = entry.partition(b" ")
                head = get(text)
                if head is None:
                    if len(heads) >= PARSED_CAP:
                        heads.clear()
                    body = dumps(Failure(0, *spooled_fields(text.decode("ascii"))).as_json())
                    head = heads[text] = body[:body.rindex('"line": ') + 8].encode("ascii")
                append(head + line + b"}")
            if texts:
                yield b", ".join(texts)

REPEATS_CAP = 4096


def parse_failure(text):
    """(test, kind, physical, virtual, found, expected, order in the pass,
    failing bit positions) of a failure line, or None."""
    m = FAILURE.match(text)
    if m is None:
        return None
    test, kind, phys, virt, _, _, found, expected = m.groups()
    found, expected = int(found, 16), int(expected, 16)
    bits = found ^ expected
    return (test, kind, address(phys), address(virt), found, expected,
            (TEST_ORDER.get(test, 4), kind == "invert fill"), [b for b in range(32) if bits >> b & 1])


def hex_or_none(value):
    return None if value is None else f"0x{value:08x}"


def address(text):
    """A "0x%p" field's value; None for "(nil)", the failed lookup."""
    return int(text, 16) if text is not None else None


def open_regular(name):
    """The file opened for reading, or an OSError; a FIFO or a device would
    block the report or never end, so only regular files are read."""
    fd = os.open(name, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    try:
        mode = os.fstat(fd).st_mode
        if stat.S_ISDIR(mode):
            raise IsADirectoryError(21, "Is a directory")
        if not stat.S_ISREG(mode):
            raise OSError(0, "not a regular file")
        return os.fdopen(fd, "rb", buffering=1 << 20)
    except BaseException:
        os.close(fd)
        raise


def is_output(f):
    """Whether a file is ramsweep's standard output: a "PAGE_SIZE=4096" line
    anywhere in it. Scanned in blocks, the file left at its start."""
    tail = b"\n"
    while block := f.read(1 << 20):
        data = tail + block
        at = data.find(b"\nPAGE_SIZE=4096")
        while at >= 0:
            after = data[at + 15:at + 17]
            if after[:1] == b"\n" or after == b"\r\n" or after in (b"", b"\r") and not f.peek(1):
                f.seek(0)
                return True
            at = data.find(b"\nPAGE_SIZE=4096", at + 1)
        tail = data[-17:]
    f.seek(0)
    return False


BLOCK = 1 << 20
PLAIN = bytes([9, 10, *range(0x20, 0x7f)])  # the bytes of plain text
CR_LF = re.compile(rb"\r+\n")
# Besides failure lines and cycle records, the starts of the lines that mean
# something in a settings dump or in standard output: there, every other
# line is a dump value or the screen's echo.
LOOK = re.compile(rb"Slot |Running\.\.\.|RAMSWEEP Ver |Ramsweep Interrupted|Phone Settings$|PAGE_SIZE=4096$"
                  rb"|Pass mem test$|Ln |max_cycles=|printing (?:cycle|memsize): | *ro\.boot\.serialno=|/sys/ram/info=")
LOOK_FIRST = frozenset(b"%c" % c for c in b"SRPLmpr /")  # the first bytes LOOK takes
DIGITS = frozenset(b"%c" % c for c in b"0123456789")
BANNER_LINE = BANNER.encode("ascii")
SLOT_LINE = re.compile(SLOT.pattern.encode("ascii"))


def long_line(body, start):
    """Whether a line from `start` on in `body` (whole lines) is longer than
    LINE_CAP: from each line start, the last line end within LINE_CAP bytes
    is where the next line to look at begins."""
    end = len(body)
    while start < end:
        at = body.rfind(b"\n", start, start + LINE_CAP + 1)
        if at < 0:
            return True
        start = at + 1
    return False


def blocks(f, complain):
    """(number of the first line, bytes of whole lines, each ending in a line
    end) over the whole file, each line at most LINE_CAP bytes: a longer one
    is cut there and named. Read in blocks, so that memory holds one block
    and one line at most."""
    number = 1        # of the first line not yet handed on
    carry = b""       # the start of a line that goes on in the next block
    left_out = 0      # bytes of that line beyond the cap, dropped so far

    def cut(line_number, dropped):
        complain(line_number, f"a line longer than {LINE_CAP} bytes, read up to its first {LINE_CAP}"
                              f" ({dropped} bytes left out)", cut=True)

    while block := f.read(BLOCK):
        end = block.rfind(b"\n")
        if end < 0:  # the carried line goes on through the whole block
            room = LINE_CAP - len(carry)
            if room > 0:
                carry += block[:room]
            left_out += max(len(block) - max(room, 0), 0)
            continue
        head = block.find(b"\n")
        first = carry + block[:head + 1]
        if left_out or len(first) > LINE_CAP + 1:
            cut(number, left_out + len(first) - 1 - LINE_CAP)
            first = first[:LINE_CAP] + b"\n"
        body = first + block[head + 1:end + 1]
        rest = block[end + 1:]
        carry, left_out = rest[:LINE_CAP], max(len(rest) - LINE_CAP, 0)
        if long_line(body, len(first)):
            lines = body.split(b"\n")[:-1]
            for i, line in enumerate(lines):
                if len(line) > LINE_CAP:
                    cut(number + i, len(line) - LINE_CAP)
                    lines[i] = line[:LINE_CAP]
            body = b"\n".join(lines) + b"\n"
        yield number, body
        number += body.count(b"\n")
    if carry or left_out:
        if left_out:
            cut(number, left_out)
        complain(number, "the file ends in the middle of a line")
        yield number, carry + b"\n"


class Reader:
    """Splits one file into runs, handing each to `emit` when it is done;
    names on `warn` what it cannot read."""

    def __init__(self, name, warn, emit):
        self.name = name
        self.warn = warn
        self.emit = emit
        self.run = None
        self.count = 0
        self.in_dump = False
        self.output = False
        self.complaints = 0
        self.last_line = 0  # the last line read into the current run
        self.parsed = {}    # failure line -> its fields

    def complain(self, number, what, cut=False):
        if cut and self.run:
            self.run.cut_lines += 1
        self.complaints += 1
        if self.complaints <= COMPLAINTS_CAP:
            self.warn(f"{self.name}:{number}: {what}")

    def finish(self):
        """Hands on the current run, if it holds anything of a run."""
        run, self.run = self.run, None
        if run is None:
            return
        run.last_line = max(self.last_line, run.first_line)
        run.settle()
        if run.found_anything():
            self.emit(run)
        else:
            run.close()

    def new_run(self, number):
        self.finish()
        self.count += 1
        self.run = Run(self.name, self.count, number, output=self.output, last_line=number)
        return self.run

    def current(self, number):
        """The run a content line belongs to; one begins when the file
        starts in the middle of a run or the last one has ended."""
        if self.run is None or self.run.ended:
            return self.new_run(number)
        return self.run

    def read(self, f):
        """Reads the whole file; the last run is handed on too. Returns the
        number of runs handed on."""
        self.output = is_output(f)
        emitted = 0
        emit = self.emit

        def counting(run):
            nonlocal emitted
            emitted += 1
            emit(run)
        self.emit = counting
        for first, body in blocks(f, self.complain):
            if b"\r" in body:
                body = CR_LF.sub(b"\n", body)  # a terminal's line ends
            lines = body.split(b"\n")
            lines.pop()
            if body.translate(None, PLAIN):
                self.line_by_line(first, lines)
            else:
                self.scan(first, lines)
        if self.complaints > COMPLAINTS_CAP:
            self.warn(f"{self.name}: {self.complaints - COMPLAINTS_CAP} more lines that could not be read")
        self.finish()
        self.emit = emit
        return emitted

    def scan(self, first, lines):
        """Plain-text lines, from line `first` on. The lines that most of a log
        is made of are taken here, without a call per line: a stuck cell's
        failure lines, repeated pass after pass, cycle records, the lines each
        run begins with; the settings dump's values and the screen's echo in
        standard output are passed over. Every other line goes to line()."""
        if not lines:
            return
        line = self.line
        output = self.output
        parsed = self.parsed
        keep_every = KEEP_EVERY_REPORT[0]
        record = RECORD.match
        slot = SLOT_LINE.match
        look = LOOK.match
        for number, t in enumerate(lines, first):
            c = t[:1]
            if c == b"-":
                run = self.run
                if run is None or run.interrupted is not None or (repeat := run.repeats.get(t)) is None:
                    text = t.decode("ascii")
                    f = parsed.get(text) or self.parse_failure(text)
                    if f is None:
                        line(number, text)  # a checksum, or a line cut short
                        continue
                    self.last_line = number
                    self.in_dump = False
                    if run is None or run.interrupted is not None:
                        run = self.current(number)
                    run.add_report(number, t, f)
                    run.pass_failed = True
                    continue
                # A line this run wrote before: a stuck cell's, pass after pass.
                self.in_dump = False
                run.pass_failed = True
                run.failure_count += 1
                if len(run.failures) < FAILURES_KEPT:
                    run.failures.append((number, repeat[6]))
                elif keep_every:
                    (run.spool or run.spool_file()).write(b"%d %s\n" % (number, t))
                repeat[2] += 1
                word = repeat[0]
                if word is not None:
                    pass_mark = run.passes if output else run.records
                    order = repeat[1]
                    if word.last_pass != pass_mark or order <= word.last_order:
                        word.passes_failed += 1
                        word.pass_bits = 0
                        if word.passes_failed > run.most_passes:
                            run.most_passes = word.passes_failed
                    word.last_order, word.last_pass = order, pass_mark
                    new = repeat[5] & ~word.pass_bits
                    if new:
                        word.pass_bits |= new
                        bit_passes = word.bit_passes
                        for b in range(new.bit_length()):
                            if new >> b & 1:
                                bit_passes[b] = bit_passes.get(b, 0) + 1
                continue
            if c in DIGITS:
                text = t.decode("ascii")
                m = record(text)
                if m is None:
                    # Known nowhere: a status line of the screen's ring
                    # ("56 MB allocated in 2 slots") or a line to be named.
                    if not (self.in_dump or output or len(text) <= STATUS_WIDTH and not TORN_ANY.search(text)):
                        line(number, text)
                else:
                    self.last_line = number
                    self.in_dump = False
                    self.record(number, m)
                continue
            if not t:
                continue  # nothing but its line end, wherever it is
            if self.in_dump or output:
                # A value of the settings dump, the screen's echo, the
                # start-up lines: passed over.
                if c == b"/":
                    if self.in_dump and t.startswith(b"/sys/ram/info="):
                        self.in_dump = False  # the dump's last line
                    continue
                if c not in LOOK_FIRST or look(t) is None:
                    continue
            if t == b"Running...":
                self.last_line = number
                self.in_dump = False
                self.new_run(number).started = True
            elif c == b"S" and slot(t):
                self.last_line = number
                self.in_dump = False
                self.current(number).slots += 1
            elif t == BANNER_LINE:
                self.last_line = number
                run = self.run
                if run is None or run.ended or run.banner or run.records:
                    run = self.new_run(number)
                run.started = run.banner = True
                self.in_dump = False
            elif t == b"Phone Settings":
                self.last_line = number
                self.in_dump = True
                self.current(number)
            elif self.in_dump and c == b" ":
                m = SERIAL.match(t.decode("ascii"))
                run = self.run
                if m and run and run.serial is None:
                    run.serial = m.group(1)
            else:
                line(number, t.decode("ascii"))
        self.last_line = number

    def parse_failure(self, text):
        """A failure line's fields, or None; kept by the line's text, as a
        stuck cell writes the same lines pass after pass."""
        f = parse_failure(text)
        if f is not None:
            if len(self.parsed) >= PARSED_CAP:
                self.parsed.clear()
            self.parsed[text] = f
        return f

    def record(self, number, m):
        stamp, cycle, _, memsize, _, errcnt, _ = m.groups()
        cycle = int(cycle)
        run = self.run
        if run and run.last_record and cycle <= run.last_record[1]:
            run = self.new_run(number)  # a run whose first pass never came
        run = run if run and not run.ended else self.current(number)
        record = (stamp, cycle, int(memsize), int(errcnt))
        run.first_record = run.first_record or record
        run.last_record = record
        run.records += 1

    def line_by_line(self, first, lines):
        """A block with bytes that are not plain text: the lines that hold
        them are named, the others scanned as in a plain block."""
        start = 0
        for i, raw in enumerate(lines):
            if BINARY.search(raw):
                self.scan(first + start, lines[start:i])
                self.complain(first + i, f"binary bytes in the line: {raw[:40]!r}")
                start = i + 1
        self.scan(first + start, lines[start:])

    def line(self, number, text):
        # A torn line holds the start of another: read on from there, in a
        # loop, so that no line's content decides how deep the call goes.
        while True:
            self.last_line = number
            if self.known(number, text):
                return
            if self.in_dump:
                return  # /proc/cpuinfo's lines, or a value of the settings dump
            if self.output:
                return  # start-up lines, the screen echo and the like
            if text == "":
                return  # the interruption's second line end
            if len(text) <= STATUS_WIDTH and not TORN_ANY.search(text):
                return  # a status line of the screen's ring
            inner = STARTS.search(text, 1)
            self.unreadable(number, text[:inner.start()] if inner else text)
            if not inner:
                return
            text = text[inner.start():]

    def unreadable(self, number, head):
        """A line that ramsweep does not write whole: a cut-off line with the
        next one appended, a cut-off line, or something else."""
        what = next((w for w, begins in TORN if begins.search(head)), None)
        if what:
            self.complain(number, f"{what} cut short: {head[:60]!r}")
            if what == "a failure line":
                self.current(number).torn_failures += 1
        else:
            self.complain(number, f"not a line that ramsweep writes: {head[:60]!r}")

    def run_line(self, number, text):
        """A start of a run, a failure, a cycle record, a slot line or the
        interruption line, taken into its run."""
        first = text[:1]
        run = self.run
        if first == "-":
            f = self.parsed.get(text) or self.parse_failure(text)
            if f:
                run = self.current(number)
                run.add_report(number, text, f)
                run.pass_failed = True
                return True
            m = CHECKSUM.match(text)
            if m:
                run = self.current(number)
                found, expected = int(m.group(2), 16), int(m.group(3), 16)
                run.add_report(number, text, ("ddr_table_value_test", "checksum", None, None, found, expected,
                                              (4, False), [b for b in range(32) if (found ^ expected) >> b & 1]))
                run.pass_failed = True
                return True
            return False
        if first.isdigit():
            m = RECORD.match(text)
            if not m:
                return False
            self.record(number, m)
            return True
        if first == "S":
            if SLOT.match(text):
                self.current(number).slots += 1
                return True
            return False
        if first == "R":
            if text == "Running...":
                self.new_run(number).started = True
                return True
            if text == BANNER:
                if run is None or run.ended or run.banner or run.records:
                    run = self.new_run(number)
                run.started = run.banner = True
                return True
            m = INTERRUPTED.match(text)
            if m:
                self.current(number).interrupted = m.group(1)
                return True
        return False

    def known(self, number, text):
        if self.output:
            if text.startswith("printing "):
                if self.run and text.startswith("printing cycle: "):
                    m = CYCLE_ROW.match(text)
                    if m:
                        self.run.cycle_shown = max(self.run.cycle_shown, int(m.group(1)))
                    return bool(m)
                if self.run and text.startswith("printing memsize: "):
                    m = MEMSIZE_ROW.match(text)
                    if m:
                        self.run.memsize = int(m.group(1))
                    return bool(m)
                return False
            if text == "PAGE_SIZE=4096":
                self.new_run(number).started = True
                return True
        if text == "Phone Settings":
            self.in_dump = True
            self.current(number)
            return True
        if self.run_line(number, text):
            self.in_dump = False  # the settings dump has ended
            return True
        run = self.run
        if self.in_dump:
            m = SERIAL.match(text)
            if m and run and run.serial is None:
                run.serial = m.group(1)
            if text.startswith("/sys/ram/info="):
                self.in_dump = False  # the dump's last line
            return bool(m) or text.startswith("/")
        if self.output and run:
            if text == "Pass mem test":
                run.passes += 1
                run.failing_passes += run.pass_failed
                run.pass_failed = False
                return True
            if text.startswith("Ln ") and MEMMAIN_TRACE.match(text):
                run.pass_failed = True
                return True
            if text.startswith("max_cycles="):
                m = LIMITS.match(text)
                if m:
                    run.max_cycles = max(int(m.group(1)), 0)
                    return True
        return False


def read_file(name, warn, emit):
    """Reads one file, handing each run to `emit`. Returns the number of runs,
    or raises OSError when the file cannot be read."""
    with open_regular(name) as f:
        return Reader(name, warn, emit).read(f)
