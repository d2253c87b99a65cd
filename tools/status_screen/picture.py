"""Screen dumps: QMP writes binary PPM (P6); we keep PNG, and read the text
grid that ramsweep draws (cells of 8x8 glyphs scaled up) back out of it.

    picture.py PICTURE.ppm PICTURE.png    a binary PPM as a compressed PNG"""
import argparse
import struct
import sys
import zlib
from pathlib import Path


class Image:
    """A picture of 8-bit RGB pixels."""

    def __init__(self, width: int, height: int, rgb: bytes) -> None:
        self.width = width
        self.height = height
        self.rgb = rgb  # bytes, 3 per pixel, row by row

    def pixel(self, x: int, y: int) -> tuple[int, ...]:
        i = 3 * (y * self.width + x)
        return tuple(self.rgb[i:i + 3])


def read_ppm(path: Path | str) -> Image:
    data = Path(path).read_bytes()
    fields = []
    pos = 0
    while len(fields) < 4:
        while data[pos:pos + 1].isspace():
            pos += 1
        if data[pos:pos + 1] == b"#":
            pos = data.index(b"\n", pos)
            continue
        end = pos
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[pos:end])
        pos = end
    magic, width, height, maxval = fields[0], int(fields[1]), int(fields[2]), int(fields[3])
    if magic != b"P6" or maxval != 255:
        raise ValueError(f"{path}: not an 8-bit P6 picture")
    pos += 1
    return Image(width, height, data[pos:pos + 3 * width * height])


def write_png(image: Image, path: Path | str) -> None:
    def chunk(kind: bytes, body: bytes) -> bytes:
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    stride = 3 * image.width
    raw = b"".join(b"\0" + image.rgb[y * stride:(y + 1) * stride] for y in range(image.height))
    png = (b"\x89PNG\r\n\x1a\n"
           + chunk(b"IHDR", struct.pack(">IIBBBBB", image.width, image.height, 8, 2, 0, 0, 0))
           + chunk(b"IDAT", zlib.compress(raw, 6))
           + chunk(b"IEND", b""))
    Path(path).write_bytes(png)


def rgb565_to_rgb(value: int) -> tuple[int, int, int]:
    """The 32-bit framebuffer's expansion of an RGB565 colour."""
    r5, g6, b5 = value >> 11, (value >> 5) & 0x3F, value & 0x1F
    return ((r5 << 3) | (r5 >> 2), (g6 << 2) | (g6 >> 4), (b5 << 3) | (b5 >> 2))


class TextGrid:
    """The cells of a text grid in a picture: which are lit, and in which
    colours."""

    def __init__(self, image: Image, cell_w: int, cell_h: int) -> None:
        self.image = image
        self.cell_w = cell_w
        self.cell_h = cell_h
        self.cols = image.width // cell_w
        self.rows = image.height // cell_h

    def cell_colours(self, row: int, col: int) -> set[tuple[int, ...]]:
        """The set of non-black colours in one cell."""
        colours = set()
        img = self.image
        stride = 3 * img.width
        x0 = 3 * col * self.cell_w
        for y in range(row * self.cell_h, (row + 1) * self.cell_h):
            line = img.rgb[y * stride + x0:y * stride + x0 + 3 * self.cell_w]
            if line.count(0) == len(line):
                continue
            for i in range(0, len(line), 3):
                px = line[i:i + 3]
                if px != b"\0\0\0":
                    colours.add(tuple(px))
        return colours

    def row_shape(self, row: int) -> str:
        """The row as text: "#" for a lit cell, " " for a dark one."""
        return "".join("#" if self.cell_colours(row, c) else " " for c in range(self.cols))

    def row_colours(self, row: int) -> set[tuple[int, ...]]:
        """The set of non-black colours in one row of cells."""
        colours = set()
        for c in range(self.cols):
            colours |= self.cell_colours(row, c)
        return colours

    def cell_bitmap(self, row: int, col: int, scale_x: int, scale_y: int) -> bytes:
        """The 8x8 glyph in a cell, one byte per glyph row, bit 7 leftmost,
        sampled at the centre of each scaled pixel."""
        rows = []
        for gy in range(8):
            byte = 0
            for gx in range(8):
                x = col * self.cell_w + gx * scale_x + scale_x // 2
                y = row * self.cell_h + gy * scale_y + scale_y // 2
                if self.image.pixel(x, y) != (0, 0, 0):
                    byte |= 0x80 >> gx
            rows.append(byte)
        return bytes(rows)


def shape_of(text: str, cols: int) -> str:
    """The lit-cell shape that a text row should have: every printable
    character but the blank draws pixels in any 8x8 font."""
    text = text[:cols].ljust(cols)
    return "".join(" " if ch == " " else "#" for ch in text)


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(prog="picture.py", description="A binary PPM (P6) as a compressed PNG.")
    parser.add_argument("ppm", metavar="PICTURE.ppm")
    parser.add_argument("png", metavar="PICTURE.png")
    args = parser.parse_args(argv)
    write_png(read_ppm(args.ppm), args.png)
    return 0



if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
