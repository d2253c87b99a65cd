"""One run as the reader builds it: what its lines said (cycle records,
slot passes, the settings dump's serial, the interruption), its failure
reports (the first FAILURES_KEPT in memory, the rest spooled to a temporary
file when they are to be written out) and what they add up to per failing
word: the passes it failed in and which way its bits read."""
import json
import os
import tempfile
from dataclasses import dataclass, field

from .lines import CHECKSUM, CHECKSUM_ORDER, FAILURE, PAGE, TEST_ORDER

FAILURES_KEPT = 1000   # failure reports a run keeps in memory; the rest are spooled
WORDS_CAP = 65536      # failing words (and pages) a run tells apart; beyond, only counted
REPEATS_CAP = 4096     # distinct failure lines a run remembers as seen before
ROWS_CAP = 4096        # rows of them a run remembers (see Row)
PARSED_CAP = 4096      # parsed lines and their JSON kept for reuse
SPOOL_BLOCK = 1 << 16  # bytes of spool read at a time
OUT_CHUNK = 1 << 20    # bytes of reports' JSON written at a time


def hex_or_none(value):
    return None if value is None else f"0x{value:08x}"


def address(text):
    """A "0x%p" field's value; None for "(nil)", the failed lookup."""
    return int(text, 16) if text is not None else None


def bit_positions(mask):
    return [b for b in range(32) if mask >> b & 1]


def failure_fields(m):
    """(test, kind, physical, virtual, found, expected, order in the pass,
    failing bit positions) of a failure line's match."""
    test, kind, phys, virt, _, _, found, expected = m.groups()
    test, kind, found, expected = test.decode("ascii"), kind.decode("ascii"), int(found, 16), int(expected, 16)
    return (test, kind, address(phys), address(virt), found, expected,
            (TEST_ORDER.get(test, 4), kind == "invert fill"), bit_positions(found ^ expected))


def checksum_fields(m):
    """The same of a table checksum line's match: a report without an address."""
    found, expected = int(m.group(2), 16), int(m.group(3), 16)
    return ("ddr_table_value_test", "checksum", None, None, found, expected, CHECKSUM_ORDER,
            bit_positions(found ^ expected))


def report_fields(text):
    """The fields of a failure or checksum line that the reader took (its
    bytes)."""
    m = FAILURE.match(text)
    return failure_fields(m) if m else checksum_fields(CHECKSUM.match(text))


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


@dataclass(slots=True, eq=False)
class Repeat:
    """A failure line already seen in this run, as a stuck cell writes the
    same line pass after pass: what it adds is known, and only counted
    until settle() adds it up."""
    word: Word | None        # None: a checksum, or a word beyond WORDS_CAP
    order: tuple             # its place in a pass (TEST_ORDER)
    mask: int                # its failing bits
    bits: list               # the same as positions
    no_physical: bool        # the page map lookup failed
    fields: tuple            # (test, kind, physical, virtual, found, expected)
    times: int = 0           # seen again since the last settle()


@dataclass(slots=True, eq=False)
class Row:
    """A row of failure lines seen before, one after another, as a stuck
    cell writes the same ones between two cycle records: what the row did
    to its words when each of them began a pass with it, which is what it
    does again whenever it comes so."""
    keys: tuple      # the lines' bytes
    fields: list     # their fields (test, kind, physical, virtual, found, expected)
    counts: list     # (Repeat, times in the row)
    words: list      # (Word, passes added, its last order, its bits of the pass, [(bit, passes added)])
    number: int      # its place among the run's rows, for the spool


