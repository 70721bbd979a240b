"""The reading-assistant loop over a few files of a repository.

    python examples/reading_assistant.py [REPO] [QUESTION] [--model gpt-4|gpt-3.5-turbo-instruct] [--files N]

Each file is reviewed against the question; the reply is parsed, the
knowledge carried forward, recommended files queued; the answer then comes
from the recommended (or reviewed) files within the token budget.
"""
from __future__ import annotations

import argparse
import os
import sys
from pathlib import Path

from localmodel.embedded import ServiceError, model_service

PROG = "reading_assistant"
INTERRUPTED = 130

HERE = Path(__file__).resolve().parent.parent


def first_files(repo: Path, question: str, n: int):
    """The n source files whose path and text share the most words with the
    question: where a reader would start."""
    from mivra.util.misc import is_source_code

    wanted = {w.lower() for w in question.replace("_", " ").split() if len(w) > 3}
    scored = []
    for path in repo.rglob("*"):
        rel = path.relative_to(repo)
        if any(part.startswith(".") or part.startswith("build") for part in rel.parts[:-1]):
            continue
        if not path.is_file() or not is_source_code(str(rel), only_code=True):
            continue
        if os.path.commonpath([os.path.realpath(path), str(repo)]) != str(repo):
            continue  # a link out of the repository: not its text to read
        try:
            text = path.read_text(errors="replace")[:20000].lower()
        except OSError:
            continue
        score = sum(text.count(w) for w in wanted) + 5 * sum(w in str(rel).lower() for w in wanted)
        scored.append((-score, str(rel)))
    return [rel for _, rel in sorted(scored)[:n]]


def read_and_answer(repo: Path, args):
    with model_service(needs=[args.model]):
        from mivra.lorekeep.assistants.reply_from_picks import reply_from_picks
        from mivra.lorekeep.assistants.source_probe import parse_source_probe_output, source_probe

        queue = first_files(repo, args.question, args.files)
        knowledge, picked, reviewed, seen = "", [], [], set()
        while queue and len(seen) < args.files:
            file_path = queue.pop(0)
            if file_path in seen:
                continue
            seen.add(file_path)
            reply = source_probe(args.question, file_path, str(repo), knowledge, args.model)
            if reply is None:
                print(f"skipped (too large): {file_path}")
                continue
            reviewed.append(file_path)
            insight, relevant, recommended, tokens, updated, sufficient = parse_source_probe_output(reply)
            print(f"reviewed {file_path}: relevant={relevant} sufficient={sufficient} "
                  f"recommended={recommended} tokens={[t for t, _ in tokens][:5]}")
            knowledge = updated or knowledge
            if relevant:
                picked.append(file_path)
            queue.extend(f for f in recommended if (repo / f).is_file())
            if sufficient:
                break
        # A file skipped as too large for the review is too large for the answer too.
        return reply_from_picks(args.question, str(repo), picked or sorted(reviewed), knowledge)


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description="Review files against a question, then answer from the picks.")
    parser.add_argument("repo", nargs="?", default=str(HERE))
    parser.add_argument("question", nargs="?", default="How are the path specs of ignore files loaded?")
    parser.add_argument("--model", default="gpt-4", choices=["gpt-4", "gpt-3.5-turbo-instruct"])
    parser.add_argument("--files", type=int, default=3, help="how many files to review")
    args = parser.parse_args(argv)
    repo = Path(args.repo).resolve()
    if not repo.is_dir():
        parser.error(f"not a directory: {repo}")
    try:
        answer, used = read_and_answer(repo, args)
    except ServiceError as problem:
        print(f"{PROG}: {problem}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print(f"{PROG}: interrupted", file=sys.stderr)
        return INTERRUPTED

    print(f"files used: {used}")
    print(f"answer: {answer}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
