"""The evaluable over the plain question-answer chain."""
from types import SimpleNamespace

import pytest

from fixtures_model_server import model_server  # noqa: F401

from mivra.evaluation.qa.evaluable import plain_ask
from mivra.evaluation.qa.evaluable.base import EvaluableQA
from mivra.evaluation.qa.evaluable.plain_ask import EvaluablePlainAsk


def doc(**metadata):
    return SimpleNamespace(metadata=metadata)


class Outside:
    """Stands in for Q, CodeIndex and PlainAsk, recording every call in order."""

    def __init__(self, monkeypatch, result=("an answer", [])):
        self.calls = []
        self.result = result
        self.fail = set()
        outside = self

        class Chain:
            def __init__(self, store, code_index):
                self.store, self.code_index = store, code_index

            def run(self, *args, **kwargs):
                outside.calls.append(("run", args, kwargs))
                return outside.result

        def reuse(*args, **kwargs):
            self._call("reuse", args, kwargs)
            return "store"

        def from_repo(*args, **kwargs):
            self._call("from_repo", args, kwargs)
            return "index:" + args[0]

        def make_chain(*args, **kwargs):
            self._call("PlainAsk", args, kwargs)
            return Chain(*args, **kwargs)

        monkeypatch.setattr(plain_ask, "Q", SimpleNamespace(reuse=reuse))
        monkeypatch.setattr(plain_ask, "CodeIndex", SimpleNamespace(from_repo=from_repo))
        monkeypatch.setattr(plain_ask, "PlainAsk", make_chain)

    def _call(self, name, args, kwargs):
        self.calls.append((name, args, list(kwargs.items())))
        if name in self.fail:
            raise RuntimeError(name + " failed")

    def names(self):
        return [c[0] for c in self.calls]


@pytest.fixture
def outside(monkeypatch):
    return Outside(monkeypatch)


def test_class_shape():
    assert EvaluablePlainAsk.__bases__ == (EvaluableQA,)
    assert [k for k in vars(EvaluablePlainAsk) if not k.startswith("_") or k == "__init__"] == [
        "__init__", "set_repo_dir", "qa", "predict"]
    assert EvaluablePlainAsk.__doc__ is None
    qa = EvaluablePlainAsk.__dict__["qa"]
    assert isinstance(qa, property) and qa.fset is None
    e = EvaluablePlainAsk("coll", object)
    assert list(vars(e).items()) == [("source_name", "coll"), ("embedding_cls", object), ("_qa", None),
                                     ("_repo_dir", None)]
    with pytest.raises(AttributeError):
        e.qa = 1


def test_constructor_does_not_call_the_base(monkeypatch):
    called = []
    monkeypatch.setattr(EvaluableQA, "__init__", lambda self: called.append(self))
    EvaluablePlainAsk("coll", object)
    assert called == []


@pytest.mark.parametrize("call, name", [
    (lambda: EvaluablePlainAsk(None, object), "source_name"),
    (lambda: EvaluablePlainAsk("c", object).set_repo_dir(None), "repo_dir"),
    (lambda: EvaluablePlainAsk("c", object).predict(None), "question"),
    (lambda: EvaluablePlainAsk("c", object).predict(b"q"), "question"),
])
def test_argument_checks(outside, call, name):
    with pytest.raises(TypeError, match=rf"^Argument '{name}' has incorrect type \(expected str, got "):
        call()
    assert outside.calls == []


@pytest.mark.parametrize("repo_dir, code_index", [(None, None), ("", None), ("/src/repo", "index:/src/repo")])
def test_first_predict_builds_the_chain_once(outside, repo_dir, code_index):
    outside.result = ("42", [doc(filepath="a.py"), doc(filepath="b.py", x=1), doc(filepath="a.py")])
    e = EvaluablePlainAsk("coll", dict)
    if repo_dir is not None:
        e.set_repo_dir(repo_dir)
    assert outside.calls == []
    answer, info = e.predict("Why?")
    assert (answer, info) == ("42", {"reference_files": ["a.py", "b.py", "a.py"]})
    expected = [("reuse", (), [("source_name", "coll"), ("embedding_cls", dict)])]
    if code_index:
        expected.append(("from_repo", (repo_dir,), []))
    expected += [("PlainAsk", ("store",), [("code_index", code_index)]), ("run", ("Why?",), {})]
    assert outside.calls == expected
    # the chain stays: later changes to the instance do not rebuild it
    e.set_repo_dir("/elsewhere")
    e.source_name = "other"
    chain = e.qa
    assert e.predict("Again?")[1] is not info
    assert outside.names()[len(expected):] == ["run"] and e.qa is chain and e._qa is chain


