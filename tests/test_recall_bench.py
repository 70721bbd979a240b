"""The retrieval benchmark: ground truth and metrics, the retrievers, the
two .npy files, and the timed run with its report."""
import math
import os
import random
import subprocess
import sys
import time as real_time

import numpy as np
import pytest
import tqdm as tqdm_module

from fixtures_model_server import model_server, tiktoken_cl100k  # noqa: F401
from recall_support import PlainEmbeddingRetriever, PlainGroundTruth, TableEmbeddings

from mivra.evaluation.retrieval import recall_bench as rb

EXAMPLE = [("q1", "d1", 1.0), ("q1", "d2", 0.5), ("q2", "d3", 2.0), ("q2", "d1", 1.0)]
RETRIEVAL = {"q1": ["d1", "d3", "d2"], "q2": ["d3", "d2"]}


def same_float(a, b):
    return type(a) is type(b) and (a == b or (math.isnan(a) and math.isnan(b)))


# --- module surface ------------------------------------------------------------


def test_module_binds_its_names_in_order_with_the_real_libraries():
    import abc
    import time
    import typing

    from langchain.embeddings.base import Embeddings

    names = [n for n in vars(rb) if not n.startswith("__")]
    assert names == ["time", "ABC", "abstractmethod", "Iterable", "List", "Optional", "np", "Embeddings", "tqdm",
                     "Retriever", "GroundTruth", "EmbeddingRetriever", "evaluation_report", "run_recall_benchmark"]
    assert (rb.time, rb.ABC, rb.abstractmethod, rb.np, rb.Embeddings, rb.tqdm) == (
        time, abc.ABC, abc.abstractmethod, np, Embeddings, tqdm_module.tqdm)
    assert rb.List is typing.List
    assert rb.GroundTruth.__bases__ == (object,) and rb.GroundTruth.__doc__ is None
    assert rb.GroundTruth.evaluate.__doc__ == (
        "\n        Computes precision, recall and f1 metrics of a retrieval.\n"
        "        Retrieval is a dictionary of query -> list of documents.\n        ")
    assert rb.EmbeddingRetriever.__doc__.startswith("\n    A retriever that uses an embedding model (which implements")
    assert rb.run_recall_benchmark.__doc__ == "\n    Run a recall benchmark on a given ground truth and retriever.\n    "


def test_retriever_is_an_abstract_base_with_checked_operations():
    class OnlyIndex(rb.Retriever):
        def index(self, docs):
            pass

    class Both(OnlyIndex):
        def search(self, query, k=5):
            return super().search(query, k)

    for cls in (rb.Retriever, OnlyIndex):
        with pytest.raises(TypeError, match="Can't instantiate abstract class"):
            cls()
    assert rb.Retriever.__abstractmethods__ == frozenset({"index", "search"})
    assert issubclass(rb.EmbeddingRetriever, rb.Retriever)
    both = Both()
    assert both.search("q") is None and rb.Retriever.index(both, []) is None
    with pytest.raises(TypeError, match=r"^Argument 'docs' has incorrect type \(expected list, got tuple\)$"):
        rb.Retriever.index(both, ())
    with pytest.raises(TypeError, match=r"^Argument 'k' has incorrect type \(expected int, got bool\)$"):
        both.search("q", True)


# --- ground truth ------------------------------------------------------------------


def test_worked_example_attributes_and_metrics():
    triples = [(q, d, float(s)) for q, d, s in EXAMPLE]
    gt = rb.GroundTruth(iter(triples))
    assert gt.queries == ["q1", "q2"] and gt.docs == ["d1", "d2", "d3"]
    assert gt.scores.dtype == object and gt.scores.shape == (2, 3)
    assert gt.scores.tolist() == [[1.0, 0.5, None], [1.0, None, 2.0]]
    assert gt.scores[0, 1] is triples[1][2] and gt.max_score is triples[2][2]

    precision, recall, f1 = gt.evaluate(RETRIEVAL, k=2)
    assert (precision, recall, f1) == (0.375, 0.6666666666666666, 0.4800000000000001)
    assert type(precision) is np.float64 and type(recall) is float and type(f1) is float
    assert gt._compute_retrieval_scores(RETRIEVAL, 2).tolist() == [[1.0, 0.0], [2.0, 0.0]]

    halved = gt.evaluate({"q1": ["d1", "d3", "d2"]}, 2)
    assert halved[:2] == (0.125, 0.3333333333333333)


@pytest.mark.parametrize("triples, cell, max_score", [
    ([("q", "d", 3.0), ("q", "d", 1.0)], 1.0, 3.0),
    ([("q", "d", -1.0), ("q", "e", -0.5)], -1.0, 0.0),
    ([("q", "d", 0.0)], 0.0, 0.0),
])
def test_last_score_wins_while_max_score_sees_all_and_stays_non_negative(triples, cell, max_score):
    gt = rb.GroundTruth(triples)
    assert gt.scores[0, 0] == cell
    assert type(gt.max_score) is float and gt.max_score == max_score


