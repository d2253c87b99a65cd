"""The units read on every core: a pool of worker processes, each reading
whole units (units.UnitReader) into its own output and counts; the report
takes their results in the order of the units, so that what it writes, the
closing line and the page are those of one process reading them in turn."""
import io
import multiprocessing
import os
import shutil
import tempfile

from .sources import Unit
from .units import UnitReader

IN_MEMORY = 1 << 23  # bytes of a unit's output a worker hands back as they are; more go through a file
CHUNK = 16           # units a worker takes at a time


def cores():
    return len(os.sched_getaffinity(0))


class Output:
    """A worker's output: in memory, or in a file once it grows large (the
    JSON lines of a long run)."""

    def __init__(self):
        self.memory = io.BytesIO()
        self.file = None

    def write(self, data):
        if self.file is None and self.memory.tell() + len(data) > IN_MEMORY:
            self.file = tempfile.NamedTemporaryFile(prefix="ramsweep-report-", delete=False)
            self.file.write(self.memory.getvalue())
            self.memory = None
        (self.file or self.memory).write(data)

    def result(self):
        if self.file is None:
            return self.memory.getvalue(), None
        self.file.close()
        return None, self.file.name


OPTIONS = None


def start(options):
    global OPTIONS
    OPTIONS = options


def work(unit):
    out, warnings = Output(), []
    reader = UnitReader(OPTIONS, out, warnings.append)
    reader.read(unit)
    return reader.counts, reader.tally, out.result(), warnings


def in_order(function, items, jobs, chunk=CHUNK):
    """function(item) for each item, on up to `jobs` processes, in the
    order of the items."""
    items = list(items)
    if jobs <= 1 or len(items) <= 1:
        yield from map(function, items)
        return
    with multiprocessing.get_context("fork").Pool(min(jobs, len(items))) as pool:
        yield from pool.imap(function, items, chunk)


def read_units(items, options, jobs, out, warn):
    """Yields (item, counts, tally) for each item (a unit, or a folder end
    with nothing to read) in order, its output written to `out` (bytes)
    and its warnings to `warn` by then."""
    units = [item for item in items if isinstance(item, Unit)]
    if jobs <= 1 or len(units) <= 1:
        for item in items:
            if isinstance(item, Unit):
                reader = UnitReader(options, out, warn)
                reader.read(item)
                yield item, reader.counts, reader.tally
            else:
                yield item, None, None
        return
    with multiprocessing.get_context("fork").Pool(min(jobs, len(units)), start, (options,)) as pool:
        results = pool.imap(work, units, CHUNK)
        for item in items:
            if not isinstance(item, Unit):
                yield item, None, None
                continue
            counts, tally, (data, path), warnings = next(results)
            for line in warnings:
                warn(line)
            if path is None:
                out.write(data)
            else:
                with open(path, "rb") as f:
                    shutil.copyfileobj(f, out, 1 << 20)
                os.unlink(path)
            yield item, counts, tally