@dataclass(slots=True)
class Run:
    file: str
    number: int
    first_line: int
    output: bool = False          # from standard output rather than the log
    last_line: int = 0
    keep_every: bool = True       # every report is kept for writing out, beyond FAILURES_KEPT in the spool
    count: int = 1                # runs this one stands for: a row of runs that held nothing but their start
    last_start: int = 0           # in such a row, the line of the last run's start
    started: bool = False         # "Running..." or the banner seen
    banner: bool = False
    serial: str | None = None
    records: int = 0              # cycle records seen
    first_record: tuple | None = None   # (stamp, cycle, memsize, errcnt)
    last_record: tuple | None = None
    failures: list = field(default_factory=list)  # the first FAILURES_KEPT reports: (line, Failure fields)
    failure_count: int = 0
    spool: object = None          # the reports beyond FAILURES_KEPT: "LINE TEXT", or "LINE @ROW" for a row
    torn_failures: int = 0
    interrupted: str | None = None
    cut_lines: int = 0            # lines longer than the cap, read up to it
    most_passes: int = 0          # the most passes any one word failed in
    repeats: dict = field(default_factory=dict)  # failure line (bytes) -> Repeat
    repeated_rows: dict = field(default_factory=dict)  # the lines of a row -> Row, while its repeats are current
    row_list: list = field(default_factory=list)       # every Row made, by number
    # What the failure reports add up to, kept as they come:
    bit_reports: list = field(default_factory=lambda: [0] * 32)
    words: dict = field(default_factory=dict)  # word address -> Word, at most WORDS_CAP
    untracked_reports: int = 0    # reports of words beyond WORDS_CAP
    unknown_physical: int = 0     # reports whose page map lookup failed
    # Standard output only:
    limits: int | None = None     # max_cycles= as printed, None before its line
    slots: int = 0
    passes: int = 0
    failing_passes: int = 0
    pass_failed: bool = False
    memsize: int | None = None
    cycle_rows: int = 0           # cycle rows seen
    cycle_shown: int = 0          # the highest cycle row shown
    errors_shown: int = 0         # the highest error count on the cycle row
    duration: int = 0             # the longest duration the screen showed, in seconds
    start_failure: str | None = None  # what ramsweep gave up on at start-up
    last_text: str | None = None  # the last line said (reader.last_said), made safe to show
    # A log's last run read together with the standard output of the same run:
    terminal: "Run | None" = None
    sources: list = field(default_factory=list)

    def __post_init__(self):
        self.sources = [self.file]

    @property
    def ended(self):
        return self.interrupted is not None

    # Failure reports.
    def keep(self, line, key, fields):
        """Counts a report and keeps it, in memory or in the spool."""
        self.failure_count += 1
        if len(self.failures) < FAILURES_KEPT:
            self.failures.append((line, fields[:6]))
        elif self.keep_every:
            self.spooled(b"%d %s\n" % (line, key))

    def spooled(self, entry):
        if self.spool is None:
            self.spool = tempfile.TemporaryFile("w+b")
        self.spool.write(entry)

    def add_report(self, line, key, fields):
        """A failure line first seen in this run: `key` its bytes, `fields`
        as failure_fields gives them."""
        self.pass_failed = True
        self.keep(line, key, fields)
        test, kind, physical, virtual, found, expected, order, bits = fields
        counts = self.bit_reports
        for b in bits:
            counts[b] += 1
        word = None
        if kind != "checksum":
            if physical is None:
                self.unknown_physical += 1
                at = ("virt", virtual)
            else:
                at = physical
            word = self.words.get(at)
            if word is None and len(self.words) < WORDS_CAP:
                word = self.words[at] = Word(physical, virtual)
            if word is None:
                self.untracked_reports += 1
            else:
                word.reports += 1
                word.read_0 |= expected & ~found
                word.read_1 |= found & ~expected
                self.passed(word, order, found ^ expected)
        if len(self.repeats) >= REPEATS_CAP:
            self.settle()
        self.repeats[key] = Repeat(word, order, found ^ expected, bits, kind != "checksum" and physical is None,
                                   fields[:6])

    def again(self, line, key, repeat):
        """A failure line seen before in this run: kept, and its pass
        counted; the rest it adds is counted in the repeat."""
        self.pass_failed = True
        self.keep(line, key, repeat.fields)
        repeat.times += 1
        if repeat.word is not None:
            self.passed(repeat.word, repeat.order, repeat.mask)

    def repeated(self, first, keys):
        """`keys`, failure lines that this run wrote before, one after
        another from line `first` on, once its first FAILURES_KEPT reports
        are kept: taken at once when the same row began a pass of each of
        its words before and does so again; otherwise one by one, and the
        row remembered when it began a pass of each word."""
        pass_mark = self.passes if self.output else self.records
        key = tuple(keys)
        row = self.repeated_rows.get(key)
        if row is not None and all(w.last_pass != pass_mark for w, *_ in row.words):
            self.pass_failed = True
            self.failure_count += len(keys)
            if self.keep_every:
                self.spooled(b"%d @%d\n" % (first, row.number))
            for repeat, times in row.counts:
                repeat.times += times
            for word, passes, order, bits, bit_passes in row.words:
                word.passes_failed += passes
                word.last_order, word.last_pass, word.pass_bits = order, pass_mark, bits
                for b, n in bit_passes:
                    word.bit_passes[b] = word.bit_passes.get(b, 0) + n
                if word.passes_failed > self.most_passes:
                    self.most_passes = word.passes_failed
            return
        repeats = [self.repeats[k] for k in keys]
        words = list(dict.fromkeys(r.word for r in repeats if r.word is not None))
        fresh = len(self.row_list) < ROWS_CAP and all(w.last_pass != pass_mark for w in words)
        before = [(w.passes_failed, dict(w.bit_passes)) for w in words] if fresh else ()
        for i, (k, repeat) in enumerate(zip(keys, repeats)):
            self.again(first + i, k, repeat)
        if fresh:
            counts = {}
            for repeat in repeats:
                counts[repeat] = counts.get(repeat, 0) + 1
            row = Row(key, [r.fields for r in repeats], list(counts.items()),
                      [(w, w.passes_failed - passes, w.last_order, w.pass_bits,
                        [(b, n - bits.get(b, 0)) for b, n in w.bit_passes.items() if n != bits.get(b, 0)])
                       for w, (passes, bits) in zip(words, before)], len(self.row_list))
            self.repeated_rows[key] = row
            self.row_list.append(row)

    def passed(self, word, order, bits):
        """The pass rule: a report opens a new pass of its word unless it
        comes later in the pass's order than the word's last report in the
        same pass (the same cycle record, or the same "Pass mem test"
        count). Counts the passes the word and each of its bits failed in."""
        pass_mark = self.passes if self.output else self.records
        # A word's first report opens a pass: its last_pass is None then.
        if word.last_pass != pass_mark or order <= word.last_order:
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

    def settle(self):
        """Adds up the repeated lines counted since the last call; the rows
        made of them are let go with them (the spool still names them)."""
        if not self.repeats:  # most runs: no failure line; and rows are made of repeats only
            return
        self.repeated_rows.clear()
        counts = self.bit_reports
        for repeat in self.repeats.values():
            n = repeat.times
            if not n:
                continue
            for b in repeat.bits:
                counts[b] += n
            if repeat.no_physical:
                self.unknown_physical += n
            if repeat.word is None:
                if repeat.fields[1] != "checksum":
                    self.untracked_reports += n
            else:
                repeat.word.reports += n
        self.repeats.clear()

    def all_failures(self):
        """Every failure report as its JSON object, in the order read."""
        return Reports(self)

    def spooled_chunks(self):
        """The spooled reports in lists of b"LINE TEXT", a block at a time."""
        if self.spool is None:
            return
        spool = self.spool
        spool.flush()
        spool.seek(0)
        carry = b""
        while block := spool.read(SPOOL_BLOCK):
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
        logged = self.last_record[1] + 1 if self.last_record else 0  # logged_cycles, at hand
        return max(logged, t.shown_cycles if t else 0, self.most_passes)

    @property
    def megabytes(self):
        if self.output:
            return self.memsize or 0
        if self.last_record:
            return self.last_record[2]
        return self.terminal.memsize or 0 if self.terminal else 0

    @property
    def output_errors(self):
        """Failing slot passes that standard output shows: its trace lines,
        or the error count of the screen's cycle row."""
        return max(self.failing_passes, self.errors_shown)

    @property
    def errors(self):
        if self.output:
            return self.output_errors
        logged = self.last_record[3] if self.last_record else 0
        return max(logged, self.terminal.output_errors if self.terminal else 0)

    @property
    def stamps(self):
        if not self.last_record:
            return None, None
        return self.first_record[0], self.last_record[0]

    def bad_pages(self, pages=None):
        """The physical pages of its failing words, added to `pages` (a set)."""
        mine = {w.physical & ~(PAGE - 1) for w in self.words.values() if w.physical is not None}
        return mine if pages is None else pages | mine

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


