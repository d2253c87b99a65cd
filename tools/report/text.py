"""The report as a person reads it: each run's summary first (verdict, facts,
what of the phone's RAM it did not test, failing bits, pages, their
reservation in the device tree, on the command line and as x86's memmap=,
stuck or intermittent), then its failing words and reports, at most SHOWN
of each unless all are asked for; the closing verdict over every file last."""
import functools
import json

from .iomem import CELLS, IOMEM
from .reservation import advise, range_text, size_text
from .run import PARSED_CAP, report_json
from .verdict import FAIL, INCOMPLETE, PASS, REPORT_FAILED, STATUS, plural
from .visible import visible

SHOWN = 20


def bits_text(mask):
    bits = [b for b in range(32) if mask >> b & 1]
    return ("bit " if len(bits) == 1 else "bits ") + ", ".join(map(str, bits))


def reads_text(read_0, read_1):
    """Which way the bits went: "bit 13 reads 0", "bits 2, 3 read 1"."""
    read_0, read_1 = int(read_0, 16), int(read_1, 16)
    parts = []
    for mask, value in ((read_0 & ~read_1, "0"), (read_1 & ~read_0, "1"), (read_0 & read_1, "0 and 1")):
        if mask:
            verb = "reads" if bin(mask).count("1") == 1 else "read"
            parts.append(f"{bits_text(mask)} {verb} {value}")
    return ", ".join(parts)


def more(n, what):
    return f"      ... and {plural(n, what)} more (--all lists every one)"


def report_line(r):
    """A failure report (its JSON object) as a line of the text."""
    where = ("no address (table checksum)" if r["kind"] == "checksum" else
             f"phys {r['physical'] or 'unknown'} (virt {r['virtual']})")
    return f"      {r['test']} {r['kind']}: {where}: found {r['found']}, expected {r['expected']}, bits {r['bits']}"


LINES = {}  # a report's line by its fields


def line_of(fields):
    line = LINES.get(fields)
    if line is None:
        if len(LINES) >= PARSED_CAP:
            LINES.clear()
        line = LINES[fields] = report_line(report_json(fields))
    return line


def ranges_of(texts):
    """[start, end) of "0xSTART-0xEND" texts."""
    ranges = []
    for text in texts:
        first, last = text.split("-")
        ranges.append((int(first, 16), int(last, 16) + 1))
    return tuple(ranges)


def not_tested_line(f, everything):
    holes = f["not_tested"]
    shown = holes if everything else holes[:SHOWN]
    rest = f" and {len(holes) - len(shown)} more" if len(shown) < len(holes) else ""
    return ("    not tested (outside the kernel's System RAM): "
            + ", ".join(f"{h} ({size_text(e - s)})" for h, (s, e) in zip(shown, ranges_of(shown))) + rest)


def cells_text(cells):
    if cells:
        return f"#address-cells {cells[0]}, #size-cells {cells[1]}, the phone's"
    return (f"the phone's cells unknown: #address-cells 1, #size-cells 1 assumed, a 32-bit phone's; {CELLS}"
            " in the run folder or --dt-cells A,S gives them")


def dts_lines(form):
    """A device-tree text as lines of the report, its tabs (a terminal's
    to place) as spaces."""
    return ["        " + line.replace("\t", "    ") for line in form.splitlines()]


def advice_of(f):
    """The reservation (reservation.Advice) of a run's figures."""
    banks = f["ram_banks"]
    return advise([int(p, 16) for p in f["bad_pages"]], f["dt_cells"], ranges_of(banks) if banks else None)


def reservation_lines(f, everything):
    """How to keep the kernel off the failing pages, in the order an ARM
    engineer reaches for them: the device tree, the kernel command line,
    and x86's memmap= last."""
    return advice_lines(advice_of(f), everything)


@functools.lru_cache(maxsize=64)  # the runs of a stuck cell share their Advice
def advice_lines(advice, everything):
    shown = len(advice.ranges) <= SHOWN or everything
    if not shown:
        lines = [f"    reserve them until repair: {plural(len(advice.ranges), 'range')}, too many to show here"
                 " (--all shows the device-tree and mem= forms, --json holds them)"]
    elif advice.refused:
        lines = [f"    reserve them until repair: no device-tree node: {advice.refused}"
                 f" ({cells_text(advice.cells)})"]
    else:
        lines = [f"    reserve them until repair, in the device tree ({cells_text(advice.cells)}):",
                 "      pasted at the end of the board's .dts:"]
        lines += dts_lines(advice.paste)
        lines.append("      or as an overlay, for a bootloader that applies them:")
        lines += dts_lines(advice.overlay)
    if advice.banks is None:
        lines.append("    or on the kernel command line: mem= banks need the phone's System RAM, its /proc/iomem"
                     f" as root reads it ({IOMEM} in the run folder, or --iomem FILE)")
    elif shown:
        if advice.mem:
            lines.append(f"    or on an ARM kernel's command line, in place of the tree's memory: {advice.mem}")
        lines += [f"      ({note})" for note in advice.notes]
        lines += [f"    {range_text(start, end)} lies in no System RAM bank of the phone: no mem= bank is left out"
                  " for it" for start, end in advice.outside]
    lines.append(f"    x86 kernels only: {advice.memmap}")
    return tuple(lines)


