"""Digest a repository and answer a question about it, the way a host does.

    python examples/digest_and_ask.py [REPO] [QUESTION] [--module PATH] [--cache FILE]

Without a configured model service (OPENAI_API_BASE and OPENAI_API_KEY) it
runs against the local extractive stand-in model (see host/localmodel).
"""
from __future__ import annotations

import argparse
import hashlib
import os
import sys
from collections import Counter
from pathlib import Path

from tqdm import tqdm

from localmodel.embedded import model_service

HERE = Path(__file__).resolve().parent.parent


def default_cache(repo: Path) -> Path:
    base = Path(os.environ.get("XDG_CACHE_HOME") or Path.home() / ".cache") / "mivra"
    tag = hashlib.sha1(str(repo).encode("utf-8", "surrogateescape")).hexdigest()[:10]
    return base / f"digest-{repo.name or 'root'}-{tag}.json"


def source_for(repo: Path):
    from mivra.lorekeep.indexing.loader.file import FileSource

    if (repo / ".git").exists():
        return FileSource.from_git_repo(str(repo))
    return FileSource(str(repo), lambda rel: ".git" not in rel.split("/"))


def digest(wrapper, rewrite_all: bool) -> Counter:
    """Runs the walk to its end with a progress bar; returns the record kinds."""
    kinds: Counter = Counter()
    with tqdm(desc="digest", unit="path", file=sys.stderr) as bar:
        for record in wrapper.reindex(rewrite_all, []):
            kinds[record["process_type"].name] += 1
            bar.total = record["total_path"]
            bar.n = record["processed_path"]
            bar.set_postfix_str(record["current_path"] or "/", refresh=False)
            bar.refresh()
    return kinds


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description="Digest a repository and answer a question about it.")
    parser.add_argument("repo", nargs="?", default=str(HERE), help="the repository (default: this one)")
    parser.add_argument("question", nargs="?", default="What does this repository do?")
    parser.add_argument("--module", default="", help="answer from the directories above this path (default: all)")
    parser.add_argument("--cache", help="the digest cache file (default: under ~/.cache/mivra)")
    parser.add_argument("--rewrite-all", action="store_true", help="summarise every directory again")
    parser.add_argument("--log-level", default="WARNING", help="the digest's log level (DEBUG shows every summary)")
    args = parser.parse_args(argv)

    # The digest logs through loguru; keep its lines from tearing the progress bar.
    from loguru import logger

    logger.remove()
    logger.add(lambda message: tqdm.write(message, end="", file=sys.stderr), level=args.log_level.upper())

    repo = Path(args.repo).resolve()
    if not repo.is_dir():
        parser.error(f"not a directory: {repo}")
    cache = Path(args.cache).resolve() if args.cache else default_cache(repo)
    cache.parent.mkdir(parents=True, exist_ok=True)

    with model_service() as service:
        # The digest builds its model clients when it is imported, so it is
        # imported once the service is in place.
        from mivra.lorekeep.indexing.tree_digest import SummaryWrapper

        wrapper = SummaryWrapper(str(cache), source_for(repo))
        kinds = digest(wrapper, args.rewrite_all)
        asked_while_digesting = len(service.server.requests) if service.local else None
        answer = wrapper.answer_question_by_top_module(args.module, args.question)

    print(f"records: {sum(kinds.values())} ({', '.join(f'{k} {v}' for k, v in sorted(kinds.items())) or 'none'})")
    if asked_while_digesting is not None:
        print(f"model requests while digesting: {asked_while_digesting}")
    print(f"digest cache: {cache}")
    print(f"question: {args.question}")
    print(f"answer: {answer}")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
