"""Output files of the command line: written under a temporary name beside
their place and given their name at the end, so that no one sees a half
written file, and an existing file is replaced only when asked to."""
from __future__ import annotations

import errno
import os
import secrets
import shutil
import stat
from pathlib import Path
from typing import Callable

# os.link errors that mean "no hard links here" (FAT, some network and FUSE
# file systems), not "the name is taken".
_NO_LINKS = {errno.EPERM, errno.EXDEV, errno.EMLINK, errno.ENOSYS,
             getattr(errno, "ENOTSUP", errno.EPERM), getattr(errno, "EOPNOTSUPP", errno.EPERM)}


def publish(path: Path, write: Callable[..., None], *args: object, overwrite: bool) -> None:
    """Call write(temporary_path, *args) and give the file the name `path`.

    The temporary file has `path`'s suffix (writers go by it) and the mode a
    new file gets from open(), the umask applied. With `overwrite` the file
    replaces whatever is at `path`, taking over the replaced file's mode.
    Without it an existing file is never replaced, even one that appeared
    while the file was written: FileExistsError names it, and it is kept."""
    tmp = _create_beside(path)
    try:
        write(str(tmp), *args)
        if overwrite:
            _take_mode(path, tmp)
            os.replace(tmp, path)
        else:
            _link_new(tmp, path)
    finally:
        tmp.unlink(missing_ok=True)


def _create_beside(path: Path) -> Path:
    # Created here rather than by mkstemp, whose files are private (0600)
    # whatever the umask; 0o666 leaves the mode to the umask, as open() does.
    for _ in range(100):
        tmp = path.parent / f".{path.stem}-{secrets.token_hex(4)}{path.suffix}"
        try:
            os.close(os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666))
        except FileExistsError:
            continue
        return tmp
    raise FileExistsError(f"no free temporary name beside {path}")


def _take_mode(path: Path, tmp: Path) -> None:
    try:
        mode = stat.S_IMODE(os.stat(path).st_mode)
    except FileNotFoundError:
        return
    os.chmod(tmp, mode)


def _taken(path: Path) -> FileExistsError:
    return FileExistsError(f"{path} appeared during the run; not overwritten (use --overwrite)")


def _link_new(tmp: Path, path: Path) -> None:
    """Give `tmp`'s file the name `path` unless that name is taken: a hard
    link fails on an existing name where a rename would replace it."""
    try:
        os.link(tmp, path)
        return
    except FileExistsError:
        raise _taken(path) from None
    except OSError as e:
        if e.errno not in _NO_LINKS:
            raise
    # No hard links on this file system: an exclusive create, then a copy.
    try:
        target = open(path, "xb")
    except FileExistsError:
        raise _taken(path) from None
    try:
        with target, open(tmp, "rb") as source:
            shutil.copyfileobj(source, target)
    except BaseException:
        path.unlink(missing_ok=True)  # created above: ours, and half written
        raise
