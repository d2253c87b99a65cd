"""ramsweep's status screen as it should look, and its check against a
screen dump. Any 8x8 font will do for the program, so the check compares
which text cells are lit (every printable character but the blank lights
some pixels), the colour of every row, and the one glyph that is fixed:
the separator's "-"."""
from collections.abc import Callable, Sequence

from emulator import DISPLAY
from picture import Image, TextGrid, rgb565_to_rgb, shape_of

from .checks import Checks

# A 720-pixel line is at most 1024 pixels: the font is scaled 2 x 3.
SCALE = (2, 3) if DISPLAY[0] <= 1024 else (4, 6)
CELL = (8 * SCALE[0], 8 * SCALE[1])
ROWS = DISPLAY[1] // CELL[1]
COLS = DISPLAY[0] // CELL[0]

PALETTE = [rgb565_to_rgb(v) for v in (0xFFFF, 0x0770, 0xFD00)]
ERROR_COLOUR = rgb565_to_rgb(0x001F)
SEPARATOR = "-" * 30
DASH_GLYPH = bytes([0x00, 0x00, 0x00, 0x7E, 0x00, 0x00, 0x00, 0x00])
MENU = ["Run(Auto)/Stop RAM test", "Auto-allocate RAM", "More memory", "Less memory", "Quit"]

NO_SUPPLY_LINE = "CHGR=no, B=0%,0.0C,0.000v"

Row = tuple[str, str]  # (text, role)


def block(memsize: int = 0, cycle: int = 0, max_cycles: int = 0, errors: int = 0,
          messages: Sequence[str] = ("", "", "", ""), selected: int = 0, status: Sequence[str] = (),
          cpu_line: str = "", power_line: str = NO_SUPPLY_LINE, temps: tuple[int, int, int, int] = (0, -99, 0, 99),
          temps_all: tuple[int, int, int, int] = (0, -99, 0, 99)) -> list[Row]:
    """The rows of the status block, top first, as (text, role); role is
    "text", "selected" or "error". `status` holds the status lines written
    so far (the last eight are shown); `temps` is (max zone, max, min zone,
    min) of the latest readout, `temps_all` the same for the whole run."""
    counts = (f"cycle: {cycle} of {max_cycles}  errors:{errors}" if max_cycles
              else f"cycle: {cycle}  errors:{errors}")
    rows = [
        (" ", "text"), (SEPARATOR, "text"), ("RAMSWEEP Ver 4.1.0 5/20/2015", "text"),
        (f"memsize: {memsize} MB", "text"), (counts, "error" if errors else "text"),
        ("duration 000:00:00 ", "text"), (SEPARATOR, "text"),
        ("tsns_%d:%dC  tsns_%d:%dC" % temps, "text"),
        ("MAXtsns_%d:%dC  MINtsns_%d:%dC" % temps_all, "text"),
        (cpu_line, "text"), (power_line, "text"), (SEPARATOR, "text"),
        ("How to use:", "text"), ("Vol up/down to go thru menu", "text"), ("Power Key to select", "text"),
    ]
    rows += [("(dbg)" + m, "text") for m in messages]
    rows += [(SEPARATOR, "text"), ("THE MENU:", "text")]
    for i, label in enumerate(MENU):
        marker = "->" if i == selected else "  "
        rows.append((f"{marker}{i + 1}){label}", "selected" if i == selected else "text"))
    rows.append((SEPARATOR, "text"))
    shown = [s[:30] for s in status][-8:]
    rows += [(s, "text") for s in shown + [""] * (8 - len(shown))]
    return rows


def offset(cycle: int) -> int:
    """The screen row the block starts at in that cycle: the cycle count
    modulo half the screen's rows."""

    return cycle % (ROWS // 2) if ROWS // 2 else cycle


def expected_rows(rows: list[Row], off: int) -> list[Row]:
    """Every screen row's text and role: blanks above and below the block."""
    screen = [("", "text")] * ROWS
    for i, row in enumerate(rows):
        if off + i < ROWS:
            screen[off + i] = row
    return screen


def mismatches(image: Image, rows: list[Row], off: int) -> list[tuple[int, str, str]]:
    """Rows whose lit cells differ from the expected text: (row, text, shape)."""
    grid = TextGrid(image, *CELL)
    bad = []
    for r, (text, _) in enumerate(expected_rows(rows, off)):
        shape = grid.row_shape(r)
        if shape != shape_of(text, COLS):
            bad.append((r, text, shape.rstrip()))
    return bad


def shows(rows: list[Row], off: int) -> Callable[[Image], bool]:
    """A picture test for Phone.screenshot(until=...): the whole check passes
    (a dump may catch a frame half drawn)."""
    def test(image: Image) -> bool:
        c = Checks()
        check(c, image, rows, off, "")
        return c.passed
    return test


def check(c: Checks, image: Image, rows: list[Row], off: int, label: str) -> None:
    """Checks a screen dump against the expected block at offset `off`."""
    bad = mismatches(image, rows, off)
    c.true(f"{label}: every row's lit cells match its text", not bad,
           "; ".join(f"row {r}: want {t!r}, lit {s!r}" for r, t, s in bad[:4]))
    grid = TextGrid(image, *CELL)
    text_colours = grid.row_colours(off + 2)
    if not c.true(f"{label}: the banner is drawn in one palette colour",
                  len(text_colours) == 1 and next(iter(text_colours)) in PALETTE, f"colours {text_colours}"):
        return
    text = next(iter(text_colours))
    select = PALETTE[(PALETTE.index(text) + 1) % 3]
    wrong = []
    for r, (t, role) in enumerate(expected_rows(rows, off)):
        if t.strip() == "":
            continue
        want = {"text": text, "selected": select, "error": ERROR_COLOUR}[role]
        got = grid.row_colours(r)
        if got != {want}:
            wrong.append(f"row {r} {t!r} ({role}): {sorted(got)} instead of {want}")
    c.true(f"{label}: rows in the text colour, selection in the next palette colour", not wrong,
           "; ".join(wrong[:4]))
    c.equal(f"{label}: the separator's dash glyph", grid.cell_bitmap(off + 1, 0, *SCALE), DASH_GLYPH)