@pytest.mark.parametrize("element, error, message", [
    (("q", "d", 1), AssertionError, None),
    ((1, "d", 1.0), AssertionError, None),
    (("q", None, 1.0), AssertionError, None),
    (("q", "d", True), AssertionError, None),
    (("q", "d"), ValueError, "need more than 2 values to unpack"),
    (["q"], ValueError, "need more than 1 value to unpack"),
    ((), ValueError, "need more than 0 values to unpack"),
    (iter(["q", "d"]), ValueError, "need more than 2 values to unpack"),
    (("q", "d", 1.0, 2.0), ValueError, "too many values to unpack (expected 3)"),
    (iter(["q", "d", 1.0, 2.0]), ValueError, "too many values to unpack (expected 3)"),
    (5, TypeError, "cannot unpack non-iterable int object"),
])
def test_malformed_triples_fail_construction(element, error, message):
    with pytest.raises(error) as caught:
        rb.GroundTruth([("q0", "d0", 1.0), element])
    if message is None:
        assert caught.value.args == ()
    else:
        assert str(caught.value) == message


def test_type_assertions_are_skipped_under_optimise():
    code = ("from mivra.evaluation.retrieval import recall_bench as rb\n"
            "gt = rb.GroundTruth([('q', 'd', 1), ('q', 'e', 2)])\n"
            "print(gt.scores.tolist(), gt.max_score, gt.evaluate({'q': ['e', 'd']}, 2))\n")
    out = subprocess.run([sys.executable, "-O", "-c", code], capture_output=True, text=True,
                         env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)), timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "[[1, 2]] 2 (0.75, 1.0, 0.8571428571428571)"


@pytest.mark.parametrize("retrieval, k, error, message", [
    ({"q1": ["d1", "d2"]}, 3, ValueError, "Retrieval result for query q1 has less than 3 documents."),
    ({"zz": []}, 0, ValueError, "'zz' is not in list"),
    ({"q1": ["d1", "nope"]}, 2, ValueError, "'nope' is not in list"),
    ({"q1": ["d1", 7]}, 2, TypeError, "Argument 'doc' has incorrect type (expected str, got int)"),
    ({1: ["d1"]}, 1, TypeError, "Argument 'query' has incorrect type (expected str, got int)"),
    ([("q1", ["d1"])], 1, TypeError, "Argument 'retrieval' has incorrect type (expected dict, got list)"),
    ({"q1": ["d1"]}, True, TypeError, "Argument 'k' has incorrect type (expected int, got bool)"),
    ({"q1": ["d1"]}, -1, ValueError, "negative dimensions are not allowed"),
])
def test_bad_retrievals_are_refused_and_leave_the_ground_truth_alone(retrieval, k, error, message):
    gt = rb.GroundTruth(EXAMPLE)
    before = (list(gt.queries), list(gt.docs), gt.scores.tolist(), gt.max_score)
    with pytest.raises(error) as caught:
        gt.evaluate(retrieval, k)
    assert str(caught.value) == message
    assert (gt.queries, gt.docs, gt.scores.tolist(), gt.max_score) == before


def test_zero_denominators():
    gt = rb.GroundTruth(EXAMPLE)
    # Nothing retrieved has a triple with its query: precision and recall are
    # both 0, and F1 divides by their sum.
    with pytest.raises(ZeroDivisionError, match="^float division$"):
        gt.evaluate({"q1": ["d3"], "q2": ["d2"]}, 1)
    with pytest.raises(ZeroDivisionError, match="^float division$"):
        gt._f1(0, -0.0)
    assert math.isnan(gt._f1(float("nan"), 1))
    # A query whose best total is zero.
    zero = rb.GroundTruth([("q", "d", 0.0), ("p", "d", 1.0)])
    with pytest.raises(ZeroDivisionError, match="^float division by zero$"):
        zero.evaluate({"q": ["d"], "p": ["d"]}, 1)


def test_k_beyond_the_documents_counts_every_score_of_a_query():
    gt = rb.GroundTruth(EXAMPLE)
    precision, recall, _ = gt.evaluate({"q1": ["d1", "d2", "d3", "d1", "d1"], "q2": ["d3", "d1", "d2", "d2", "d2"]}, 5)
    assert recall == ((1.0 + 0.5 + 0 + 1.0 + 1.0) / 1.5 + 3.0 / 3.0) / 2
    assert precision == np.average(np.array([3.5, 3.0]) / (2.0 * 5))


def test_internal_steps_are_called_through_the_object():
    calls = []

    class Aliased(rb.GroundTruth):
        def query_index(self, query):
            calls.append(("query_index", query))
            return super().query_index(query.lower())

        def doc_index(self, doc):
            calls.append(("doc_index", doc))
            return super().doc_index(doc.lower())

        def _precision(self, scores):
            calls.append(("_precision", scores.shape))
            return super()._precision(scores)

        def _f1(self, precision, recall):
            calls.append(("_f1", precision, recall))
            return 42.0

    gt = Aliased(EXAMPLE)
    assert gt.evaluate({"Q2": ["D3"]}, 1) == (0.5, 0.5, 42.0)
    assert calls == [("query_index", "Q2"), ("doc_index", "D3"), ("_precision", (2, 1)), ("_f1", 0.5, 0.5)]


