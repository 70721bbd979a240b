"""A plain code-search index over the files of a checkout.

The index reads the text files of a directory tree that the repository's
ignore rules leave in (skipping ignored paths such as build output, dot
folders such as ``.git``, binary files and files over ``MAX_FILE_BYTES``) and
ranks them
for a query by the words they share with it: each query word counts by the
logarithm of its occurrences in the file, weighted by its rarity among the
files, with a bonus when it appears in the file's path.
"""
from __future__ import annotations

import math
import os
import re
from collections import Counter
from dataclasses import dataclass
from typing import Any, Dict, List

import click
from langchain.callbacks.manager import (
    AsyncCallbackManagerForRetrieverRun,
    CallbackManagerForRetrieverRun,
)
from langchain.docstore.document import Document
from langchain.schema import BaseRetriever

MAX_FILE_BYTES = 256 * 1024
SNIPPET_CHARS = 1000
LABEL = "code"
_WORD = re.compile(r"[A-Za-z_][A-Za-z0-9_]*|\d+")


def words(text: str) -> List[str]:
    """Lower-case words, with identifiers also split at underscores and case changes."""
    out = []
    for w in _WORD.findall(text):
        out.append(w.lower())
        parts = [p for p in re.split(r"_|(?<=[a-z0-9])(?=[A-Z])", w) if p]
        if len(parts) > 1:
            out.extend(p.lower() for p in parts)
    return out


def _is_text(head: bytes) -> bool:
    if b"\0" in head:
        return False
    try:
        head.decode("utf-8")
    except UnicodeDecodeError as e:
        return e.start > len(head) - 4  # a character cut at the end of the sample
    return True


class RepositoryPathError(click.ClickException, NotADirectoryError):
    """A repository path that names no directory. The command line shows its
    message as one line; other callers see a NotADirectoryError."""


@dataclass
class _Entry:
    path: str  # relative, "/" separators
    text: str
    counts: Counter
    path_words: frozenset


class CodeIndex:
    """The text files of one checkout, searchable by words."""

    def __init__(self, root: str, entries: List[_Entry]) -> None:
        self.root = root
        self.entries = entries
        df: Counter = Counter()
        for e in entries:
            df.update(e.counts.keys())
        self._df = df

    @classmethod
    def from_repo(cls, path: Any) -> "CodeIndex":
        """Reads the text files under ``path``, a directory, that its ignore
        rules (and submodules, large-file patterns) leave in."""
        from mivra.lorekeep.indexing.loader.file import FileSource

        if path is None:
            raise RepositoryPathError("no repository path was given")
        if not isinstance(path, (str, os.PathLike)):
            raise TypeError(f"repository path must be a str or path, not {type(path).__name__}")
        given = os.fspath(path)
        root = os.path.abspath(os.path.expanduser(given))
        if not os.path.isdir(root):
            what = "is not a directory" if os.path.exists(root) else "does not exist"
            raise RepositoryPathError(f"the repository path {given!r} {what}")
        source = FileSource.from_git_repo(root)
        entries = []
        for dirpath, dirnames, filenames in os.walk(root):
            reldir = os.path.relpath(dirpath, root).replace(os.sep, "/")
            prefix = "" if reldir == "." else reldir + "/"
            dirnames[:] = sorted(d for d in dirnames
                                 if not d.startswith(".") and not source.file_filtered(prefix + d))
            for name in sorted(filenames):
                full = os.path.join(dirpath, name)
                if os.path.islink(full) or not os.path.isfile(full) or source.file_filtered(prefix + name):
                    continue
                try:
                    if os.path.getsize(full) > MAX_FILE_BYTES:
                        continue
                    with open(full, "rb") as f:
                        data = f.read()
                except OSError:
                    continue
                if not _is_text(data[:4096]):
                    continue
                text = data.decode("utf-8", errors="replace")
                rel = prefix + name
                entries.append(_Entry(rel, text, Counter(words(text)), frozenset(words(rel))))
        return cls(root, entries)

    def search(self, query: str, k: int = 10) -> List[Document]:
        """The ``k`` best files for ``query``, best first; files sharing no word are left out."""
        terms = set(words(query))
        n = len(self.entries)
        scored = []
        for i, e in enumerate(self.entries):
            score = 0.0
            for t in terms:
                c = e.counts.get(t, 0)
                if c or t in e.path_words:
                    idf = math.log(1 + n / (1 + self._df.get(t, 0)))
                    score += idf * (math.log1p(c) + (2.0 if t in e.path_words else 0.0))
            if score > 0:
                scored.append((-score, e.path, i))
        scored.sort()
        return [self._document(self.entries[i]) for _, _, i in scored[:k]]

    def _document(self, e: _Entry) -> Document:
        return Document(page_content=e.text[:SNIPPET_CHARS],
                        metadata={"label": LABEL, "source": e.path, "filepath": e.path})

    def as_retriever(self, k: int = 10) -> "CodeRetriever":
        return CodeRetriever(index=self, k=k)


class CodeRetriever(BaseRetriever):
    """The toolkit's retriever protocol over a ``CodeIndex``."""

    index: Any
    k: int = 10

    def _get_relevant_documents(self, query: str, *, run_manager: CallbackManagerForRetrieverRun) -> List[Document]:
        return self.index.search(query, self.k)

    async def _aget_relevant_documents(
            self, query: str, *, run_manager: AsyncCallbackManagerForRetrieverRun) -> List[Document]:
        return self.index.search(query, self.k)
