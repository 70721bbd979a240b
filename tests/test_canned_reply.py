"""The fixed-answer baselines."""
import pytest

from mivra.evaluation.qa.evaluable.base import EvaluableQA
from mivra.evaluation.qa.evaluable.canned_reply import NoWoman, YesWoman


@pytest.mark.parametrize("cls, answer, doc", [
    (YesWoman, "Yes", "\n    Always return YES to any question\n    "),
    (NoWoman, "No", "\n    Always return No to any question\n    "),
])
def test_baseline(cls, answer, doc):
    assert cls.__bases__ == (EvaluableQA,) and cls.__doc__ == doc
    assert [k for k in vars(cls) if not k.startswith("_")] == ["predict"] and "__init__" not in vars(cls)
    b = cls()
    assert vars(b) == {}
    first = b.predict("Is it?")
    assert first == (answer, {}) and type(first) is tuple
    first[1]["changed"] = True
    assert b.predict(question="") == (answer, {})
    with pytest.raises(TypeError, match=r"^Argument 'question' has incorrect type \(expected str, got NoneType\)$"):
        b.predict(None)
    with pytest.raises(TypeError, match=r"takes exactly 2 positional arguments \(1 given\)"):
        b.predict()


def test_instances_are_made_by_the_base_constructor(monkeypatch):
    made = []
    monkeypatch.setattr(EvaluableQA, "__init__", lambda self: made.append(type(self)))
    YesWoman(), NoWoman()
    assert made == [YesWoman, NoWoman]
