"""The system tests' scenarios on the emulated phone: pkgfeed, stacker and
ramsweep have a module each, bad_memory runs ramsweep over a failing word
and union runs stacker over the union filesystems' stand-in. Each function
decorated with checks.scenario is one scenario of tools/phone/system-tests.
What several of them use is in shared.py; status_screen.py is the status
screen's expected look and its check against a screen dump."""
