"""stacker on the phone: its checks on real directories and symbolic links,
and a real mount(2) that this kernel refuses (it registers its union
filesystem as "overlay"; "overlayfs" and "aufs" give ENODEV)."""
import time

from .checks import scenario
from .shared import BUILD_PROP, OVERLAY_PROP, run_stacker


# /stk/base and /stk/ovl are a matching base and overlay; /stk/link is a
# link to the base, /stk/up a link to /stk (so /stk/up/base lies below a
# link), /stk/ovl-link a link to the overlay, /stk/file a plain file;
# /stk/ovl-fifo, /stk/ovl-zero and /stk/ovl-linked are overlays whose
# overlay.prop is a FIFO, a link to /dev/zero and a link to the matching
# overlay.prop of /stk/ovl.
SETUP = f"""
mkdir -p /stk/base/app /stk/ovl/app /stk/bare
printf '%s' '{BUILD_PROP}' > /stk/base/build.prop
printf '%s' '{OVERLAY_PROP}' > /stk/ovl/overlay.prop
echo base > /stk/base/app/which
echo overlay > /stk/ovl/app/which
echo other > /stk/bare/readme
ln -s /stk/base /stk/link
ln -s /stk /stk/up
ln -s /stk/ovl /stk/ovl-link
: > /stk/file
mkdir -p /stk/ovl-fifo/app /stk/ovl-zero/app /stk/ovl-linked/app
mkfifo /stk/ovl-fifo/overlay.prop
ln -s /dev/zero /stk/ovl-zero/overlay.prop
ln -s /stk/ovl/overlay.prop /stk/ovl-linked/overlay.prop
"""

USAGE = "stacker: [-d][-r][-c|-n] [-t overlayfstype] target overlay\n"

# Arguments, exit status, what reaches standard error (the log stream
# without -d).
CASES = [
    ("", 1, USAGE),
    ("/stk/base", 1, USAGE),
    ("/stk/missing /stk/ovl", 1, "Unable to stat /stk/missing\n"),
    ("/stk/file /stk/ovl", 1, "base /stk/file is not a directory\n"),
    ("/stk/link /stk/ovl", 1, "base /stk/link path contains synmlinks\n"),
    ("/stk/link/ /stk/ovl", 1, "base /stk/link/ path contains synmlinks\n"),
    ("/stk/up/base /stk/ovl", 1, "base /stk/up/base path contains synmlinks\n"),
    ("/stk/base /stk/missing", 1, "Unable to stat /stk/missing\n"),
    ("/stk/base /stk/file", 1, "overlay /stk/file is not a directory\n"),
    ("/stk/base /stk/ovl-link", 1, "overlay /stk/ovl-link path contains synmlinks\n"),
    ("/stk/base /stk/bare", 1, "no overlay props\n"),
    ("/stk/base /stk/ovl-fifo", 1, "no overlay props\n"),
    ("/stk/base /stk/ovl-zero", 1, "no overlay props\n"),
    ("/stk/base /stk/ovl-linked", 1, "no overlay props\n"),
    ("-k /stk/base /stk/ovl", 1, "We would be doing the mount\n"),
    ("-n -k /stk/base /stk/bare", 1, "We would be doing the mount\n"),
    ("-t overlay /stk/base /stk/ovl", 1, "Unknown unioning filesystem type: 'overlay'\n" + USAGE),
    # The kernel's own refusal: ENODEV for both types, reported only by the status.
    ("/stk/base /stk/ovl", 255, ""),
    ("-t aufs /stk/base /stk/ovl", 255, ""),
]


def mounted_on_base(phone):
    return [line for line in phone.check("cat /proc/mounts").split("\n") if " /stk/base " in line]


@scenario("stacker checks real directories and the kernel refuses its mount", "stacker")
def stacker_checks(phone, c):
    phone.check(SETUP)
    for args, status, err in CASES:
        got = run_stacker(phone, args)
        c.equal(f"stacker {args}", got, (status, "", err))

    got = run_stacker(phone, "-d /stk/base /stk/ovl")
    c.equal("stacker -d: status 255, nothing on the terminal", got, (255, "", ""))
    c.equal("stacker -d: /cache/stacker.log", (phone.host_dir / "cache/stacker.log").read_text(),
            "declare compatibility! ...\ncompatibility check says 0\nMount returns: -1\n")
    c.equal("nothing is mounted on the base", mounted_on_base(phone), [])
    c.equal("the base shows its own files", phone.check("cat /stk/base/app/which"), "base\n")

    # The kernel itself would take the same options under its own name:
    # proof that the refusal above is the type, not the directories.
    phone.check("mkdir -p /stk/work && mount -t overlay -o ro,lowerdir=/stk/ovl:/stk/base overlay /stk/base")
    c.equal("the kernel's overlay, for comparison", phone.check("cat /stk/base/app/which"), "overlay\n")
    phone.check("umount /stk/base")


DRY_RUN_LOG = ("declare compatibility! ...\ncompatibility check says 0\n"
               "We would be doing the mount\nMount returns: 1\n")
FALLBACK = "had to fallback to stderr\n"
PACKAGES_LIST = "/data/system/packages.list"

# What an attacker with write access to /cache plants at the log's path,
# and what the path is afterwards (busybox stat's %F): a name stacker can
# replace gives way to the run's own new log; a FIFO bound over the path
# (the shared /cache makes no FIFOs: one from /data) and a directory cannot
# be replaced, and the log falls back to standard error.
PLANTED_LOGS = [
    ("a link to the package list", f"ln -s {PACKAGES_LIST} /cache/stacker.log", "regular file", False),
    ("a hard link to a root-only file", "ln /cache/secret /cache/stacker.log", "regular file", False),
    ("a FIFO", "mkfifo /data/fifo && : > /cache/stacker.log && mount --bind /data/fifo /cache/stacker.log", "fifo",
     True),
    ("a directory", "mkdir /cache/stacker.log", "directory", True),
]