def describe(f, everything=False):
    """The lines of one run's figures."""
    verdict = f["verdict"]
    runs = f.get("runs", 1)
    which = f"run {f['run']}" if runs == 1 else f"runs {f['run']}-{f['run'] + runs - 1}"
    lines = [f"{visible(f['file'])}: {which} (lines {f['lines'][0]}-{f['lines'][1]}): {verdict}"
             + (f", {visible(f['why'])}" if verdict == "INCOMPLETE" else "")]
    if runs > 1:
        lines.append(f"    {runs} runs one after another, each holding nothing but its start line")
        return lines
    if f["source"] == "log" and len(f["sources"]) > 1:
        lines.append(f"    read with its standard output {visible(f['sources'][1])}")
    if f["serial"] is not None:
        serial = f"serial {visible(f['serial'])}" if f["serial"] else "serial empty (ro.boot.serialno unset)"
    else:
        serial = "serial not in standard output" if f["source"] == "output" else "no serial (no settings dump)"
    facts = [serial, f"{plural(f['cycles'], 'cycle')} over {f['megabytes']} MB",
             plural(f["errors"], "failing slot pass", "failing slot passes")]
    if f["first"]:
        facts.append(f"{f['first']} to {f['last']}")
    lines.append("    " + "; ".join(facts))
    if f["not_tested"]:
        lines.append(not_tested_line(f, everything))
    if f["cut_lines"]:
        lines.append(f"    {plural(f['cut_lines'], 'line')} longer than the longest ramsweep writes, cut (see above)")
    if f["torn_failures"]:
        lines.append(f"    {plural(f['torn_failures'], 'failure line')} cut short (see above)")
    if not f["reports"]:
        return lines
    if f["bits"]:
        lines.append("    failing bits: " + ", ".join(f"bit {b['bit']} in {plural(b['reports'], 'report')}"
                                                      for b in f["bits"]))
    pages = f["pages"]
    if pages:
        shown = pages if everything else pages[:SHOWN]
        rest = f" and {len(pages) - len(shown)} more" if len(shown) < len(pages) else ""
        lines.append("    failing pages: " + ", ".join(f"{p['page']} ({plural(p['words'], 'word')},"
                                                       f" {plural(p['reports'], 'report')})" for p in shown) + rest)
        lines += reservation_lines(f, everything)
        for p in shown:
            if p["kind"] == "mixed":
                kinds = [f"{p[k + '_words']} {k}" for k in ("stuck", "intermittent", "undetermined")
                         if p.get(k + "_words")]
                words = f"{' and '.join(kinds)} of {p['words']} words"
            else:
                words = plural(p["words"], "word")
            lines.append(f"    page {p['page']}: {p['kind']} ({words}, failing in {'up to ' if p['words'] > 1 else ''}"
                         f"{p['passes_failed']} of {plural(p['passes'], 'pass', 'passes')});"
                         f" {reads_text(p['read_0'], p['read_1'])}")
        if rest:
            lines.append(more(len(pages) - len(shown), "page"))
    if f["unknown_physical"]:
        lines.append(f"    {plural(f['unknown_physical'], 'report')} without a physical address"
                     " (the page map lookup failed)")
    words = f["words"]
    if words:
        lines.append(f"    {plural(f['words_total'], 'failing word')}:")
        shown = words if everything else words[:SHOWN]
        for w in shown:
            where = f"phys {w['physical']}" if w["physical"] else "phys unknown"
            lines.append(f"      {where} (virt {w['virtual']}): {w['kind']}, failed in {w['passes_failed']} of"
                         f" {plural(w['passes'], 'pass', 'passes')}, {plural(w['reports'], 'report')};"
                         f" {reads_text(w['read_0'], w['read_1'])}")
        if len(shown) < len(words):
            lines.append(more(len(words) - len(shown), "word"))
    if f["words_untracked_reports"]:
        lines.append(f"    {plural(f['words_untracked_reports'], 'report')} of words beyond the first"
                     f" {f['words_cap']} (counted in the bits, not told apart)")
    lines.append(f"    {plural(f['reports'], 'failing word report')}:")
    count = 0
    failures = f["failures"]
    # A run's reports as read (run.Reports) give their fields, whose lines
    # are made once for a stuck cell's repeated reports; a part's are made
    # of their JSON objects.
    for line in map(line_of, failures.fields()) if hasattr(failures, "fields") else map(report_line, failures):
        if count == SHOWN and not everything:
            break
        count += 1
        lines.append(line)
    if count < f["reports"]:
        lines.append(more(f["reports"] - count, "report"))
    return lines


