"""The repair loop (tools/phone/repair.py), as tools/phone/demo --repair
runs it: a bit stuck at one physical address, where ramsweep over all the
memory the phone allows FAILs; the report's reservation of its page as a
device tree booted with -dtb and as mem= on the command line, each retest
PASSing with the page out of the phone's /proc/iomem and the report
saying it was not tested; and a control run that FAILs again. One cycle
a run: the stuck word fails the one pass. Each of the loop's checks is a
check here, saying what it saw."""
import bringup
import repair
from adb_server import AdbServer
from emulator import Phone

from .checks import Checks, scenario


# The longest scenario (four boots and runs), given the longest lifetime so
# that system-tests starts it first.
@scenario("the repair loop: a stuck cell FAILs ramsweep 1:999; reserved by device tree or mem=, the retests PASS;"
          " a control FAILs", "ramsweep", lifetime=420)
def repair_loop(phone: Phone, c: Checks) -> None:
    # system-tests gives each phone BUILD_ROOT/phone/<scenario>; the steps
    # push the target build's ramsweep and phone-badmem as to a real phone.
    target = phone.workdir.parents[1] / "target"
    plan = bringup.Plan(target / "ramsweep/ramsweep", 1, 999, badmem=target / "tools/phone/guest/phone-badmem",
                        badmem_at=repair.FAULT)
    loop = repair.Loop(phone.kit, phone.initrd, plan, phone.workdir / "runs", phone.workdir / "phones",
                       lambda _: None)
    with AdbServer() as server:
        outcomes = loop.run(server, first=phone)
    for outcome in outcomes:
        for what, held, seen in outcome.checks:
            c.true(f"{outcome.step}: {what}", held, seen)
    taken = [o.step for o in outcomes if o.status is not None]
    c.equal("every run of the loop was taken", len(taken), repair.RUNS)
