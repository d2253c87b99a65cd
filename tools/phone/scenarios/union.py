"""stacker's mount succeeding on a real kernel: union_standin.ko stands in
for the phone kernel's "overlayfs" and "aufs" with the kernel's overlay, a
read-only union of the overlay directory above the base directory
(tools/phone/modules/union_standin.c)."""
import re

from .checks import scenario
from .shared import BUILD_PROP, OVERLAY_PROP, run_stacker

LOAD = "insmod /lib/modules/extra/union_standin.ko"

# /u/base and /u/ovl match; /u/bare holds no overlay.prop (for -n); /u/odd
# declares another build. The odd names hold option separators; /u/link
# and /u/ovl-link are links to the base and the overlay.
# The emulated phone's root is the initramfs's tmpfs, mode 1777; a phone's
# root is 0755, and stacker names a layer by its path only when no one but
# root can change that path.
SETUP = f"""
chmod 755 /
mkdir -p /u/base/app /u/ovl/app /u/bare /u/odd '/u/colon:base/app' '/u/comma,base' '/u/eq=base'
for d in /u/base '/u/colon:base' '/u/comma,base' '/u/eq=base'; do printf '%s' '{BUILD_PROP}' > "$d/build.prop"; done
printf '%s' '{OVERLAY_PROP}' > /u/ovl/overlay.prop
printf '%s' '{OVERLAY_PROP.replace("MMB29M", "MMB29K")}' > /u/odd/overlay.prop
echo base > /u/base/app/both
echo base > /u/base/app/base-only
echo colon > '/u/colon:base/app/base-only'
echo overlay > /u/ovl/app/both
echo overlay > /u/ovl/app/overlay-only
echo bare > /u/bare/readme
ln -s /u/base /u/link
ln -s /u/ovl /u/ovl-link
"""

# What the base path shows: each file's one line, "+" for a property file
# that is there, "-" for a file that is not.
SHOW = """for f in app/both app/base-only app/overlay-only readme build.prop overlay.prop; do
    if [ ! -e "$f" ]; then echo "$f=-"; elif [ "${f%.prop}" != "$f" ]; then echo "$f=+"; else echo "$f=$(cat "$f")"; fi
done"""


def shown(phone, base):
    output = phone.check(f"cd '{base}' && {SHOW}")
    return dict(line.split("=", 1) for line in output.split("\n") if line)


BASE_VIEW = {"app/both": "base", "app/base-only": "base", "app/overlay-only": "-", "readme": "-",
             "build.prop": "+", "overlay.prop": "-"}
OVERLAY_VIEW = {"app/both": "overlay", "app/base-only": "base", "app/overlay-only": "overlay", "readme": "-",
                "build.prop": "+", "overlay.prop": "+"}
BARE_VIEW = {**BASE_VIEW, "readme": "bare"}


def mounts_below(phone, top):
    """(source, mount point, type, options) of every mount below `top`."""
    rows = []
    for line in phone.check("cat /proc/mounts").split("\n"):
        fields = line.split()
        if len(fields) >= 4 and fields[1].startswith(top + "/"):
            rows.append(tuple(fields[:4]))
    return rows


def snapshot(phone, path):
    """Every name below `path` with its kind and, for files, a checksum."""
    return phone.check(f"cd '{path}' && find . | sort | while read -r f; do "
                       "if [ -f \"$f\" ]; then echo \"$f $(md5sum < \"$f\")\"; else echo \"$f $(stat -c %F \"$f\")\"; fi; "
                       "done")


# Writing under the base path: a rewrite, a new file, a new directory, a removal.
WRITES = [
    ("rewrite a file", "echo x > app/both"),
    ("create a file", ": > new-file"),
    ("create a directory", "mkdir new-dir"),
    ("remove a file", "rm app/base-only"),
]

# stacker's successful mounts of each type: the arguments before the base,
# the overlay, the view at the base path, and the -d log.
LOG = "declare compatibility! ...\ncompatibility check says 0\nMount returns: 0\n"
MOUNTS = {
    "overlayfs": [
        ("", "/u/base", "/u/ovl", OVERLAY_VIEW, None),
        ("-t overlayfs", "/u/base", "/u/ovl", OVERLAY_VIEW, None),
        ("-d", "/u/base", "/u/ovl", OVERLAY_VIEW, LOG),
        ("-n", "/u/base", "/u/bare", BARE_VIEW, None),
        ("-d -n", "/u/base", "/u/bare", BARE_VIEW, "Mount returns: 0\n"),
        # ":" separates nothing in overlayfs's text: the base keeps its name.
        ("", "/u/colon:base", "/u/ovl", {**OVERLAY_VIEW, "app/base-only": "colon"}, None),
    ],
    "aufs": [
        ("-t aufs", "/u/base", "/u/ovl", OVERLAY_VIEW, None),
        ("-d -t aufs", "/u/base", "/u/ovl", OVERLAY_VIEW, LOG),
        ("-n -t aufs", "/u/base", "/u/bare", BARE_VIEW, None),
        ("-d -n -t aufs", "/u/base", "/u/bare", BARE_VIEW, "Mount returns: 0\n"),
    ],
}

