"""phone-tty, the terminal our programs run on: what a program writes there
reaches the transcript even when the program restarts the phone at once."""
from emulator import Phone

from .checks import Checks, scenario

LINES = 200  # some 6 KB: more than the terminal's line discipline holds at once


@scenario("phone-tty keeps every line a program writes right before it restarts the phone", "")
def terminal_keeps_lines_before_restart(phone: Phone, c: Checks) -> None:
    # phone-restart writes from a real-time thread and calls reboot(2) at
    # once: without phone-tty's reboot filter the restart comes before the
    # reader has copied the last lines.
    phone.check(f"(phone-tty /mnt/host/restart.out phone-restart {LINES} >/dev/console 2>/mnt/host/phone-tty.err;"
                " echo $? > /mnt/host/restart.status) </dev/null >/dev/null 2>&1 &")
    c.equal("the phone restarts", phone.wait_shutdown(30), "guest-reset")
    path = phone.host_dir / "restart.out"
    got = path.read_text(errors="replace").split("\n") if path.exists() else []
    want = [f"phone-restart: line {n} of {LINES}" for n in range(1, LINES + 1)] + [""]
    c.true("every line in the transcript, in order, then nothing", got == want,
           f"{len(got) - 1} lines, the last {got[-2:]!r}")
    err = phone.host_dir / "phone-tty.err"
    c.equal("phone-tty's reboot filter was in place (nothing on its standard error)",
            err.read_text(errors="replace") if err.exists() else None, "")
    c.true("no exit status: the restart came first", not (phone.host_dir / "restart.status").exists(), "it exited")