class Folded(str):
    """A text that equals any text differing only in case."""

    def __eq__(self, other):
        return isinstance(other, str) and self.lower() == other.lower()

    __hash__ = str.__hash__


def random_triples(rng, n, queries, docs, score):
    return [(f"q{rng.randrange(queries)}", f"d{rng.randrange(docs)}", score(rng)) for _ in range(n)]


@pytest.mark.parametrize("seed, score", [
    (1, lambda r: float(r.choice([0.0, 0.5, 1.0, 2.0, 3.0]))),
    (2, lambda r: r.uniform(-2, 3)),
    (3, lambda r: float(r.choice([-1.0, -0.0, 0.0, 1e-300, 1e300, 1e300]))),
    (4, lambda r: r.choice([1.0, float("inf"), 0.25])),
    (5, lambda r: np.float64(r.choice([0.0, 0.5, 1.0]))),
    (6, lambda r: r.choice([1.0, 2.0, float("nan")])),
])
def test_agrees_with_plain_list_lookups_and_numpy(seed, score):
    rng = random.Random(seed)
    triples = random_triples(rng, 300, 12, 40, score)
    triples.append(("q0", "d0", 1.0))
    gt, plain = rb.GroundTruth(triples), PlainGroundTruth(triples)
    assert gt.queries == plain.queries and gt.docs == plain.docs
    assert all(a is b for a, b in zip(gt.scores.ravel(), plain.scores.ravel()))
    assert gt.max_score is plain.max_score
    for k in (0, 1, 3, 10, len(gt.docs), len(gt.docs) + 2):
        retrieval = {q: [rng.choice(gt.docs) for _ in range(k + rng.randrange(2))]
                     for q in gt.queries if rng.random() < 0.8}
        with np.errstate(all="ignore"):
            try:
                expected = plain.evaluate(retrieval, k)
            except ZeroDivisionError as e:
                with pytest.raises(ZeroDivisionError, match=f"^{e}$"):
                    gt.evaluate(retrieval, k)
                continue
            got = gt.evaluate(retrieval, k)
        assert all(same_float(a, b) for a, b in zip(got, expected)), (k, got, expected)


def test_text_subclasses_are_compared_as_the_list_compares_them():
    triples = [("a", "x", 1.0), (Folded("A"), Folded("X"), 2.0), ("b", "X", 3.0), (Folded("B"), "y", 1.0)]
    gt, plain = rb.GroundTruth(triples), PlainGroundTruth(triples)
    assert gt.queries == plain.queries and [type(q) for q in gt.queries] == [type(q) for q in plain.queries]
    assert gt.docs == plain.docs and gt.scores.tolist() == plain.scores.tolist()

    folded = rb.GroundTruth([(Folded("Q"), "d", 1.0), ("q", "e", 1.0)])
    assert folded.queries == ["Q"] and folded.query_index("q") == 0
    # Replaced lists are looked up as they now are.
    folded.docs = ["e", "d", "e"]
    assert folded.doc_index("d") == 1 and folded.doc_index("e") == 0
    folded.docs[0] = "z"
    assert folded.doc_index("z") == 0 and folded.doc_index("e") == 2


@pytest.mark.parametrize("change", [
    lambda gt: gt.docs.__setitem__(0, gt.docs[2]),  # an earlier copy of a later entry
    lambda gt: gt.queries.reverse(),
    lambda gt: (gt.queries.__setitem__(1, "q1"), gt.docs.__setitem__(1, "d1")),
])
def test_lookups_follow_lists_changed_in_place(change):
    def outcome(f, *args):
        try:
            return f(*args)
        except ValueError as e:
            return str(e)

    gt, plain = rb.GroundTruth(EXAMPLE), PlainGroundTruth(EXAMPLE)
    gt.evaluate(RETRIEVAL, 2)  # the indexes have seen the lists as built
    change(gt), change(plain)
    retrieval = {"q1": ["d3", "d3"]}
    assert gt._compute_retrieval_scores(retrieval, 2).tolist() == plain._compute_retrieval_scores(retrieval, 2).tolist()
    for q in ("q1", "q2"):
        assert outcome(gt.query_index, q) == outcome(plain.query_index, q)
    for d in ("d1", "d2", "d3"):
        assert outcome(gt.doc_index, d) == outcome(plain.doc_index, d)


# --- embedding retriever ---------------------------------------------------------


def make_retriever(table):
    model = TableEmbeddings({t: v for t, v in table.items()})
    return rb.EmbeddingRetriever(model), model


def test_new_retriever_has_nothing_to_search():
    r, model = make_retriever({"q": [1.0, 0.0]})
    assert (r.embeddings, r.docs, r.doc_embeddings) == (model, [], None)
    assert type(r.cosine_similarity(np.array([1.0, 2.0]))) is float
    for k in (0, 1, 5):
        with pytest.raises(IndexError, match="^list index out of range$"):
            r.search("q", k)
    assert r.search("q", -1) == []  # the slice drops the only position
    assert r.docs == [] and r.doc_embeddings is None


