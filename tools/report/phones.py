"""The fleet, phone by phone: one row per phone with its latest run's
figures and the verdicts of its runs before, and the faults (bit positions,
1 MiB address ranges) that fail on more than one phone.

A phone is its serial number, or its file when no run names one. The runs
of one file that name more than one serial (a file made up, or a fleet's
logs glued together) are one source, under the file's name, marked: they
are one phone in every count, so that one file cannot stand for fifty
phones. Memory follows the phones, not their runs: a phone keeps its
latest row, the last HISTORY verdicts and what its failing bits and ranges
add up to, and at most MAPS_DRAWN failing phones keep the words of a map.

Runs come in the order they happened on each phone (the files in order,
the runs of a file in order), so a phone's last run is its latest; the
figures of each unit read are collected in a Tally of its own and merged
in order, the same on one core as on many."""
import heapq

from .reservation import node_name
from .text import advice_of, reservation_lines
from .verdict import FAIL, INCOMPLETE, PASS
from .visible import visible

RANGE = 1 << 20        # fleet-wide address ranges: 1 MiB, the scale of a bank's rows on a phone's LPDDR
RANGES_LISTED = 4096   # failing ranges listed one by one (all are counted)
HISTORY = 20           # verdicts of a phone's runs kept (all are counted)
SERIALS_NAMED = 10     # serials of a source named, and counted up to SERIALS_COUNTED
SERIALS_COUNTED = 1000
MAPS_DRAWN = 1000      # failing phones with a map of their own; the rest are in the table, the text and JSON
MAP_WORDS = 1024       # failing words drawn in one phone's map (all of them count in its bars)
PAGES_SHOWN = 3        # failing pages named in a table cell
PAGES_NAMED = 65536    # distinct failing pages the closing line keeps count of


def row_of(f):
    """A table row of one run's figures (or of a file that gave none)."""
    row = {"serial": visible(f.get("serial") or ""), "verdict": f["verdict"], "file": visible(f["file"])}
    if "error" in f:
        row.update(why=visible(f["error"]), cycles=0, megabytes=0, errors=0, words=0, pages=0, page_list="", bits="",
                   first="", last="", run=0, reservation="", stuck=0, intermittent=0, undetermined=0,
                   **phone_row(None))
        return row
    pages = f["bad_pages"]
    kinds = [w["kind"] for w in f["words"]]
    row.update(why=visible(f["why"] or ""), cycles=f["cycles"], megabytes=f["megabytes"], errors=f["errors"],
               words=f["words_total"], pages=len(pages),
               page_list=" ".join(pages[:PAGES_SHOWN]) + (f" +{len(pages) - PAGES_SHOWN}"
                                                          if len(pages) > PAGES_SHOWN else ""),
               bits=" ".join(str(b) for b in sorted(b["bit"] for b in f["bits"])), first=visible(f["first"] or ""),
               last=visible(f["last"] or ""), run=f["run"], reservation=f["reservation"] or "",
               stuck=kinds.count("stuck"), intermittent=kinds.count("intermittent"),
               undetermined=kinds.count("undetermined"), **phone_row(f))
    return row


def phone_row(f):
    """A row's reservation for an ARM phone and its phone's facts: the nodes
    it adds to the device tree (the table's column), the text's lines of it
    (the fault map's), and the JSON's forms (the CSV's)."""
    if f is None:
        return {"reserve": "", "reservation_text": "", "reserved_memory": "", "reserved_memory_overlay": "",
                "mem_banks": "", "dt_cells": "", "not_tested": ""}
    pages = f["bad_pages"]
    reserve = ""
    if pages:
        advice = advice_of(f)
        names = [node_name(start) for start, _ in advice.ranges[:PAGES_SHOWN]]
        more = f" +{len(advice.ranges) - PAGES_SHOWN}" if len(advice.ranges) > PAGES_SHOWN else ""
        reserve = f"no device-tree node: {advice.refused}" if advice.refused else " ".join(names) + more
    return {"reserve": reserve, "reservation_text": "\n".join(reservation_lines(f, False)) if pages else "",
            "reserved_memory": f["reserved_memory"] or "",
            "reserved_memory_overlay": f["reserved_memory_overlay"] or "", "mem_banks": f["mem_banks"] or "",
            "dt_cells": " ".join(map(str, f["dt_cells"] or ())), "not_tested": " ".join(f["not_tested"])}


MAP_KINDS = ("stuck", "intermittent", "undetermined")


