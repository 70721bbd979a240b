"""The repository source: a work tree on disk and which of its paths to leave out."""

from __future__ import annotations

import os
from pathlib import Path
from typing import Callable, Dict, Optional


class FileSource:
    """A repository rooted at ``rel_root`` with a filter over its relative paths.

    ``is_of_interest`` takes a path relative to the root, "/"-separated (the
    empty text for the root itself), and says whether the path belongs to
    the repository's sources; without it every path does.
    """

    def __init__(self, rel_root: str, is_of_interest: Optional[Callable[[str], object]] = None):
        if not isinstance(rel_root, str):
            raise TypeError("rel_root must be a str, not %s" % type(rel_root).__name__)
        self.rel_root = rel_root
        self._is_of_interest = is_of_interest
        self._real_root: Optional[str] = None
        # Resolved directories, so that a file costs one lstat: a walk asks
        # for every file of a directory in turn.
        self._real_dirs: Dict[str, str] = {}

    @classmethod
    def from_git_repo(cls, rel_root: str) -> "FileSource":
        """A source that leaves out what git would not track: ignored paths,
        submodules, large-file patterns, and the ``.git`` directory itself."""
        from mivra.lorekeep.tools.scope_rules import git_file_of_interest_filter

        keep = git_file_of_interest_filter(os.fspath(rel_root))

        root = Path(rel_root)

        def is_of_interest(rel_path: str) -> bool:
            if ".git" in rel_path.split("/"):
                return False
            if not keep(Path(rel_path)):
                return False
            # Path objects carry no trailing "/", so a directory-only pattern
            # such as "build/" is seen through what would lie inside it.
            if rel_path and (root / rel_path).is_dir():
                return bool(keep(Path(rel_path) / "_"))
            return True

        return cls(rel_root, is_of_interest)

    def leaves_root(self, rel_path: str) -> bool:
        """True when the relative path resolves (through links) to a place
        outside the root: its contents are not the repository's to read."""
        if self._real_root is None:
            self._real_root = os.path.realpath(self.rel_root)
        head, tail = os.path.split(os.path.join(self.rel_root, rel_path))
        if tail in ("", ".", ".."):
            real = os.path.realpath(os.path.join(head, tail))
        else:
            real_head = self._real_dirs.get(head)
            if real_head is None:
                real_head = self._real_dirs[head] = os.path.realpath(head)
            real = os.path.join(real_head, tail)
            if os.path.islink(real):
                real = os.path.realpath(real)
        return real != self._real_root and not real.startswith(self._real_root.rstrip(os.sep) + os.sep)

    def of_interest(self, rel_path: str) -> bool:
        """Whether the relative path belongs to the repository's sources."""
        return self._is_of_interest is None or bool(self._is_of_interest(rel_path))

    def file_filtered(self, rel_path: str) -> bool:
        """True when the relative path (of a file or a directory) is to be left
        out: outside the repository's sources, or leading out of the root."""
        return not self.of_interest(rel_path) or self.leaves_root(rel_path)

    def __repr__(self) -> str:
        return "FileSource(%r)" % self.rel_root
