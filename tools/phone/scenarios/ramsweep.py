"""ramsweep on the phone: a real framebuffer, gpio-keys and uinput keys, the
page map, mlock, reboot(2), init's service controls through the property
service, and a /cache that survives the restart (a directory of the host).

The board has no power supplies, thermal zones, cpufreq, msm_thermal,
backlight, wake locks or /sys/ram/info: those readouts show their
no-device values."""
import calendar
import re
import time
from collections.abc import Callable
from pathlib import Path

import bringup
from emulator import Phone

from . import status_screen as screen
from .checks import Checks, scenario
from .shared import RAM, RECORD, SLOT_LINE, adb_phone, property_requests, record_settings, records, wait_for

TRANSCRIPT = "ramsweep.out"      # in the shared directory: the program's terminal
EXIT_STATUS = "ramsweep.status"  # written when it exits

BANNER = "RAMSWEEP Ver 4.1.0 5/20/2015"
NO_SUPPLY_LONG = "AC=0 USB=0 BATT=0 CHARGING=1 UNKNOWN=0 CHARGEPCT=0 CHARGEVOLT=0"
PAGE_BYTES = screen.DISPLAY[0] * screen.DISPLAY[1] * 4
FAREWELL = ("AU REVOIR!", "FAREWELL!", "AUF WIEDERSEHEN!", "GOODBYE!")


def start(phone: Phone, args: str = "") -> None:
    """Starts ramsweep on its own terminal, in the background."""
    phone.check(f"(phone-tty /mnt/host/{TRANSCRIPT} ramsweep {args} >/dev/console 2>&1;"
                f" echo $? > /mnt/host/{EXIT_STATUS}) </dev/null >/dev/null 2>&1 &")


def transcript(phone: Phone) -> str:
    """What ramsweep has printed on its terminal so far."""
    path = phone.host_dir / TRANSCRIPT
    return path.read_text(errors="replace") if path.exists() else ""


def test_log(phone: Phone) -> str:
    """The phone's /cache/ramsweep.log as it stands."""
    path = phone.host_dir / "cache/ramsweep.log"
    return path.read_text(errors="replace") if path.exists() else ""


def ended(phone: Phone) -> bool:
    return (phone.host_dir / EXIT_STATUS).exists()


def wait_exit(phone: Phone, timeout: float) -> int | None:
    """ramsweep's exit status, or None while it runs."""
    if wait_for(lambda: ended(phone), timeout, 0.5):
        time.sleep(0.2)
        return int((phone.host_dir / EXIT_STATUS).read_text().strip() or -1)
    return None


def wait_restart(phone: Phone, timeout: float) -> str | None:
    """The reason the phone went down, or how ramsweep ended without that."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        reason = phone.wait_shutdown(0.5)
        if reason:
            return reason
        if ended(phone):
            return f"no restart: ramsweep exited with {wait_exit(phone, 1)}"
        time.sleep(0.1)
    return None


def printed(phone: Phone, line: str) -> int:
    """How often ramsweep has printed `line` (a whole line)."""
    return transcript(phone).split("\n").count(line)


def wait_printed(phone: Phone, line: str, timeout: float = 30, more_than: int = 0) -> bool:
    """Waits until ramsweep prints `line` more than `more_than` times (or ends)."""
    wait_for(lambda: printed(phone, line) > more_than or ended(phone), timeout)
    return printed(phone, line) > more_than


def wait_pass(phone: Phone, timeout: float = 120) -> bool:
    """Waits for ramsweep's first "Pass mem test" (or its end)."""
    wait_for(lambda: "Pass mem test" in transcript(phone) or ended(phone), timeout)
    return "Pass mem test" in transcript(phone)


def line_kind(line: str) -> str | None:
    """Which writer a log line comes from, for the order checks."""
    if line == "Phone Settings":
        return "dump"
    if SLOT_LINE.match(line):
        return "slot"
    if RECORD.match(line):
        return "record"
    return None


