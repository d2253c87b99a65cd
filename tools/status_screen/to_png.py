"""to_png.py PICTURE.ppm PICTURE.png: a binary PPM as a compressed PNG, the
way the emulated phone's screen dumps are kept."""
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "phone"))
from picture import read_ppm, write_png  # noqa: E402


def main(argv):
    if len(argv) != 3:
        print(f"usage: {argv[0]} PICTURE.ppm PICTURE.png", file=sys.stderr)
        return 2
    write_png(read_ppm(argv[1]), argv[2])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