def test_results_of_the_chain(outside):
    e = EvaluablePlainAsk("c", dict)
    outside.result = ["text", iter([])]
    assert e.predict("q") == ("text", {"reference_files": []})
    outside.result = iter(["from a generator", (doc(filepath=p) for p in ("x", "y"))])
    assert e.predict("q") == ("from a generator", {"reference_files": ["x", "y"]})


@pytest.mark.parametrize("result, error, message", [
    (("a", [], "extra"), ValueError, r"^too many values to unpack \(expected 2\)$"),
    (["a", [], 1, 2], ValueError, r"^too many values to unpack \(expected 2\)$"),
    (iter(["a", [], "x"]), ValueError, r"^too many values to unpack \(expected 2\)$"),
    (("a",), ValueError, r"^need more than 1 value to unpack$"),
    ((), ValueError, r"^need more than 0 values to unpack$"),
    (iter(["a"]), ValueError, r"^need more than 1 value to unpack$"),
    (None, TypeError, r"^cannot unpack non-iterable NoneType object$"),
    (("a", [doc(source="s")]), KeyError, "filepath"),
    (("a", [doc(filepath="ok"), SimpleNamespace()]), AttributeError, "metadata"),
])
def test_bad_chain_results(outside, result, error, message):
    outside.result = result
    with pytest.raises(error, match=message):
        EvaluablePlainAsk("c", dict).predict("q")


@pytest.mark.parametrize("failing", ["reuse", "from_repo", "PlainAsk"])
def test_failed_build_keeps_nothing_and_starts_over(outside, failing):
    outside.fail = {failing}
    e = EvaluablePlainAsk("c", dict)
    e.set_repo_dir("/repo")
    with pytest.raises(RuntimeError, match=failing + " failed"):
        e.predict("q")
    assert e._qa is None
    outside.fail = set()
    outside.calls.clear()
    assert e.predict("q") == ("an answer", {"reference_files": []})
    assert outside.names() == ["reuse", "from_repo", "PlainAsk", "run"]


def test_a_falsy_chain_is_rebuilt(outside):
    e = EvaluablePlainAsk("c", dict)
    e._qa = []
    e.qa
    assert outside.names() == ["reuse", "PlainAsk"]


def test_end_to_end_with_the_real_outside_modules(tmp_path, monkeypatch, model_server):  # noqa: F811
    """Store, code index and chain for real: a local collection, a checkout and the model server."""
    from mivra.lorekeep.store.qdrant import HashingEmbeddings, QdrantWrapper
    from langchain.docstore.document import Document

    monkeypatch.setenv("MIVRA_QDRANT_PATH", str(tmp_path / "qdrant"))
    repo = tmp_path / "repo"
    (repo / "pkg").mkdir(parents=True)
    (repo / "pkg" / "parser.py").write_text("def parse_review(reply):\n    return reply.split()\n")
    (repo / "README.md").write_text("Nothing here.\n")
    store = QdrantWrapper.reuse(source_name="e2e", embedding_cls=HashingEmbeddings)
    store.add_documents([Document(page_content="The review parser splits replies.",
                                  metadata={"label": "doc", "source": "docs/parser.md", "filepath": "docs/parser.md"})])
    model_server.script(["It splits the reply."])

    e = EvaluablePlainAsk("e2e", HashingEmbeddings)
    e.set_repo_dir(str(repo))
    answer, info = e.predict("How does parse_review split the reply?")
    assert answer == "It splits the reply."
    assert info == {"reference_files": ["docs/parser.md", "pkg/parser.py"]}
    (req,) = model_server.requests_to("/chat/completions")
    prompt = req.body["messages"][-1]["content"]
    assert "--- pkg/parser.py\ndef parse_review" in prompt and "--- docs/parser.md" in prompt
