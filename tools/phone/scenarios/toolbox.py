"""Android 6's shell commands on the emulated phone (phone-toolbox, linked
under their names in /phone/bin): what the bring-up steps read and change
with them, as on a real phone over adb, and the power key they press."""
import struct

import bringup
from emulator import Phone

from .checks import Checks, scenario
from .shared import adb_phone, property_requests

STATE = ("selinux", "ui", "thermal-engine")
INPUT_EVENT = struct.Struct("<iiHHi")  # struct input_event of the phone's 32-bit ARM
EV_SYN, EV_KEY = 0, 1


def lines(text: str) -> str:
    """The text without the blanks that getevent pads its code columns with."""
    return "\n".join(line.rstrip() for line in text.split("\n"))


@scenario("phone commands: the bring-up reads SELinux, the UI and thermal-engine, changes them and puts them back", "")
def bringup_state(phone: Phone, c: Checks) -> None:
    with adb_phone(phone) as device:
        _bringup_state(phone, device, c)


def _bringup_state(phone: Phone, device: bringup.AdbPhone, c: Checks) -> None:
    before = bringup.read_state(device)
    c.equal("as the phone boots: enforcing, the UI and thermal-engine running", [before.get(k) for k in STATE],
            ["Enforcing", "running", "running"])
    phone.check("setenforce 0; stop; stop thermal-engine")
    changed = bringup.read_state(device)
    c.equal("after setenforce 0; stop; stop thermal-engine", [changed.get(k) for k in STATE],
            ["Permissive", "stopped", "stopped"])
    c.equal("stop took surfaceflinger too", phone.check("getprop init.svc.surfaceflinger"), "stopped\n")
    phone.check(bringup.restore_script(before))
    after = bringup.read_state(device)
    c.equal("restore_script puts the phone back", after, before)
    c.equal("nothing the bring-up would report as not put back", bringup.not_restored(before, after), [])
    c.equal("what init was asked, in order", [r for r in property_requests(phone) if r.startswith("ctl.")],
            ["ctl.stop=zygote", "ctl.stop=surfaceflinger", "ctl.stop=thermal-engine",
             "ctl.start=surfaceflinger", "ctl.start=zygote", "ctl.start=thermal-engine"])
    c.lines_in_order("getprop lists the properties by name", phone.check("getprop"),
                     ["[init.svc.surfaceflinger]: [running]", "[init.svc.thermal-engine]: [running]",
                      "[init.svc.zygote]: [running]", "[ro.boot.serialno]: [EMU0000PHONE1]",
                      "[sys.boot_completed]: [1]"])


@scenario("phone commands: getevent -pl lists the power key, and bring-up's sendevent press reaches its reader", "")
def power_key(phone: Phone, c: Checks) -> None:
    phone.check("phone-keys /tmp/keys >/dev/null 2>&1 & true")
    phone.wait_shell("test -p /tmp/keys")
    listing = lines(phone.check("getevent -pl"))
    c.lines_in_order("the board's power key and the volume keys, as a phone's getevent -pl lists them", listing, [
        "add device 1: /dev/input/event0", '  name:     "gpio-keys"', "  events:", "    KEY (0001): KEY_POWER",
        "  input props:", "    <none>",
        "add device 2: /dev/input/event1", '  name:     "phone gpio-keys volume"', "  events:",
        "    KEY (0001): KEY_VOLUMEDOWN        KEY_VOLUMEUP", "  input props:", "    <none>"])
    node = bringup.power_key_device(listing)
    c.equal("bring-up's reading of the listing: the power key's node", node, "/dev/input/event0")
    if node is None:
        return
    # A reader of the node from before the press: evdev hands it what is
    # written to the node as if the key had been pressed.
    phone.check(f"dd if={node} of=/mnt/host/power.events bs={INPUT_EVENT.size} count=4 </dev/null >/dev/null 2>&1 &"
                " echo $! > /tmp/reader")
    c.true("the reader has the node open", phone.wait_shell(f"ls -l /proc/$(cat /tmp/reader)/fd | grep -q {node}"),
           "it never opened it")
    phone.check(bringup.power_press_script(node))
    c.true("the reader got its four events", phone.wait_shell("! kill -0 $(cat /tmp/reader) 2>/dev/null"),
           "dd still waits")
    path = phone.host_dir / "power.events"
    data = path.read_bytes() if path.exists() else b""
    got = [INPUT_EVENT.unpack_from(data, at)[2:] for at in range(0, len(data) - INPUT_EVENT.size + 1,
                                                                 INPUT_EVENT.size)]
    c.equal("the press and release, each with its report", got,
            [(EV_KEY, bringup.KEY_POWER, 1), (EV_SYN, 0, 0), (EV_KEY, bringup.KEY_POWER, 0), (EV_SYN, 0, 0)])
