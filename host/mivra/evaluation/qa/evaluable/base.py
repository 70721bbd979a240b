"""The base class of evaluables: objects the evaluation driver asks for answers."""
from abc import ABC, abstractmethod
from typing import Dict, Tuple


class EvaluableQA(ABC):
    """Answers one question at a time for an evaluation.

    ``predict(question)`` returns the answer text and a dictionary of extra
    information (for instance the files the answer drew on), which the driver
    keeps in its report.
    """

    def __init__(self) -> None:
        pass

    @abstractmethod
    def predict(self, question: str) -> Tuple[str, Dict]:
        """The answer to ``question`` and the information dictionary."""

    def describe(self) -> Dict:
        """What the driver records about this evaluable so a report can be resumed."""
        cls = type(self)
        return {"class": f"{cls.__module__}.{cls.__qualname__}"}