def map_words(f):
    """What a failing run's map shows: (physical address, failing bit
    positions, kind) of its first MAP_WORDS words at a known address, the
    failing words of each kind by bit position (all of them), and the span
    of their addresses; None for a run without one."""
    if f["verdict"] != FAIL:
        return None
    words = [(int(w["physical"], 16), [b for b in range(32) if (int(w["read_0"], 16) | int(w["read_1"], 16)) >> b & 1],
              w["kind"]) for w in f["words"] if w["physical"]]
    if not words:
        return None
    bars = {kind: [0] * 32 for kind in MAP_KINDS}
    for _, bits, kind in words:
        for b in bits:
            bars[kind if kind in bars else "intermittent"][b] += 1
    return words[:MAP_WORDS], bars, (words[0][0], words[-1][0])


class Phone:
    """One phone (or one source of several serials): its latest run and the
    rest in counts."""
    __slots__ = ("key", "serials", "several", "runs", "counts", "history", "latest", "bits", "ranges", "pages",
                 "words", "word_count", "mappable")

    def __init__(self, key=None):
        self.key = key
        self.serials = []      # the first SERIALS_NAMED distinct serials named
        self.several = 0       # distinct serials of one source, counted up to SERIALS_COUNTED, when more than one
        self.runs = 0
        self.counts = {PASS: 0, FAIL: 0, INCOMPLETE: 0}
        self.history = []      # the verdicts of the last HISTORY runs, oldest first
        self.latest = None     # the latest row
        self.bits = 0          # bits failing in any of its runs
        self.ranges = set()    # 1 MiB ranges failing in any of its runs
        self.pages = []        # the latest run's failing pages
        self.words = None      # what the latest run's map shows (map_words), while it is one of those drawn
        self.word_count = 0
        self.mappable = False  # the latest run has a map

    def add(self, f):
        self.latest = row_of(f)
        if "error" in f:
            return
        n = f.get("runs", 1)
        self.runs += n
        self.counts[f["verdict"]] += n
        self.history = (self.history + [f["verdict"]] * min(n, HISTORY))[-HISTORY:]
        for b in f["bits"]:
            self.bits |= 1 << b["bit"]
        for p in f["pages"]:
            self.ranges.add(int(p["page"], 16) & ~(RANGE - 1))
        self.pages = f["bad_pages"] if f["verdict"] == FAIL else []
        self.words = map_words(f)
        self.word_count = f["words_total"]
        self.mappable = self.words is not None

    def merge(self, later):
        """`later`'s runs, which came after this phone's."""
        for serial in later.serials:
            if serial not in self.serials and len(self.serials) < SERIALS_NAMED:
                self.serials.append(serial)
        self.several = max(self.several, later.several)
        if later.latest is not None and (later.runs or not self.runs):
            self.latest, self.pages, self.words, self.word_count, self.mappable = (
                later.latest, later.pages, later.words, later.word_count, later.mappable)
        self.runs += later.runs
        for word, n in later.counts.items():
            self.counts[word] += n
        self.history = (self.history + later.history)[-HISTORY:]
        self.bits |= later.bits
        self.ranges |= later.ranges

    def row(self):
        row = dict(self.latest)
        earlier = self.history[:-1] if self.runs else self.history
        row["runs"] = self.runs
        row["history"] = ", ".join(reversed(earlier)) + (f" (+{self.runs - len(self.history)})"
                                                         if self.runs > len(self.history) else "")
        if self.several:
            shown = ", ".join(visible(s) for s in self.serials[:3])
            more = self.several - min(len(self.serials), 3)
            row["serial"] = shown + (f" +{more}{'+' if self.several >= SERIALS_COUNTED else ''}" if more else "")
            row["several"] = f"{self.several}{'+' if self.several >= SERIALS_COUNTED else ''} serials in one file"
        else:
            row["several"] = ""
        return row


class Source:
    """The runs of one file in a row: one phone, whose key is known when
    the file ends."""

    def __init__(self, file):
        self.file = file
        self.phone = Phone()
        self.distinct = set()  # serials named, up to SERIALS_COUNTED

    def add(self, f):
        serial = f.get("serial")
        if serial and serial not in self.distinct and len(self.distinct) < SERIALS_COUNTED:
            self.distinct.add(serial)
            if len(self.phone.serials) < SERIALS_NAMED:
                self.phone.serials.append(serial)
        self.phone.add(f)

    def done(self):
        phone = self.phone
        if len(self.distinct) == 1:
            phone.key = next(iter(self.distinct))
        else:
            phone.key = self.file
            phone.several = len(self.distinct) if len(self.distinct) > 1 else 0
        return phone