# stacker's refusals with both types registered: arguments after -t TYPE,
# and what reaches standard error (None: a message naming the base).
REFUSALS = {
    "overlayfs": [
        ("/u/link /u/ovl", "base /u/link path contains synmlinks\n"),
        ("/u/link/ /u/ovl", "base /u/link/ path contains synmlinks\n"),
        ("/u/base /u/ovl-link", "overlay /u/ovl-link path contains synmlinks\n"),
        ("/u/base /u/odd", ""),
        ("/u/base /u/bare", "no overlay props\n"),
        ("/u/comma,base /u/ovl", None),
    ],
    "aufs": [
        ("/u/link /u/ovl", "base /u/link path contains synmlinks\n"),
        ("/u/base /u/ovl-link", "overlay /u/ovl-link path contains synmlinks\n"),
        ("/u/base /u/odd", ""),
        ("/u/colon:base /u/ovl", None),
        ("/u/eq=base /u/ovl", None),
    ],
}

# The stand-in's own reading of option text, through busybox mount: the -o
# words (with or without "ro", which busybox passes as MS_RDONLY) and
# whether the mount is taken.
OPTION_TEXTS = {
    "overlayfs": [
        ("ro,lowerdir=/u/base,upperdir=/u/ovl", True),
        ("ro,upperdir=/u/ovl,lowerdir=/u/base", True),
        ("lowerdir=/u/base,upperdir=/u/ovl", False),
        ("ro,lowerdir=/u/base", False),
        ("ro,upperdir=/u/ovl", False),
        ("ro,lowerdir=/u/base,upperdir=/u/ovl,workdir=/tmp", False),
        ("ro,lowerdir=/u/base,lowerdir=/u/base,upperdir=/u/ovl", False),
        ("ro,lowerdir=,upperdir=/u/ovl", False),
        ("ro", False),
    ],
    "aufs": [
        ("ro,noxino,br=/u/ovl=ro:/u/base=ro", True),
        ("ro,br=/u/ovl=ro:/u/base=ro,noxino", True),
        ("noxino,br=/u/ovl=ro:/u/base=ro", False),
        ("ro,br=/u/ovl=ro:/u/base=ro", False),
        ("ro,noxino,br=/u/ovl=ro:/u/bare=ro:/u/base=ro", False),
        ("ro,noxino,br=/u/ovl=ro", False),
        ("ro,noxino,br=/u/ovl=rw:/u/base=ro", False),
        ("ro,noxino,br=/u/ovl:/u/base", False),
        ("ro,noxino,br=/u/ovl=ro:/u/base=ro,dirperm1", False),
        ("ro", False),
    ],
}


# A root-only overlay path long enough that either type's option text is
# longer than the one page of mount data the kernel copies (4095 bytes and
# the NUL): a copy of /u/ovl, 4080 bytes of path, in a directory of its own
# files. Its parent's path is 4069 bytes long, where overlayfs's text cut
# to the page would end.
LONG_PARENT = "/u/long" + ("/" + "d" * 200) * 20 + "/" + "e" * 41
LONG_OVERLAY = LONG_PARENT + "/" + "o" * 10
LONG_SETUP = (f"mkdir -p {LONG_OVERLAY} && cd {LONG_PARENT} && mkdir app && echo parent > app/both && "
              f"cd {LONG_OVERLAY} && cp -a /u/ovl/. .")
BY_DESCRIPTOR = re.compile(r"(^|,)lowerdir=/proc/self/fd/\d+:/proc/self/fd/\d+(,|$)")


def long_overlay_mount(c, phone, fstype):
    """The layers are then named by stacker's descriptors, never by a text
    cut short."""
    phone.check(LONG_SETUP)
    what = f"stacker -t {fstype} /u/base and an overlay path of {len(LONG_OVERLAY)} bytes"
    c.equal(f"{what}: status 0, nothing on the terminal", run_stacker(phone, f"-t {fstype} /u/base {LONG_OVERLAY}"),
            (0, "", ""))
    mounts = mounts_below(phone, "/u")
    c.equal(f"{what}: one mount at the base", [m[:3] for m in mounts], [("nodev", "/u/base", fstype)])
    c.true(f"{what}: the layers by descriptor", bool(mounts) and BY_DESCRIPTOR.search(mounts[0][3]), repr(mounts))
    c.equal(f"{what}: files at the base path", shown(phone, "/u/base"), OVERLAY_VIEW)
    phone.check("umount /u/base")