def check_slot_lines(c: Checks, log: str, count: int) -> None:
    slots = [m.groups() for m in map(SLOT_LINE.match, log.split("\n")) if m]
    c.equal("one slot line per slot", len(slots), count)
    numbers = [int(s[0]) for s in slots]
    c.true("slot lines numbered on", numbers == list(range(numbers[0], numbers[0] + len(numbers))) if numbers else False,
           f"numbers {numbers}")
    for number, phys, virt, round_phys, round_virt in slots:
        phys, virt, round_phys, round_virt = (int(x, 16) for x in (phys, virt, round_phys, round_virt))
        c.true(f"slot {number}: physical addresses in the board's RAM",
               RAM[0] <= phys < RAM[1] and RAM[0] <= round_phys < RAM[1],
               f"phys {phys:#x}, rounded {round_phys:#x}")
        c.true(f"slot {number}: same offset in the page as the virtual address",
               phys & 0xFFF == virt & 0xFFF and round_phys & 0xFFF == 0 and round_virt % 0x10000 == 0,
               f"virt {virt:#x} phys {phys:#x}, rounded virt {round_virt:#x} phys {round_phys:#x}")


def check_settings_dump(c: Checks, log: str, cores: int) -> None:
    cpufreq = [f"/sys/devices/system/cpu/cpu{cpu}/cpufreq/{name}="
               for cpu in ([0, 4] if cores > 4 else [0])
               for name in ("scaling_cur_freq", "scaling_min_freq", "scaling_max_freq",
                            "scaling_available_frequencies", "cpuinfo_cur_freq", "cpuinfo_min_freq",
                            "cpuinfo_max_freq")]
    c.lines_in_order("banner and settings dump", log,
                     [BANNER, "Phone Settings", "%30s=%s" % ("ro.boot.serialno", "EMU0000PHONE1")] + cpufreq)
    c.true("the dump holds the kernel's /proc/cpuinfo", "\n/proc/cpuinfo=processor\t: 0\n" in log,
           "no /proc/cpuinfo= line")
    present = "0" if cores == 1 else f"0-{cores - 1}"
    c.lines_in_order("the dump ends with the CPUs present and the RAM information", log,
                     [f"/sys/devices/system/cpu/present={present}", "/sys/ram/info="])


def check_start_lines(c: Checks, out: str, cycles: int, slots: int, cores: int = 1) -> None:
    c.lines_in_order("start-up lines", out, [
        "PAGE_SIZE=4096",
        f"max_cycles={cycles} max_memcount={slots}",
        f"Number of Cores = {cores}",
        f"PWRLONGSTATUS={NO_SUPPLY_LONG}",
        f"PWRSTATUS={screen.NO_SUPPLY_LINE}",
    ])
    c.true("process protection line", re.search(r"^Adjusting taskid \d+, oom_adj to non-killable$", out, re.M),
           "missing")
    c.true("the real framebuffer: two pages of 720 x 1280 at 32 bits",
           f"fb_open: w: 720, h: 1280, line_length: 2880 bits_per_pixel: 32 fi.smem_len={2 * PAGE_BYTES}\n" in out
           and "draw_init: w: 720, h: 1280, bpp: 4\n" in out, "fb_open/draw_init lines differ")
    c.contains("the power key found", out, "Found device /dev/input/event0=gpio-keys\n")


@scenario("ramsweep 2:2 after boot completion", "ramsweep", lifetime=300)
def ramsweep_limited_run(phone: Phone, c: Checks) -> None:
    start(phone, "2:2")
    status = wait_exit(phone, 200)
    c.equal("exit status", status, 0)
    out, log = transcript(phone), test_log(phone)
    check_start_lines(c, out, 2, 2)
    c.equal("one pass line per slot and cycle", out.split("\n").count("Pass mem test"), 4)

    c.lines_in_order("log: the status lines, then the banner", log,
                     ["Running...", "56 MB allocated in 2 slots", BANNER, "Phone Settings"])
    check_settings_dump(c, log, 1)
    check_slot_lines(c, log, 2)
    kinds = [kind for kind in map(line_kind, log.split("\n")) if kind]
    c.equal("log order: dump, slot lines, records", kinds, ["dump", "slot", "slot", "record", "record"])
    got = records(log)
    c.equal("cycle records of cycles 0 and 1",
            [(n.strip(), s) for _, n, s in got], [("0", record_settings(56, 0)), ("1", record_settings(56, 1))])
    c.true("records carry the phone's clock (UTC, from the board's RTC)",
           all(abs(calendar.timegm(time.strptime(t, "%Y%m%d-%H:%M:%S")) - time.time()) < 600 for t, _, _ in got),
           f"records {got}")
    path = phone.host_dir / "cache/ramsweep.log"
    c.equal("log permissions", oct(path.stat().st_mode & 0o777) if path.exists() else None, oct(0o644))
    c.equal("thermal-engine stopped, then started again",
            property_requests(phone), ["ctl.stop=thermal-engine", "ctl.start=thermal-engine"])

    # The last frame stays on the panel: drawn after the last slot pass of
    # cycle 1, so one row down.
    rows = screen.block(memsize=56, cycle=1, max_cycles=2, messages=("Run the test.", "", "", "Running the test!"),
                        status=["Running...", "56 MB allocated in 2 slots"], cpu_line="ON:0, 0.0Ghz, ")
    image = phone.screenshot(phone.workdir / "screen.png", until=screen.shows(rows, 1))
    screen.check(c, image, rows, 1, "last frame")


