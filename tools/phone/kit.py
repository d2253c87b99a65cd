"""The emulated phone's parts from Debian: qemu-system-arm on the host, and
the armhf kernel (with its modules) and busybox-static for the guest.

The armhf packages are downloaded once and unpacked into the cache directory
($PHONE_CACHE, default /var/cache/phone-emu), outside the work tree so that
fresh clones on the same machine reuse them. Delete the directory to fetch
the current versions again.
"""
import contextlib
import fcntl
import json
import lzma
import os
import re
import shutil
import struct
import subprocess
import zlib
from pathlib import Path
from typing import Any, Iterator

from errors import CommandFailed, PhoneError

REPO = Path(__file__).resolve().parents[2]
CACHE = Path(os.environ.get("PHONE_CACHE", "/var/cache/phone-emu"))

# dtc and fdtget: the repair loop's device tree (device_tree.py).
HOST_PACKAGES = ["qemu-system-arm", "device-tree-compiler"]
KERNEL_METAPACKAGE = "linux-image-armmp:armhf"
BUSYBOX_PACKAGE = "busybox-static:armhf"

# Loaded in this order (their dependencies first, found from the modules'
# own "depends=" records). The virt board's MMIO transport, the event
# devices (gpio-keys is built in), the virtio-gpu framebuffer, uinput for the
# volume keys, the union filesystem, and the host channels: virtio-serial
# for the test agent, 9p for the shared directory that outlives a guest
# restart; and virtio-net for adb over qemu's user network. The board has
# no virtio input device, so no virtio_input.
MODULES = [
    "virtio_mmio", "evdev",
    "drm", "drm_kms_helper", "drm_shmem_helper", "virtio_dma_buf", "virtio-gpu",
    "uinput", "overlay",
    "virtio_console", "9pnet", "9pnet_virtio", "9p",
    "virtio_net",
]


def log(text: str) -> None:
    print(f"phone: {text}", flush=True)


def run(cmd: list[str], **kw: Any) -> subprocess.CompletedProcess:
    """The command, which must succeed; a failure is a PhoneError (CommandFailed)."""
    try:
        got = subprocess.run(cmd, text=True, **kw)
    except FileNotFoundError:
        raise PhoneError(f"{cmd[0]} is not installed") from None
    if got.returncode != 0:
        raise CommandFailed(got.returncode, cmd, got.stdout, got.stderr)
    return got


def is_root() -> bool:
    return os.geteuid() == 0


def install_host_tools(**kw: Any) -> None:
    """The build's Debian packages and the emulator, where missing."""
    try:
        run([str(REPO / "tools/install-deps"), *HOST_PACKAGES], **kw)
    except CommandFailed as e:
        why = ("installing them needs root (apt-get): run this once as root, or install them yourself"
               if not is_root() else f"tools/install-deps exited with status {e.returncode}")
        raise PhoneError(f"Debian packages for the build and the emulator are missing: {why}") from None


def _ensure_armhf_lists():
    arches = run(["dpkg", "--print-foreign-architectures"], capture_output=True).stdout.split()
    need_update = "armhf" not in arches
    if need_update:
        run(["dpkg", "--add-architecture", "armhf"])
    if not need_update:
        policy = run(["apt-cache", "policy", BUSYBOX_PACKAGE], capture_output=True).stdout
        need_update = "Candidate:" not in policy or "Candidate: (none)" in policy
    if need_update:
        log("apt-get update (armhf package lists)")
        run(["apt-get", "update", "-qq"])


def _kernel_package():
    out = run(["apt-cache", "depends", KERNEL_METAPACKAGE], capture_output=True).stdout
    match = re.search(r"Depends:\s*(linux-image-\S+-armmp)(:armhf)?", out)
    if not match:
        raise PhoneError(f"no kernel package behind {KERNEL_METAPACKAGE}:\n{out}")
    return match.group(1) + ":armhf"


