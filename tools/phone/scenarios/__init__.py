"""The system tests' scenarios on the emulated phone, one module per program
(pkgfeed, stacker, ramsweep, bad_memory, union): each function decorated
with checks.scenario is one scenario of tools/phone/system-tests. What
several of them use is in shared.py; status_screen.py is the status
screen's expected look and its check against a screen dump."""
