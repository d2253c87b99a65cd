"""Reads what ramsweep left behind, one line at a time, into runs.

A file is a test log (/cache/ramsweep.log, every run appended to it) or what
ramsweep printed on its standard output (told apart by its "PAGE_SIZE=4096"
start-up line). Every line's kind comes from the table in lines.py, in the
fast scan of a plain block and in the careful path of an odd line alike.
Nothing here holds more than one line of a file: a line is cut at LINE_CAP
bytes, a run keeps at most FAILURES_KEPT failure reports in memory and at
most WORDS_CAP failing words, and a run is handed on as soon as the next
one begins; a row of runs that hold nothing but their start line is handed
on as one entry that counts them."""
import io
import os
import re
import stat
from itertools import islice

from . import lines as fmt
from .run import FAILURES_KEPT, PARSED_CAP, Run, checksum_fields, failure_fields
from .verdict import ReportFailed
from .visible import visible

LINE_CAP = 4096        # ramsweep's longest line (a cycle record with 16 zones) is under 400 bytes
COMPLAINTS_CAP = 100   # unreadable lines named per file; beyond, only counted
QUIET_CAP = 4096       # status lines remembered
BLOCK = 1 << 20
BINARY = re.compile(rb"[^\t\x20-\x7e]")
PLAIN = bytes([9, 10, *range(0x20, 0x7f)])  # the bytes of plain text
CR_LF = re.compile(rb"\r+\n")
START = fmt.BY_NAME["run start"].exact.encode("ascii")
# Runs that hold nothing but their start line, one after another (a phone
# that restarts as soon as the test begins), after a line end: taken a row
# at a time.
BARE_STARTS = re.compile(rb"\n(?:%s\n){2,}" % re.escape(START))


def open_regular(name, follow=True):
    """The file opened for reading, or an OSError. A FIFO or a device would
    block the report or never end, so only regular files are read; with
    `follow` false a symbolic link is refused at the open itself, so that
    one swapped in after the folder was listed is not followed either."""
    flags = os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC | (0 if follow else os.O_NOFOLLOW)
    fd = os.open(name, flags)
    try:
        mode = os.fstat(fd).st_mode
        if stat.S_ISDIR(mode):
            raise IsADirectoryError(21, "Is a directory")
        if not stat.S_ISREG(mode):
            raise OSError(0, "not a regular file")
        return os.fdopen(fd, "rb", buffering=BLOCK)
    except BaseException:
        os.close(fd)
        raise


def is_output(f):
    """Whether a file is ramsweep's standard output: a "PAGE_SIZE=4096" line
    anywhere in it. Scanned in blocks, the file left at its start."""
    tail = b"\n"
    while block := f.read(BLOCK):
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


