"""phone-toolbox (tools/phone/guest/toolbox), built for the build machine:
Android 6's getprop, setprop, start, stop, getenforce and setenforce
against a fixture tree whose properties propd serves, getevent and
sendevent against what lies in a fixture's /dev/input and against an input
device of the test's own (uinput, as root)."""
import fcntl
import os
import re
import select
import shutil
import struct
import subprocess
import tempfile
import unittest
from pathlib import Path

import bringup  # tools/phone, on PYTHONPATH from the test's environment

TOOLBOX = os.environ["TOOLBOX"]
PROPD = os.environ["PROPD"]
PROPS = {
    "ro.boot.serialno": "EMU1",
    "init.svc.zygote": "running",
    "init.svc.surfaceflinger": "running",
    "init.svc.thermal-engine": "running",
    "sys.empty": "",
    # Shorter segments come first in the area's trie: the listing sorts.
    "a": "top",
    "ro.zzzzzzzz": "long",
    "ro.b": "short",
}


class Fixture(unittest.TestCase):
    """A fixture root; with `serve`, propd serves its property area and
    service and records every request."""
    serve = True

    def setUp(self):
        self.dir = Path(tempfile.mkdtemp())
        self.addCleanup(shutil.rmtree, self.dir)
        self.root = self.dir / "root"
        self.root.mkdir()
        self.record = self.dir / "requests"
        if self.serve:
            propd = subprocess.Popen([PROPD, str(self.root), "--record", str(self.record),
                                      *(f"{k}={v}" for k, v in PROPS.items())], stdout=subprocess.PIPE, text=True)
            self.addCleanup(propd.wait)
            self.addCleanup(propd.terminate)
            ready, _, _ = select.select([propd.stdout], [], [], 10)
            self.assertTrue(ready, "propd said nothing in 10 s")
            self.assertEqual(propd.stdout.readline(), f"propd: serving properties under {self.root}\n")

    def run_toolbox(self, *args, program=TOOLBOX):
        return subprocess.run([program, "--root", str(self.root), *args], capture_output=True, text=True,
                              timeout=20, stdin=subprocess.DEVNULL)

    def requests(self):
        return self.record.read_text().split("\n")[:-1] if self.record.exists() else []

    def getprop(self, name):
        return self.run_toolbox("getprop", name).stdout

    def enforce(self):
        return self.root / "sys/fs/selinux/enforce"


class Properties(Fixture):
    def test_getprop_lists_every_property_sorted_by_name(self):
        got = self.run_toolbox("getprop")
        self.assertEqual((got.returncode, got.stderr), (0, ""))
        self.assertEqual(got.stdout, "".join(f"[{k}]: [{v}]\n" for k, v in sorted(PROPS.items())))

    def test_getprop_prints_one_value_or_the_default(self):
        cases = (  # arguments, what getprop prints
            (("ro.boot.serialno",), "EMU1\n"),
            (("ro.boot.serialno", "other"), "EMU1\n"),
            (("ro.unset",), "\n"),
            (("ro.unset", "fallback"), "fallback\n"),
            (("sys.empty", "fallback"), "fallback\n"),  # empty reads as unset
            (("ro.boot", "fallback"), "fallback\n"),  # a node of the trie, no property
            (("ro.boot.serialno", "other", "ignored"), "EMU1\n"),
        )
        for args, printed in cases:
            with self.subTest(args):
                self.assertEqual(self.run_toolbox("getprop", *args).stdout, printed)

    def test_setprop_goes_through_init_and_getprop_reads_it_back(self):
        for value in ("1", "a value with spaces", "v" * 91):
            with self.subTest(value):
                self.assertEqual(self.run_toolbox("setprop", "sys.test", value).returncode, 0)
                self.assertEqual(self.getprop("sys.test"), value + "\n")
        self.assertEqual(self.run_toolbox("setprop", "k" * 31, "x").returncode, 0)
        self.assertEqual(self.requests(), ["sys.test=1", "sys.test=a value with spaces", "sys.test=" + "v" * 91,
                                           "k" * 31 + "=x"])

    def test_setprop_refusals_reach_no_one(self):
        cases = (  # arguments, standard error
            (("k" * 32, "x"), "could not set property\n"),
            (("sys.test", "v" * 92), "could not set property\n"),
            (("sys.test",), "usage: setprop <key> <value>\n"),
            (("sys.test", "1", "2"), "usage: setprop <key> <value>\n"),
        )
        for args, said in cases:
            with self.subTest(args):
                got = self.run_toolbox("setprop", *args)
                self.assertEqual((got.returncode, got.stdout, got.stderr), (1, "", said))
        self.assertEqual(self.requests(), [])
        self.assertEqual(self.getprop("sys.test"), "\n")


