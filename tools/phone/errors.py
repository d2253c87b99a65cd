"""The one failure type of the phone tooling. Library modules raise it with a
message for the user; the entry scripts (demo, system-tests, run-on-device)
print that message and choose the exit status."""


class PhoneError(Exception):
    pass


class CommandFailed(PhoneError):
    """A command of kit.run that exited with a failure status, with what it
    wrote where that was captured."""

    def __init__(self, returncode: int, cmd: list[str], stdout: str | None = None,
                 stderr: str | None = None) -> None:
        super().__init__(returncode, cmd)
        self.returncode = returncode
        self.cmd = cmd
        self.stdout = stdout
        self.stderr = stderr

    def __str__(self) -> str:
        said = (self.stderr or "").strip().split("\n")[-1] if isinstance(self.stderr, str) else ""
        return f"{' '.join(map(str, self.cmd))}: exit status {self.returncode}" + (f": {said}" if said else "")
