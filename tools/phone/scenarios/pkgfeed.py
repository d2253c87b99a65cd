"""pkgfeed on the phone: its records in the real kernel log, its copy into
the kernel file, and real inotify on a tmpfs /data."""
from emulator import Phone

from .checks import Checks, scenario
from .shared import kernel_records, wait_for

LIST = "/data/system/packages.list"
KERNEL_FILE = "/proc/fs/sablefs/packages"

NEW_LIST = "com.example.maps 10061 0 /data/data/com.example.maps default 3003\n"
NEWER_LIST = NEW_LIST + "com.example.mail 10062 0 /data/data/com.example.mail default 3003,3002\n"


def sending(size: int) -> tuple[int, str]:
    """The record of a copy of `size` bytes."""
    return (6, f"pkgfeed: sending {size} bytes to kernel...")


def refused(reason: str) -> list[tuple[int, str]]:
    """The records of a copy that could not open the list."""
    return [(3, f"pkgfeed: unable to open {LIST}"), (3, f"pkgfeed: failed to update package list: {reason}")]


UPDATING = (6, "pkgfeed: updating packages list")
MISSING = (3, "pkgfeed: missing packages.list; retrying")


def replace_list(phone: Phone, text: str) -> None:
    """What the package manager does: write a new file, rename it over."""
    phone.check(f"printf '%s' '{text}' > {LIST}.tmp && mv {LIST}.tmp {LIST}")


@scenario("pkgfeed copies once", "pkgfeed")
def pkgfeed_once(phone: Phone, c: Checks) -> None:
    listing = phone.check(f"cat {LIST}")
    status, output = phone.sh("pkgfeed")
    c.equal("exit status", status, 0)
    c.equal("nothing on standard output or error", output, "")
    c.equal("kernel records", kernel_records(phone, "pkgfeed"), [sending(len(listing) + 1)])
    c.equal("kernel file holds the list and a newline", phone.check(f"cat {KERNEL_FILE}"), listing + "\n")

    phone.check(f"mv {LIST} {LIST}.away")
    status, _ = phone.sh("pkgfeed")
    c.equal("exit status without the list (-ENOENT)", status, 254)
    c.equal("kernel records without the list", kernel_records(phone, "pkgfeed")[1:],
            refused("No such file or directory"))


@scenario("pkgfeed -w copies after each rename over the list", "pkgfeed")
def pkgfeed_watch(phone: Phone, c: Checks) -> None:
    phone.check(f"rm {LIST}")
    phone.check("pkgfeed -w </dev/null >/tmp/pkgfeed.out 2>&1 &")
    c.true("missing list is retried",
           wait_for(lambda: MISSING in kernel_records(phone, "pkgfeed"), 10),
           "no missing-list record")

    def copies():
        return [r for r in kernel_records(phone, "pkgfeed") if r[1].startswith("pkgfeed: sending")]

    replace_list(phone, NEW_LIST)
    c.true("copy once the list exists", wait_for(lambda: len(copies()) == 1, 10), f"copies: {copies()}")
    records = kernel_records(phone, "pkgfeed")
    c.equal("records until the first copy",
            [r for r in records if r != MISSING], [UPDATING, sending(len(NEW_LIST) + 1)])
    c.true("a missing-list record every 3 s at most", 1 <= records.count(MISSING) <= 3, f"records: {records}")

    replace_list(phone, NEWER_LIST)
    c.true("one more copy after a rename over the list", wait_for(lambda: len(copies()) == 2, 10),
           f"copies: {copies()}")
    c.equal("the new list's size", copies()[-1:], [sending(len(NEWER_LIST) + 1)])
    c.equal("kernel file holds the new list", phone.check(f"cat {KERNEL_FILE}"), NEWER_LIST + "\n")

    phone.check(f"echo 'com.example.late 10063 0 /data/data/com.example.late default 3003' >> {LIST}")
    c.equal("no copy after an append", wait_for(lambda: len(copies()) != 2, 3), False)

    replace_list(phone, NEW_LIST)
    c.true("the watch is set again: a third rename, a third copy", wait_for(lambda: len(copies()) == 3, 10),
           f"copies: {copies()}")
    c.equal("still watching", phone.sh("pidof pkgfeed")[0], 0)
    c.equal("no level-3 record but the missing list",
            [r for r in kernel_records(phone, "pkgfeed") if r[0] == 3 and r != MISSING], [])


