"""The one exception of the phone tooling. Library modules raise it with a
message for the user; the entry scripts (demo, system-tests, run-on-device)
print that message and choose the exit status."""


class PhoneError(Exception):
    pass