def file_state(phone, path):
    """Mode, size and checksum (a planted second name, replaced, takes its
    link count with it)."""
    return phone.check(f"stat -c '%a %s' {path}; md5sum < {path}")


@scenario("stacker leaves a log planted in /cache alone", "stacker")
def stacker_planted_log(phone, c):
    phone.check(SETUP)
    for what, plant, kind, falls_back in PLANTED_LOGS:
        phone.check("umount /cache/stacker.log 2>/dev/null; rm -rf /cache/stacker.log /cache/secret /data/fifo; "
                    "echo 'root only' > /cache/secret; chmod 600 /cache/secret; " + plant)
        before = (file_state(phone, PACKAGES_LIST), file_state(phone, "/cache/secret"))
        got = run_stacker(phone, "-d -k /stk/base /stk/ovl")
        if falls_back:
            c.equal(f"{what}: refused, the messages on standard error", got, (1, "", FALLBACK + DRY_RUN_LOG))
        else:
            c.equal(f"{what}: replaced by the run's own log", got, (1, "", ""))
            c.equal(f"{what}: the new log", phone.check("cat /cache/stacker.log"), DRY_RUN_LOG)
        c.equal(f"{what}: now {kind}", phone.check("stat -c %F /cache/stacker.log").strip(), kind)
        after = (file_state(phone, PACKAGES_LIST), file_state(phone, "/cache/secret"))
        c.equal(f"{what}: the package list and the root-only file are untouched", after, before)

    # The log's mode: 0644, no looser than the umask gives or an old log was.
    phone.check("umount /cache/stacker.log 2>/dev/null; rm -rf /cache/stacker.log")
    for what, prepare, umask, mode in [
            ("new, umask 000", "rm -rf /cache/stacker.log", "000", "644"),
            ("new, umask 077", "rm -rf /cache/stacker.log", "077", "600"),
            ("old, mode 0666", "rm -rf /cache/stacker.log; echo old > /cache/stacker.log; chmod 666 /cache/stacker.log",
             "000", "644"),
            ("old, mode 0600", "rm -rf /cache/stacker.log; echo old > /cache/stacker.log; chmod 600 /cache/stacker.log",
             "000", "600")]:
        phone.check(prepare)
        got = run_stacker(phone, "-d -k /stk/base /stk/ovl", umask=umask)
        c.equal(f"log {what}: nothing on the terminal", got, (1, "", ""))
        c.equal(f"log {what}: mode and contents", phone.check("stat -c %a /cache/stacker.log; cat /cache/stacker.log"),
                mode + "\n" + DRY_RUN_LOG)


# Runs of stacker -d killed at random moments (SIGKILL after a usleep of
# up to a little more than a whole run takes; the shell's "Killed" notices
# go to /dev/null): /cache (9p, no O_TMPFILE) must show the earlier log or
# a whole new one after every run, and no more than the one temporary name
# a kill may leave, which the next run removes.
KILLED_RUNS = 200
KILL_STORM = """
printf 'lines of an earlier run\\n' > /cache/stacker.log
old=$(md5sum < /cache/stacker.log)
new=$(printf '%s' '{log}' | md5sum)
killed=0 cut=0 gathered=0 left=0 i=0
while [ $i -lt {runs} ]; do
    stacker -d -k /stk/base /stk/ovl 2>/dev/null &
    usleep $((RANDOM % {window_us}))
    kill -9 $! 2>/dev/null
    wait $!
    [ $? -eq 137 ] && killed=$((killed + 1))
    now=$(md5sum < /cache/stacker.log)
    [ "$now" = "$old" ] || [ "$now" = "$new" ] || cut=$((cut + 1))
    names=$(ls -A /cache | grep -c '^stacker\\.log\\.')
    [ $names -gt 1 ] && gathered=$((gathered + 1))
    [ $names -eq 1 ] && left=$((left + 1))
    i=$((i + 1))
done 2>/dev/null
stacker -d -k /stk/base /stk/ovl
echo "killed=$killed cut=$cut gathered=$gathered left=$left"
ls -A /cache | grep '^stacker\\.log' || true
"""


@scenario("stacker's log is the old one or a whole new one when runs are killed", "stacker")
def stacker_killed_runs(phone, c):
    phone.check(SETUP)
    started = time.monotonic()
    phone.check("for i in 1 2 3 4 5 6 7 8 9 10; do stacker -d -k /stk/base /stk/ovl; done; true")
    run_us = int((time.monotonic() - started) / 10 * 1e6)
    output = phone.check(KILL_STORM.format(log=DRY_RUN_LOG, runs=KILLED_RUNS, window_us=run_us + run_us // 4),
                         timeout=240)
    lines = output.split("\n")
    counts = {k: int(v) for k, v in (word.split("=") for word in lines[0].split())}
    print(f"stacker killed runs: {lines[0]} (window {run_us} us)")
    c.true("some runs were killed", counts["killed"] > 0, output)
    c.equal("runs after which the log was neither the old one nor whole", counts["cut"], 0)
    c.equal("runs after which more than one temporary name was there", counts["gathered"], 0)
    c.equal("after a run that ends: the log alone", [name for name in lines[1:] if name], ["stacker.log"])
    c.equal("after a run that ends: the new log", phone.check("cat /cache/stacker.log"), DRY_RUN_LOG)
