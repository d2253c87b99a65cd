"""Text that came from a phone, made safe for a terminal.

A phone's answers (adb's messages, what its commands print, ramsweep's
terminal) may hold escape sequences and line ends: printed raw they could
set the terminal's title, draw a line that looks like a verdict or hide the
lines around them. Wherever such text reaches the terminal it goes through
visible() first."""

_NAMED = {"\a": "\\a", "\b": "\\b", "\t": "\\t", "\n": "\\n", "\v": "\\v", "\f": "\\f", "\r": "\\r", "\\": "\\\\"}


def visible(text: str) -> str:
    """`text` as `ls -b` writes a name: the usual control characters by
    their C escapes (\\n, \\r, \\t ...), any other character a terminal does
    not print as a glyph (ESC, DEL, the C1 controls, Unicode's format and
    separator characters, undecodable bytes) as the octal bytes of its UTF-8
    form (ESC is \\033), a backslash doubled."""
    if text.isprintable() and "\\" not in text:
        return text
    out = []
    for ch in text:
        if ch in _NAMED:
            out.append(_NAMED[ch])
        elif ch.isprintable():
            out.append(ch)
        else:
            out.append("".join(f"\\{b:03o}" for b in ch.encode("utf-8", "surrogateescape")))
    return "".join(out)
