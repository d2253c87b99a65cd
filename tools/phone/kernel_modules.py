"""Kernel modules for the phone's kernel that Debian's armhf kernel package
does not carry, compiled out of tree against the matching armhf headers
with the cross compiler of the target build, and kept in the cache:

- test_power: the kernel's test power supplies, a battery, a USB and a mains
  supply whose values its module parameters set, from Debian's kernel source;
- union_standin: our stand-ins for the phone kernel's union filesystems
  "overlayfs" and "aufs" (modules/union_standin.c), kept once per version
  of its source.

Scenarios load them from /lib/modules/extra/ on the phone."""
import hashlib
import shutil
import subprocess
import tarfile
from dataclasses import dataclass
from pathlib import Path

import kit
from errors import CommandFailed, PhoneError

HERE = Path(__file__).resolve().parent


class ModuleBuildError(PhoneError):
    """A module's source or headers could not be found, or it did not build."""


@dataclass(frozen=True)
class KernelSource:
    """A file of Debian's kernel source; it changes only with the kernel."""
    member: str

    def cache_key(self) -> str:
        return ""

    def fetch(self, manifest: dict, dest: Path, scratch: Path) -> None:
        series = _series(manifest["release"])
        deb = _download_exact(f"linux-source-{series}", _version(manifest), scratch)
        _extract_source_file(deb, series, self.member, dest)


@dataclass(frozen=True)
class OurSource:
    """A module of ours, rebuilt whenever its source changes."""
    path: Path

    def cache_key(self) -> str:
        return hashlib.sha256(self.path.read_bytes()).hexdigest()[:16]

    def fetch(self, manifest: dict, dest: Path, scratch: Path) -> None:
        shutil.copy(self.path, dest)


@dataclass(frozen=True)
class Module:
    source: KernelSource | OurSource
    # Warnings fail our own code; the kernel's file is built as the kernel builds it.
    werror: bool = False


MODULES = {
    "test_power": Module(KernelSource("drivers/power/supply/test_power.c")),
    "union_standin": Module(OurSource(HERE / "modules/union_standin.c"), werror=True),
}


def ensure_module(manifest: dict, name: str) -> Path:
    """Returns the path of NAME.ko for the cached kernel, building it once."""
    module = MODULES[name]
    release = manifest["release"]
    key = module.source.cache_key()
    out = kit.CACHE.joinpath(name, release, *([key] if key else []), f"{name}.ko")
    with kit.cache_lock():
        if not out.exists():
            _build(manifest, name, module, out)
    return out


def _version(manifest):
    # linux-image-6.1.0-59-armmp_6.1.195-1_armhf.deb -> 6.1.195-1
    return manifest["kernel_package"].split("_")[1]


def _series(release):
    return ".".join(release.split(".")[:2])   # 6.1.0-59-armmp -> 6.1


def _download_exact(package, version, into):
    """Downloads `package` at the kernel's version, or its candidate when
    that version is gone from the archive."""
    try:
        return kit.download(f"{package}={version}", into)
    except CommandFailed:
        return kit.download(package, into)


def _headers(manifest):
    """The kernel's build tree (armhf headers, the common headers and the
    host's kbuild tools), unpacked once into the cache."""
    release = manifest["release"]
    tree = kit.CACHE / "kernel-headers" / release
    headers = tree / f"usr/src/linux-headers-{release}"
    if (tree / ".complete").exists():
        return headers
    if tree.exists():
        shutil.rmtree(tree)
    debs = tree.parent / "debs"
    kit.fresh_dir(debs)
    abi = release.rsplit("-", 1)[0]           # 6.1.0-59
    version = _version(manifest)
    kit.log(f"fetching the kernel headers of {release}")
    for package in (f"linux-headers-{release}:armhf", f"linux-headers-{abi}-common",
                    f"linux-kbuild-{_series(release)}"):
        kit.run(["dpkg-deb", "-x", str(_download_exact(package, version, debs)), str(tree)])
    shutil.rmtree(debs)
    if not (headers / "Makefile").exists():
        raise ModuleBuildError(f"phone: no kernel build tree in {headers}")
    # The package's Makefile names the common headers by their installed path.
    makefile = headers / "Makefile"
    makefile.write_text(makefile.read_text().replace("/usr/src/", f"{tree}/usr/src/"))
    (tree / ".complete").touch()
    return headers


def _build(manifest, name, module, out):
    release = manifest["release"]
    work = kit.CACHE / "module-build" / name
    kit.fresh_dir(work)
    try:
        headers = _headers(manifest)
        kit.log(f"building {name}.ko for {release}")
        source_dir = work / "module"
        source_dir.mkdir()
        module.source.fetch(manifest, source_dir / f"{name}.c", work)
        kbuild = f"obj-m := {name}.o\n" + ("ccflags-y := -Werror\n" if module.werror else "")
        (source_dir / "Kbuild").write_text(kbuild)
        made = subprocess.run(["make", "-s", "-C", str(headers), f"M={source_dir}", "ARCH=arm",
                               "CROSS_COMPILE=arm-linux-gnueabihf-", "modules"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        if made.returncode != 0:
            raise ModuleBuildError(f"phone: {name}.ko did not build:\n{made.stderr}")
        out.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy(source_dir / f"{name}.ko", out)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def _extract_source_file(source_deb, series, member, dest):
    """Streams the one file out of the source tarball inside the package."""
    deb_tar = subprocess.Popen(["dpkg-deb", "--fsys-tarfile", str(source_deb)], stdout=subprocess.PIPE)
    try:
        with tarfile.open(fileobj=deb_tar.stdout, mode="r|") as outer:
            for entry in outer:
                if entry.name.endswith(f"linux-source-{series}.tar.xz"):
                    with tarfile.open(fileobj=outer.extractfile(entry), mode="r|xz") as source:
                        for file in source:
                            if file.name.endswith(member):
                                dest.write_bytes(source.extractfile(file).read())
                                return
    finally:
        deb_tar.stdout.close()
        deb_tar.kill()
        deb_tar.wait()
    raise ModuleBuildError(f"phone: {member} not found in {source_deb}")
