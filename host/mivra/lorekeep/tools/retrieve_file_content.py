"""The text of a file under a repository root.

File paths reach this function from model output (recommended files), so it
reads only files that lie inside the root: a path that resolves to a place
outside it, through "..", as an absolute path elsewhere or through a
symbolic link, is refused before anything is opened.

Checking the resolved path and then opening it by name would leave a gap: a
directory swapped for a link in between leads the open elsewhere. So the
file is opened component by component from a descriptor of the root, each
directory with O_NOFOLLOW | O_DIRECTORY and the file with O_NOFOLLOW: the
opened file is then the one that lies at that place inside the root. A link
met on the way (one that appeared after the check) is resolved and checked
again, a few times at most; links inside the root that stay inside it are
read as before.
"""

from __future__ import annotations

import errno
import os
import stat

# A path whose links keep changing under us is given up after this many tries.
_ATTEMPTS = 3


class OutsideRootError(ValueError):
    """A file path that resolves to a place outside the repository root."""


def _outside(file_path: str, root_path: str) -> OutsideRootError:
    return OutsideRootError(
        f"retrieve_file_content: '{file_path}' lies outside the root '{root_path}'; not read"
    )


def _resolve_inside(file_path: str, root_path: str) -> str:
    """file_path relative to the resolved root, its links resolved; refuses a place outside."""
    root = os.path.realpath(root_path)
    # An absolute file_path replaces the root in the join, as it should.
    target = os.path.realpath(os.path.join(root_path, file_path))
    if os.path.commonpath([root, target]) == root:
        return os.path.relpath(target, root)
    raise _outside(file_path, root_path)


def _open_below(root_fd: int, rel: str) -> int:
    """A descriptor of rel below root_fd, following no link on the way."""
    parts = [p for p in rel.split(os.sep) if p not in ("", ".")]
    flags = os.O_RDONLY | getattr(os, "O_CLOEXEC", 0)
    fd = os.dup(root_fd)
    try:
        for i, part in enumerate(parts):
            last = i == len(parts) - 1
            # O_NONBLOCK: a FIFO put in the repository must not hang the read.
            extra = os.O_NOFOLLOW | (os.O_NONBLOCK if last else os.O_DIRECTORY)
            nxt = os.open(part, flags | extra, dir_fd=fd)
            os.close(fd)
            fd = nxt
        return fd
    except BaseException:
        os.close(fd)
        raise


def retrieve_file_content(file_path: str, root_path: str) -> str:
    """Return the text of ``file_path`` (relative to ``root_path``, or absolute
    inside it), read in text mode with the default encoding.

    Raises OutsideRootError (a ValueError) for a path outside the root, and
    the usual OSError when the file cannot be read.
    """
    rel = _resolve_inside(file_path, root_path)
    root_fd = os.open(os.path.realpath(root_path), os.O_RDONLY | os.O_DIRECTORY | getattr(os, "O_CLOEXEC", 0))
    try:
        for _ in range(_ATTEMPTS):
            try:
                fd = _open_below(root_fd, rel)
                break
            except OSError as exc:
                # O_NOFOLLOW refused a link (ELOOP; ENOTDIR or EMLINK on some
                # systems). Unless the links now resolve differently, this is
                # the path's own error, which the caller gets.
                if exc.errno not in (errno.ELOOP, errno.ENOTDIR, errno.EMLINK):
                    raise
                again = _resolve_inside(file_path, root_path)
                if again == rel:
                    raise
                rel = again
        else:
            raise _outside(file_path, root_path)
    finally:
        os.close(root_fd)
    try:
        mode = os.fstat(fd).st_mode
        if stat.S_ISDIR(mode):
            raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), file_path)
        if not stat.S_ISREG(mode):
            raise OSError(errno.EINVAL, "not a regular file", file_path)
        os.set_blocking(fd, True)
    except BaseException:
        os.close(fd)
        raise
    with os.fdopen(fd, "r") as f:
        return f.read()
