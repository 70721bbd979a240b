"""Test sets of questions, kept as JSON files.

A file holds one object: ``{"name": ..., "cases": [{"id": ..., "question":
..., "answer": ...}, ...]}``; ``answer`` (the expected answer) may be left out.
"""
from __future__ import annotations

import json
import os
from dataclasses import dataclass, field
from typing import Any, Dict, List, Optional, Union


@dataclass
class QuestionCase:
    id: Union[int, str]
    question: str
    answer: Optional[str] = None
    extra: Dict[str, Any] = field(default_factory=dict)

    def to_json(self) -> Dict[str, Any]:
        out = {"id": self.id, "question": self.question}
        if self.answer is not None:
            out["answer"] = self.answer
        out.update(self.extra)
        return out


@dataclass
class QuestionSet:
    name: str
    cases: List[QuestionCase]

    @classmethod
    def from_json(cls, data: Any, origin: str = "test set") -> "QuestionSet":
        if not isinstance(data, dict) or not isinstance(data.get("name"), str) \
                or not isinstance(data.get("cases"), list):
            raise ValueError(f"{origin}: expected an object with a text 'name' and a list 'cases'")
        cases = []
        for n, c in enumerate(data["cases"]):
            if not isinstance(c, dict) or "id" not in c or not isinstance(c.get("question"), str):
                raise ValueError(f"{origin}: case {n} needs an 'id' and a text 'question'")
            extra = {k: v for k, v in c.items() if k not in ("id", "question", "answer")}
            cases.append(QuestionCase(c["id"], c["question"], c.get("answer"), extra))
        ids = [c.id for c in cases]
        if len(set(map(repr, ids))) != len(ids):
            raise ValueError(f"{origin}: case ids must be unique")
        return cls(data["name"], cases)

    @classmethod
    def load_json(cls, path: Union[str, os.PathLike]) -> "QuestionSet":
        with open(path) as f:
            return cls.from_json(json.load(f), os.fspath(path))

    def to_json(self) -> Dict[str, Any]:
        return {"name": self.name, "cases": [c.to_json() for c in self.cases]}