def last_said(body):
    """The last line ramsweep said in these whole lines, made safe to show:
    not blank, not a location line, not the session's status line; None
    when there is none. Looked for from the end."""
    end = len(body) - 1  # the last line's line end
    while end >= 0:
        start = body.rfind(b"\n", 0, end) + 1
        line = body[start:end].strip()
        if line and not fmt.LOCATION.match(line) and not fmt.SESSION_STATUS.match(line):
            return visible(line.decode("utf-8", "replace"))
        end = start - 1
    return None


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
        body = b"".join((first, memoryview(block)[head + 1:end + 1]))  # the block copied once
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
    names on `warn` what it cannot read, once the file has shown a line of
    ramsweep's: no line of a file that is not ramsweep's is ever shown.

    `keep_every`: every failure report is to be written out (the JSON lines,
    the text with --all), so those beyond FAILURES_KEPT are spooled.
    `output`: the file is standard output whatever it holds (a terminal
    transcript that a start-up failure cut short of its first line)."""

    def __init__(self, name, warn, emit, keep_every=True, output=None):
        self.name = name
        self.shown = visible(name)
        self.warn = warn
        self.emit = emit
        self.keep_every = keep_every
        self.forced_output = output
        self.run = None
        self.count = 0
        self.emitted = 0
        self.in_dump = False
        self.output = False
        self.bare = False       # the current run holds nothing but its start line
        self.bare_row = None    # the runs before it that held nothing but theirs, as one Run
        self.ramsweeps = False  # a line of ramsweep's was seen
        self.held = []          # complaints until then
        self.complaints = 0
        self.last_line = 0      # the last line read into the current run
        self.parsed = {}        # failure line -> its fields
        self.last_text = None   # standard output's last line said (last_said())
        self.table = {}         # first byte of a line -> (match, entry) of the kinds it may be (see entries())
        self.dump_table = {}    # the same inside the settings dump
        self.quiet = set()      # status lines seen (line()), passed over at once when they come again

    # Complaints.
    def complain(self, number, what, cut=False):
        if cut and self.run:
            self.run.cut_lines += 1
            self.bare = False
        self.complaints += 1
        if self.complaints > COMPLAINTS_CAP:
            return
        message = f"{self.shown}:{number}: {what}"
        if self.ramsweeps:
            self.warn(message)
        else:
            self.held.append(message)

    def is_ramsweeps(self):
        """The file has shown a line of ramsweep's: what was held is named."""
        self.ramsweeps = True
        for message in self.held:
            self.warn(message)
        self.held = []

    # Runs.
    def hand_on(self, run):
        self.emitted += run.count
        self.emit(run)

    def flush_bare(self):
        row, self.bare_row = self.bare_row, None
        if row is not None:
            self.hand_on(row)

    def finish(self):
        """Hands on the current run, if it holds anything of a run."""
        run, self.run = self.run, None
        if run is None:
            self.flush_bare()
            return
        run.last_line = max(self.last_line, run.first_line)
        run.settle()
        if self.bare:
            self.bare = False
            self.join_bare(run)
            self.flush_bare()
            return
        self.flush_bare()
        if run.found_anything():
            self.hand_on(run)
        else:
            run.close()

    def join_bare(self, run):
        """A run that held nothing but its start joins the row before it."""
        row = self.bare_row
        if row is None:
            self.bare_row = run
            run.last_start = run.first_line
        else:
            row.count += 1
            row.last_start = run.first_line
            row.last_line = run.last_line

    def new_run(self, number):
        self.finish()
        self.count += 1
        self.run = Run(self.name, self.count, number, output=self.output, last_line=number,
                       keep_every=self.keep_every)
        return self.run

    def current(self, number):
        """The run a content line belongs to; one begins when the file
        starts in the middle of a run or the last one has ended."""
        self.bare = False
        run = self.run
        if run is None or run.interrupted is not None:  # not run.ended: this is on every line's way
            return self.new_run(number)
        return run

    # Reading.
    def read(self, f):
        """Reads the whole file; the last run is handed on too. Returns the
        number of runs handed on."""
        self.output = is_output(f) if self.forced_output is None else self.forced_output
        where = fmt.OUTPUT if self.output else fmt.LOG
        self.table = self.entries(fmt.kinds(where, False))
        self.dump_table = self.entries(fmt.kinds(where, True))
        self.leads = fmt.LEADS_OUTPUT if self.output else fmt.LEADS_LOG
        for first, body in blocks(f, self.complain):
            if b"\r" in body:
                body = CR_LF.sub(b"\n", body)  # a terminal's line ends
            self.block(first, body)
            if self.output:
                self.last_text = last_said(body) or self.last_text
        if self.output and self.run is not None:
            self.run.last_text = self.last_text
        if self.complaints > COMPLAINTS_CAP and self.ramsweeps:
            self.warn(f"{self.shown}: {self.complaints - COMPLAINTS_CAP} more lines that could not be read")
        self.finish()
        return self.emitted

    def block(self, first, body):
        """A block of whole lines, from line `first` on: each row of bare run
        starts in it counted at once, the other lines read one by one."""
        if START + b"\n" + START not in body:
            self.lines(first, body)
            return
        text = b"\n" + body  # every line after a line end: an offset in it is one past the body's
        at = 0
        for m in BARE_STARTS.finditer(text):
            head = m.start() + len(START) + 1  # the row's first start is read as any line is
            end = m.end() - 1
            first = self.lines(first, body[at:head])
            starts = text.count(b"\n", head, end)
            self.take_starts(first, starts)
            first += starts
            at = end
        self.lines(first, body[at:])

    def lines(self, first, body):
        """Lines one by one; returns the number of the line after them."""
        lines = body.split(b"\n")
        lines.pop()
        if body.translate(None, PLAIN):
            self.line_by_line(first, lines)
        else:
            self.scan(first, lines)
        return first + len(lines)

    def scan(self, first, lines):
        """Plain-text lines, from line `first` on. A failure line that this
        run wrote before (a stuck cell's, pass after pass) is counted without
        being read again; inside a settings dump and in standard output a
        line that does not begin as one of ramsweep's is passed over by its
        first bytes; every other line finds its kind in the table."""
        if not lines:
            return
        output = self.output
        leads = self.leads
        table, dump_table, quiet = self.table, self.dump_table, self.quiet
        number = first
        count = len(lines)
        it = enumerate(lines, first)
        for number, t in it:
            c = t[:1]
            if c == b"-":
                run = self.run
                if run is not None and run.interrupted is None and (repeat := run.repeats.get(t)) is not None:
                    self.in_dump = False
                    if len(run.failures) >= FAILURES_KEPT:
                        # A stuck cell's lines, pass after pass: a row of them at once.
                        get = run.repeats.get
                        at = end = number - first + 1
                        while end < count and get(lines[end]) is not None:
                            end += 1
                        if end > at:
                            run.repeated(number, lines[at - 1:end])
                            number += end - at
                            next(islice(it, end - at - 1, None), None)
                            self.last_line = number
                            continue
                    self.last_line = number
                    run.again(number, t, repeat)
                    continue
                fields = self.parsed.get(t)
                if fields is not None:  # read in an earlier run
                    self.last_line = number
                    self.in_dump = False
                    self.bare = False
                    self.take_report(number, t, fields)
                    continue
            elif not t:
                continue  # nothing but its line end, wherever it is
            elif self.in_dump or output:
                # A value of the settings dump, the screen's echo, the
                # start-up lines: passed over, and the lines after it that
                # are too, in a loop of their own. The line that ends it is
                # found by its kind below (a failure line as well: the two
                # ways above are shortcuts of that).
                lead = leads.get(c)
                if lead is None or not t.startswith(lead):
                    for number, t in it:
                        c = t[:1]
                        lead = leads.get(c)
                        if lead is not None and t.startswith(lead):
                            break
                    else:
                        break
            for match, entry in (dump_table if self.in_dump else table).get(c, ()):
                m = match(t)
                if m:
                    break
            else:
                if t in quiet:  # a status line seen before: line() would pass it over again
                    self.last_line = number
                else:
                    self.line(number, t)
                continue
            take, ends_dump, start = entry  # took(), inline: the way of most lines
            self.last_line = number
            if ends_dump:
                self.in_dump = False
            if not start:
                self.bare = False
            if not self.ramsweeps:
                self.is_ramsweeps()
            take(number, m, t)
        self.last_line = number

    def entry(self, kind):
        """What the scan needs of a kind, at hand: (the method that takes
        it, whether it ends the settings dump, whether it starts a run)."""
        return getattr(self, "take_" + kind.take), kind.ends_dump, kind.start

    def entries(self, kinds):
        """First byte -> ((match, entry), ...) of the kinds a line may be: a
        match of the line's bytes, or for a kind of one form the line
        compared with it (True); false when it is not of the kind."""
        table = {}
        for kind in kinds:
            match = kind.exact.encode("ascii").__eq__ if kind.exact else kind.match
            for c in {lead[:1] for lead in kind.leads}:
                table.setdefault(c.encode("ascii"), []).append((match, self.entry(kind)))
        return {first: tuple(entries) for first, entries in table.items()}

    def known(self, number, t):
        """Takes a line (its bytes) into its run by its kind, one of those
        its first byte may begin; False for a line of no kind, which goes
        the careful way (line())."""
        for match, entry in (self.dump_table if self.in_dump else self.table).get(t[:1], ()):
            m = match(t)
            if m:
                self.took(number, entry, m, t)
                return True
        return False

    def took(self, number, entry, m, t):
        """What every line of ramsweep's does, whatever its kind, and what
        its kind does."""
        take, ends_dump, start = entry
        self.last_line = number
        if ends_dump:
            self.in_dump = False
        if not start:
            self.bare = False
        if not self.ramsweeps:
            self.is_ramsweeps()
        take(number, m, t)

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
        """A line of no kind: a status line of the screen's ring, a value of
        the settings dump, the screen's echo, or a line that was torn. A
        torn line holds the start of another: read on from there, in a loop,
        so that no line's content decides how deep the call goes."""
        while True:
            self.last_line = number
            if self.in_dump or self.output or not text:
                return
            if len(text) <= fmt.STATUS_WIDTH and not fmt.TORN_ANY.search(text):
                if len(self.quiet) >= QUIET_CAP:
                    self.quiet.clear()
                self.quiet.add(text)
                return  # a status line of the screen's ring
            inner = fmt.STARTS.search(text, 1)
            self.unreadable(number, text[:inner.start()] if inner else text)
            if not inner:
                return
            text = text[inner.start():]
            if self.known(number, text):
                return

    def unreadable(self, number, head):
        """A line that ramsweep does not write whole: a cut-off line with the
        next one appended, a cut-off line, or something else."""
        kind = next((kind for kind, begins in fmt.TORN if begins(head)), None)
        shown = head[:60].decode("ascii")  # plain text: the lines with other bytes were named as binary
        if kind is None:
            self.complain(number, f"not a line that ramsweep writes: {shown!r}")
            return
        if not self.ramsweeps:
            self.is_ramsweeps()
        self.complain(number, f"{kind.called} cut short: {shown!r}")
        if kind.name == "failure":
            self.current(number).torn_failures += 1

    # What each kind of line does to a run (lines.KINDS names these).
    def take_failure(self, number, m, text):
        self.take_report(number, text, failure_fields(m))

    def take_checksum(self, number, m, text):
        self.take_report(number, text, checksum_fields(m))

    def take_report(self, number, key, fields):
        """A failure report, its line's fields read; kept by the line's
        bytes, as a stuck cell writes the same lines run after run."""
        if len(self.parsed) >= PARSED_CAP:
            self.parsed.clear()
        self.parsed[key] = fields
        run = self.current(number)
        repeat = run.repeats.get(key)
        if repeat is None:
            run.add_report(number, key, fields)
        else:
            run.again(number, key, repeat)

    def take_record(self, number, m, text):
        stamp, cycle, memsize, errcnt = m.groups()
        cycle = int(cycle)
        run = self.run
        if run is None or run.interrupted is not None or run.last_record and cycle <= run.last_record[1]:
            run = self.new_run(number)  # or a run whose first pass never came
        record = (stamp.decode("ascii"), cycle, int(memsize), int(errcnt))
        run.first_record = run.first_record or record
        run.last_record = record
        run.records += 1

    def take_slot(self, number, m, text):
        self.current(number).slots += 1

    def take_running(self, number, m, text):
        if self.bare:
            self.take_starts(number, 1)
        else:
            self.new_run(number).started = True
            self.bare = True

    def take_starts(self, number, starts, banner=False):
        """`starts` lines from line `number` on that each start a run, while
        the current run holds nothing but its own start lines: that run and
        all but the last of these join the row of bare runs, and the last is
        the current run (begun by a banner, or by "Running...")."""
        run = self.run
        row = self.bare_row
        if row is None:
            row = self.bare_row = run
            run.last_start = run.first_line
            run = Run(self.name, 0, 0, output=self.output, keep_every=self.keep_every, started=True)
        else:
            row.count += 1
            row.last_start = run.first_line  # and its object, holding nothing, is the next run's
        run.banner = banner
        row.count += starts - 1
        if starts > 1:
            row.last_start = number + starts - 2
        row.last_line = number + starts - 2
        self.count += starts
        run.number = self.count
        run.first_line = run.last_line = self.last_line = number + starts - 1
        self.run = run

    def take_banner(self, number, m, text):
        run = self.run
        # A banner begins a new run unless it is the one a "Running..." line
        # began: after the end of a run, its banner or its cycle records.
        if run is None or run.ended or run.banner or run.records:
            if self.bare:
                self.take_starts(number, 1, banner=True)
                return
            run = self.new_run(number)
            self.bare = True
        run.started = run.banner = True

    def take_interrupted(self, number, m, text):
        self.current(number).interrupted = m.group(1).decode("ascii")

    def take_settings(self, number, m, text):
        self.current(number)
        self.in_dump = True

    def take_serial(self, number, m, text):
        run = self.run
        if run is not None and run.serial is None:
            run.serial = m.group(1).decode("ascii")

    def take_dump_end(self, number, m, text):
        self.in_dump = False

    def take_output_start(self, number, m, text):
        self.new_run(number).started = True

    def take_limits(self, number, m, text):
        if self.run is not None:
            self.run.limits = int(m.group(1))

    def take_cycle_row(self, number, m, text):
        run = self.run
        if run is not None:
            run.cycle_rows += 1
            run.cycle_shown = max(run.cycle_shown, int(m.group(1)))
            run.errors_shown = max(run.errors_shown, int(m.group(3)))

    def take_memsize_row(self, number, m, text):
        if self.run is not None:
            self.run.memsize = int(m.group(1))

    def take_duration_row(self, number, m, text):
        if self.run is not None:
            hours, minutes, seconds = map(int, m.groups())
            self.run.duration = max(self.run.duration, hours * 3600 + minutes * 60 + seconds)

    def take_pass_end(self, number, m, text):
        run = self.run
        if run is not None:
            run.passes += 1
            run.failing_passes += run.pass_failed
            run.pass_failed = False

    def take_pass_trace(self, number, m, text):
        if self.run is not None:
            self.run.pass_failed = True

    def take_start_failure(self, number, m, text):
        run = self.current(number)
        if run.start_failure is None:
            run.start_failure = m.group(1).strip().decode("ascii")