@scenario("ramsweep 1:1 before boot completion restarts the phone", "ramsweep", boot_completed=False)
def ramsweep_restarts(phone: Phone, c: Checks) -> None:
    start(phone, "1:1")
    c.equal("the phone restarts", wait_restart(phone, 200), "guest-reset")
    out, log = transcript(phone), test_log(phone)
    check_start_lines(c, out, 1, 1)
    c.equal("one pass", out.split("\n").count("Pass mem test"), 1)
    c.equal("the cycle record of cycle 0", [(n.strip(), s) for _, n, s in records(log)],
            [("0", record_settings(28, 0))])
    check_slot_lines(c, log, 1)
    c.equal("thermal-engine and thermal-com stopped, nothing started",
            property_requests(phone), ["ctl.stop=thermal-engine", "ctl.stop=thermal-com"])
    c.true("no exit status: the restart came first", not (phone.host_dir / EXIT_STATUS).exists(), "it exited")


@scenario("SIGTERM to ramsweep before boot completion is logged, then the phone restarts", "ramsweep",
          boot_completed=False)
def ramsweep_sigterm(phone: Phone, c: Checks) -> None:
    start(phone, "0:1")
    c.true("the test runs", wait_pass(phone), "no pass")
    c.equal("ramsweep is running", phone.sh("pidof ramsweep")[0], 0)
    # The phone restarts at once: signal it after the agent has answered.
    phone.check("(sleep 0.5; kill -TERM $(pidof ramsweep)) </dev/null >/dev/null 2>&1 &")
    c.equal("the phone restarts", wait_restart(phone, 60), "guest-reset")
    c.true("the log ends with the interruption line and an empty line",
           test_log(phone).endswith("\nRamsweep Interrupted - SIG=0xf\n\n"), repr(test_log(phone)[-80:]))
    c.contains("the message on the terminal", transcript(phone), "Ramsweep Interrupted - SIG=0xf\n\n")