class WithoutPropertyService(Fixture):
    serve = False

    def test_every_command_of_init_says_it_failed(self):
        cases = (  # command, standard output, standard error
            (("getprop",), "", "getprop: cannot read the property area\n"),
            (("getprop", "ro.boot.serialno", "fallback"), "fallback\n", ""),
            (("setprop", "sys.test", "1"), "", "could not set property\n"),
            (("stop",), "", "stop: could not ask init for ctl.stop zygote\n"),
            (("start", "thermal-engine"), "", "start: could not ask init for ctl.start thermal-engine\n"),
        )
        for args, out, err in cases:
            with self.subTest(args):
                got = self.run_toolbox(*args)
                self.assertEqual((got.returncode, got.stdout, got.stderr), (0 if not err else 1, out, err))


class Services(Fixture):
    def services(self):
        listing = self.run_toolbox("getprop").stdout
        return dict(re.findall(r"^\[init\.svc\.([^]]*)\]: \[(.*)\]$", listing, re.M))

    def test_start_and_stop_ask_init_and_the_services_state_follows(self):
        steps = (  # command, the requests it sends, the services' states after it
            (("stop",), ["ctl.stop=zygote", "ctl.stop=surfaceflinger"],
             {"zygote": "stopped", "surfaceflinger": "stopped", "thermal-engine": "running"}),
            (("stop", "thermal-engine"), ["ctl.stop=thermal-engine"],
             {"zygote": "stopped", "surfaceflinger": "stopped", "thermal-engine": "stopped"}),
            (("start",), ["ctl.start=surfaceflinger", "ctl.start=zygote"],
             {"zygote": "running", "surfaceflinger": "running", "thermal-engine": "stopped"}),
            (("start", "thermal-engine", "thermal-com"), ["ctl.start=thermal-engine", "ctl.start=thermal-com"],
             {"zygote": "running", "surfaceflinger": "running", "thermal-engine": "running",
              "thermal-com": "running"}),
        )
        sent = []
        for args, requests, states in steps:
            with self.subTest(args):
                got = self.run_toolbox(*args)
                self.assertEqual((got.returncode, got.stdout, got.stderr), (0, "", ""))
                sent += requests
                self.assertEqual(self.requests(), sent)
                self.assertEqual(self.services(), states)

    def test_names_init_has_no_service_for_change_nothing(self):
        names = ("", "a.b", "x y", "../up", "a/b", "init.svc.zygote")
        for name in names:
            with self.subTest(name):
                self.assertEqual(self.run_toolbox("stop", name).returncode, 0)
        self.assertEqual(self.requests(), [f"ctl.stop={name}" for name in names])
        self.assertEqual(self.run_toolbox("getprop").stdout,
                         "".join(f"[{k}]: [{v}]\n" for k, v in sorted(PROPS.items())))