def read_file(name, warn, emit, keep_every=True, follow=True):
    """Reads one file, handing each run to `emit`. Returns the reader (its
    `emitted` runs, whether it saw a line of ramsweep's), or raises OSError
    when the file cannot be read."""
    reader = Reader(name, warn, emit, keep_every)
    with open_regular(name, follow) as f:
        reader.read(f)
    return reader


def _read(source, emit, output):
    """Reads a path or bytes for a caller that judges its runs; the
    reading's own failure is ReportFailed, never an empty log."""
    name = "<bytes>" if isinstance(source, (bytes, bytearray)) else os.fspath(source)
    reader = Reader(name, lambda _: None, emit, keep_every=False, output=output)
    try:
        if isinstance(source, (bytes, bytearray)):
            reader.read(io.BufferedReader(io.BytesIO(bytes(source))))
        else:
            with open_regular(name) as f:
                reader.read(f)
    except FileNotFoundError:
        return None
    except Exception as error:  # noqa: BLE001 - whatever it was, it is the report's failure, not the run's
        raise ReportFailed(f"{os.fsdecode(name)}: {type(error).__name__}: {error}") from error
    return reader


def read_log(source):
    """This run's log lines (a path or bytes), read: its runs, normally
    one; () for a file that does not exist."""
    runs = []
    _read(source, runs.append, None)
    return tuple(runs)


def read_terminal(source):
    """A run's standard output (a path or bytes), read as standard output
    whatever it holds: its run, an empty one when it holds nothing of a
    run (its last line is still known), None for a file that does not
    exist."""
    runs = []
    reader = _read(source, runs.append, True)
    if reader is None:
        return None
    if runs:
        return runs[-1]
    empty = Run(reader.name, 0, 1, output=True)
    empty.last_text = reader.last_text
    return empty
