"""The evaluation driver: puts every question of a test set to an evaluable
and keeps the answers in a JSON report that can be resumed.

Report format (one JSON object)::

    {"test_set": {"name": ..., "cases": [...]},          # the whole test set
     "evaluable": {"class": "mivra.....YesWoman",        # how to rebuild it
                   "kwargs": {...}, "class_kwargs": {...}, "repo_dir": ...},
     "results": [{"id", "question", "expected", "answer", "info", "correct"}, ...]}

``class_kwargs`` maps constructor parameters to dotted names of classes (an
embedding class, say). Only classes from the ``mivra`` package (and, for
``class_kwargs``, from ``langchain.embeddings``) are imported from a report, so
a report cannot make the driver run other code. The report is written after
every answered case, by replacing the file whole, so an interrupted run loses
at most the case it was on; the replaced file keeps its permissions. A report
the driver cannot use raises ``ReportError``, whose text is one line naming
the file.
"""
from __future__ import annotations

import errno
import importlib
import json
import os
import stat
import tempfile
from typing import Any, Dict, List, Optional

from mivra.evaluation.qa.evaluable.base import EvaluableQA
from mivra.evaluation.qa.question_set import QuestionSet

_EVALUABLE_PACKAGES = ("mivra.",)
_CLASS_ARG_PACKAGES = ("mivra.", "langchain.embeddings")


class ReportError(ValueError):
    """A report that cannot be resumed; the text is one line for the user."""


def _import_class(dotted: Any, allowed: tuple) -> type:
    if not isinstance(dotted, str) or "." not in dotted:
        raise ReportError(f"not a dotted class name: {dotted!r}")
    if not any(dotted == p.rstrip(".") or dotted.startswith(p if p.endswith(".") else p + ".") for p in allowed):
        raise ReportError(f"a report may only name classes of {', '.join(allowed)}: {dotted!r}")
    module, _, name = dotted.rpartition(".")
    try:
        obj = getattr(importlib.import_module(module), name)
    except (ImportError, AttributeError) as error:
        raise ReportError(f"cannot load the class {dotted!r}: {error}") from None
    if not isinstance(obj, type):
        raise ReportError(f"not a class: {dotted!r}")
    return obj


def _first_word(text: Any) -> str:
    words = str(text).strip().split()
    return words[0].strip(".,!").lower() if words else ""


def judge(expected: Optional[str], answer: Any) -> Optional[bool]:
    """Yes/no cases are scored by the answer's first word; others are left unscored."""
    if isinstance(expected, str) and expected.strip().lower() in ("yes", "no"):
        return _first_word(answer) == expected.strip().lower()
    return None


def _new_file_mode() -> int:
    """The permissions a plain write would give a new file."""
    mask = os.umask(0o022)
    os.umask(mask)
    return 0o666 & ~mask


def write_json(path: str, data: Any) -> None:
    """Writes ``data`` to ``path`` by replacing the file whole; a file that
    was there keeps its permissions, and one that may not be written is
    refused as a plain write would refuse it."""
    folder = os.path.dirname(os.path.abspath(path))
    try:
        mode = stat.S_IMODE(os.stat(path).st_mode)
    except FileNotFoundError:
        mode = _new_file_mode()
    else:
        if not os.access(path, os.W_OK):
            raise PermissionError(errno.EACCES, os.strerror(errno.EACCES), path)
    fd, tmp = tempfile.mkstemp(prefix=".report-", suffix=".json", dir=folder)
    try:
        with os.fdopen(fd, "w") as f:
            json.dump(data, f, indent=2)
            f.flush()
            os.fsync(f.fileno())
            os.fchmod(f.fileno(), mode)
        os.replace(tmp, path)
    except BaseException:
        os.unlink(tmp)
        raise


