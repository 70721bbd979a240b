"""The text of a file under a repository root.

File paths reach this function from model output (recommended files), so it
reads only files that lie inside the root: a path that resolves to a place
outside it, through "..", as an absolute path elsewhere or through a
symbolic link, is refused before anything is opened.
"""

from __future__ import annotations

import os


class OutsideRootError(ValueError):
    """A file path that resolves to a place outside the repository root."""


def _resolve_inside(file_path: str, root_path: str) -> str:
    root = os.path.realpath(root_path)
    # An absolute file_path replaces the root in the join, as it should.
    target = os.path.realpath(os.path.join(root_path, file_path))
    if os.path.commonpath([root, target]) == root:
        return target
    raise OutsideRootError(
        f"retrieve_file_content: '{file_path}' lies outside the root '{root_path}'; not read"
    )


def retrieve_file_content(file_path: str, root_path: str) -> str:
    """Return the text of ``file_path`` (relative to ``root_path``, or absolute
    inside it), read in text mode with the default encoding.

    Raises OutsideRootError (a ValueError) for a path outside the root, and
    the usual OSError when the file cannot be read.
    """
    path = _resolve_inside(file_path, root_path)
    with open(path, "r") as f:
        return f.read()
