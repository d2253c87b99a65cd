"""The phone's initramfs: an uncompressed "newc" cpio archive, which the
kernel unpacks into its tmpfs root before it starts /init."""
import stat
from collections.abc import Iterable
from pathlib import Path

from errors import PhoneError

HERE = Path(__file__).resolve().parent
GUEST = HERE / "guest"

# Programs of the target build that go onto the phone, by their path below
# the build directory. The three deliverables may be missing while they are
# being written; the helpers are required.
PROGRAMS = {
    "ramsweep": "ramsweep/ramsweep",
    "stacker": "stacker/stacker",
    "pkgfeed": "pkgfeed/pkgfeed",
}
HELPERS = {
    "propd": "tools/propd/propd",
    "phone-keys": "tools/phone/guest/phone-keys",
    "phone-tty": "tools/phone/guest/phone-tty",
    "phone-restart": "tools/phone/guest/phone-restart",
    "phone-badmem": "tools/phone/guest/phone-badmem",
    "phone-swap": "tools/phone/guest/phone-swap",
    "phone-adbd": "tools/phone/guest/adbd/phone-adbd",
    "phone-toolbox": "tools/phone/guest/phone-toolbox",
}
# Android's shell commands that phone-toolbox plays, as links to it.
TOOLBOX_COMMANDS = ("getprop", "setprop", "getenforce", "setenforce", "start", "stop", "getevent", "sendevent")


class Cpio:
    """The archive, built in memory, entry by entry."""

    def __init__(self) -> None:
        self.parts = []
        self.ino = 1
        self.dirs = set()

    def _entry(self, name, mode, data=b"", rdev=(0, 0)):
        name_bytes = name.encode() + b"\0"
        fields = [self.ino, mode, 0, 0, 1, 0, len(data), 0, 0, rdev[0], rdev[1], len(name_bytes), 0]
        self.ino += 1
        header = b"070701" + b"".join(b"%08X" % f for f in fields)
        self.parts.append(header + name_bytes)
        self._pad()
        self.parts.append(data)
        self._pad()

    def _pad(self):
        size = sum(len(p) for p in self.parts)
        self.parts.append(b"\0" * (-size % 4))

    def directory(self, name: str) -> None:
        """The directory and each parent not yet in the archive."""
        parts = name.strip("/").split("/")
        for i in range(1, len(parts) + 1):
            d = "/".join(parts[:i])
            if d not in self.dirs:
                self.dirs.add(d)
                self._entry(d, stat.S_IFDIR | 0o755)

    def file(self, name: str, data: bytes, mode: int = 0o755) -> None:
        name = name.strip("/")
        if "/" in name:
            self.directory(name.rsplit("/", 1)[0])
        self._entry(name, stat.S_IFREG | mode, data)

    def symlink(self, name: str, target: str) -> None:
        name = name.strip("/")
        if "/" in name:
            self.directory(name.rsplit("/", 1)[0])
        self._entry(name, stat.S_IFLNK | 0o777, target.encode())

    def char_device(self, name: str, major: int, minor: int) -> None:
        name = name.strip("/")
        self.directory(name.rsplit("/", 1)[0])
        self._entry(name, stat.S_IFCHR | 0o600, rdev=(major, minor))

    def bytes(self) -> bytes:
        """The archive, closed with its trailer."""
        self._entry("TRAILER!!!", 0)
        return b"".join(self.parts)


def target_programs(target_dir: Path | str) -> dict[str, Path]:
    """The deliverables found in the target build, by name."""
    found = {}
    for name, rel in PROGRAMS.items():
        path = Path(target_dir) / rel
        if path.is_file():
            found[name] = path
    return found


def build(kit: dict, target_dir: Path | str, out: Path | str, extra_modules: Iterable[Path] = ()) -> list[str]:
    """Writes the initramfs to `out`; returns the names of the programs on it.
    `extra_modules` go to /lib/modules/extra/, for scenarios to load."""
    target_dir = Path(target_dir)
    archive = Cpio()
    archive.char_device("dev/console", 5, 1)
    for d in ("proc", "sys", "tmp", "mnt/host", "cache", "data", "root"):
        archive.directory(d)
    archive.file("bin/busybox", Path(kit["busybox"]).read_bytes())
    archive.symlink("bin/sh", "busybox")
    archive.file("init", (GUEST / "init").read_bytes())
    archive.file("phone/agent", (GUEST / "agent").read_bytes())
    for name in TOOLBOX_COMMANDS:
        archive.symlink(f"phone/bin/{name}", "phone-toolbox")
    modules = Path(kit["modules"])
    for name in (modules / "order").read_text().split():
        archive.file(f"lib/modules/{name}.ko", (modules / f"{name}.ko").read_bytes(), 0o644)
    archive.file("lib/modules/order", (modules / "order").read_bytes(), 0o644)
    for path in extra_modules:
        archive.file(f"lib/modules/extra/{Path(path).name}", Path(path).read_bytes(), 0o644)
    for name, rel in HELPERS.items():
        path = target_dir / rel
        if not path.is_file():
            raise PhoneError(f"helper {path} is not built")
        archive.file(f"phone/bin/{name}", path.read_bytes())
    programs = target_programs(target_dir)
    for name, path in programs.items():
        archive.file(f"phone/bin/{name}", path.read_bytes())
    Path(out).write_bytes(archive.bytes())
    return sorted(programs)