@scenario("ramsweep menu: volume keys move, power selects, a second power press ends", "ramsweep")
def ramsweep_menu(phone: Phone, c: Checks) -> None:
    phone.check("phone-keys /tmp/keys >/tmp/keys.out 2>&1 &")
    c.true("volume keys ready", phone.wait_shell("[ -p /tmp/keys ]", 10), phone.sh("cat /tmp/keys.out")[1])
    start(phone)

    def press(key):
        if key == "power":
            phone.power_key()
        else:
            phone.check(f"echo {key} > /tmp/keys")

    messages = ["", "", "", ""]
    status = []

    memsize = [0]

    def step(what, key, selected, wait_line, shot=None):
        before = printed(phone, wait_line)
        press(key)
        ok = c.true(what, wait_printed(phone, wait_line, more_than=before), f"no {wait_line!r} printed")
        if shot and ok:
            rows = screen.block(memsize=memsize[0], messages=messages, selected=selected, status=status,
                                cpu_line="ON:0, 0.0Ghz, ")
            image = phone.screenshot(phone.workdir / shot, until=screen.shows(rows, 0))
            screen.check(c, image, rows, 0, shot)
        return ok

    c.true("the menu waits", wait_printed(phone, "printing ->1)Run(Auto)/Stop RAM test"), "no menu")
    c.true("found the volume keys", "Found device /dev/input/event1=gpio-keys\n" in transcript(phone),
           "no event1 line")
    time.sleep(1)
    c.equal("nothing runs without a key", transcript(phone).count("Pass mem test"), 0)

    messages[2] = "Auto-allocate RAM"
    step("volume down selects row 2", "down", 1, "printing ->2)Auto-allocate RAM")
    messages[2] = "More memory"
    step("volume down selects row 3", "down", 2, "printing ->3)More memory", "menu-row3.png")
    messages[0], messages[3] = "Add more memory.", "EVENT_POWER_KEY_UP"
    status.append(": 1 slots")  # the board has no /sys/ram/info
    memsize[0] = 28
    step("power adds a slot", "power", 2, "printing : 1 slots")
    c.true("power key release", wait_printed(phone, "printing (dbg)EVENT_POWER_KEY_UP"), "no key-up")
    proc = phone.check("p=$(pidof ramsweep); grep VmLck /proc/$p/status; cat /proc/$p/oom_score_adj;"
                       " grep 'core file' /proc/$p/limits")
    locked = re.search(r"VmLck:\s+(\d+) kB", proc)
    c.true("the slot is locked in RAM", locked and int(locked.group(1)) >= 28 * 1024, proc)
    c.true("out of the OOM killer's reach (oom_adj -17)", "\n-1000\n" in proc, proc)
    c.true("core files of any size", re.search(r"Max core file size\s+unlimited\s+unlimited", proc), proc)
    messages[2] = "Auto-allocate RAM"
    step("volume up selects row 2", "up", 1, "printing ->2)Auto-allocate RAM", None)
    messages[2] = "Run(Auto)/Stop RAM test"
    step("volume up selects row 1", "up", 0, "printing ->1)Run(Auto)/Stop RAM test", "menu-row1.png")

    step("power starts the run", "power", 0, "printing Running...")
    c.true("a pass over the one slot", wait_pass(phone), "no pass")
    step("a second power press shows the farewell", "power", 0, "printing (dbg)GOODBYE!")
    c.equal("exit status", wait_exit(phone, 120), 0)
    out, log = transcript(phone), test_log(phone)
    c.lines_in_order("farewell lines", out, [f"printing (dbg){m}" for m in FAREWELL])
    c.lines_in_order("log: status lines", log, [": 1 slots", "Running...", BANNER])
    check_slot_lines(c, log, 1)
    c.equal("the cycle record of cycle 0", [(n.strip(), s) for _, n, s in records(log)][:1],
            [("0", record_settings(28, 0))])
    c.equal("thermal-engine stopped, then started again",
            property_requests(phone), ["ctl.stop=thermal-engine", "ctl.start=thermal-engine"])

    # The farewell frame: the selection stayed on row 1 while running, one
    # cycle of one slot pass each moved the block down by a row.
    cycle = out.split("\n").count("Pass mem test")
    rows = screen.block(memsize=28, cycle=cycle, messages=FAREWELL, status=[": 1 slots", "Running..."],
                        cpu_line="ON:0, 0.0Ghz, ")
    image = phone.screenshot(phone.workdir / "farewell.png", until=screen.shows(rows, screen.offset(cycle)))
    screen.check(c, image, rows, screen.offset(cycle), "farewell frame")


@scenario("ramsweep on 8 cores: 36 MB slots, cpu1 to cpu7 brought online", "ramsweep", cpus=8, lifetime=300)
def ramsweep_eight_cores(phone: Phone, c: Checks) -> None:
    c.equal("only the boot CPU online at first", phone.check("cat /sys/devices/system/cpu/online"), "0\n")
    start(phone, "1:1")
    c.equal("exit status", wait_exit(phone, 200), 0)
    c.equal("ramsweep brought cpu1 to cpu7 online", phone.check("cat /sys/devices/system/cpu/online"), "0-7\n")
    out, log = transcript(phone), test_log(phone)
    check_start_lines(c, out, 1, 1, cores=8)
    c.lines_in_order("a 36 MB slot", log, ["Running...", "36 MB allocated in 1 slots"])
    check_settings_dump(c, log, 8)
    check_slot_lines(c, log, 1)
    c.equal("the cycle record: all CPUs online, two clusters",
            [(n.strip(), s) for _, n, s in records(log)],
            [("0", record_settings(36, 0, cpu_line="ON:0-7, 0.0Ghz:0.0Ghz, "))])


@scenario("ramsweep 1:1 on a one-page framebuffer", "ramsweep", fb_pages=1)
def ramsweep_short_framebuffer(phone: Phone, c: Checks) -> None:
    start(phone, "1:1")
    c.equal("exit status", wait_exit(phone, 200), 0)
    out = transcript(phone)
    c.contains("one page of framebuffer memory", out, f"fi.smem_len={PAGE_BYTES}\n")
    c.equal("the pass ran", out.split("\n").count("Pass mem test"), 1)
    rows = screen.block(memsize=28, cycle=0, max_cycles=1, messages=("Run the test.", "", "", "Running the test!"),
                        status=["Running...", "28 MB allocated in 1 slots"], cpu_line="ON:0, 0.0Ghz, ")
    image = phone.screenshot(phone.workdir / "screen.png", until=screen.shows(rows, 0))
    screen.check(c, image, rows, 0, "last frame")