# A report's JSON object and its JSON text but its line number, by its
# fields: the same for a stuck cell's lines pass after pass and run after run.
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
    """The report's JSON text up to its line number, as ASCII bytes."""
    head = REPORT_HEADS.get(fields)
    if head is None:
        if len(REPORT_HEADS) >= PARSED_CAP:
            REPORT_HEADS.clear()
        body = json.dumps(report_json(fields))
        head = REPORT_HEADS[fields] = body[:body.rindex('"line": ') + 8].encode("ascii")
    return head


class Reports:
    """A run's failure reports, read as often as asked: as JSON objects, as
    their JSON text, which a stuck cell's repeated lines share but for the
    line number, or as their fields."""

    def __init__(self, run):
        self.run = run

    def numbered(self):
        """(line number, fields) of every report, in the order read."""
        yield from self.run.failures
        rows = self.run.row_list
        for chunk in self.run.spooled_chunks():
            for entry in chunk:
                line, _, text = entry.partition(b" ")
                if text[:1] == b"@":
                    yield from enumerate(rows[int(text[1:])].fields, int(line))
                else:
                    yield int(line), report_fields(text)[:6]

    def __iter__(self):
        for line, fields in self.numbered():
            report = dict(report_json(fields))
            report["line"] = line
            yield report

    def fields(self):
        """The reports' fields (test, kind, physical, virtual, found,
        expected), in the order read."""
        if self.run.spool is None:
            return (fields for _, fields in self.run.failures)
        return (fields for _, fields in self.numbered())

    def json_chunks(self):
        """The reports' JSON texts joined by ", ", about OUT_CHUNK bytes at a
        time, as ASCII bytes."""
        kept = [report_head(fields) + b"%d}" % line for line, fields in self.run.failures]
        if kept:
            yield b", ".join(kept)
        if self.run.spool is None:  # most runs: nothing beyond what is kept
            return
        heads = {}
        rows = {}  # a row's number -> its reports' JSON, with "%d" for their line numbers
        row_list = self.run.row_list
        texts, size = [], 0
        for chunk in self.run.spooled_chunks():
            for entry in chunk:
                line, _, text = entry.partition(b" ")
                if text[:1] == b"@":
                    number = int(text[1:])
                    row = rows.get(number)
                    if row is None:
                        if len(rows) >= PARSED_CAP:
                            rows.clear()
                        fields = row_list[number].fields
                        row = rows[number] = (b", ".join(report_head(f) + b"%d}" for f in fields), len(fields))
                    first = int(line)
                    text = row[0] % tuple(range(first, first + row[1]))
                else:
                    head = heads.get(text)
                    if head is None:
                        if len(heads) >= PARSED_CAP:
                            heads.clear()
                        head = heads[text] = report_head(report_fields(text)[:6])
                    text = head + line + b"}"
                texts.append(text)
                size += len(text)
                if size >= OUT_CHUNK:
                    yield b", ".join(texts)
                    texts, size = [], 0
        if texts:
            yield b", ".join(texts)