def download(package: str, into: Path) -> Path:
    """apt-get download of `package` (NAME[:ARCH][=VERSION]) into a
    directory; returns the package file."""
    before = set(into.glob("*.deb"))
    # apt's sandbox user cannot write into a root-owned cache; the warning
    # about downloading unsandboxed is expected.
    run(["apt-get", "download", "-qq", package], cwd=into, stderr=subprocess.DEVNULL)
    new = set(into.glob("*.deb")) - before
    name = re.split("[:=]", package)[0]
    found = sorted(new) or sorted(into.glob(f"{name}_*.deb"))
    if not found:
        raise PhoneError(f"apt-get download {package} left no package")
    return found[-1]


def fresh_dir(path: Path) -> None:
    """An empty directory at `path`, whatever an earlier run left there."""
    if path.exists():
        shutil.rmtree(path)
    path.mkdir(parents=True)


def _unpack(deb, into):
    fresh_dir(into)
    run(["dpkg-deb", "-x", str(deb), str(into)])


def _fetch():
    if not is_root():
        raise PhoneError(f"the phone's kernel and busybox are not in {CACHE} yet, and fetching them needs root"
                         " (dpkg --add-architecture armhf, apt-get update, apt-get download): run this once as"
                         " root, or set PHONE_CACHE to a cache that root filled")
    _ensure_armhf_lists()
    debs = CACHE / "debs"
    debs.mkdir(parents=True, exist_ok=True)
    kernel_package = _kernel_package()
    log(f"downloading {kernel_package} and {BUSYBOX_PACKAGE}")
    kernel_deb = download(kernel_package, debs)
    busybox_deb = download(BUSYBOX_PACKAGE, debs)
    _unpack(busybox_deb, CACHE / "busybox")
    release = _unpack_kernel(kernel_deb)
    manifest = {
        "kernel_package": kernel_deb.name,
        "busybox_package": busybox_deb.name,
        "release": release,
        "vmlinuz": str(CACHE / "kernel" / f"vmlinuz-{release}"),
        "busybox": str(CACHE / "busybox/bin/busybox"),
        "modules": str(CACHE / "modules"),
        "wanted_modules": MODULES,
    }
    (CACHE / "manifest.json").write_text(json.dumps(manifest, indent=1) + "\n")
    return manifest


def _unpack_kernel(deb, modules=MODULES):
    """Keeps the kernel image and the modules we load; the rest of the
    package (some 200 MB of modules) goes. Returns the kernel release."""
    tree = CACHE / "kernel-unpacked"
    _unpack(deb, tree)
    vmlinuz = sorted((tree / "boot").glob("vmlinuz-*"))[-1]
    release = vmlinuz.name[len("vmlinuz-"):]
    (CACHE / "kernel").mkdir(exist_ok=True)
    shutil.copy(vmlinuz, CACHE / "kernel" / vmlinuz.name)
    _extract_modules(tree / "lib/modules" / release, CACHE / "modules", modules)
    shutil.rmtree(tree)
    return release


def _module_files(tree):
    files = {}
    for path in tree.rglob("*.ko*"):
        name = path.name.split(".ko")[0].replace("-", "_")
        files[name] = path
    return files


def _read_module(path):
    data = path.read_bytes()
    return lzma.decompress(data) if path.name.endswith(".xz") else data


def _depends(image):
    match = re.search(rb"\0depends=([^\0]*)\0", image)
    return [d.decode().replace("-", "_") for d in match.group(1).split(b",") if d] if match else []


def _extract_modules(tree, into, modules):
    """Copies the wanted modules, uncompressed, with load order in "order"."""
    files = _module_files(tree)
    fresh_dir(into)
    order = []

    def add(name):
        name = name.replace("-", "_")
        if name in order:
            return
        if name not in files:
            raise PhoneError(f"kernel module {name} not in {tree}")
        image = _read_module(files[name])
        for dep in _depends(image):
            add(dep)
        (into / f"{name}.ko").write_bytes(image)
        order.append(name)

    for m in modules:
        add(m)
    (into / "order").write_text("\n".join(order) + "\n")