@scenario("ramsweep reads real power supplies (test_power); the menu wraps round to Quit", "ramsweep",
          module="test_power")
def ramsweep_power_supplies(phone: Phone, c: Checks) -> None:
    params = "/sys/module/test_power/parameters"
    phone.check(f"insmod /lib/modules/extra/test_power.ko && cd {params} && echo off > ac_online"
                " && echo on > usb_online && echo charging > battery_status && echo 87 > battery_capacity"
                " && echo 4012345 > battery_voltage")
    phone.check("phone-keys /tmp/keys >/tmp/keys.out 2>&1 &")
    c.true("volume keys ready", phone.wait_shell("[ -p /tmp/keys ]", 10), phone.sh("cat /tmp/keys.out")[1])
    start(phone)
    c.true("the menu waits", wait_printed(phone, "printing ->1)Run(Auto)/Stop RAM test"), "no menu")
    out = transcript(phone)
    for name, kind in (("test_ac", "Mains"), ("test_usb", "USB"), ("test_battery", "Battery")):
        c.contains(f"found {name}", out, f"Found device /sys/class/power_supply/{name}={kind}\n")
    c.contains("long power line", out, "PWRLONGSTATUS=AC=0 USB=1 BATT=1 CHARGING=1 UNKNOWN=0 CHARGEPCT=87"
               " CHARGEVOLT=4012345\n")
    # test_power reports 26 tenths of a degree.
    line = "CHGR=usb, B=87%,2.6C,4.012v"
    c.contains("short power line", out, f"PWRSTATUS={line}\n")
    rows = screen.block(power_line=line, cpu_line="ON:0, 0.0Ghz, ")
    image = phone.screenshot(phone.workdir / "power.png", until=screen.shows(rows, 0))
    screen.check(c, image, rows, 0, "idle frame")

    # The supplies change under the running program: the next redraw shows it.
    for change, line in ((f"echo on > {params}/ac_online; echo 42 > {params}/battery_capacity",
                          "CHGR=ac, B=42%,2.6C,4.012v"),
                         (f"echo discharging > {params}/battery_status", "CHGR=no, B=42%,2.6C,4.012v")):
        phone.check(change)
        c.true(f"shows {line}", wait_printed(phone, f"printing {line}"), "not redrawn")

    before = printed(phone, "printing ->5)Quit")
    phone.check("echo up > /tmp/keys")
    c.true("volume up on the first row selects the last", wait_printed(phone, "printing ->5)Quit", more_than=before),
           "no ->5)Quit")
    phone.power_key()
    c.equal("Quit ends the program", wait_exit(phone, 30), 0)
    c.equal("nothing was tested", transcript(phone).count("Pass mem test"), 0)
    c.equal("thermal-engine stopped, then started again",
            property_requests(phone), ["ctl.stop=thermal-engine", "ctl.start=thermal-engine"])


@scenario("ramsweep puts a new log in place of a planted link or hard link, and ends at a FIFO mounted there",
          "ramsweep")