class Selinux(Fixture):
    serve = False

    def stage(self, content):
        """The fixture's selinuxfs enforce file: text, a kind of file, or None for no selinuxfs."""
        if content is None:
            return
        self.enforce().parent.mkdir(parents=True)
        if content == "fifo":
            os.mkfifo(self.enforce())
        elif content == "directory":
            self.enforce().mkdir()
        elif content.startswith("/dev/"):
            self.enforce().symlink_to(content)
        else:
            self.enforce().write_text(content)

    def test_getenforce(self):
        cases = (  # the enforce file, standard output, status
            (None, "Disabled\n", 0),
            ("1", "Enforcing\n", 0),
            ("1\n", "Enforcing\n", 0),
            ("0\n", "Permissive\n", 0),
            ("7\n", "Enforcing\n", 0),  # any number but 0, as libselinux reads it
            ("", "", 2),
            ("on\n", "", 2),
            ("1x\n", "", 2),
            ("99999999999999999999\n", "", 2),
            ("fifo", "", 2),  # no writer: no number, and no hang
            ("directory", "", 2),
            ("/dev/zero", "", 2),  # NUL bytes without end
        )
        for content, printed, status in cases:
            with self.subTest(content):
                shutil.rmtree(self.root / "sys", ignore_errors=True)
                self.stage(content)
                got = self.run_toolbox("getenforce")
                self.assertEqual((got.returncode, got.stdout), (status, printed))
                if status == 2:
                    self.assertRegex(got.stderr, r"^getenforce: could not get enforcing status: .+\n$")

    def test_setenforce(self):
        usage = "usage:  setenforce [ Enforcing | Permissive | 1 | 0 ]\n"
        cases = (  # arguments, the enforce file before and after, status, standard error
            (("0",), "1\n", "0\n", 0, ""),
            (("1",), "0\n", "1\n", 0, ""),
            (("Permissive",), "1\n", "0\n", 0, ""),
            (("enforcing",), "0", "1", 0, ""),
            (("PERMISSIVE",), "1", "0", 0, ""),
            (("2",), "1\n", "1\n", 1, usage),
            (("00",), "1\n", "1\n", 1, usage),
            (("-0",), "1\n", "1\n", 1, usage),
            (("",), "1\n", "1\n", 1, usage),
            (("on",), "1\n", "1\n", 1, usage),
            ((), "1\n", "1\n", 1, usage),
            (("0", "1"), "1\n", "1\n", 1, usage),
            (("0",), None, None, 1, "setenforce: SELinux is disabled\n"),
            (("2",), None, None, 1, "setenforce: SELinux is disabled\n"),
        )
        for args, before, after, status, said in cases:
            with self.subTest(args=args, before=before):
                shutil.rmtree(self.root / "sys", ignore_errors=True)
                self.stage(before)
                got = self.run_toolbox("setenforce", *args)
                self.assertEqual((got.returncode, got.stdout, got.stderr), (status, "", said))
                if after is None:
                    self.assertFalse(self.enforce().exists())
                else:
                    self.assertEqual(self.enforce().read_text(), after)

    def test_setenforce_that_cannot_write_says_so(self):
        for target, error in (("/dev/full", "No space left on device"), ("fifo", "No such device or address")):
            with self.subTest(target):
                shutil.rmtree(self.root / "sys", ignore_errors=True)
                self.stage(target)
                got = self.run_toolbox("setenforce", "0")
                self.assertEqual((got.returncode, got.stderr),
                                 (2, f"setenforce: could not set enforcing status: {error}\n"))

    def test_round_trip_of_the_bring_up(self):
        self.stage("1\n")
        modes = []
        for command in (("setenforce", "0"), ("getenforce",), ("setenforce", "1"), ("getenforce",)):
            got = self.run_toolbox(*command)
            self.assertEqual(got.returncode, 0, command)
            modes.append(got.stdout)
        self.assertEqual(modes, ["", "Permissive\n", "", "Enforcing\n"])


class Dispatch(Fixture):
    def test_a_link_of_a_commands_name_runs_that_command(self):
        links = self.dir / "bin"
        links.mkdir()
        for name in ("getprop", "stop", "nonesuch"):
            (links / name).symlink_to(Path(TOOLBOX).resolve())
        self.assertEqual(self.run_toolbox("ro.boot.serialno", program=str(links / "getprop")).stdout, "EMU1\n")
        self.assertEqual(self.run_toolbox(program=str(links / "stop")).returncode, 0)
        self.assertEqual(self.requests(), ["ctl.stop=zygote", "ctl.stop=surfaceflinger"])
        got = self.run_toolbox(program=str(links / "nonesuch"))
        self.assertEqual(got.returncode, 1)
        self.assertTrue(got.stderr.startswith("phone-toolbox: no command nonesuch\nusage: phone-toolbox"), got.stderr)

    def test_usage(self):
        cases = (  # arguments, status, where the usage goes
            ((), 1, "stderr"),
            (("--help",), 0, "stdout"),
            (("pidof",), 1, "stderr"),  # busybox's
        )
        for args, status, where in cases:
            with self.subTest(args):
                got = subprocess.run([TOOLBOX, *args], capture_output=True, text=True, timeout=20)
                self.assertEqual(got.returncode, status)
                self.assertIn("usage: phone-toolbox [--root DIR] COMMAND [ARGS...]\n", getattr(got, where))
                self.assertIn("commands: getenforce getevent getprop sendevent setenforce setprop start stop\n",
                              getattr(got, where))