@contextlib.contextmanager
def cache_lock() -> Iterator[None]:
    """One fetch or build in the cache at a time, across processes. A user
    who may not write the cache still reads a complete one under the lock:
    flock(2) takes a read-only descriptor too."""
    try:
        CACHE.mkdir(parents=True, exist_ok=True)
        lock = open(CACHE / ".lock", "a")
    except PermissionError:
        try:
            lock = open(CACHE / ".lock")
        except OSError:
            raise PhoneError(f"{CACHE} (the phone's kernel and busybox) cannot be created or locked by this user:"
                             " run this once as root to fill it, or set PHONE_CACHE to a directory of yours")
    with lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        yield


# Where the uncompressed kernel goes: where the zImage's own decompressor
# puts it on the virt board, 2 MiB above the start of its RAM (1 GiB) plus
# TEXT_OFFSET (32 KiB). At the very start of RAM the kernel's first
# interrupt finds data in its vectors page.
BOOT_LOAD_ADDRESS = 0x40208000
XZ_MAGIC = b"\xfd7zXZ\x00"


def _uimage(vmlinuz: Path) -> bytes | None:
    """The kernel inside the zImage, uncompressed, as a legacy U-Boot image
    (which QEMU loads at its load address and boots as Linux); None where
    the zImage holds no xz stream followed by the size it unpacks to."""
    data = vmlinuz.read_bytes()
    start = data.find(XZ_MAGIC)
    while start >= 0:
        stream = lzma.LZMADecompressor(format=lzma.FORMAT_XZ)
        try:
            kernel = stream.decompress(data[start:])
        except lzma.LZMAError:  # the magic bytes by chance, in the decompressor's code
            kernel = b""
        if stream.eof and stream.unused_data[:4] == struct.pack("<I", len(kernel)):
            header = struct.pack(">7I4B32s", 0x27051956, 0, 0, len(kernel), BOOT_LOAD_ADDRESS, BOOT_LOAD_ADDRESS,
                                 zlib.crc32(kernel), 5, 2, 2, 0, b"linux")  # Linux, ARM, kernel, uncompressed
            return header[:4] + struct.pack(">I", zlib.crc32(header)) + header[8:] + kernel
        start = data.find(XZ_MAGIC, start + 1)
    return None


def _boot_image(manifest: dict) -> str:
    """The kernel the emulator boots: unpacked once on the host, so that no
    boot spends 2 s of emulated time decompressing 20 MB; the zImage itself
    where the cache is not ours to write or the zImage holds no xz."""
    vmlinuz = Path(manifest["vmlinuz"])
    image = vmlinuz.with_name(f"uImage-{manifest['release']}")
    if not image.exists() and os.access(image.parent, os.W_OK):
        unpacked = _uimage(vmlinuz)
        if unpacked is not None:
            partial = image.with_name(image.name + ".partial")
            partial.write_bytes(unpacked)
            partial.replace(image)
    return str(image if image.exists() else vmlinuz)


def _cached_manifest() -> dict | None:
    """The manifest of the cached guest parts, or None where one of them
    is missing; the kernel modules are unpacked again where the wanted ones
    changed. Called under the cache's lock."""
    manifest_path = CACHE / "manifest.json"
    if not manifest_path.exists():
        return None
    manifest = json.loads(manifest_path.read_text())
    if not all(Path(manifest[k]).exists() for k in ("vmlinuz", "busybox", "modules")):
        return None
    # Checkouts of other ages share the cache: a module one of them wants is
    # added, and none is taken away from the others.
    cached = manifest.get("wanted_modules", [])
    if not set(MODULES) <= set(cached):
        if not os.access(CACHE, os.W_OK):
            raise PhoneError(f"the kernel modules in {CACHE} must be unpacked again, and this user"
                             " may not write there: run this once as root")
        wanted = cached + [m for m in MODULES if m not in cached]
        _unpack_kernel(CACHE / "debs" / manifest["kernel_package"], wanted)
        manifest["wanted_modules"] = wanted
        manifest_path.write_text(json.dumps(manifest, indent=1) + "\n")
    return manifest


def ensure_kit() -> dict:
    """Returns the manifest of the cached guest parts, fetching them if
    needed; its "boot_image" is the kernel to boot (_boot_image)."""
    with cache_lock():
        manifest = _cached_manifest() or _fetch()
        return {**manifest, "boot_image": _boot_image(manifest)}