def ramsweep_log_link_attack(phone: Phone, c: Checks) -> None:
    # Whoever can write to /cache plants these for a program that runs as
    # root: the file behind keeps its content and mode. ramsweep says what
    # was there and renames a new log of its own over the name; a mount
    # point cannot be renamed over, and there it ends before the screen with
    # the log's failure and status 255.
    cases = (  # what, the file behind it, how it is planted, what was there, a new log in its place
        ("symbolic link to a root-only file", "/data/misc/secret", "ln -s /data/misc/secret /cache/ramsweep.log",
         "a symbolic link", True),
        ("hard link to a root-only file", "/cache/secret", "ln /cache/secret /cache/ramsweep.log",
         "a file with 2 names", True),
        # The host's 9p share makes no FIFOs: one of the phone's tmpfs, bound over the path.
        ("FIFO that nobody reads", None,
         "mkfifo /tmp/log.fifo && : > /cache/ramsweep.log && mount --bind /tmp/log.fifo /cache/ramsweep.log",
         "not a regular file", False),
    )
    for what, target, plant, found, replaced in cases:
        for name in (EXIT_STATUS, TRANSCRIPT):
            (phone.host_dir / name).unlink(missing_ok=True)
        phone.check("rm -f /cache/ramsweep.log /cache/secret /data/misc/secret; mkdir -p /data/misc")
        if target:
            phone.check(f"echo 'root only' > {target} && chmod 600 {target}")
        phone.check(plant)
        start(phone, "1:1")
        status = wait_exit(phone, 200 if replaced else 60)
        out = transcript(phone)
        c.contains(f"{what}: says what was there", out,
                   f"/cache/ramsweep.log is not a log of ours ({found}): replacing it\n")
        if replaced:
            c.equal(f"{what}: exit status", status, 0)
            c.equal(f"{what}: a new log at the path, one name, mode 644",
                    phone.sh("[ -f /cache/ramsweep.log ] && [ ! -L /cache/ramsweep.log ]"
                             " && stat -c '%h %a' /cache/ramsweep.log"), (0, "1 644\n"))
            c.true(f"{what}: the run's lines in the new log", test_log(phone).startswith("Running...\n"),
                   test_log(phone)[:200])
        else:
            c.equal(f"{what}: exit status", status, 255)
            c.contains(f"{what}: the log's failure", out, "Fail to open log file: /cache/ramsweep.log\n")
            c.true(f"{what}: ended before the screen", "draw_init:" not in out, "the screen was opened")
            c.equal(f"{what}: still at the path", phone.sh("[ -p /cache/ramsweep.log ]")[0], 0)
        if target:
            c.equal(f"{what}: its target unchanged", phone.check(f"stat -c %a {target}; cat {target}"),
                    "600\nroot only\n")


MENU_FIRST_ROW = "printing ->1)Run(Auto)/Stop RAM test"
MENU_QUIT_ROW = "printing ->5)Quit"


def start_volume_keys(phone: Phone, c: Checks) -> bool:
    phone.check("phone-keys /tmp/keys >/tmp/keys.out 2>&1 &")
    return c.true("volume keys ready", phone.wait_shell("[ -p /tmp/keys ]", 10), phone.sh("cat /tmp/keys.out")[1])


def select_quit(phone: Phone, c: Checks) -> bool:
    """Volume up from the first row wraps round to Quit."""
    before = printed(phone, MENU_QUIT_ROW)
    phone.check("echo up > /tmp/keys")
    return c.true("volume up selects Quit", wait_printed(phone, MENU_QUIT_ROW, more_than=before), "no ->5)Quit")


def malformed_cpu_list(text: str) -> Callable[[Phone, Checks], None]:
    """A present list that is no range from CPU 0 upwards, bound over the
    kernel's file: ramsweep takes one core and brings none online."""
    @scenario(f"ramsweep with the CPU present list {text}: one core, the menu, no onlining writes", "ramsweep")
    def run(phone, c):
        present = "/sys/devices/system/cpu/present"
        phone.check(f"echo '{text}' > /tmp/present && mount --bind /tmp/present {present}")
        c.equal("the phone reads the malformed list", phone.check(f"cat {present}"), f"{text}\n")
        start_volume_keys(phone, c)
        start(phone)
        c.true("the menu appears", wait_printed(phone, MENU_FIRST_ROW, timeout=30), "no menu after 30 s")
        out = transcript(phone)
        cores = re.search(r"^Number of Cores = (-?\d+)$", out, re.M)
        c.true("num_cores in 1..8", cores and 1 <= int(cores.group(1)) <= 8,
               cores.group(0) if cores else "no cores line")
        c.lines_in_order("one core", out, ["Number of Cores = 1"])
        # The board has neither msm_thermal file; any further failure is a
        # write to a CPU's online file that does not exist.
        failed = out.count("Fail to write sys file")
        c.true("no onlining writes", failed <= 2, f"{failed} failed sysfs writes")
        select_quit(phone, c)
        phone.power_key()
        c.equal("Quit ends the program", wait_exit(phone, 30), 0)
    return run


for cpu_list in ("0--3", "0--1"):
    malformed_cpu_list(cpu_list)


def idle_load(phone: Phone, seconds: float) -> tuple[float, float]:
    """ramsweep's redraws per second and share of the CPU over `seconds`."""
    def cpu_ticks():
        stat = phone.check("cat /proc/$(pidof ramsweep)/stat").rsplit(")", 1)[1].split()
        return int(stat[11]) + int(stat[12])  # utime and stime, in 1/100 s
    redraws, ticks, started = printed(phone, MENU_QUIT_ROW), cpu_ticks(), time.monotonic()
    time.sleep(seconds)
    redraws, ticks = printed(phone, MENU_QUIT_ROW) - redraws, cpu_ticks() - ticks
    elapsed = time.monotonic() - started
    return redraws / elapsed, ticks / 100 / elapsed


