"""The emulated phone from a fresh machine: the Debian packages, the cached
kernel and busybox, the ARM programs and their stripped install, and the
initramfs. tools/phone/demo and tools/phone/emulate start from here."""
import os
import subprocess
from collections.abc import Callable
from pathlib import Path

import kit
import ramdisk
from errors import PhoneError

# The programs the phone needs, as CMake targets.
TARGETS = ["ramsweep", "stacker", "pkgfeed", "propd", "phone_keys", "phone_tty", "phone_restart", "phone_badmem",
           "phone_swap", "phone_adbd", "phone_toolbox"]


class Prepared:
    """What a boot needs: the kit's manifest, the initramfs, and the
    programs as a host pushes them to a phone."""

    def __init__(self, manifest: dict, initrd: Path, target_dir: Path) -> None:
        self.manifest = manifest
        self.initrd = initrd
        self.ramsweep = target_dir / "install/bin/ramsweep"  # stripped, as it ships
        self.badmem = target_dir / ramdisk.HELPERS["phone-badmem"]


def prepare(build_root: Path, log_path: Path, say: Callable[[str], None]) -> Prepared:
    """Installs, fetches and builds what is missing, the output of each step
    into the build log."""
    target_dir = build_root / "target"
    with open(log_path, "ab") as log:
        say("installing what is missing (Debian packages)")
        kit.install_host_tools(stdout=log, stderr=subprocess.STDOUT)
        say(f"the phone's kernel and busybox (Debian armhf, cached in {kit.CACHE})")
        manifest = kit.ensure_kit()
        say(f"building the ARM programs in {target_dir} (output in {log_path})")
        steps = [["cmake", "-S", str(kit.REPO), "--preset", "target", "-B", str(target_dir)],
                 ["cmake", "--build", str(target_dir), "-j", os.environ.get("JOBS", str(os.cpu_count() or 1)),
                  "--target", *TARGETS],
                 ["cmake", "--install", str(target_dir), "--prefix", str(target_dir / "install")]]
        for step in steps:
            if subprocess.run(step, stdout=log, stderr=subprocess.STDOUT).returncode != 0:
                tail = Path(log_path).read_text(errors="replace").splitlines()[-15:]
                raise PhoneError(f"{' '.join(step[:2])} failed; the end of its log:\n" + "\n".join(tail))
    initrd = build_root / "phone/initrd.cpio"
    ramdisk.build(manifest, target_dir, initrd)
    return Prepared(manifest, initrd, target_dir)