class Evaluation:
    def __init__(self, test_set: QuestionSet, evaluable_spec: Dict[str, Any],
                 results: Optional[List[Dict[str, Any]]] = None) -> None:
        if not isinstance(evaluable_spec, dict) or "class" not in evaluable_spec:
            raise ValueError("the evaluable needs a 'class'")
        self.test_set = test_set
        self.evaluable_spec = evaluable_spec
        self.results: List[Dict[str, Any]] = list(results or [])
        self._evaluable: Optional[EvaluableQA] = None
        # The report it was resumed from, named in the errors it leads to.
        self.origin: Optional[str] = None

    @classmethod
    def resume(cls, json_path: str) -> "Evaluation":
        """The evaluation whose report is at ``json_path``."""
        try:
            with open(json_path) as f:
                report = json.load(f)
        except json.JSONDecodeError as error:
            raise ReportError(f"{json_path}: not valid JSON ({error.msg}, line {error.lineno} "
                              f"column {error.colno})") from None
        except UnicodeDecodeError:
            raise ReportError(f"{json_path}: not a text file, so not a report") from None
        except OSError as error:
            raise ReportError(f"{json_path}: cannot be read ({error.strerror or error})") from None
        if not isinstance(report, dict):
            raise ReportError(f"{json_path}: not an evaluation report (a JSON object)")
        try:
            test_set = QuestionSet.from_json(report.get("test_set"), f"{json_path}: test_set")
        except ValueError as error:
            raise ReportError(str(error)) from None
        results = report.get("results", [])
        if not isinstance(results, list) or not all(isinstance(r, dict) and "id" in r for r in results):
            raise ReportError(f"{json_path}: 'results' must be a list of objects with an 'id'")
        evaluable = report.get("evaluable")
        if not isinstance(evaluable, dict) or "class" not in evaluable:
            raise ReportError(f"{json_path}: the evaluable needs a 'class'")
        evaluation = cls(test_set, evaluable, results)
        evaluation.origin = json_path
        return evaluation

    def evaluable(self) -> EvaluableQA:
        try:
            return self._build_evaluable()
        except ReportError as error:
            raise ReportError(f"{self.origin}: {error}" if self.origin else str(error)) from None

    def _build_evaluable(self) -> EvaluableQA:
        if self._evaluable is None:
            spec = self.evaluable_spec
            cls = _import_class(spec["class"], _EVALUABLE_PACKAGES)
            if not issubclass(cls, EvaluableQA):
                raise ReportError(f"not an evaluable: {spec['class']!r}")
            kwargs = dict(spec.get("kwargs") or {})
            for name, dotted in (spec.get("class_kwargs") or {}).items():
                kwargs[name] = _import_class(dotted, _CLASS_ARG_PACKAGES)
            evaluable = cls(**kwargs)
            if spec.get("repo_dir"):
                evaluable.set_repo_dir(spec["repo_dir"])
            self._evaluable = evaluable
        return self._evaluable

    def report(self) -> Dict[str, Any]:
        return {"test_set": self.test_set.to_json(), "evaluable": self.evaluable_spec, "results": self.results}

    def pending(self) -> list:
        done = {repr(r["id"]) for r in self.results}
        return [c for c in self.test_set.cases if repr(c.id) not in done]

    def run(self, json_path: str, verbose: bool = False) -> Dict[str, Any]:
        """Answers the cases not in the report yet, writing the report to ``json_path``."""
        todo = self.pending()
        total = len(self.test_set.cases)
        if verbose:
            print(f"{total - len(todo)} of {total} cases done; {len(todo)} to go")
        for case in todo:
            answer, info = self.evaluable().predict(case.question)
            correct = judge(case.answer, answer)
            self.results.append({"id": case.id, "question": case.question, "expected": case.answer,
                                 "answer": answer, "info": info, "correct": correct})
            write_json(json_path, self.report())
            if verbose:
                print(f"[{len(self.results)}/{total}] {case.id}: {answer}")
        write_json(json_path, self.report())
        scored = [r["correct"] for r in self.results if r.get("correct") is not None]
        summary = {"cases": total, "answered": len(self.results), "scored": len(scored),
                   "correct": sum(1 for c in scored if c)}
        if verbose:
            print(f"answered {summary['answered']} of {total}; {summary['correct']} of {summary['scored']} scored correct")
        return summary
