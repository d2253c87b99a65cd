"""ramsweep's output, described once: every line it writes to its test log
and to its standard output, as one table of line kinds.

Each kind says how its line begins, how the whole line reads, and which
step of the reader takes it into a run. The reader's fast block scan and
its careful path for odd lines both find a line's kind here; the names of
cut-off lines, the starts looked for inside a torn line and the lines worth
a look inside a settings dump or among the screen's echo are all made from
this table, so a message of ramsweep's that changes is changed here alone.
"""
import re
from dataclasses import dataclass, field

BANNER = "RAMSWEEP Ver 4.1.0 5/20/2015"
PAGE = 4096
STATUS_WIDTH = 30  # the status ring keeps at most 30 characters a line

# "0x%p": the format's own 0x, then the C library's %p, which brings its own
# 0x ("0x0x4a5c3010") and prints a null pointer as "(nil)". Sixteen digits
# hold any address of a 64-bit process (the host build's); a longer one is
# not an address that ramsweep printed.
P = r"0x(?:0x([0-9a-fA-F]{1,16})|\(nil\))"
WORD = r"0x\s*([0-9a-fA-F]{1,8})"  # "%08x", or the fill line's blank-padded "%8x": a 32-bit word
INT = r"-?\d{1,10}"                # a "%d" of an int
STAMP = r"\d{8}-\d\d:\d\d:\d\d"    # the cycle record's "%Y%m%d-%H:%M:%S"

FAILURE_LINE = (
    r"^-(\w+)-\t(addr bit stuck high|addr bit stuck low|addr bit stuck short|fill|invert fill) failure"
    rf" at addr {P} \(virt {P}(?:, tbl 0x([0-9a-f]{{8}}) byte offset 0x([0-9a-f]{{8}}))?\) is {WORD}"
    rf" \(intended {WORD}\)$")
CHECKSUM_LINE = r"^-ddrTableTest-(\w+)-\tchecksum fails\.  newCRC is 0x([0-9a-f]{8}) \(intended 0x([0-9a-f]{8})\)$"
RECORD_LINE = (rf"^({STAMP}) -- Test Cycle# *(\d{{1,10}}), settings \(.*, memsize=({INT}),"
               rf" cycles={INT}, errcnt=({INT})(?:, ts\d{{1,2}}={INT})*\)$")


def compiled(pattern):
    """A pattern of this table as the reader uses it: on a line's bytes,
    which it never decodes to read them."""
    return re.compile(pattern.encode("ascii"))


FAILURE, CHECKSUM, RECORD = map(compiled, (FAILURE_LINE, CHECKSUM_LINE, RECORD_LINE))

# The order in which one slot pass reports a word: the address bus test on
# the controller's thread, then each worker's fill tests, each checking its
# fill before its inverse. A report of a word that does not come later in
# this order than the word's last one belongs to a later pass.
TEST_ORDER = {"ramSweepAddressBus": 0, "ddr_arithmatic_sequence_test": 1, "ddr_specific_value_test": 2,
              "ddr_random_value_test": 3}
CHECKSUM_ORDER = (4, False)

LOG, OUTPUT = 1, 2  # where ramsweep writes a line: its test log, its standard output
BOTH = LOG | OUTPUT


@dataclass(frozen=True, eq=False)
class Kind:
    name: str                 # the kind, as the code calls it
    leads: tuple              # what its line begins with: one of these
    begins: str               # how the line begins: a pattern
    take: str                 # the Reader's method (take_...) that takes the line into a run
    line: str | None = None   # the whole line, a pattern of its fields ...
    exact: str | None = None  # ... or the line itself, when it has one form only
    where: int = BOTH         # LOG, OUTPUT or BOTH
    in_dump: bool = False     # written only inside the settings dump
    ends_dump: bool = False   # the settings dump is over once it comes
    start: bool = False       # it starts a run: a run of nothing but such lines holds nothing yet
    called: str | None = None  # how a message calls a cut-off line of this kind ...
    torn: str | None = None   # ... known by how it begins
    inner: bool = False       # looked for inside a line: a write appended to a cut-off one
    match: object = field(init=False, default=None)  # the whole line's re match, on its bytes

    def __post_init__(self):
        if self.line is not None:
            object.__setattr__(self, "match", compiled(self.line).match)


