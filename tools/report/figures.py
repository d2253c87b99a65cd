"""The figures of a run, computed once: the text, the JSON lines and the
fleet page all render these dictionaries."""
import functools

from .lines import PAGE
from .reservation import advise, holes, range_text
from .run import WORDS_CAP, hex_or_none
from .verdict import INCOMPLETE


def stuck_bits(word, passes):
    """The bits of the word that failed in every pass, always the same way:
    none in a run of one pass, which cannot tell."""
    mask = 0
    if passes > 1:
        for b, n in word.bit_passes.items():
            if n >= passes:
                mask |= 1 << b
    return mask & ~(word.read_0 & word.read_1)


def word_kind(word, passes):
    """A stuck cell's bits fail in every pass, each always the same way; a
    word that failed in the only pass of a run is undetermined, unless a
    bit of it read both ways; any other failing word is intermittent."""
    failing = word.read_0 | word.read_1
    if passes < 2 and not word.read_0 & word.read_1:
        return "undetermined"
    return "stuck" if failing and stuck_bits(word, passes) == failing else "intermittent"


def word_figures(word, passes):
    return {"physical": hex_or_none(word.physical), "virtual": hex_or_none(word.virtual),
            "reports": word.reports, "passes_failed": word.passes_failed, "passes": passes,
            "kind": word_kind(word, passes), "read_0": f"0x{word.read_0:08x}", "read_1": f"0x{word.read_1:08x}",
            "stuck_bits": f"0x{stuck_bits(word, passes):08x}"}


def page_figures(words, figures, passes):
    """Per physical page: its failing words (Word, and their figures), and
    what they say together; and the pages' addresses."""
    pages = {}
    for word, f in zip(words, figures):
        if word.physical is None:
            continue
        page = pages.get(word.physical & ~(PAGE - 1))
        if page is None:
            page = pages[word.physical & ~(PAGE - 1)] = {"words": 0, "reports": 0, "stuck_words": 0,
                                                         "intermittent_words": 0, "read_0": 0, "read_1": 0,
                                                         "passes_failed": 0, "undetermined_words": 0}
        page["words"] += 1
        page["reports"] += word.reports
        page[f["kind"] + "_words"] += 1
        page["read_0"] |= word.read_0
        page["read_1"] |= word.read_1
        page["passes_failed"] = max(page["passes_failed"], word.passes_failed)
    listed = []
    addresses = sorted(pages)
    for address in addresses:
        p = pages[address]
        kinds = [k for k in ("stuck", "intermittent", "undetermined") if p[k + "_words"]]
        kind = kinds[0] if len(kinds) == 1 else "mixed"
        listed.append({"page": f"0x{address:08x}", "kind": kind, **p, "passes": passes,
                       "read_0": f"0x{p['read_0']:08x}", "read_1": f"0x{p['read_1']:08x}"})
    return listed, addresses


def phone_figures(bad_pages, phone):
    """The reservation of the failing pages in the forms of the phone
    (iomem.PhoneFacts, or None when nothing is known of it), and what of
    its RAM span no run on it tests; and their reservation.Advice."""
    cells = phone.cells if phone else None
    banks = phone.banks if phone else None
    advice = advise(bad_pages, cells, banks)
    return {"reserved_memory": advice.paste, "reserved_memory_overlay": advice.overlay, "mem_banks": advice.mem,
            "dt_cells": list(cells) if cells else None, "not_tested": list(banks_texts(holes(banks))) if banks else [],
            "ram_banks": list(banks_texts(advice.banks)) if banks is not None else None}, advice


@functools.lru_cache(maxsize=16)  # the runs of a phone share its banks
def banks_texts(banks):
    return tuple(range_text(s, e) for s, e in banks)


def run_figures(run, verdict, phone=None):
    """Everything reported about one run and its verdict, on its phone
    (iomem.PhoneFacts). The keys before "why" are those the report has always
    written; the later ones up to "cut_lines" came with the stuck and
    intermittent cells and the fleet page; "runs" is in the entry of a row
    of runs that held nothing but their start; the reservation's forms for
    an ARM kernel and the phone's facts come last."""
    first, last = run.stamps
    passes = run.cycles
    words, pages, bad_pages, bits = [], [], [], []
    if run.words:
        ordered = sorted(run.words.values(), key=lambda w: (w.physical is None, w.physical or 0, w.virtual or 0))
        words = [word_figures(w, passes) for w in ordered]
        pages, bad_pages = page_figures(ordered, words, passes)
    if run.failure_count:  # most runs have none: nothing to add up
        read_0 = read_1 = 0
        for w in run.words.values():
            read_0 |= w.read_0
            read_1 |= w.read_1
        bits = [{"bit": b, "reports": -n,
                 "reads": "both" if read_0 & read_1 & 1 << b else "0" if read_0 >> b & 1 else
                 "1" if read_1 >> b & 1 else None}
                for n, b in sorted((-n, b) for b, n in enumerate(run.bit_reports) if n)]
    arm, advice = phone_figures(bad_pages, phone)
    figures = {
        "file": run.file, "run": run.number, "lines": [run.first_line, run.last_line],
        "source": "output" if run.output else "log", "verdict": verdict.word, "serial": run.serial,
        "cycles": passes, "megabytes": run.megabytes, "errors": run.errors, "first": first, "last": last,
        "interrupted": f"0x{run.interrupted}" if run.interrupted else None,
        "failures": run.all_failures(), "torn_failures": run.torn_failures,
        "bad_pages": [f"0x{p:08x}" for p in bad_pages],
        "reservation": advice.memmap,
        "why": verdict.reason if verdict.word == INCOMPLETE else None,
        "sources": run.sources, "cycles_asked": verdict.cycles_asked, "reports": run.failure_count,
        "bits": bits, "pages": pages, "words": words, "words_total": len(words),
        "words_untracked_reports": run.untracked_reports,
        "words_cap": WORDS_CAP, "unknown_physical": run.unknown_physical, "cut_lines": run.cut_lines,
    }
    if run.count > 1:
        figures["runs"] = run.count
    figures.update(arm)
    return figures