class InputFixture(Fixture):
    """What a fixture's /dev/input may hold besides input devices."""
    serve = False

    def test_getevent_reports_each_node_that_is_no_input_device(self):
        inputs = self.root / "dev/input"
        inputs.mkdir(parents=True)
        (inputs / "event0").write_bytes(b"\0" * 24)
        os.mkfifo(inputs / "event1")  # must not hold the listing up
        (inputs / "event2").mkdir()
        (inputs / "event10").symlink_to("/dev/null")
        (inputs / "mice").write_text("")  # not an event node: not opened
        (inputs / "eventx").write_text("")
        got = self.run_toolbox("getevent", "-pl")
        self.assertEqual((got.returncode, got.stdout), (0, ""))
        self.assertEqual(got.stderr.split("\n"), [
            f"could not get driver version for {inputs}/event0, Inappropriate ioctl for device",
            f"could not get driver version for {inputs}/event1, Inappropriate ioctl for device",
            f"could not open {inputs}/event2, Is a directory",
            f"could not get driver version for {inputs}/event10, Inappropriate ioctl for device",
            ""])

    def test_getevent_arguments(self):
        usage = "usage: getevent -p [-l] [DEVICE]\n"
        cases = (  # arguments, status, what standard error starts with
            ((), 1, "getevent: only the device listing (-p) is here\n" + usage),
            (("-l",), 1, "getevent: only the device listing (-p) is here\n" + usage),
            (("-px",), 1, "getevent: unknown option -x\n" + usage),
            (("-p", "/dev/null", "/dev/zero"), 1, usage),
            (("-p",), 1, f"scan dir failed for {self.root}/dev/input\n"),
            (("-p", "/dev/null"), 1, "could not get driver version for /dev/null, Inappropriate ioctl for device\n"),
        )
        for args, status, said in cases:
            with self.subTest(args):
                got = self.run_toolbox("getevent", *args)
                self.assertEqual((got.returncode, got.stdout), (status, ""))
                self.assertTrue(got.stderr.startswith(said), got.stderr)

    def test_sendevent_refusals_write_nothing(self):
        node = self.dir / "event0"
        node.write_bytes(b"")
        use = "use: sendevent device type code value (decimal numbers)\n"
        cases = (  # arguments after the device, standard error
            (("1", "116"), use),
            (("1", "116", "1", "0"), use),
            (("x", "116", "1"), use),
            (("0x1", "116", "1"), use),
            (("1", "65536", "1"), use),
            (("-1", "116", "1"), use),
            (("1", "116", "2147483648"), use),
            (("1", "116", "-2147483649"), use),
            (("1", "116", "1.5"), use),
            (("1", "116", ""), use),
            (("1", "116", "1"), f"could not get driver version for {node}, Inappropriate ioctl for device\n"),
        )
        for args, said in cases:
            with self.subTest(args):
                got = self.run_toolbox("sendevent", str(node), *args)
                self.assertEqual((got.returncode, got.stdout, got.stderr), (1, "", said))
                self.assertEqual(node.read_bytes(), b"")
        got = self.run_toolbox("sendevent", str(self.dir / "missing"), "1", "116", "1")
        self.assertEqual((got.returncode, got.stderr),
                         (1, f"could not open {self.dir}/missing, No such file or directory\n"))


# linux/uinput.h and linux/input-event-codes.h
def _ioc(direction, number, size):
    return direction << 30 | size << 16 | ord("U") << 8 | number


UI_DEV_CREATE, UI_DEV_DESTROY = _ioc(0, 1, 0), _ioc(0, 2, 0)
UI_DEV_SETUP = _ioc(1, 3, 92)  # struct uinput_setup
UI_SET_EVBIT, UI_SET_KEYBIT, UI_SET_PROPBIT = _ioc(1, 100, 4), _ioc(1, 101, 4), _ioc(1, 110, 4)
UI_GET_SYSNAME = _ioc(2, 44, 64)
EV_SYN, EV_KEY = 0, 1
KEY_VOLUMEDOWN, KEY_VOLUMEUP, KEY_POWER, KEY_F24 = 114, 115, 116, 194
INPUT_PROP_BUTTONPAD = 2
INPUT_EVENT = struct.Struct("llHHi")  # struct input_event on this machine


@unittest.skipUnless(os.geteuid() == 0 and os.path.exists("/dev/uinput"),
                     "an input device of the test's own needs root and /dev/uinput")