class Tally:
    """The phones of the runs read so far, in the order they came."""

    def __init__(self):
        self.phones = {}
        self.source = None
        self.maps = []  # (failing words, order, key): the phones with a map, the fewest words first
        self.order = 0

    def add(self, f):
        if self.source is None or self.source.file != f["file"]:
            self.end_source()
            self.source = Source(f["file"])
        self.source.add(f)

    def end_source(self):
        if self.source is not None:
            self.merge_phone(self.source.done())
            self.source = None

    def merge_phone(self, phone):
        have = self.phones.get(phone.key)
        if have is None:
            self.phones[phone.key] = have = phone
        else:
            have.merge(phone)
        self.order += 1
        if have.words:
            # Among phones of as many failing words, the one that came last
            # is the first to let its map go.
            heapq.heappush(self.maps, (have.word_count, -self.order, have.key))
            if len(self.maps) > 2 * MAPS_DRAWN:
                self.prune()

    def prune(self):
        """Only the MAPS_DRAWN phones with the most failing words keep them
        for a map; the entries of phones whose latest run changed since
        they were pushed are let go."""
        live = {}
        for count, order, key in self.maps:
            phone = self.phones[key]
            if phone.words and phone.word_count == count:
                live[key] = min(live.get(key, (count, order)), (count, order))
        self.maps = [(count, order, key) for key, (count, order) in live.items()]
        heapq.heapify(self.maps)
        while len(self.maps) > MAPS_DRAWN:
            _, _, key = heapq.heappop(self.maps)
            self.phones[key].words = None

    def merge(self, other):
        """The phones of a later unit read."""
        other.end_source()
        for phone in other.phones.values():
            self.merge_phone(phone)

    # What the fleet comes to.
    def counted(self):
        return [p for p in self.phones.values() if p.runs]

    def latest(self):
        """Per verdict, the phones whose latest run had it."""
        counts = {PASS: 0, FAIL: 0, INCOMPLETE: 0}
        for phone in self.counted():
            counts[phone.latest["verdict"]] += 1
        return counts

    def failing_pages(self):
        """The failing pages of the phones whose latest run failed, and
        whether there were more than PAGES_NAMED."""
        pages = set()
        more = False
        for phone in self.counted():
            if phone.latest["verdict"] == FAIL:
                for p in phone.pages:
                    if len(pages) < PAGES_NAMED:
                        pages.add(p)
                    elif p not in pages:
                        more = True
        return sorted(pages), more

    def fleet(self):
        """The fleet's figures, as the JSON and the page carry them."""
        phones = self.counted()
        verdicts = {PASS: 0, FAIL: 0, INCOMPLETE: 0}
        bits, ranges = {}, {}
        for phone in phones:
            for word, n in phone.counts.items():
                verdicts[word] += n
            for b in range(32):
                if phone.bits >> b & 1:
                    bits.setdefault(b, []).append(phone.key)
            for r in phone.ranges:
                ranges.setdefault(r, []).append(phone.key)

        def shared(table, name):
            return [{name: key, "phones": len(keys), "serials": sorted(keys)[:10]}
                    for key, keys in sorted(table.items(), key=lambda i: (-len(i[1]), i[0])) if len(keys) > 1]
        shared_ranges = shared(ranges, "range")
        for r in shared_ranges:
            r["range"] = f"0x{r['range']:08x}-0x{r['range'] + RANGE - 1:08x}"
        failing = [{"range": f"0x{start:08x}-0x{start + RANGE - 1:08x}", "phones": len(keys)}
                   for start, keys in sorted(ranges.items())[:RANGES_LISTED]]
        return {"fleet": {"phones": len(phones), "runs": sum(verdicts.values()), "verdicts": verdicts,
                          "shared_bits": shared(bits, "bit"), "shared_ranges": shared_ranges,
                          "phones_per_bit": [len(bits.get(b, ())) for b in range(32)],
                          "ranges_failing": failing, "ranges_failing_total": len(ranges),
                          "latest": self.latest()}}

    def rows(self):
        """The table: one row per phone, in the order they came."""
        return [phone.row() for phone in self.phones.values()]

    def map_phones(self):
        """The phones drawn in a map: the most failing words first."""
        self.prune()
        drawn = [(p, i) for i, p in enumerate(self.phones.values()) if p.words]
        drawn.sort(key=lambda pi: (-pi[0].word_count, pi[0].latest["serial"], pi[1]))
        return [p for p, _ in drawn]