def test_index_embeds_only_new_texts_in_one_request():
    r, model = make_retriever({"a": [1.0, 0.0], "b": [0.0, 1.0], "c": [1.0, 1.0]})
    r.index(["a", "b"])
    matrix = r.doc_embeddings
    r.index([])
    r.index(["b", "a"])
    assert r.doc_embeddings is matrix
    given = ["b", "c"]
    r.index(given)
    assert given == ["b", "c"]
    assert model.calls == [["a", "b"], ["c"]]
    assert r.docs == ["a", "b", "c"]
    assert r.doc_embeddings.dtype == np.float64 and r.doc_embeddings.tolist() == [[1, 0], [0, 1], [1, 1]]
    assert matrix.tolist() == [[1, 0], [0, 1]]  # an earlier matrix keeps its rows

    twice, model = make_retriever({"a": [1.0, 2.0]})
    twice.index(["a", "a"])
    assert twice.docs == ["a", "a"] and twice.doc_embeddings.shape == (2, 2)


@pytest.mark.parametrize("k, expected", [
    (2, ["same", "right"]), (3, ["same", "right", "opposite"]), (5, ["same", "right", "opposite"]),
    (0, ["same", "right", "opposite"]), (-1, ["same", "right"]), (-3, []),
])
def test_search_ranks_by_cosine_similarity(k, expected):
    r, _ = make_retriever({"q": [2.0, 0.0], "same": [3.0, 0.0], "opposite": [-1.0, 0.0], "right": [0.0, 5.0]})
    r.index(["opposite", "same", "right"])
    assert r.cosine_similarity(np.array([2.0, 0.0])).tolist() == [-1.0, 1.0, 0.0]
    assert r.search("q", k) == expected


def test_zero_vector_ranks_first_with_a_non_number():
    r, _ = make_retriever({"q": [1.0, 1.0], "a": [1.0, 1.0], "zero": [0.0, 0.0], "b": [1.0, 0.0]})
    r.index(["a", "zero", "b"])
    with np.errstate(invalid="ignore"):
        assert math.isnan(r.cosine_similarity(np.array([1.0, 1.0]))[1])
        assert r.search("q", 1) == ["zero"] and r.search("q", 2) == ["zero", "a"]


@pytest.mark.parametrize("cols", [1, 3, 8, 13, 64, 129, 256, 300])
def test_similarities_match_numpy_bit_for_bit(cols):
    rng = np.random.default_rng(cols)
    vectors = rng.normal(size=(57, cols)) * rng.choice([1e-3, 1.0, 1e3], size=(57, 1))
    table = {f"t{i}": list(v) for i, v in enumerate(vectors)}
    r, plain = rb.EmbeddingRetriever(TableEmbeddings(table)), PlainEmbeddingRetriever(TableEmbeddings(table))
    for start in range(0, 57, 10):
        r.index([f"t{i}" for i in range(start, min(57, start + 10))])
        plain.index([f"t{i}" for i in range(start, min(57, start + 10))])
    assert np.array_equal(r.doc_embeddings, plain.doc_embeddings)
    query = rng.normal(size=cols)
    assert np.array_equal(r.cosine_similarity(query), plain.cosine_similarity(query))
    table["query"] = list(query)
    similarity = dict(zip(plain.docs, plain.cosine_similarity(query)))
    # Equal similarities may come in either order; with one column they all tie.
    assert [similarity[t] for t in r.search("query", 7)] == [similarity[t] for t in plain.search("query", 7)]


def test_search_uses_an_overriding_cosine_similarity():
    class Reversed(rb.EmbeddingRetriever):
        def cosine_similarity(self, query):
            return -super().cosine_similarity(query)

    r = Reversed(TableEmbeddings({"q": [1.0, 0.0], "a": [1.0, 0.0], "b": [0.0, 1.0]}))
    r.index(["a", "b"])
    assert r.search("q", 1) == ["b"]


class Broken:
    def __init__(self, vectors=None, error=None):
        self.vectors, self.error = vectors, error

    def embed_documents(self, texts):
        if self.error:
            raise self.error
        return self.vectors


@pytest.mark.parametrize("model, error, message", [
    (Broken(error=RuntimeError("model down")), RuntimeError, "model down"),
    (Broken([[1.0, 2.0, 3.0]] * 2), ValueError, None),  # the columns differ: numpy's own message
    (Broken([[1.0, 2.0]]), ValueError, "embed_documents must return one vector per text: got shape (1, 2) for 2 texts"),
    (Broken([1.0, 2.0]), ValueError, "embed_documents must return one vector per text: got shape (2,) for 2 texts"),
    (Broken([[1.0, 2.0], [1.0]]), ValueError, "inhomogeneous"),
])
def test_failed_index_leaves_the_retriever_unchanged(model, error, message):
    r, _ = make_retriever({"a": [1.0, 0.0], "b": [0.0, 1.0]})
    r.index(["a", "b"])
    docs, matrix = list(r.docs), r.doc_embeddings
    r.embeddings = model
    with pytest.raises(error) as caught:
        r.index(["c", "d"])
    if message is None:
        with pytest.raises(ValueError) as numpy_says:
            np.concatenate((matrix, [[1.0, 2.0, 3.0]]), axis=0)
        message = str(numpy_says.value)
    assert message in str(caught.value)
    assert r.docs == docs and r.doc_embeddings is matrix
    r.embeddings = TableEmbeddings({"c": [1.0, 1.0]})
    r.index(["c"])
    assert r.docs == ["a", "b", "c"] and r.doc_embeddings.tolist() == [[1, 0], [0, 1], [1, 1]]


