"""Digest a repository and answer a question about it, the way a host does.

    python examples/digest_and_ask.py [REPO] [QUESTION] [--module PATH] [--cache FILE]

Without a configured model service (OPENAI_API_BASE and OPENAI_API_KEY) it
runs against the local extractive stand-in model (see host/localmodel).
Everything that can be known before the first model call (the repository,
the module path, the cache location, the model service) is checked first;
each problem is one line on standard error and a non-zero exit.
"""
from __future__ import annotations

import argparse
import contextlib
import hashlib
import io
import json
import os
import stat
import posixpath
import sys
import tempfile
from collections import Counter
from pathlib import Path
from typing import Dict, Iterable, Optional

from tqdm import tqdm

from localmodel.embedded import DIGEST_MODELS, ServiceError, model_service

HERE = Path(__file__).resolve().parent.parent
PROG = "digest_and_ask"
INTERRUPTED = 130
# How many names a summary line shows before it only counts the rest.
FEW = 5


class Stop(Exception):
    """A problem that ends the run with one line on standard error."""


def default_cache(repo: Path) -> Path:
    base = Path(os.environ.get("XDG_CACHE_HOME") or Path.home() / ".cache") / "mivra"
    tag = hashlib.sha1(str(repo).encode("utf-8", "surrogateescape")).hexdigest()[:10]
    return base / f"digest-{repo.name or 'root'}-{tag}.json"


def source_for(repo: Path):
    from mivra.lorekeep.indexing.loader.file import FileSource

    if (repo / ".git").exists():
        return FileSource.from_git_repo(str(repo))
    return FileSource(str(repo), lambda rel: ".git" not in rel.split("/"))


def few(names: Iterable[str]) -> str:
    names = list(names)
    shown = ", ".join(names[:FEW])
    return shown + (f" and {len(names) - FEW} more" if len(names) > FEW else "")


def module_key(repo: Path, module: str) -> str:
    """``--module`` as the digest's keys write it: repository-relative, "/"
    between parts, no "./" and no trailing "/". A relative path is taken
    relative to the repository; an absolute one must lie inside it."""
    if os.path.isabs(module):
        for candidate in (Path(os.path.abspath(module)), Path(module).resolve()):
            try:
                text = candidate.relative_to(repo).as_posix()
                break
            except ValueError:
                continue
        else:
            raise Stop(f"--module {module} lies outside the repository {repo}")
    else:
        text = posixpath.normpath(module.replace(os.sep, "/")) if module else "."
        if text == ".." or text.startswith("../"):
            raise Stop(f"--module {module} lies outside the repository {repo}")
    return "" if text == "." else text.strip("/")


def top_level(names: Iterable[str]) -> str:
    names = sorted(names)
    return f"top-level modules: {few(names)}" if names else "there are no top-level modules"


def check_module_in_repo(repo: Path, key: str, source) -> None:
    if key and not os.path.lexists(repo / key):
        dirs = (p.name for p in repo.iterdir() if p.is_dir() and not source.file_filtered(p.name))
        raise Stop(f"--module {key}: no such path in {repo}; {top_level(dirs)}")


def check_module_in_digest(pfm_desc: Dict[str, str], key: str) -> None:
    if key and key not in pfm_desc:
        dirs = (k for k, v in pfm_desc.items() if k and "/" not in k and v.startswith(k + "/:\n"))
        raise Stop(f"--module {key}: the digest holds no such path (ignored, or without source files); "
                   f"{top_level(dirs)}")


def check_cache(cache: Path) -> bool:
    """Makes sure the digest can be written to ``cache`` at the end of the
    walk, before any model is asked; returns whether a cache exists."""
    if cache.is_dir():
        raise Stop(f"the digest cache {cache} is a directory; give a file with --cache")
    try:
        cache.parent.mkdir(parents=True, exist_ok=True)
    except OSError as error:
        raise Stop(f"cannot create the folder {error.filename or cache.parent} for the digest cache: "
                   f"{error.strerror or error}") from None
    try:
        # The digest is written beside its target and renamed over it.
        tempfile.NamedTemporaryFile(dir=cache.parent, prefix=".mivra-check-").close()
    except OSError as error:
        raise Stop(f"cannot write the digest cache in {cache.parent}: {error.strerror or error}") from None
    if not os.path.lexists(cache):
        return False
    if not os.access(cache, os.R_OK | os.W_OK):
        raise Stop(f"the digest cache {cache} may not be read and written")
    try:
        with open(cache) as f:
            held = json.load(f)
    except (OSError, ValueError) as error:
        held = error
    if not isinstance(held, dict):
        # Replacing it would lose whatever it holds.
        raise Stop(f"{cache} holds no digest (not a JSON object); remove it or give another --cache")
    return True


# How much of a file the digest's walk reads.
WALK_READ_CHARS = 20000


