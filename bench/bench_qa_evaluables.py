"""Per-call cost of the evaluables' predict against the same classes written in
Python (the chain is a stub, so only the evaluable's own work is measured).

Run: PYTHONPATH=build/tree .venv/bin/python bench/bench_qa_evaluables.py
"""
import timeit
from types import SimpleNamespace
from typing import Dict, Tuple

from mivra.evaluation.qa.evaluable import plain_ask
from mivra.evaluation.qa.evaluable.base import EvaluableQA
from mivra.evaluation.qa.evaluable.canned_reply import YesWoman

DOCS = [SimpleNamespace(metadata={"filepath": f"pkg/mod{i}.py", "source": "x"}) for i in range(20)]


class Chain:
    def run(self, question):
        return "answer", DOCS


class PyYesWoman(EvaluableQA):
    def predict(self, question: str) -> Tuple[str, Dict]:
        if type(question) is not str:
            raise TypeError("question")
        return "Yes", {}


class PyPlainAsk(EvaluableQA):
    def __init__(self, chain):
        self._qa = chain

    @property
    def qa(self):
        return self._qa

    def predict(self, question: str) -> Tuple[str, Dict]:
        if type(question) is not str:
            raise TypeError("question")
        answer, docs = self.qa.run(question)
        return answer, {"reference_files": [d.metadata["filepath"] for d in docs]}


def per_call_ns(fn, number=200_000):
    best = min(timeit.repeat(fn, number=number, repeat=5))
    return best / number * 1e9


def main():
    ours = plain_ask.EvaluablePlainAsk("c", object)
    ours._qa = Chain()
    yes, py_yes, py_plain = YesWoman(), PyYesWoman(), PyPlainAsk(Chain())
    rows = [
        ("YesWoman.predict", per_call_ns(lambda: yes.predict("q")), per_call_ns(lambda: py_yes.predict("q"))),
        ("EvaluablePlainAsk.predict (20 docs)", per_call_ns(lambda: ours.predict("q"), 50_000),
         per_call_ns(lambda: py_plain.predict("q"), 50_000)),
    ]
    print(f"{'call':40} {'compiled (ns)':>14} {'python (ns)':>12} {'ratio':>6}")
    for name, c, p in rows:
        print(f"{name:40} {c:14.0f} {p:12.0f} {p / c:6.2f}")


if __name__ == "__main__":
    main()