@scenario("ramsweep after its volume-key device is removed: no spinning, the power key still acts", "ramsweep")
def ramsweep_key_device_removed(phone: Phone, c: Checks) -> None:
    start_volume_keys(phone, c)
    start(phone)
    c.true("the menu waits", wait_printed(phone, MENU_FIRST_ROW), "no menu")
    c.contains("found the volume keys", transcript(phone), "Found device /dev/input/event1=gpio-keys\n")
    select_quit(phone, c)
    time.sleep(1)
    redraws, cpu = idle_load(phone, 5)
    c.true("idle with both key devices: the tick's two redraws a second", redraws <= 3,
           f"{redraws:.1f} redraws/s, {cpu:.0%} CPU")

    # Closing the uinput device removes it from the kernel: its event node
    # goes and ramsweep's descriptor reports a hang-up.
    phone.check("kill $(pidof phone-keys)")
    c.true("the volume-key device is gone", phone.wait_shell("[ ! -e /dev/input/event1 ]", 10),
           phone.sh("ls /dev/input")[1])
    time.sleep(1)
    removed_redraws, removed_cpu = idle_load(phone, 5)
    # Under emulation a redraw takes some 0.2 s of CPU, so a spinning loop
    # is held back by its own drawing: it shows as about three times the
    # redraws and the CPU time of the idle menu, not as thousands.
    c.true("after the removal: still the tick's pace", removed_redraws <= 1.5 * redraws + 0.5,
           f"{removed_redraws:.1f} redraws/s, before {redraws:.1f}")
    c.true("after the removal: no more CPU time than before", removed_cpu <= max(1.5 * cpu, cpu + 0.1),
           f"{removed_cpu:.0%} CPU, before {cpu:.0%}")
    phone.power_key()
    c.equal("the power key still acts: Quit ends the program", wait_exit(phone, 30), 0)


DURATION = re.compile(r"^printing duration (\d{3}):(\d\d):(\d\d) $", re.M)


@scenario("ramsweep 4:1 with the date set back an hour mid-run: not stalled, the records keep the date as set",
          "ramsweep", lifetime=300)
def ramsweep_date_set_back(phone: Phone, c: Checks) -> None:
    set_back = 3600
    start(phone, "4:1")
    c.true("cycle 0 is logged", wait_for(lambda: records(test_log(phone)) or ended(phone), 120), "no record")
    shown_before = len(DURATION.findall(transcript(phone)))
    phone.check(f"date -s @$(( $(date +%s) - {set_back} )) >/dev/null")
    set_at = time.monotonic()
    # Three more one-slot cycles take some seconds; a loop that waits on the
    # wall clock sits in its key wait for the hour it was set back.
    status = wait_exit(phone, 120)
    c.equal("the run ends by itself", status, 0)
    c.true("not stalled: the rest of the run took no longer than it would have",
           time.monotonic() - set_at < 90, f"{time.monotonic() - set_at:.0f} s after the date was set")
    out, log = transcript(phone), test_log(phone)
    c.equal("one pass line per cycle", out.split("\n").count("Pass mem test"), 4)

    # The elapsed time shown counts on from the start, never backwards.
    shown = [int(h) * 3600 + int(m) * 60 + int(s) for h, m, s in DURATION.findall(out)]
    after = shown[shown_before:]
    c.true("the elapsed time shown after the date was set counts on", after and
           all(b >= a for a, b in zip(after, after[1:])) and max(after) < 300, f"durations {after}")

    # Log time stamps stay on the wall clock: the last record carries the date as set.
    got = records(log)
    c.equal("cycle records of cycles 0 and 3", [n.strip() for _, n, _ in got], ["0", "3"])
    stamps = [calendar.timegm(time.strptime(t, "%Y%m%d-%H:%M:%S")) for t, _, _ in got]
    now = time.time()
    c.true("the record of cycle 0 carries the date before it was set",
           len(stamps) == 2 and abs(stamps[0] - now) < 600, f"records {got}")
    c.true("the record of cycle 3 carries the date as set, an hour back",
           len(stamps) == 2 and abs(stamps[1] - (now - set_back)) < 600, f"records {got}")


