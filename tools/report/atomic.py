"""An output written whole or not at all: under a name of its own beside
the path, made new (so that no link or file planted there is written
through), then put in place."""
import os
import tempfile


def write_whole(path, write):
    """Calls write(text stream) for the file at `path`; an OSError when it
    cannot be written, and nothing left behind then."""
    folder, name = os.path.split(os.path.abspath(path))
    fd, tmp = tempfile.mkstemp(prefix=f".{name}.", dir=folder)
    try:
        with os.fdopen(fd, "w", encoding="utf-8", newline="") as out:
            write(out)
        os.chmod(tmp, 0o644 & ~umask())
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise


def umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask
