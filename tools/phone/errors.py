"""The one failure type of the phone tooling. Library modules raise it with a
message for the user; the entry scripts (demo, system-tests, run-on-device)
print that message and choose the exit status."""
import subprocess


class PhoneError(Exception):
    pass


class CommandFailed(PhoneError, subprocess.CalledProcessError):
    """A command of kit.run that exited with a failure status. A PhoneError
    to every caller; still a CalledProcessError for the older callers that
    catch that."""

    def __init__(self, returncode: int, cmd: list[str], output: str | None = None, stderr: str | None = None):
        subprocess.CalledProcessError.__init__(self, returncode, cmd, output, stderr)

    def __str__(self) -> str:
        said = (self.stderr or "").strip().split("\n")[-1] if isinstance(self.stderr, str) else ""
        return f"{' '.join(map(str, self.cmd))}: exit status {self.returncode}" + (f": {said}" if said else "")
