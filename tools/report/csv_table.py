"""The fleet's table as CSV (--csv OUT.csv), for a spreadsheet or a
production line's database: one row per phone, as the page shows it.

A value taken from a log that begins as a spreadsheet formula would (=, +,
-, @, a tab or a carriage return) is written after a single quote, so that
opening the file runs nothing; the other values are written as they are."""
import csv

from .atomic import write_whole

COLUMNS = (  # (heading, key of the row)
    ("serial", "serial"), ("verdict", "verdict"), ("why", "why"), ("runs", "runs"), ("runs before", "history"),
    ("cycles", "cycles"), ("MB", "megabytes"), ("failing passes", "errors"), ("failing words", "words"),
    ("stuck", "stuck"), ("intermittent", "intermittent"), ("undetermined", "undetermined"),
    ("failing pages", "pages"), ("pages", "page_list"), ("bits", "bits"), ("reservation", "reservation"),
    ("first", "first"), ("last", "last"), ("file", "file"), ("several serials", "several"),
    ("reserved-memory", "reserved_memory"), ("reserved-memory overlay", "reserved_memory_overlay"),
    ("mem banks", "mem_banks"), ("dt cells", "dt_cells"), ("not tested", "not_tested"),
)
FORMULA = tuple("=+-@\t\r")


def cell(value):
    if isinstance(value, str) and value.startswith(FORMULA):
        return "'" + value
    return value


def write_csv(path, tally):
    """Writes the table whole, or nothing and an OSError."""
    def write(out):
        writer = csv.writer(out)
        writer.writerow(heading for heading, _ in COLUMNS)
        for row in tally.rows():
            writer.writerow(cell(row.get(key, "")) for _, key in COLUMNS)
    write_whole(path, write)
