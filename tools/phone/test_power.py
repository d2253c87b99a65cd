"""The kernel's test_power module for the phone's kernel: a battery, a USB
and a mains supply whose values its module parameters set. Debian builds
it into no armhf kernel package, so it is compiled out of tree from Debian's
kernel source against the matching armhf headers, with the cross compiler of
the target build, and kept in the cache."""
import shutil
import subprocess
import tarfile

import kit

SOURCE_MEMBER = "drivers/power/supply/test_power.c"


def _version(manifest):
    # linux-image-6.1.0-59-armmp_6.1.195-1_armhf.deb -> 6.1.195-1
    return manifest["kernel_package"].split("_")[1]


def _download_exact(package, version, into):
    """Downloads `package` at the kernel's version, or its candidate when
    that version is gone from the archive."""
    try:
        return kit.download(f"{package}={version}", into)
    except subprocess.CalledProcessError:
        return kit.download(package, into)


def ensure_module(manifest):
    """Returns the path of test_power.ko for the cached kernel."""
    release = manifest["release"]             # 6.1.0-59-armmp
    out = kit.CACHE / "test_power" / release / "test_power.ko"
    with kit.cache_lock():
        if not out.exists():
            _build(manifest, release, out)
    return out


def _build(manifest, release, out):
    work = kit.CACHE / "test_power" / "work"
    if work.exists():
        shutil.rmtree(work)
    debs = work / "debs"
    debs.mkdir(parents=True)
    abi = release.rsplit("-", 1)[0]           # 6.1.0-59
    series = ".".join(release.split(".")[:2])  # 6.1
    version = _version(manifest)
    kit.log(f"building test_power.ko for {release}")
    root = work / "root"
    for package in (f"linux-headers-{release}:armhf", f"linux-headers-{abi}-common", f"linux-kbuild-{series}"):
        kit.run(["dpkg-deb", "-x", str(_download_exact(package, version, debs)), str(root)])
    source_deb = _download_exact(f"linux-source-{series}", version, debs)

    module = work / "module"
    module.mkdir()
    _extract_source_file(source_deb, series, module / "test_power.c")
    (module / "Kbuild").write_text("obj-m := test_power.o\n")

    headers = root / f"usr/src/linux-headers-{release}"
    # The package's Makefile names the common headers by their installed path.
    makefile = headers / "Makefile"
    makefile.write_text(makefile.read_text().replace("/usr/src/", f"{root}/usr/src/"))
    kit.run(["make", "-s", "-C", str(headers), f"M={module}", "ARCH=arm",
             "CROSS_COMPILE=arm-linux-gnueabihf-", "modules"], stdout=subprocess.DEVNULL)
    out.parent.mkdir(parents=True, exist_ok=True)
    shutil.copy(module / "test_power.ko", out)
    shutil.rmtree(work)


def _extract_source_file(source_deb, series, dest):
    """Streams the one file out of the source tarball inside the package."""
    deb_tar = subprocess.Popen(["dpkg-deb", "--fsys-tarfile", str(source_deb)], stdout=subprocess.PIPE)
    try:
        with tarfile.open(fileobj=deb_tar.stdout, mode="r|") as outer:
            for member in outer:
                if member.name.endswith(f"linux-source-{series}.tar.xz"):
                    with tarfile.open(fileobj=outer.extractfile(member), mode="r|xz") as source:
                        for entry in source:
                            if entry.name.endswith(SOURCE_MEMBER):
                                dest.write_bytes(source.extractfile(entry).read())
                                return
    finally:
        deb_tar.stdout.close()
        deb_tar.kill()
        deb_tar.wait()
    raise SystemExit(f"phone: {SOURCE_MEMBER} not found in {source_deb}")