def fleet_lines(fleet):
    """The fleet's figures (phones.Tally.fleet) as text."""
    f = fleet["fleet"]
    v = f["verdicts"]
    lines = [f"fleet: {plural(f['phones'], 'phone')}, {plural(f['runs'], 'run')}: {v['PASS']} PASS, {v['FAIL']} FAIL,"
             f" {v['INCOMPLETE']} INCOMPLETE"]
    if f["runs"] > f["phones"]:
        latest = f["latest"]
        lines.append(f"    in each phone's latest run: {latest['PASS']} PASS, {latest['FAIL']} FAIL,"
                     f" {latest['INCOMPLETE']} INCOMPLETE")
    if f["shared_bits"]:
        lines.append("    bits failing on more than one phone: " + ", ".join(
            f"bit {b['bit']} on {b['phones']} phones" for b in f["shared_bits"]))
    if f["shared_ranges"]:
        shown = f["shared_ranges"][:SHOWN]
        lines.append("    1 MiB ranges failing on more than one phone: " + ", ".join(
            f"{r['range']} on {r['phones']} phones" for r in shown)
            + (f" and {len(f['shared_ranges']) - len(shown)} more" if len(shown) < len(f["shared_ranges"]) else ""))
    if not f["shared_bits"] and not f["shared_ranges"]:
        lines.append("    no bit and no range fails on more than one phone")
    return lines


def write_json(out, figures):
    """One object on one line, as ASCII to a byte stream; the failure
    reports streamed, not gathered."""
    failures = figures.get("failures")
    if failures is None:
        out.write(json.dumps(figures).encode("ascii") + b"\n")
        return
    head = dict(figures)
    head["failures"] = []
    text = json.dumps(head)
    marker = '"failures": []'
    at = text.index(marker) + len(marker) - 1
    out.write(text[:at].encode("ascii"))
    if hasattr(failures, "json_chunks"):
        first = True
        for chunk in failures.json_chunks():
            if not first:
                out.write(b", ")
            out.write(chunk)
            first = False
    else:
        out.write(", ".join(map(json.dumps, failures)).encode("ascii"))
    out.write(text[at:].encode("ascii") + b"\n")


def closing_line(c, tally=None):
    """The verdict over everything read, in one line, and its exit status:
    over the runs (`c`, units.Counts), or with the fleet's `tally` over each
    phone's latest run."""
    if tally is not None and tally.counted():
        latest = tally.latest()
        phones = sum(latest.values())
        pages, more = tally.failing_pages()
        failed, incomplete, total, what = latest[FAIL], latest[INCOMPLETE], phones, "phone"
    else:
        pages, more = sorted(c.pages), c.more_pages
        failed, incomplete, total, what = c.failed, c.incomplete, c.runs, "run"
    fleet = what == "phone"
    if failed:
        extra = len(pages) - 8 if len(pages) > 8 else 0
        shown = ", ".join(pages[:8]) + (f" and {extra}{'+' if more else ''} more" if extra else "")
        where = f"; failing {'page' if len(pages) == 1 else 'pages'} {shown}" if pages else ""
        status, line = STATUS[FAIL], (f"FAIL: {failed} of {plural(total, what)} failed"
                                      f"{' in the latest run' if fleet else ''}{where}")
    elif not total:
        status, line = STATUS[INCOMPLETE], "INCOMPLETE: no run found" + (
            " (a file could not be read)" if c.unreadable else "")
    elif incomplete or c.unreadable:
        parts = [f"{incomplete} of {plural(total, what)} incomplete{' in the latest run' if fleet else ''}"] \
            if incomplete else []
        parts += [f"{plural(c.unreadable, 'file')} could not be read"] if c.unreadable else []
        status, line = STATUS[INCOMPLETE], "INCOMPLETE: " + ", ".join(parts)
    elif fleet:
        status, line = STATUS[PASS], (f"PASS: {plural(total, what)} passed the latest run" if total > 1 else
                                      "PASS: the phone passed its latest run")
    else:
        status, line = STATUS[PASS], f"PASS: {plural(total, what)} passed" if total > 1 else "PASS: the run passed"
    if c.report_failed:
        failed_on = f"ERROR: the report failed on {plural(c.report_failed, 'file')} (named above)"
        return REPORT_FAILED, failed_on + (f"; {line}" if total or c.unreadable else "")
    return status, line