def check_union(c, phone, what, fstype, base, overlay, view):
    mounts = mounts_below(phone, "/u")
    c.equal(f"{what}: one mount, nodev {fstype} at the base", [m[:3] for m in mounts], [("nodev", base, fstype)])
    if mounts:
        options = mounts[0][3].split(",")
        c.equal(f"{what}: read-only", options[0], "ro")
        # /proc/mounts shows the overlay's text, octal-escaping "\".
        escaped = base.replace(":", "\\134:")
        c.contains(f"{what}: the overlay above the base", options, f"lowerdir={overlay}:{escaped}")
    c.equal(f"{what}: files at the base path", shown(phone, base), view)
    for write, script in WRITES:
        status, output = phone.sh(f"cd '{base}' && {script}")
        c.true(f"{what}: {write} fails with EROFS", status != 0 and "Read-only file system" in output,
               f"status {status}: {output!r}")


def union_mounts(phone, c, fstype):
    phone.check(LOAD)
    c.contains("the module registers the type", phone.check("cat /proc/filesystems").split("\n"),
               f"nodev\t{fstype}")
    phone.check(SETUP)
    before = {base: snapshot(phone, base) for base in ("/u/base", "/u/colon:base")}

    for args, base, overlay, view, log in MOUNTS[fstype]:
        what = f"stacker {args} {base} {overlay}".replace("  ", " ")
        c.equal(f"{what}: status 0, nothing on the terminal", run_stacker(phone, f"{args} '{base}' {overlay}"),
                (0, "", ""))
        if log is not None:
            c.equal(f"{what}: /cache/stacker.log", (phone.host_dir / "cache/stacker.log").read_text(), log)
        check_union(c, phone, what, fstype, base, overlay, view)
        phone.check(f"umount '{base}'")
        c.equal(f"{what}: unmounted, the base is as it was", snapshot(phone, base), before[base])
    long_overlay_mount(c, phone, fstype)
    c.equal("nothing left mounted", mounts_below(phone, "/u"), [])

    for args, err in REFUSALS[fstype]:
        what = f"stacker -t {fstype} {args}"
        status, out, got_err = run_stacker(phone, f"-t {fstype} " + " ".join(f"'{a}'" for a in args.split()))
        c.equal(f"{what}: status 1, nothing on standard output", (status, out), (1, ""))
        if err is None:
            c.true(f"{what}: a message naming the base", got_err.count("\n") == 1 and args.split()[0] in got_err,
                   repr(got_err))
        else:
            c.equal(f"{what}: message", got_err, err)
        c.equal(f"{what}: nothing mounted", mounts_below(phone, "/u"), [])
    c.equal("the refusals left the base as it was", snapshot(phone, "/u/base"), before["/u/base"])

    for options, taken in OPTION_TEXTS[fstype]:
        what = f"mount -t {fstype} -o {options}"
        status, output = phone.sh(f"mount -t {fstype} -o {options} nodev /u/base")
        if taken:
            c.equal(f"{what}: taken", (status, output), (0, ""))
            c.equal(f"{what}: the union", shown(phone, "/u/base"), OVERLAY_VIEW)
            phone.check("umount /u/base")
        else:
            c.true(f"{what}: EINVAL", status != 0 and "Invalid argument" in output, f"status {status}: {output!r}")
        c.equal(f"{what}: nothing left mounted", mounts_below(phone, "/u"), [])


@scenario("stacker mounts overlayfs on a real kernel: the overlay over the base, read-only", "stacker",
          module="union_standin")
def stacker_mounts_overlayfs(phone, c):
    union_mounts(phone, c, "overlayfs")


@scenario("stacker mounts aufs on a real kernel: the overlay over the base, read-only", "stacker",
          module="union_standin")
def stacker_mounts_aufs(phone, c):
    union_mounts(phone, c, "aufs")


