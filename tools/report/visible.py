"""Text from logs, file names and phones, made safe to show: a control
character, a byte that was not UTF-8 (held as a surrogate escape, as
os.fsdecode leaves it) or any other character that prints nothing is
written as a C escape, as `ls -b` writes a file name, so that no name can
set a terminal's title, move its cursor or hide the line before it."""

ESCAPES = {"\\": "\\\\", "\a": "\\a", "\b": "\\b", "\t": "\\t", "\n": "\\n", "\v": "\\v", "\f": "\\f",
           "\r": "\\r"}


def visible(text):
    if text.isprintable() and "\\" not in text:
        return text
    out = []
    for c in text:
        if c in ESCAPES:
            out.append(ESCAPES[c])
        elif c.isprintable():
            out.append(c)
        elif "\udc80" <= c <= "\udcff":  # a byte of a name that was not UTF-8
            out.append(f"\\{ord(c) - 0xdc00:03o}")
        else:
            out.extend(f"\\{b:03o}" for b in c.encode("utf-8", "surrogatepass"))
    return "".join(out)