def test_matrix_grows_in_place_and_shows_exactly_the_indexed_rows():
    rng = np.random.default_rng(0)
    vectors = rng.normal(size=(500, 4))
    r, _ = make_retriever({f"t{i}": list(v) for i, v in enumerate(vectors)})
    seen = []
    for start in range(0, 300, 7):
        r.index([f"t{i}" for i in range(start, start + 7)])
        seen.append(r.doc_embeddings)
        assert r.doc_embeddings.shape == (len(r.docs), 4) and r.doc_embeddings.flags.c_contiguous
    assert np.array_equal(r.doc_embeddings, vectors[:len(r.docs)])
    assert all(np.array_equal(m, vectors[:len(m)]) for m in seen)  # earlier matrices keep their rows

    # The retriever's own matrix is read-only (it keeps the norms of its
    # rows); a matrix set from outside is used as it is and taken over by the
    # next index.
    with pytest.raises(ValueError, match="read-only"):
        r.doc_embeddings[0] = 0.0
    outside = np.array([[1.0, 2.0, 3.0, 4.0], [4.0, 3.0, 2.0, 1.0]])
    r.docs, r.doc_embeddings = ["t1", "t2"], outside
    r.embeddings.query_table = {"q": [1.0, 2.0, 3.0, 3.0]}
    assert r.search("q", 1) == ["t1"]
    outside[0] = [-1.0, -2.0, -3.0, -3.0]
    assert r.search("q", 1) == ["t2"]
    r.index(["t2", "t3"])
    assert r.docs == ["t1", "t2", "t3"] and r.doc_embeddings.tolist() == [*outside.tolist(), list(vectors[3])]
    assert r.search("q", 1) == ["t2"]


def test_known_texts_follow_the_docs_list_as_it_is():
    r, model = make_retriever({t: [1.0, float(i)] for i, t in enumerate("abcdef")})
    r.index(["a", "b"])
    r.docs.append("c")
    r.doc_embeddings = np.array([[1.0, 0.0], [1.0, 1.0], [1.0, 2.0]])
    r.index(["c", "d"])
    assert model.calls[-1] == ["d"]
    r.docs[0] = "e"  # replaced in place
    r.index(["e", Folded("D"), "f"])
    assert model.calls[-1] == ["f"]
    assert r.docs == ["e", "b", "c", "d", "f"]


# Run in a child process: a fault here used to end the interpreter itself.
HOSTILE_NUMPY = r"""
import sys, types
import numpy as np
from recall_support import PlainEmbeddingRetriever, PlainGroundTruth, TableEmbeddings
from mivra.evaluation.retrieval import recall_bench as rb

class Sub(np.ndarray):
    pass

def module_np_with(empty):
    fake = types.ModuleType("numpy")
    fake.__dict__.update(np.__dict__)
    fake.empty = empty
    rb.np = fake

table = {"a": [1.0, 0.0], "b": [0.0, 2.0], "c": [3.0, 4.0], "q": [1.0, 0.3]}
r, plain = rb.EmbeddingRetriever(TableEmbeddings(table)), PlainEmbeddingRetriever(TableEmbeddings(table))
r.index(["a"])
plain.index(["a"])
case = sys.argv[1]
if case == "base made read-only":
    r.doc_embeddings.base.flags.writeable = False
elif case == "empty gives a subclass":
    module_np_with(lambda *a, **k: np.empty(*a, **k).view(Sub))
elif case == "empty gives a list":
    module_np_with(lambda *a, **k: [])
elif case == "empty gives one cell":
    module_np_with(lambda shape, dtype=float: np.empty((1,) * np.ndim(shape), dtype))
r.index(["b", "c"])
plain.index(["b", "c"])
query = np.array([1.0, 0.3])
assert np.array_equal(r.doc_embeddings, plain.doc_embeddings)
assert np.array_equal(r.cosine_similarity(query), plain.cosine_similarity(query))
assert r.search("q", 2) == plain.search("q", 2)
triples = [("q1", "a", 1.0), ("q1", "b", 0.5), ("q2", "c", 2.0)]
retrieval = {"q1": ["b", "a"], "q2": ["c", "a"]}
try:
    gt = rb.GroundTruth(triples)
except Exception as e:
    print(type(e).__name__)
else:
    assert gt.scores.tolist() == PlainGroundTruth(triples).scores.tolist()
    assert gt.evaluate(retrieval, 2) == PlainGroundTruth(triples).evaluate(retrieval, 2)
    print("same as numpy")
"""