class InputDevice(Fixture):
    """Real evdev through a uinput device with the phone's three keys and one
    key getevent has no name for."""
    serve = False

    def setUp(self):
        super().setUp()
        self.name = f"phone-toolbox test keys {os.getpid()}"
        fd = os.open("/dev/uinput", os.O_WRONLY | os.O_CLOEXEC)
        self.addCleanup(os.close, fd)
        fcntl.ioctl(fd, UI_SET_EVBIT, EV_KEY)
        for key in (KEY_POWER, KEY_VOLUMEUP, KEY_VOLUMEDOWN, KEY_F24):
            fcntl.ioctl(fd, UI_SET_KEYBIT, key)
        fcntl.ioctl(fd, UI_SET_PROPBIT, INPUT_PROP_BUTTONPAD)
        fcntl.ioctl(fd, UI_DEV_SETUP, struct.pack("HHHH80sI", 6, 0x1d6b, 0x0104, 1, self.name.encode(), 0))
        fcntl.ioctl(fd, UI_DEV_CREATE)
        self.addCleanup(fcntl.ioctl, fd, UI_DEV_DESTROY)
        sysname = bytearray(64)
        fcntl.ioctl(fd, UI_GET_SYSNAME, sysname, True)
        sysfs = Path("/sys/devices/virtual/input") / sysname.split(b"\0")[0].decode()
        self.node = None
        for _ in range(500):  # the node appears once the kernel has registered the handler
            found = sorted(sysfs.glob("event*"))
            if found and Path("/dev/input", found[0].name).exists():
                self.node = f"/dev/input/{found[0].name}"
                break
            select.select([], [], [], 0.02)
        self.assertIsNotNone(self.node, f"no event node under {sysfs}")

    def listing(self, *options):
        """This device's part of getevent's listing (of the machine's real /dev/input)."""
        got = subprocess.run([TOOLBOX, "getevent", *options], capture_output=True, text=True, timeout=20)
        self.assertEqual(got.returncode, 0, got.stderr)
        m = re.search(rf"^add device \d+: {self.node}\n(?:  .*\n)*", got.stdout, re.M)
        self.assertIsNotNone(m, got.stdout)
        return [line.rstrip() for line in m.group(0).split("\n")[1:-1]]

    def test_getevent_lists_the_device_and_its_keys(self):
        cases = (  # options, the events line
            (("-pl",), "    KEY (0001): KEY_VOLUMEDOWN        KEY_VOLUMEUP          KEY_POWER             00c2"),
            (("-p", "-l"), "    KEY (0001): KEY_VOLUMEDOWN        KEY_VOLUMEUP          KEY_POWER             00c2"),
            (("-p",), "    KEY (0001): 0072  0073  0074  00c2"),
        )
        for options, events in cases:
            with self.subTest(options):
                self.assertEqual(self.listing(*options), [
                    f'  name:     "{self.name}"', "  events:", events, "  input props:", "    INPUT_PROP_BUTTONPAD"])

    def test_bring_up_finds_the_power_key_in_the_listing(self):
        got = subprocess.run([TOOLBOX, "getevent", "-pl", self.node], capture_output=True, text=True, timeout=20)
        self.assertTrue(got.stdout.startswith(f"add device 1: {self.node}\n"), got.stdout)
        self.assertEqual(bringup.power_key_device(got.stdout), self.node)

    def test_sendevent_is_read_back_from_the_node_and_getevent_sees_the_key_down(self):
        # F24, not the power key: logind powers the machine off at a power key
        # pressed on any keyboard it watches, ours too.
        reader = os.open(self.node, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
        self.addCleanup(os.close, reader)
        for value, shown in ((1, "00c2*"), (0, "00c2 ")):
            with self.subTest(value=value):
                for event in ((EV_KEY, KEY_F24, value), (EV_SYN, 0, 0)):
                    got = subprocess.run([TOOLBOX, "sendevent", self.node, *map(str, event)], capture_output=True,
                                         text=True, timeout=20)
                    self.assertEqual((got.returncode, got.stderr), (0, ""))
                self.assertEqual(self.read_events(reader, 2), [(EV_KEY, KEY_F24, value), (EV_SYN, 0, 0)])
                self.assertIn(f" {shown}", self.listing("-pl")[2] + " ")

    @staticmethod
    def read_events(fd, count):
        events = b""
        while len(events) < count * INPUT_EVENT.size and select.select([fd], [], [], 10)[0]:
            events += os.read(fd, INPUT_EVENT.size * count - len(events))
        return [INPUT_EVENT.unpack_from(events, at)[2:] for at in range(0, len(events), INPUT_EVENT.size)]


if __name__ == "__main__":
    unittest.main()