# The races of the checks: a name on the base or the overlay path and a
# link trade places again and again (phone-swap, renameat2
# RENAME_EXCHANGE), in /r, which anyone may write, as an attacker's
# directory. stacker may see either at either moment; whatever it mounts
# must be made of the directories it checked: mounted on the checked base
# (never on the link's target), the base's own file below the overlay's, no file of
# a decoy. /r/target holds a matching build.prop, so the compatibility
# check passes whichever base it reads; /r/ovl-decoy declares another
# build, which named directly is refused.
RACE_RUNS = 300
RACE_SETUP = f"""
chmod 755 /
mkdir -p /r/base /r/target /r/ovl /r/ovl-decoy
chmod 777 /r
printf '%s' '{BUILD_PROP}' > /r/base/build.prop
printf '%s' '{BUILD_PROP}' > /r/target/build.prop
printf '%s' '{OVERLAY_PROP}' > /r/ovl/overlay.prop
printf '%s' '{OVERLAY_PROP.replace("MMB29M", "MMB29K")}' > /r/ovl-decoy/overlay.prop
: > /r/base/checked_base
: > /r/target/decoy_base
: > /r/ovl/checked_overlay
: > /r/ovl-decoy/decoy_overlay
ln -s /r/target /r/link
ln -s /r/ovl-decoy /r/ovl-link
"""
# One stacker run after another while the names trade places; after each
# run every mount below /r is looked at and undone.
RACE = """
phone-swap {swap} >/tmp/swap.out 2>&1 &
swapper=$!
runs=0 mounted=0 refused=0 failed=0 on_target=0 unchecked_base=0 unchecked_overlay=0
while [ $runs -lt {runs} ]; do
    stacker -t {fstype} /r/base /r/ovl 2>/dev/null
    case $? in 0) mounted=$((mounted + 1)) ;; 1) refused=$((refused + 1)) ;; *) failed=$((failed + 1)) ;; esac
    grep ' /r/' /proc/mounts > /tmp/race.mounts
    while read -r source point rest; do
        # The checked base may be mounted under either name it had.
        [ "$point" = /r/target ] && on_target=$((on_target + 1))
        if [ ! -e "$point/checked_base" ] || [ -e "$point/decoy_base" ]; then unchecked_base=$((unchecked_base + 1)); fi
        if [ ! -e "$point/checked_overlay" ] || [ -e "$point/decoy_overlay" ]; then
            unchecked_overlay=$((unchecked_overlay + 1))
        fi
        umount "$point"
    done < /tmp/race.mounts
    runs=$((runs + 1))
done
kill $swapper
wait $swapper
echo "runs=$runs mounted=$mounted refused=$refused failed=$failed on_target=$on_target \
unchecked_base=$unchecked_base unchecked_overlay=$unchecked_overlay"
cat /tmp/swap.out
"""
# The name that trades places with its link.
RACE_SWAPS = {"base": "/r/base /r/link", "overlay": "/r/ovl /r/ovl-link"}


def race(phone, c, fstype, swapped):
    what = f"{fstype}, {swapped} swapped"
    output = phone.check(RACE.format(runs=RACE_RUNS, fstype=fstype, swap=RACE_SWAPS[swapped]), timeout=300)
    counts = dict(word.split("=") for word in output.split("\n")[0].split())
    counts = {k: int(v) for k, v in counts.items()}
    print(f"race {what}: {output.splitlines()[0]}")
    c.equal(f"{what}: every run done", counts["runs"], RACE_RUNS)
    swapped_count = re.search(r"^phone-swap: (\d+) exchanges", output, re.M)
    c.true(f"{what}: the names traded places throughout", swapped_count and int(swapped_count.group(1)) > RACE_RUNS,
           output)
    # Both outcomes of the check: the race window was open.
    c.true(f"{what}: some runs saw the link and were refused", counts["refused"] > 0, output)
    c.true(f"{what}: some runs mounted", counts["mounted"] > 0, output)
    c.true(f"{what}: no mount landed on the link's target", counts["on_target"] == 0, output)
    c.true(f"{what}: every union is over the checked base", counts["unchecked_base"] == 0, output)
    c.true(f"{what}: every union is of the checked overlay", counts["unchecked_overlay"] == 0, output)
    c.equal(f"{what}: every mount was undone", mounts_below(phone, "/r"), [])


@scenario("stacker's checks hold while a name on the base path and a link trade places", "stacker",
          module="union_standin", lifetime=480)
def stacker_base_race(phone, c):
    phone.check(LOAD)
    phone.check(RACE_SETUP)
    # With no one swapping: layers others could rename are named in the
    # option text by stacker's descriptors, and /proc/mounts shows those
    # names; the union sits at the base's path.
    c.equal("a mount from /r: status 0", run_stacker(phone, "/r/base /r/ovl"), (0, "", ""))
    mounts = mounts_below(phone, "/r")
    c.equal("a mount from /r: at the base", [m[:3] for m in mounts], [("nodev", "/r/base", "overlayfs")])
    c.true("a mount from /r: the layers by descriptor",
           bool(mounts) and re.search(r"(^|,)lowerdir=/proc/self/fd/\d+:/proc/self/fd/\d+(,|$)", mounts[0][3]),
           repr(mounts))
    phone.check("umount /r/base")
    for fstype in ("overlayfs", "aufs"):
        race(phone, c, fstype, "base")


@scenario("stacker's checks hold while a name on the overlay path and a link trade places", "stacker",
          module="union_standin", lifetime=480)
def stacker_overlay_race(phone, c):
    phone.check(LOAD)
    phone.check(RACE_SETUP)
    for fstype in ("overlayfs", "aufs"):
        race(phone, c, fstype, "overlay")