@pytest.mark.parametrize("case, ground_truth", [
    ("base made read-only", "same as numpy"),
    ("empty gives a subclass", "same as numpy"),
    ("empty gives a list", "TypeError"),  # item assignment into a list
    ("empty gives one cell", "IndexError"),
])
def test_buffers_are_written_only_when_they_are_what_was_asked_for(case, ground_truth):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.dirname(__file__), *sys.path]))
    out = subprocess.run([sys.executable, "-c", HOSTILE_NUMPY, case], capture_output=True, text=True, env=env,
                         timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == ground_truth


def test_the_indexed_matrix_cannot_be_made_writable_and_results_follow_it():
    r, _ = make_retriever({"a": [1.0, 0.0], "b": [3.0, 4.0], "c": [0.0, 2.0]})
    r.index(["a", "b"])
    r.index(["c"])
    matrix = r.doc_embeddings
    owner = matrix
    while isinstance(owner, np.ndarray):
        owner = owner.base
    assert memoryview(owner).readonly
    for array in (matrix, matrix.base, np.frombuffer(owner)):
        with pytest.raises(ValueError, match="cannot set WRITEABLE flag to True"):
            array.flags.writeable = True
    with pytest.raises(ValueError, match="read-only"):
        matrix[0] = [10.0, 0.0]

    def numpy_says(query, m):
        return np.dot(query, m.T) / (np.linalg.norm(query) * np.linalg.norm(m, axis=1))

    query = np.array([3.0, 4.0])
    assert np.array_equal(r.cosine_similarity(query), numpy_says(query, matrix))
    # What numpy still lets change in place: the matrix as it now reads.
    matrix.shape = (2, 3)
    query = np.array([1.0, 2.0, 2.0])
    assert np.array_equal(r.cosine_similarity(query), numpy_says(query, matrix))
    matrix.shape, matrix.dtype = (3, 2), np.int64
    query = np.array([3.0, 4.0])
    assert np.array_equal(r.cosine_similarity(query), numpy_says(query, matrix))


# --- the two files --------------------------------------------------------------------


def read_header_version(name):
    with open(name, "rb") as f:
        head = f.read(8)
    return head[:6], tuple(head[6:8])


def test_save_writes_what_numpy_writes_and_load_restores(tmp_path):
    table = {"alpha": [1.0, 0.0, 0.5], "be\u00e9": [0.0, 1.0, 0.25], "c": [2.0, 2.0, 2.0], "z": [1.0, 1.0, 0.0]}
    r, _ = make_retriever(table)
    r.index(["alpha", "be\u00e9", "c"])
    r.save(tmp_path / "ret")
    docs_file, matrix_file = tmp_path / "ret_docs.npy", tmp_path / "ret_doc_embeddings.npy"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["ret_doc_embeddings.npy", "ret_docs.npy"]
    np.save(tmp_path / "np_docs.npy", np.array(r.docs))
    np.save(tmp_path / "np_matrix.npy", np.array(r.doc_embeddings))
    assert docs_file.read_bytes() == (tmp_path / "np_docs.npy").read_bytes()
    assert matrix_file.read_bytes() == (tmp_path / "np_matrix.npy").read_bytes()
    assert read_header_version(docs_file) == (b"\x93NUMPY", (1, 0))
    assert np.load(docs_file, allow_pickle=False).dtype == np.dtype("<U5")

    loaded = rb.EmbeddingRetriever(TableEmbeddings(table))
    loaded.load(str(tmp_path / "ret"))
    assert loaded.docs == r.docs and all(type(t) is str for t in loaded.docs)
    assert np.array_equal(loaded.doc_embeddings, r.doc_embeddings) and loaded.doc_embeddings.dtype == np.float64
    assert loaded.search("z", 2) == r.search("z", 2)
    loaded.index(["z", "c"])
    assert loaded.docs == ["alpha", "be\u00e9", "c", "z"] and loaded.doc_embeddings.shape == (4, 3)


def test_load_reads_numpy_files_and_drops_trailing_zero_code_points(tmp_path):
    np.save(tmp_path / "x_docs.npy", np.array(["ab\x00", "longer text"]))
    np.save(tmp_path / "x_doc_embeddings.npy", np.array([[1, 2], [3, 4]]))
    r = rb.EmbeddingRetriever(None)
    r.load(tmp_path / "x")
    assert r.docs == ["ab", "longer text"]
    assert r.doc_embeddings.dtype == np.int64 and r.doc_embeddings.tolist() == [[1, 2], [3, 4]]  # as read


@pytest.mark.parametrize("dtype", ["<f8", ">f8", "<f4", ">f4", "<f2", "<i8", ">i4", "|u1", "|b1"])
def test_load_keeps_the_matrix_as_read_and_computes_on_it_as_numpy_does(tmp_path, dtype):
    texts = ["a", "b", "c", "d"]
    matrix = np.array([[1, 0, 0], [0, 1, 1], [1, 1, 1], [2, 0, 1]]).astype(dtype)
    np.save(tmp_path / "m_docs.npy", np.array(texts))
    np.save(tmp_path / "m_doc_embeddings.npy", matrix)
    table = {"q": [0.3, 1.2, 0.5], "e": [0.5, 0.25, 2.0]}
    r = rb.EmbeddingRetriever(TableEmbeddings(table))
    r.load(tmp_path / "m")
    plain = PlainEmbeddingRetriever(TableEmbeddings(table))
    plain.docs, plain.doc_embeddings = list(texts), np.load(tmp_path / "m_doc_embeddings.npy")
    assert r.doc_embeddings.dtype == np.dtype(dtype) and np.array_equal(r.doc_embeddings, matrix)

    def same_results():
        for query in (np.array(table["q"]), np.array(table["q"], dtype=np.float32)):
            got, want = r.cosine_similarity(query), plain.cosine_similarity(query)
            assert got.dtype == want.dtype and np.array_equal(got, want)
        assert r.search("q", 3) == plain.search("q", 3)

    same_results()
    r.doc_embeddings[3] = plain.doc_embeddings[3] = np.array([0, 0, 2]).astype(dtype)  # the matrix read is theirs
    same_results()
    r.index(["e"])
    plain.index(["e"])
    assert r.doc_embeddings.dtype == plain.doc_embeddings.dtype
    assert np.array_equal(r.doc_embeddings, plain.doc_embeddings)
    same_results()


def test_save_before_indexing_round_trips_to_a_fresh_retriever(tmp_path):
    r, _ = make_retriever({"a": [1.0, 2.0]})
    r.save(tmp_path / "empty")
    docs = np.load(tmp_path / "empty_docs.npy", allow_pickle=False)
    matrix = np.load(tmp_path / "empty_doc_embeddings.npy", allow_pickle=False)
    assert (docs.dtype, docs.shape, matrix.dtype, matrix.shape) == (np.float64, (0,), np.float64, (0, 0))
    other, _ = make_retriever({"a": [1.0, 2.0], "b": [3.0, 4.0]})
    other.index(["b"])
    other.load(tmp_path / "empty")
    assert other.docs == [] and other.doc_embeddings is None
    other.index(["a"])
    assert other.doc_embeddings.tolist() == [[1.0, 2.0]]


def write_bad_files(tmp_path, kind):
    good = tmp_path / "bad_docs.npy"
    np.save(good, np.array(["a", "b"]))
    target = tmp_path / "bad_doc_embeddings.npy"
    if kind == "missing":
        return FileNotFoundError, "bad_doc_embeddings.npy"
    if kind == "truncated":
        np.save(target, np.ones((2, 3)))
        target.write_bytes(target.read_bytes()[:-10])
        return ValueError, "cannot read"
    if kind == "not npy":
        target.write_text("hello, I am text\n")
        return ValueError, "is not an NPY file"
    if kind == "empty file":
        target.write_bytes(b"")
        return ValueError, "is not an NPY file"
    if kind == "pickled None":
        np.save(target, None)
        return ValueError, "Object arrays cannot be loaded when allow_pickle=False"
    if kind == "vector":
        np.save(target, np.ones(3))
        return ValueError, "does not hold a matrix of numbers"
    if kind == "fifo":
        os.mkfifo(target)  # never opened: no writer would ever come
        return OSError, "not a regular file"
    if kind == "numbers as docs":
        np.save(good, np.ones(2))
        np.save(target, np.ones((2, 3)))
        return ValueError, "does not hold a list of texts"
    raise AssertionError(kind)


@pytest.mark.parametrize("kind", ["missing", "truncated", "not npy", "empty file", "pickled None", "vector",
                                  "numbers as docs", "fifo"])
def test_load_of_a_bad_pair_is_refused_and_changes_nothing(tmp_path, kind):
    error, message = write_bad_files(tmp_path, kind)
    r, _ = make_retriever({"x": [1.0, 1.0]})
    r.index(["x"])
    docs, matrix = r.docs, r.doc_embeddings
    with pytest.raises(error, match=message):
        r.load(tmp_path / "bad")
    assert r.docs is docs and r.docs == ["x"] and r.doc_embeddings is matrix


def test_failed_save_leaves_no_files_behind(tmp_path):
    r, _ = make_retriever({"a": [1.0]})
    r.index(["a"])
    with pytest.raises(FileNotFoundError):
        r.save(tmp_path / "missing" / "dir")
    r.docs = ["a", {"not": "text"}]
    with pytest.raises(ValueError, match="texts and numbers"):
        r.save(tmp_path / "obj")
    assert list(tmp_path.iterdir()) == []


# --- the run and the report ------------------------------------------------------


class Recorder(rb.Retriever):
    def __init__(self, answer):
        self.answer, self.indexed, self.searched = answer, [], []

    def index(self, docs):
        self.indexed.append(docs)

    def search(self, query, k=5):
        self.searched.append((query, k))
        return list(self.answer)


class FixedTruth(rb.GroundTruth):
    result = None

    def evaluate(self, retrieval, k=5):
        self.seen = (retrieval, k)
        return self.result or super().evaluate(retrieval, k)


def test_run_batches_documents_and_fetches_every_query(monkeypatch):
    gt = FixedTruth([(f"q{i % 3}", f"d{i}", 1.0) for i in range(12)])
    r = Recorder(["d0", "d1", "d2", "d3", "d4"])
    bars = []

    def recording_tqdm(*args, **kwargs):
        bars.append((args, kwargs))
        return tqdm_module.tqdm(*args, **kwargs)

    monkeypatch.setattr(rb, "tqdm", recording_tqdm)
    metrics = rb.run_recall_benchmark(gt, r)
    assert r.indexed == [gt.docs[0:5], gt.docs[5:10], gt.docs[10:12]]
    assert r.searched == [("q0", 5), ("q1", 5), ("q2", 5)]
    retrieval, k = gt.seen
    assert k == 5 and list(retrieval) == gt.queries and retrieval["q1"] == r.answer
    assert [b[0][0] for b in bars] == [range(0, 12, 5), gt.queries]
    assert bars[0][1] == {"desc": "Indexing documents"} and bars[1][0][1:] == ("Fetching top-5 documents",)
    assert list(metrics) == ["Precision", "Recall", "F1", "Indexing time per doc (ms)",
                             "Retrieval time per query (ms)"]

    rb.run_recall_benchmark(gt, r, k=1, batch_size=50)
    assert r.indexed[-1] == gt.docs


def test_times_are_truncated_milliseconds_per_item(monkeypatch):
    gt = FixedTruth([(f"q{i % 10}", f"d{i}", 1.0) for i in range(2000)])
    gt.result = (np.float64(2 / 3), 0.125, 1.0)
    ticks = iter([100.0, 101.5] + [t for i in range(10) for t in (200.0 + i, 200.0 + i + 0.01234)])

    class Clock:
        @staticmethod
        def time():
            return next(ticks)

    monkeypatch.setattr(rb, "time", Clock)
    metrics = rb.run_recall_benchmark(gt, Recorder(["d0"]), 1, 1000)
    assert metrics == {"Precision": 0.67, "Recall": 0.12, "F1": 1.0, "Indexing time per doc (ms)": 0,
                       "Retrieval time per query (ms)": 12}
    assert type(metrics["Indexing time per doc (ms)"]) is int


def test_report_prints_six_lines_and_returns_nothing(monkeypatch, capsys):
    gt = FixedTruth(EXAMPLE)
    gt.result = (np.float64(1.0), 0.5, 2 / 3)
    assert rb.evaluation_report(gt, Recorder(["d1"]), 1, 2) is None
    captured = capsys.readouterr()
    lines = captured.out.splitlines()
    assert lines[:4] == ["Evaluation report:", "- Precision: 1.0", "- Recall: 0.5", "- F1: 0.67"]
    assert [line.split(": ")[0] for line in lines[4:]] == ["- Indexing time per doc (ms)",
                                                         "- Retrieval time per query (ms)"]
    assert all(line.split(": ")[1].isdigit() for line in lines[4:])
    assert "Indexing documents" in captured.err and "Fetching top-1 documents" in captured.err


@pytest.mark.parametrize("k, batch_size, error, message", [
    (5, 0, ValueError, "range() arg 3 must not be zero"),
    (5.0, 5, TypeError, "Argument 'k' has incorrect type (expected int, got float)"),
    (5, None, TypeError, "Argument 'batch_size' has incorrect type (expected int, got NoneType)"),
])
def test_bad_runs_fail_before_indexing_and_print_nothing(capsys, k, batch_size, error, message):
    r = Recorder(["d1"])
    with pytest.raises(error) as caught:
        rb.evaluation_report(rb.GroundTruth(EXAMPLE), r, k, batch_size)
    assert str(caught.value) == message and r.indexed == []
    assert capsys.readouterr().out == ""


def test_negative_batch_size_indexes_nothing_and_search_fails():
    r = rb.EmbeddingRetriever(TableEmbeddings({"q1": [1.0], "q2": [1.0]}))
    with pytest.raises(IndexError):
        rb.run_recall_benchmark(rb.GroundTruth(EXAMPLE), r, 1, -1)
    assert r.docs == []


def test_end_to_end_with_the_toolkit_embeddings(model_server, tiktoken_cl100k, capsys):  # noqa: F811
    from langchain.embeddings import OpenAIEmbeddings

    triples = [
        ("how the parser reads tokens from the lexer", "the parser reads tokens from the lexer", 2.0),
        ("how the parser reads tokens from the lexer", "the lexer hands tokens to the parser", 1.0),
        ("how is the wheel built", "build the wheel with cmake and ninja", 2.0),
        ("how is the wheel built", "ninja runs the cmake build steps", 1.0),
        ("where are settings kept", "settings are kept in a toml file", 2.0),
    ]
    gt = rb.GroundTruth(triples)
    r = rb.EmbeddingRetriever(OpenAIEmbeddings(request_timeout=10, max_retries=1))
    rb.evaluation_report(gt, r, k=1, batch_size=2)
    lines = capsys.readouterr().out.splitlines()
    assert lines[0] == "Evaluation report:" and len(lines) == 6
    assert lines[1] == "- Precision: 1.0"  # each query finds its best document
    assert len(model_server.requests_to("/embeddings")) == 3 + len(gt.queries)
    assert r.docs == gt.docs and r.doc_embeddings.shape == (5, 64)