def watch_until_replaced(phone: Phone, c: Checks, label: str, listing: str, make_tmp: str,
                         refusal: tuple[str, str, int], refused_records: list[tuple[int, str]]) -> None:
    """pkgfeed -w copies `listing`, then meets what `make_tmp` makes at
    LIST.tmp renamed over the list: the watch ends with the refusal
    (what it is, the errno's name, the exit status) and its records."""
    what, errno_name, status = refusal
    phone.check("(pkgfeed -w </dev/null >/tmp/pkgfeed.out 2>&1; echo $? >/tmp/pkgfeed.status) &")
    c.true(f"{label}: first copy",
           wait_for(lambda: sending(len(listing) + 1) in kernel_records(phone, "pkgfeed"), 10),
           f"records: {kernel_records(phone, 'pkgfeed')}")
    phone.check(f"{make_tmp} && mv {LIST}.tmp {LIST}")
    c.true(f"{label}: ends after {what} replaced the list",
           phone.wait_shell("[ -e /tmp/pkgfeed.status ]", 10), "pkgfeed -w still running")
    c.equal(f"{label}: exit status ({errno_name})", phone.sh("cat /tmp/pkgfeed.status")[1].strip(), str(status))
    c.equal(f"{label}: kernel records", kernel_records(phone, "pkgfeed")[2:],
            [UPDATING, sending(len(listing) + 1), UPDATING] + refused_records)


@scenario("pkgfeed refuses a FIFO as the list", "pkgfeed")
def pkgfeed_fifo(phone: Phone, c: Checks) -> None:
    fifo_refused = refused("No such device or address")
    phone.check(f"rm {LIST} && mkfifo {LIST}")
    status, output = phone.sh("timeout 10 pkgfeed")
    c.equal("one copy: exit status at once (-ENXIO), no wait for a writer", status, 250)
    c.equal("one copy: nothing on standard output or error", output, "")
    c.equal("one copy: kernel records", kernel_records(phone, "pkgfeed"), fifo_refused)

    # The watch meets the FIFO when one is renamed over a good list.
    phone.check(f"rm {LIST}")
    replace_list(phone, NEW_LIST)
    watch_until_replaced(phone, c, "watch", NEW_LIST, f"mkfifo {LIST}.tmp", ("the FIFO", "-ENXIO", 250),
                         fifo_refused)
    c.equal("kernel file holds the last good list", phone.check(f"cat {KERNEL_FILE}"), NEW_LIST + "\n")


@scenario("pkgfeed refuses a link or a second name as the list; a directory fails its read", "pkgfeed")
def pkgfeed_link(phone: Phone, c: Checks) -> None:
    link_refused = refused("Too many levels of symbolic links")
    phone.check("mkdir -p /data/misc && echo 'root only' > /data/misc/secret && chmod 600 /data/misc/secret")
    before = phone.check(f"cat {KERNEL_FILE}")
    phone.check(f"mv {LIST} {LIST}.real && ln -s /data/misc/secret {LIST}")
    status, output = phone.sh("timeout 10 pkgfeed")
    c.equal("link, one copy: exit status (-ELOOP)", status, 216)
    c.equal("link, one copy: nothing on standard output or error", output, "")
    c.equal("link, one copy: kernel records", kernel_records(phone, "pkgfeed"), link_refused)
    c.equal("link, one copy: the kernel file is as it was", phone.check(f"cat {KERNEL_FILE}"), before)

    # The watch meets the link when one is renamed over a good list.
    phone.check(f"rm {LIST} && mv {LIST}.real {LIST}")
    listing = phone.check(f"cat {LIST}")
    watch_until_replaced(phone, c, "link, watch", listing, f"ln -s /data/misc/secret {LIST}.tmp",
                         ("the link", "-ELOOP", 216), link_refused)
    c.equal("link, watch: the kernel file holds the last good list, not the secret",
            phone.check(f"cat {KERNEL_FILE}"), listing + "\n")

    phone.check(f"rm {LIST} && mkdir {LIST}")
    status, _ = phone.sh("timeout 10 pkgfeed")
    c.equal("directory: exit status (-EISDIR)", status, 235)
    c.equal("directory: kernel records", kernel_records(phone, "pkgfeed")[7:],
            [(3, f"pkgfeed: failed while reading from {LIST}"),
             (3, "pkgfeed: failed to update package list: Is a directory")])

    # A second name of the root-only file, as a hard link by whoever may
    # write /data/system gives it.
    phone.check(f"rmdir {LIST} && ln /data/misc/secret {LIST}")
    status, _ = phone.sh("timeout 10 pkgfeed")
    c.equal("second name: exit status (-EMLINK)", status, 225)
    c.equal("second name: kernel records", kernel_records(phone, "pkgfeed")[9:], refused("Too many links"))
    c.equal("second name: the kernel file holds the last good list, not the secret",
            phone.check(f"cat {KERNEL_FILE}"), listing + "\n")