DIGITS = "0123456789"
KINDS = (
    Kind("failure", ("-",), r"-(?:ddr\w*|ramSweepAddressBus)-\t", "failure", FAILURE_LINE, ends_dump=True,
         called="a failure line", torn=r"^-(?:ddr\w*|ramSweepAddressBus)-", inner=True),
    Kind("checksum", ("-ddrTableTest-",), r"-ddrTableTest-\w+-\t", "checksum", CHECKSUM_LINE, ends_dump=True),
    Kind("cycle record", tuple(DIGITS), STAMP + r" -- Test Cycle#", "record", RECORD_LINE, ends_dump=True,
         called="a cycle record", torn=r"^\d{8}-\d\d:\d\d:\d\d |^\d{8}-[\d:]*$|^\d{1,8}$", inner=True),
    Kind("slot line", ("Slot 0x",), r"Slot 0x\d", "slot",
         rf"^Slot 0x(\d{{1,10}}) Allocated={P} \(virt {P}\) ?,Roundup to={P} \(virt {P}\), Running \d{{1,10}} loops$",
         ends_dump=True, called="a slot line", torn=r"^Slot 0x", inner=True),
    Kind("run start", ("Running...",), r"Running\.\.\.", "running", exact="Running...", ends_dump=True, start=True,
         inner=True),
    Kind("banner", ("RAMSWEEP Ver ",), r"RAMSWEEP Ver ", "banner", exact=BANNER, ends_dump=True, start=True,
         called="the banner", torn=r"^RAMSWEEP Ver ", inner=True),
    Kind("interruption line", ("Ramsweep Interrupted - ",), r"Ramsweep Interrupted - ", "interrupted",
         r"^Ramsweep Interrupted - SIG=0x([0-9a-f]{1,8})$", ends_dump=True, called="the interruption line",
         torn=r"^Ramsweep Interrupted", inner=True),
    Kind("settings dump", ("Phone Settings",), r"Phone Settings", "settings", exact="Phone Settings", inner=True),
    Kind("serial number", (" ", "ro.boot.serialno="), r" *ro\.boot\.serialno=", "serial",
         r"^ *ro\.boot\.serialno=(.*)$", where=LOG, in_dump=True),
    Kind("dump end", ("/sys/ram/info=",), r"/sys/ram/info=", "dump_end", r"^/sys/ram/info=", where=LOG, in_dump=True),
    # Standard output only.
    Kind("output start", ("PAGE_SIZE=4096",), r"PAGE_SIZE=4096", "output_start", exact="PAGE_SIZE=4096", where=OUTPUT),
    Kind("limits", ("max_cycles=",), r"max_cycles=", "limits", rf"^max_cycles=({INT}) max_memcount=({INT})$",
         where=OUTPUT),
    # The cycle row of the screen, echoed at every redraw: during a cycle it
    # shows that cycle's 0-based index, so it is also the count of cycles done.
    Kind("cycle row", ("printing cycle: ",), r"printing cycle: ", "cycle_row",
         r"^printing cycle: (\d{1,10})(?: of (\d{1,10}))?  errors:(\d{1,10})$", where=OUTPUT),
    Kind("memsize row", ("printing memsize: ",), r"printing memsize: ", "memsize_row",
         rf"^printing memsize: ({INT}) MB$", where=OUTPUT),
    # The screen's elapsed time, on the monotonic clock.
    Kind("duration row", ("printing duration ",), r"printing duration ", "duration_row",
         r"^printing duration (\d{3,10}):(\d\d):(\d\d) $", where=OUTPUT),
    Kind("pass end", ("Pass mem test",), r"Pass mem test", "pass_end", exact="Pass mem test", where=OUTPUT),
    Kind("failing pass trace", ("Ln ",), r"Ln \d+ memmain ", "pass_trace",
         r"^Ln \d{1,10} memmain system/utils/ramsweep_mode/ramsweep $", where=OUTPUT),
    # What ramsweep prints when it gives up at start-up, the cause as the
    # line says it (the log's path left out): the log, the framebuffer (its
    # screen, its two infos, its mapping, after which perror prints a line
    # of its own), the text grid, or a location line of main.
    Kind("start failure", ("Fail to open log file", "screen_init: fb_open failed", "fp_open: ",
                           "failed to mmap framebuffer", "draw_init: ", "Ln "),
         r"Fail to open log file|screen_init: fb_open failed|fp_open: |failed to mmap framebuffer|draw_init: +failed"
         r"|Ln \d+ main ", "start_failure",
         r"^(Fail to open log file|screen_init: fb_open failed|fp_open: .*|failed to mmap framebuffer"
         r"|draw_init: +failed|Ln \d{1,10} main [^:]*)", where=OUTPUT),
)
BY_NAME = {kind.name: kind for kind in KINDS}
# A location line, "Ln <line> <function> <source> ", where ramsweep turns
# back from a failure (the failing pass trace and main's are kinds above).
LOCATION = compiled(r"^Ln \d{1,10} ")
# What a phone session's shell writes after ramsweep has ended, in the
# transcript it keeps: its exit status, not a line of ramsweep's.
SESSION_STATUS = compiled(r"^@@ramsweep-status \d{1,10}$")


def kinds(where, dump):
    """The kinds a line of this source may be: a log's, inside its settings
    dump or not, or standard output's; in table order."""
    return [kind for kind in KINDS if kind.where & where and (dump or not kind.in_dump)]


def union(kinds, what):
    return compiled("|".join(f"(?:{getattr(kind, what)})" for kind in kinds))


# Where a line that ramsweep writes begins, found inside another line: a
# write that was cut off (the phone restarted, the disk filled) with the
# next write appended to it.
STARTS = union([k for k in KINDS if k.inner], "begins")
# What a cut-off line was, by how it begins, where it is named as one.
TORN = [(k, compiled(k.torn).search) for k in KINDS if k.torn]
TORN_ANY = union([k for k in KINDS if k.torn], "torn")
# Inside a settings dump and in standard output most lines are dump values
# or the screen's echo: only a line that begins as one of ramsweep's is
# looked at, found by its first byte and then its lead.


def leads(where):
    """First byte -> the leads of the lines of this source that begin with it."""
    by_first = {}
    for lead in sorted({lead.encode("ascii") for k in KINDS if k.where & where for lead in k.leads}):
        by_first.setdefault(lead[:1], []).append(lead)
    return {first: tuple(them) for first, them in by_first.items()}


LEADS_LOG, LEADS_OUTPUT = leads(LOG), leads(OUTPUT)