class WatchedSource:
    """The repository source, noting the files of the walk that could not be read, with why.

    The walk reads a file right after the source filter passed it, and logs a
    read failure at once; so when an error is logged, the last file passed
    is the one to try again."""

    def __init__(self, source) -> None:
        self._source = source
        self.rel_root = source.rel_root
        self.last_passed: Optional[str] = None
        self.files: Dict[str, str] = {}

    def file_filtered(self, rel_path: str) -> bool:
        if not self._source.of_interest(rel_path):
            return True  # ignored: not the repository's, so not a file that was not read
        if self._source.leaves_root(rel_path):
            self.files[rel_path] = "a link out of the repository"
            return True
        self.last_passed = rel_path
        return False

    def explains(self) -> bool:
        """Whether the error just logged is the walk failing to read the last file passed."""
        rel_path = self.last_passed
        if rel_path is None:
            return False
        path = os.path.join(self.rel_root, rel_path)
        try:
            # The walk never opens what is no regular file (a FIFO would block here too).
            if not stat.S_ISREG(os.stat(path).st_mode):
                raise OSError(0, "not a regular file")
            with open(path) as f:
                f.read(WALK_READ_CHARS)
            return False
        except UnicodeDecodeError as error:
            reason = f"not {error.encoding} text"
        except FileNotFoundError:
            reason = "a broken link" if os.path.islink(path) else "gone"
        except OSError as error:
            reason = (error.strerror or str(error)).lower()
        self.files[rel_path] = reason
        self.last_passed = None
        return True

    def summary(self) -> str:
        items = [f"{name} ({why})" for name, why in self.files.items()]
        return f"{len(items)}: {few(items)}"


class LogSink:
    """Where the digest's log lines go: above the progress bar, except the
    two lines this program says in its own words."""

    def __init__(self, level: str) -> None:
        from loguru import logger

        self.expect_missing_cache = False
        self.unreadable: Optional[WatchedSource] = None
        logger.remove()
        logger.add(self.write, level=level.upper(), filter=self.shown)

    def shown(self, record) -> bool:
        if record["level"].name != "ERROR":
            return True
        if self.expect_missing_cache:
            # Said already: a first run has no cache to load.
            self.expect_missing_cache = False
            return False
        return not (self.unreadable is not None and self.unreadable.explains())

    @staticmethod
    def write(message) -> None:
        tqdm.write(str(message), end="", file=sys.stderr)


class _AboveTheBar(io.TextIOBase):
    """Standard output while the bar is shown: whole lines go above it."""

    def __init__(self, out) -> None:
        self._out = out
        self._pending = ""

    def writable(self) -> bool:
        return True

    def write(self, text: str) -> int:
        *lines, self._pending = (self._pending + text).split("\n")
        for line in lines:
            # The bar is on standard error: clear it for the line, then redraw it.
            with tqdm.external_write_mode(file=sys.stderr):
                self._out.write(line + "\n")
                self._out.flush()
        return len(text)


def digest(wrapper, rewrite_all: bool) -> Counter:
    """Runs the walk to its end with a progress bar; returns the record kinds."""
    kinds: Counter = Counter()
    above = _AboveTheBar(sys.stdout)
    with tqdm(desc="digest", unit="path", file=sys.stderr) as bar, contextlib.redirect_stdout(above):
        for record in wrapper.reindex(rewrite_all, []):
            kinds[record["process_type"].name] += 1
            bar.total = record["total_path"]
            bar.n = record["processed_path"]
            bar.set_postfix_str(record["current_path"] or "/", refresh=False)
            bar.refresh()
        # The walk has handled every path now, also those that never advance
        # its count (directories without a readable source file).
        if bar.total:
            bar.n = bar.total
        bar.set_postfix_str("done", refresh=False)
        bar.refresh()
    return kinds


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(prog=PROG, description="Digest a repository and answer a question about it.")
    parser.add_argument("repo", nargs="?", default=str(HERE), help="the repository (default: this one)")
    parser.add_argument("question", nargs="?", default="What does this repository do?")
    parser.add_argument("--module", default="",
                        help="answer from the directory summaries above this repository path (default: all)")
    parser.add_argument("--cache", help="the digest cache file (default: under ~/.cache/mivra)")
    parser.add_argument("--rewrite-all", action="store_true", help="summarise every directory again")
    parser.add_argument("--log-level", default="WARNING", help="the digest's log level (DEBUG shows every summary)")
    args = parser.parse_args(argv)

    repo = Path(args.repo).resolve()
    if not repo.is_dir():
        parser.error(f"not a directory: {repo}")
    digesting = False
    try:
        sink = LogSink(args.log_level)
        key = module_key(repo, args.module)
        source = WatchedSource(source_for(repo))
        check_module_in_repo(repo, key, source)
        cache = Path(args.cache).resolve() if args.cache else default_cache(repo)
        if not check_cache(cache):
            print(f"no digest cache yet at {cache}: a first digest follows", file=sys.stderr)
            sink.expect_missing_cache = True

        with model_service(needs=DIGEST_MODELS) as service:
            # The digest builds its model clients when it is imported, so it is
            # imported once the service is in place.
            from mivra.lorekeep.indexing.tree_digest import SummaryWrapper

            sink.unreadable = source
            wrapper = SummaryWrapper(str(cache), source)
            sink.expect_missing_cache = False
            asked_before = len(service.server.requests) if service.local else 0
            digesting = True
            kinds = digest(wrapper, args.rewrite_all)
            digesting = False
            asked_while_digesting = len(service.server.requests) - asked_before if service.local else None
            check_module_in_digest(wrapper.pfm_desc, key)
            answer = wrapper.answer_question_by_top_module(key, args.question)
    except (Stop, ServiceError) as problem:
        print(f"{PROG}: {problem}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print(f"{PROG}: interrupted" + ("; the previous cache is unchanged" if digesting else ""), file=sys.stderr)
        return INTERRUPTED

    print(f"records: {sum(kinds.values())} ({', '.join(f'{k} {v}' for k, v in sorted(kinds.items())) or 'none'})")
    if source.files:
        print(f"files not read: {source.summary()}")
    if asked_while_digesting is not None:
        print(f"model requests while digesting: {asked_while_digesting}")
    print(f"digest cache: {cache}")
    if key:
        print(f"module: {key}")
    print(f"question: {args.question}")
    print(f"answer: {answer}")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