def _bringup_ramsweep(phone: Phone) -> Path:
    # system-tests gives each phone BUILD_ROOT/phone/<scenario>; the bring-up
    # pushes the target build's ramsweep as it would to a real phone.
    return phone.workdir.parents[1] / "target/ramsweep/ramsweep"


@scenario("bring-up: ^C during ramsweep 50:1 stops it with the power key; the verdict is INCOMPLETE, status 2",
          "ramsweep", lifetime=300)
def bringup_interrupted(phone: Phone, c: Checks) -> None:
    def user(text: str) -> None:  # the user's ^C, once the second cycle has begun
        if re.search(r"printing cycle: [1-9]\d* of 50", text):
            raise KeyboardInterrupt

    steps = []
    out = phone.workdir / "bringup"
    with adb_phone(phone) as device:
        status, text = bringup.Session(device, bringup.Plan(_bringup_ramsweep(phone), 50, 1), out, steps.append,
                                       on_progress=user).run()
    verdict = text.split("\n")[-1]
    c.equal("the verdict's status", status, 2)
    c.true("INCOMPLETE: stopped by the user after the cycles that ran",
           re.fullmatch(r"INCOMPLETE: stopped by the user after [1-9]\d* of 50 cycles", verdict), verdict)
    terminal = (out / "ramsweep.out").read_text(errors="replace")
    c.true("ramsweep ended at the power key, by itself", "@@ramsweep-status 0" in terminal, terminal[-300:])
    c.contains("its farewell", terminal, FAREWELL[0])
    got = records((out / "run.log").read_text(errors="replace")) if (out / "run.log").exists() else []
    c.true("this run's log lines hold its cycle 0 record", [n.strip() for _, n, _ in got][:1] == ["0"], f"{got}")
    c.true("the steps: stopping, then the phone put back and the log pulled",
           "^C: stopping (running ramsweep)" in steps and f"pulling {bringup.LOG}" in steps, f"{steps}")


# What a phone has and the emulated board lacks, as the bring-up reads and
# restores it: msm_thermal's two switches under /sys/module (a tmpfs over
# it). SELinux, the UI and thermal-engine are the phone's own (init's
# selinuxfs stand-in, propd, phone-toolbox); the kernel has no wake locks
# (CONFIG_PM_WAKELOCKS).
PHONE_CONTROLS = r"""
mount -t tmpfs tmpfs /sys/module
mkdir -p /sys/module/msm_thermal/parameters /sys/module/msm_thermal/core_control
echo Y > /sys/module/msm_thermal/parameters/enabled
echo 1 > /sys/module/msm_thermal/core_control/enabled
"""


@scenario("bring-up puts the phone back: SELinux, the UI, thermal-engine, msm_thermal and core control as before",
          "ramsweep", lifetime=300)
def bringup_puts_the_phone_back(phone: Phone, c: Checks) -> None:
    phone.check(PHONE_CONTROLS)
    with adb_phone(phone) as device:
        _puts_the_phone_back(phone, device, c)


def _puts_the_phone_back(phone: Phone, device: bringup.AdbPhone, c: Checks) -> None:
    before = bringup.read_state(device)
    controls = ("selinux", "ui", "thermal-engine", "msm_thermal", "core_control")
    c.equal("the controls as staged", [before.get(k) for k in controls], ["Enforcing", "running", "running", "Y", "1"])
    during = {}

    def switched() -> None:  # what ramsweep and the steps changed while it runs
        wait_for(lambda: phone.sh(f"cat {bringup.MSM_THERMAL}")[1].strip() == "0", 30)
        during.update(bringup.read_state(device))

    steps = []
    status, text = bringup.Session(device, bringup.Plan(_bringup_ramsweep(phone), 2, 1), phone.workdir / "bringup",
                                   steps.append, after_start=switched).run()
    c.equal("the verdict", (status, text.split("\n")[-1]), (0, "PASS: 2 of 2 cycles over 28 MB, no failure"))
    c.equal("during the run: permissive, UI and thermal-engine stopped, msm_thermal and core control off",
            [during.get(k) for k in controls], ["Permissive", "stopped", "stopped", "0", "0"])
    after = bringup.read_state(device)
    c.equal("after the run: the phone as before", after, before)
    c.true("the steps say so", any(s.startswith("the phone as before: SELinux Enforcing, UI running") for s in steps),
           f"{steps}")
