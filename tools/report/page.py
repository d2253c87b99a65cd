"""The fleet page: one self-contained HTML file (no network, no other file)
with a table of every phone (its latest run and the verdicts before),
paged and sorted in the page itself, the fault maps of the phones whose
latest run failed and the fleet's shared faults.

Made with Debian's python3-jinja2 (the page's template, escaping every
value from a log) and python3-matplotlib (the maps, as SVG inlined in the
page). Both live in Debian's own python3: tools/ramsweep-report runs
itself under /usr/bin/python3 when the python3 it was started with lacks
them (a private build first on PATH)."""
import json
from pathlib import Path

import jinja2
import matplotlib

matplotlib.use("svg")
matplotlib.rcParams.update({"svg.fonttype": "none", "svg.hashsalt": "ramsweep-fleet", "font.size": 8,
                            "axes.spines.top": False, "axes.spines.right": False})
import matplotlib.pyplot as plt  # noqa: E402
from matplotlib.ticker import FuncFormatter, MaxNLocator  # noqa: E402

from .atomic import write_whole  # noqa: E402
from .pool import in_order  # noqa: E402

HEX = FuncFormatter(lambda x, _: f"0x{int(x):08x}")


def address_axis(axis, low, high):
    """An address axis from `low` to `high` with a margin, its ticks at round
    hexadecimal addresses: multiples of a power of two, three or four."""
    step = 1 << 20
    while (high - low) / step > 3:
        step <<= 1
    start = low // step * step
    axis.set_xlim(start - step // 2, max(high, start + step) + step // 2)
    axis.set_xticks(range(start, max(high, start + step) + 1, step))
    axis.xaxis.set_major_formatter(HEX)

STUCK, INTERMITTENT, OTHER = "#b2182b", "#ef8a62", "#4d4d4d"
COLOURS = {"stuck": (STUCK, "s"), "intermittent": (INTERMITTENT, "o"), "undetermined": (OTHER, "^")}
TEMPLATE = Path(__file__).with_name("fleet.html.j2")
COLUMNS = ("serial", "verdict", "why", "cycles", "megabytes", "errors", "words", "pages", "page_list", "bits",
           "first", "last", "file", "stuck", "intermittent", "undetermined", "reservation", "history", "runs",
           "several", "map", "reserve", "mem_banks")


def svg(figure):
    """The figure as an SVG element for inlining (no XML prologue, no
    fixed size: the page sizes it)."""
    import io
    out = io.StringIO()
    figure.savefig(out, format="svg", metadata={"Date": None, "Creator": None})
    text = out.getvalue()
    text = text[text.index("<svg"):]
    start, end = text.find("<metadata>"), text.find("</metadata>")
    if start >= 0 and end > start:  # names of RDF vocabularies: nothing the page needs
        text = text[:start] + text[end + len("</metadata>"):]
    return text


class Maps:
    """One phone's fault map, drawn on one figure whose artists are reused:
    making a figure and laying it out costs more than drawing it."""

    def __init__(self):
        import numpy
        self.numpy = numpy
        self.figure, (a, b) = plt.subplots(1, 2, figsize=(7.2, 2.1), gridspec_kw={"width_ratios": [3, 2]})
        self.figure.subplots_adjust(left=0.08, right=0.99, bottom=0.22, top=0.95, wspace=0.25)
        self.by_address, self.by_bit = a, b
        self.points = {kind: a.scatter([], [], s=14, c=colour, marker=marker, label=kind, linewidths=0)
                       for kind, (colour, marker) in COLOURS.items()}
        a.set_ylim(-1, 32)
        a.set_yticks([0, 8, 16, 24, 31])
        a.set_xlabel("physical address")
        a.set_ylabel("bit")
        a.legend(loc="upper right", fontsize=7, frameon=False)
        self.bars = {kind: b.bar(range(32), [0] * 32, color=colour, width=0.8) for kind, (colour, _) in COLOURS.items()}
        b.set_xlim(-1, 32)
        b.set_xticks([0, 8, 13, 16, 24, 31])
        b.set_xlabel("bit")
        b.set_ylabel("failing words")
        b.yaxis.set_major_locator(MaxNLocator(integer=True))

    def draw(self, shown):
        """`shown`: (words, bars by kind, span) of phones.map_words."""
        numpy = self.numpy
        words, bars, span = shown
        for kind, artist in self.points.items():
            points = [(w[0], bit) for w in words if w[2] == kind for bit in w[1]]
            artist.set_offsets(numpy.array(points, dtype=float).reshape(-1, 2))
        address_axis(self.by_address, *span)
        under = [0] * 32
        for kind, artists in self.bars.items():
            for bar, n, y in zip(artists, bars[kind], under):
                bar.set_y(y)
                bar.set_height(n)
                bar.set_visible(n > 0)  # an empty bar would still be written out
            under = [u + n for u, n in zip(under, bars[kind])]
        self.by_bit.set_ylim(0, max(under) * 1.05 or 1)
        return svg(self.figure)


def fleet_figures_svg(fleet):
    """The fleet's two maps: failing phones by bit position, and by 1 MiB
    address range, those shared by more than one phone in red."""
    figure, (by_bit, by_range) = plt.subplots(1, 2, figsize=(7.2, 2.1), gridspec_kw={"width_ratios": [2, 3]})
    figure.subplots_adjust(left=0.08, right=0.99, bottom=0.22, top=0.95, wspace=0.25)
    phones = fleet["phones_per_bit"]
    shared = [n if n > 1 else 0 for n in phones]
    single = [n if n == 1 else 0 for n in phones]
    by_bit.bar(range(32), shared, color=STUCK, label="on more than one phone")
    by_bit.bar(range(32), single, color=OTHER, label="on one phone")
    by_bit.set_xlim(-1, 32)
    by_bit.set_xticks([0, 8, 16, 24, 31])
    by_bit.set_xlabel("bit")
    by_bit.set_ylabel("failing phones")
    by_bit.yaxis.set_major_locator(MaxNLocator(integer=True))
    by_bit.legend(fontsize=7, frameon=False)
    ranges = fleet["ranges_failing"]
    for colour, chosen in ((OTHER, [r for r in ranges if r["phones"] == 1]), (STUCK, [r for r in ranges if r["phones"] > 1])):
        if chosen:
            by_range.bar([int(r["range"].split("-")[0], 16) for r in chosen], [r["phones"] for r in chosen],
                         width=1 << 20, color=colour, align="edge")
    if ranges:
        starts = [int(r["range"].split("-")[0], 16) for r in ranges]
        address_axis(by_range, min(starts), max(starts) + (1 << 20))
    by_range.yaxis.set_major_locator(MaxNLocator(integer=True))
    by_range.set_xlabel("physical address (1 MiB ranges)")
    by_range.set_ylabel("failing phones")
    return svg(figure)


DRAWER = None  # each process's one figure for the maps


def draw(shown):
    global DRAWER
    if DRAWER is None:
        DRAWER = Maps()
    return DRAWER.draw(shown)


def write_page(path, tally, closing, jobs=1):
    """The page of the fleet's phones (phones.Tally), its maps drawn on up
    to `jobs` processes, written whole under a temporary name and then put
    in place; an OSError when it cannot be."""
    fleet = tally.fleet()["fleet"]
    rows = {key: phone.row() for key, phone in tally.phones.items()}
    maps = []
    drawn = tally.map_phones()
    for phone, picture in zip(drawn, in_order(draw, [phone.words for phone in drawn], jobs, chunk=4)):
        row = rows[phone.key]
        row["map"] = len(maps)
        maps.append({"id": len(maps), "row": row, "svg": picture})
    table = [{k: row.get(k, "") for k in COLUMNS} for row in rows.values()]
    environment = jinja2.Environment(autoescape=True, undefined=jinja2.StrictUndefined,
                                     loader=jinja2.FileSystemLoader(str(TEMPLATE.parent)))
    # The rows go into the page as JSON in a script element: "<" is
    # written as \u003c so that no value can close the element.
    rows_json = json.dumps(table, separators=(",", ":")).replace("<", "\\u003c")
    html = environment.get_template(TEMPLATE.name).render(
        closing=closing, fleet=fleet, rows_json=rows_json, maps=maps,
        maps_total=sum(1 for p in tally.phones.values() if p.mappable),
        maps_drawn=len(maps), fleet_svg=fleet_figures_svg(fleet) if maps else None)
    write_whole(path, lambda out: out.write(html))
