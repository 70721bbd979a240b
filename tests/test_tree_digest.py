"""The repository digest: module objects, the diversity selector, the store,
the reindex walk (with instant stand-ins and against the local model
server) and the context and answer by top module."""

from __future__ import annotations

import functools
import gc
import json
import locale
import math
import os
import random
import stat
import subprocess
import sys
import weakref
from pathlib import Path

import numpy as np
import pytest

# The module builds its model clients at import; they need a key to exist.
os.environ.setdefault("OPENAI_API_KEY", "sk-local-test")

from mivra.lorekeep.indexing import tree_digest as td  # noqa: E402
from mivra.lorekeep.indexing.loader.file import FileSource  # noqa: E402
from mivra.util.misc import is_source_code  # noqa: E402

from digest_support import (  # noqa: E402
    CHAIN_NAMES,
    FakeChain,
    LogLines,
    fake_embeddings_class,
    name_ordered_os,
    plain_prepare_context,
)
from fixtures_model_server import model_server, tiktoken_cl100k  # noqa: E402,F401

P, S, E = td.ProcessType.PROCESSED, td.ProcessType.SKIP, td.ProcessType.ERROR


def write_tree(root: Path, files):
    for rel, content in files.items():
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        if content is None:
            path.mkdir(exist_ok=True)
        elif isinstance(content, bytes):
            path.write_bytes(content)
        else:
            path.write_text(content)


def triples(records):
    return [(r["current_path"], r["processed_path"], r["process_type"]) for r in records]


@pytest.fixture
def logs():
    lines = LogLines()
    yield lines
    lines.close()


class Digest:
    """The module with its chains and embedding model replaced by instant fakes."""

    def __init__(self, monkeypatch, tmp_path):
        self.mp = monkeypatch
        self.calls = []
        self.chains = {}
        for name in CHAIN_NAMES:
            self.set_chain(name)
        self.embed_calls = []
        self.set_embeddings()
        monkeypatch.setattr(td, "os", name_ordered_os())
        self.repo = tmp_path / "repo"
        self.repo.mkdir()
        self.cache = tmp_path / "cache.json"

    def set_chain(self, name, reply=None):
        chain = FakeChain(name, reply, self.calls)
        self.chains[name] = chain
        self.mp.setattr(td, name, chain)

    def set_embeddings(self, vector_of=None, fail=None):
        kw = {"calls": self.embed_calls, "fail": fail}
        if vector_of is not None:
            kw["vector_of"] = vector_of
        self.mp.setattr(td, "OpenAIEmbeddings", fake_embeddings_class(**kw))

    def wrapper(self, source=None):
        return td.SummaryWrapper(str(self.cache), source or FileSource(str(self.repo)))

    def run(self, wrapper=None, need_rewrite_all=False, need_rewrite_paths=()):
        wrapper = wrapper or self.wrapper()
        return wrapper, list(wrapper.reindex(need_rewrite_all, list(need_rewrite_paths)))

    def chain_of(self, key, value):
        return [name for name, kw in self.calls if kw.get(key) == value]


@pytest.fixture
def digest(monkeypatch, tmp_path):
    return Digest(monkeypatch, tmp_path)


# ---------------------------------------------------------------- module objects


class TestModuleObjects:
    def test_prompt_texts(self):
        assert [len(td.file_summary_prompt_template), len(td.tree_digest_prompt_template),
                len(td.answer_prompt_template)] == [668, 773, 256]
        text = td.FILE_SUMMARY_PROMPT.format(filename="pkg/a.c", content="int main;")
        lines = text.split("\n")
        assert lines[0] == "" and text.endswith("\nSummary: \n")
        assert lines[12] == 'MainFunctions: {"funtion1":"function1 print hello world.",...}'
        assert lines[13] == 'MainImports: {"full module name 1":"use module1 to do something..."}'
        assert lines[17:19] == ["pkg/a.c", "int main;"]
        tree = td.TREE_DIGEST_PROMPT.format(context="CTX")
        assert tree.endswith("===============\nCTX\n===============\n\n"
                             "Now, extract information like the format example:\nSummary: ")
        assert td.ANSWER_PROMPT.format(context="C", question="Why?").endswith(
            "Main paths in repo:\n===============\nC\n===============\n\nQuestion: Why?")
        assert [td.FILE_SUMMARY_PROMPT.input_variables, td.TREE_DIGEST_PROMPT.input_variables,
                td.ANSWER_PROMPT.input_variables] == [["content", "filename"], ["context"], ["context", "question"]]

    def test_clients_and_chains(self):
        from langchain import LLMChain
        from langchain.chat_models import ChatOpenAI

        default_model = ChatOpenAI(temperature=0).model_name
        assert [(c.model_name, c.temperature) for c in (td.chat, td.chat4_8k, td.chat16k)] == [
            (default_model, 0), ("gpt-4", 0.1), ("gpt-3.5-turbo-16k", 0)]
        table = {
            "file_summary_llm_chain": (td.chat, td.FILE_SUMMARY_PROMPT),
            "file_summary_llm_chain_16k": (td.chat16k, td.FILE_SUMMARY_PROMPT),
            "tree_digest_llm_chain": (td.chat, td.TREE_DIGEST_PROMPT),
            "tree_digest_llm_chain_4_8k": (td.chat4_8k, td.TREE_DIGEST_PROMPT),
            "tree_digest_llm_chain_16k": (td.chat16k, td.TREE_DIGEST_PROMPT),
            "answer_llm_chain_4_8k": (td.chat4_8k, td.ANSWER_PROMPT),
        }
        for name, (llm, prompt) in table.items():
            chain = getattr(td, name)
            # the toolkit keeps its own copies of the client and the template
            assert type(chain) is LLMChain and chain.llm == llm and chain.prompt == prompt, name
            assert chain.verbose is False, name

    def test_verbose_follows_debug_at_import(self, tmp_path):
        code = (
            "import os; os.environ.setdefault('OPENAI_API_KEY', 'sk-local-test')\n"
            "import mivra.lorekeep; mivra.lorekeep.DEBUG = True\n"
            "from mivra.lorekeep.indexing import tree_digest as td\n"
            "print([getattr(td, n).verbose for n in ('file_summary_llm_chain', 'file_summary_llm_chain_16k',"
            " 'tree_digest_llm_chain', 'tree_digest_llm_chain_4_8k', 'tree_digest_llm_chain_16k',"
            " 'answer_llm_chain_4_8k')])\n"
        )
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
        out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=120)
        assert out.stdout.strip() == "[False, False, True, True, True, True]", out.stderr

    def test_names_enum_and_class(self):
        for name in ("json", "os", "Enum", "Dict", "List", "np", "tiktoken", "LLMChain", "PromptTemplate",
                     "ChatOpenAI", "OpenAIEmbeddings", "cosine_similarity", "logger", "DEBUG", "FileSource",
                     "is_source_code"):
            assert hasattr(td, name), name
        assert td.np is np and td.FileSource is FileSource
        assert issubclass(td.ProcessType, td.Enum)
        assert [(m.name, m.value) for m in td.ProcessType] == [("PROCESSED", 0), ("SKIP", 1), ("ERROR", 2)]
        assert td.ProcessType(1) is td.ProcessType.SKIP
        assert td.SummaryWrapper.min_k == 2 and "pfm_desc" not in vars(td.SummaryWrapper)
        assert td.SummaryWrapper.__annotations__ == {"pfm_desc": td.Dict[str, str]}
        assert td.maximal_marginal_relevance_until.__doc__ == "Calculate maximal marginal relevance."
        assert td.add_trailing_slash.__doc__ == "add / after path"
        assert td.SummaryWrapper.get_desc.__doc__ == "\n        return a desc for a path\n        "
        assert td.SummaryWrapper.reindex.__doc__ == (
            "\n        re index for specific path or index all when no cache exists\n        ")

    @pytest.mark.parametrize("call, message", [
        (lambda: td.maximal_marginal_relevance_until(np.zeros(2), (1, 2)),
         "Argument 'embedding_list' has incorrect type (expected list, got tuple)"),
        (lambda: td.maximal_marginal_relevance_until(np.zeros(2), [], min_k=True),
         "Argument 'min_k' has incorrect type (expected int, got bool)"),
        (lambda: td.add_trailing_slash(None), "Argument 'path' has incorrect type (expected str, got NoneType)"),
        (lambda: td.SummaryWrapper(Path("x"), None),
         "Argument 'cache_file_path' has incorrect type (expected str, got PosixPath)"),
        (lambda: td.SummaryWrapper("/nonexistent/c.json", None).reindex(False, ()),
         "Argument 'need_rewrite_paths' has incorrect type (expected list, got tuple)"),
        (lambda: td.SummaryWrapper("/nonexistent/c.json", None).reindex(False),
         "reindex() takes exactly 3 positional arguments (2 given)"),
        (lambda: td.SummaryWrapper("/nonexistent/c.json", None).get_desc(b"x"),
         "Argument 'path' has incorrect type (expected str, got bytes)"),
        (lambda: td.SummaryWrapper("/nonexistent/c.json", None).prepare_context_by_top_module(None),
         "Argument 'module_path' has incorrect type (expected str, got NoneType)"),
        (lambda: td.SummaryWrapper("/nonexistent/c.json", None).answer_question_by_top_module("a", "b", q=1),
         "answer_question_by_top_module() got an unexpected keyword argument 'q'"),
    ])
    def test_argument_checks(self, call, message):
        with pytest.raises(TypeError) as err:
            call()
        assert str(err.value) == message

    def test_float_parameters_are_converted(self):
        with pytest.raises(TypeError):
            td.maximal_marginal_relevance_until(np.zeros(2), [[1.0, 0.0]], until_to="x")
        assert td.maximal_marginal_relevance_until(np.array([1.0, 0.0]), [[1.0, 0.0]], until_to=-1) == [0]


# ------------------------------------------------------------------- selector


def unit(deg):
    return [math.cos(math.radians(deg)), math.sin(math.radians(deg))]


A, B = [1.0, 0.0, 0.0], [0.0, 0.95, math.sqrt(1 - 0.95 ** 2)]
C = [0.0, 1.0, 0.0]


@pytest.mark.parametrize("query, candidates, kw, expected", [
    pytest.param(np.array([1.0, 0.0]), [], {}, [], id="empty"),
    pytest.param("not an array", [], {}, [], id="empty-ignores-query"),
    pytest.param(np.array([1.0, 0.0]), [[0.0, 1.0]], {}, [0], id="one"),
    pytest.param(np.array([1.0, 0.0]), [[0.5, 0.5], [0.5, 0.5]], {}, [0, 1], id="two-identical"),
    pytest.param(np.array(A), [A, B, C], {"min_k": 2}, [0, 1], id="near-pair-stops-at-two"),
    pytest.param(np.array(A), [C, B, A], {"min_k": 2}, [2, 0], id="near-pair-reversed"),
    pytest.param(np.array(unit(0)), [unit(0), unit(90), unit(180), unit(45)], {"min_k": 2}, [0, 2, 1, 3],
                 id="dissimilar-all-picked"),
    pytest.param(np.array([[0.0, 1.0], [1.0, 0.0]]), [[1.0, 0.0], [0.0, 1.0]], {}, [1, 0], id="matrix-query"),
    pytest.param(np.array(A), [A, B, C], {"min_k": 3}, [0, 1, 2], id="min-k-forces-all"),
    pytest.param(np.array(A), [A, C, B], {"min_k": 2, "lambda_mult": 1.0, "until_to": 0.5}, [0, 1],
                 id="lambda-one-ranks-by-query"),
])
def test_selector_cases(query, candidates, kw, expected):
    assert td.maximal_marginal_relevance_until(query, candidates, **kw) == expected


class TestSelectorThroughSimilarity:
    """The similarities come from the module's cosine_similarity, looked up at run time."""

    def fixed(self, monkeypatch, to_query, to_selected_rows, as_lists=False):
        calls = []

        def cosine_similarity(x, y):
            calls.append((np.asarray(x).shape, np.asarray(y).shape))
            if len(calls) == 1:
                out = np.array([to_query])
            else:
                out = np.array([row[: np.asarray(y).shape[0]] for row in to_selected_rows])
            return out.tolist() if as_lists else out

        monkeypatch.setattr(td, "cosine_similarity", cosine_similarity)
        return calls

    @pytest.mark.parametrize("as_lists", [False, True], ids=["arrays", "lists"])
    @pytest.mark.parametrize("redundancy, expected", [
        (0.86, [0, 1, 2]),   # score exactly -0.86 is not below the threshold
        (0.87, [0, 1]),      # just below it: stops with min_k picks
    ])
    def test_strict_threshold_and_count(self, monkeypatch, as_lists, redundancy, expected):
        rows = [[1.0, 0.0], [0.0, 1.0], [redundancy, redundancy]]
        calls = self.fixed(monkeypatch, [0.9, 0.1, 0.1], rows, as_lists)
        assert td.maximal_marginal_relevance_until(np.zeros(2), [[0, 1]] * 3, min_k=2) == expected
        assert calls[0] == ((1, 2), (3, 2)) and calls[1] == ((3, 2), (1, 2))

    @pytest.mark.parametrize("as_lists", [False, True], ids=["arrays", "lists"])
    def test_ties_go_to_the_lowest_index(self, monkeypatch, as_lists):
        self.fixed(monkeypatch, [0.2, 0.7, 0.7, 0.7], [[0.3] * 4] * 4, as_lists)
        assert td.maximal_marginal_relevance_until(np.zeros(2), [[0, 1]] * 4, min_k=9) == [1, 0, 2, 3]

    def test_nan_scores_end_the_selection(self, monkeypatch):
        nan = float("nan")
        self.fixed(monkeypatch, [1.0, 0.0, 0.0], [[nan] * 3] * 3)
        assert td.maximal_marginal_relevance_until(np.zeros(2), [[0, 1]] * 3) == [0]

    def test_failures_reach_the_caller(self):
        with pytest.raises(ValueError):
            td.maximal_marginal_relevance_until(np.array([1.0, 0.0, 0.0]), [[1.0, 0.0]])
        with pytest.raises(AttributeError):
            td.maximal_marginal_relevance_until([1.0, 0.0], [[1.0, 0.0]])


@pytest.mark.parametrize("path, expected", [("pkg", "pkg/"), ("pkg/", "pkg/"), ("", ""), ("/repo", "/repo/")])
def test_add_trailing_slash(path, expected):
    assert td.add_trailing_slash(path) == expected


# -------------------------------------------------------------------- the store


class TestStore:
    @pytest.mark.parametrize("content", [None, "", "{not json", "[1, 2]", '"text"', "null", '{"a": 1}',
                                         '{"a": ["x"]}'])
    def test_unusable_cache_is_logged_and_starts_empty(self, tmp_path, logs, content):
        cache = tmp_path / "cache.json"
        if content is not None:
            cache.write_text(content)
        wrapper = td.SummaryWrapper(str(cache), FileSource("/repo"))
        assert wrapper.pfm_desc == {} and type(wrapper.pfm_desc) is dict
        assert len(logs.at("ERROR")) == 1
        assert wrapper.get_desc("anything") == ""

    def test_object_of_texts_is_loaded_in_order(self, tmp_path, logs):
        cache = tmp_path / "cache.json"
        cache.write_text('{"b": "b:\\nB", "a": "a:\\nA", "": "/:\\nroot"}')
        wrapper = td.SummaryWrapper(str(cache), "any source")
        assert list(wrapper.pfm_desc) == ["b", "a", ""]
        assert (wrapper._cache_file_path, wrapper._source) == (str(cache), "any source")
        empty = tmp_path / "empty.json"
        empty.write_text("{}")
        assert td.SummaryWrapper(str(empty), None).pfm_desc == {}
        assert logs.at("ERROR") == []

    @pytest.mark.parametrize("path, expected", [
        ("/repo/src/util", "util summary"), ("src/util", "util summary"), ("/src/util", "util summary"),
        ("src/util/", "util summary"), ("/repo", "root summary"), ("/repo/", "root summary"),
        ("/repo2/x", "two"), ("src/empty_first", ""), ("missing", ""),
    ])
    def test_get_desc(self, tmp_path, path, expected):
        wrapper = td.SummaryWrapper(str(tmp_path / "none.json"), FileSource("/repo"))
        wrapper.pfm_desc.update({
            "src/util": "src/util/:\nutil summary\nmore", "": "/:\nroot summary", "2/x": "2/x:\ntwo",
            "src/empty_first": "src/empty_first:\n\nlater",
        })
        assert wrapper.get_desc(path) == expected

    def test_get_desc_without_line_break_raises(self, tmp_path):
        wrapper = td.SummaryWrapper(str(tmp_path / "none.json"), FileSource("/repo"))
        wrapper.pfm_desc["x"] = "no break"
        with pytest.raises(IndexError):
            wrapper.get_desc("x")


# ----------------------------------------------------------------- the walk

EXAMPLE = {
    "README.md": "# readme\n",
    "main.c": "int main(void) { return 0; }\n",
    "pkg/a.c": "int a;\n",
    "pkg/b.c": "int b;\n",
    "pkg/c.c": "int c; /* the longest file of pkg */\n",
    "pkg/notes.txt": "notes\n",
    "pkg/sub/x.c": "int x;\n",
}
# c.c is the query; a.c is least like it; b.c is 0.95 like c.c and so dropped.
EXAMPLE_VECTORS = {"int a;\n": C, "int b;\n": B, EXAMPLE["pkg/c.c"]: A}


def example_vector(text):
    return EXAMPLE_VECTORS.get(text, [0.0, 0.0, 1.0])


class TestWalkExample:
    def test_first_run_record_for_record(self, digest, capsys, logs):
        write_tree(digest.repo, EXAMPLE)
        digest.set_embeddings(example_vector)
        wrapper, records = digest.run()

        assert all(r["total_path"] == 10 for r in records)
        assert all(list(r) == ["total_path", "processed_path", "current_path", "process_type"] for r in records)
        assert triples(records) == [("pkg/sub/x.c", 1, P), ("pkg/sub", 2, P), ("pkg/c.c", 3, P), ("pkg/a.c", 4, P),
                                    ("pkg", 7, P), ("main.c", 8, P), ("", 10, P)]
        root = str(digest.repo)
        assert capsys.readouterr().out == "%s\n%s/\n" % (root, root)
        assert digest.embed_calls == [["int a;\n", "int b;\n", EXAMPLE["pkg/c.c"]]]

        desc = wrapper.pfm_desc
        assert desc["pkg/b.c"] == "pkg/b.c:\nsimilar with others"
        assert desc["pkg/notes.txt"] == "pkg/notes.txt:\n-" and desc["README.md"] == "README.md:\n-"
        assert desc["pkg/a.c"] == "pkg/a.c:\nfile_summary_llm_chain summary"
        assert desc["pkg"] == "pkg/:\ntree_digest_llm_chain_4_8k summary"
        assert desc[""] == "/:\ntree_digest_llm_chain_4_8k summary"
        assert digest.cache.read_text() == json.dumps(desc)
        assert json.loads(digest.cache.read_text()) == desc

        # the directory context: files first in listing order, then sub-directories
        (pkg_call,) = [kw for name, kw in digest.calls if name == "tree_digest_llm_chain_4_8k"
                       and kw["context"].startswith("pkg/a.c")]
        assert pkg_call["context"].split("\n========\n") == [
            desc["pkg/a.c"], desc["pkg/b.c"], desc["pkg/c.c"], desc["pkg/notes.txt"], desc["pkg/sub"]]
        assert logs.at("INFO") == ["total files: 10", "complete file count: 2", "complete file count: 7",
                                   "complete file count: 10"]
        assert logs.at("DEBUG")[:3] == ["tree_digest_llm_chain_4_8k summary", "pkg", "['pkg/c.c', 'pkg/a.c']"]

        # second run: only main.c asked for
        again, records = digest.run(td.SummaryWrapper(str(digest.cache), FileSource(str(digest.repo))),
                                    need_rewrite_paths=["main.c"])
        assert triples(records) == [("pkg/sub", 2, S), ("pkg", 7, S), ("main.c", 8, P), ("", 10, P)]
        assert list(again.pfm_desc) == list(desc)

    def test_laziness_and_early_stop(self, digest, capsys):
        write_tree(digest.repo, EXAMPLE)
        digest.cache.write_text('{"old": "old:\\nkept"}')
        wrapper = digest.wrapper()
        seq = wrapper.reindex(False, [])
        assert capsys.readouterr().out == "" and td.OpenAIEmbeddings.built == 0 and digest.calls == []
        first = next(seq)
        assert first["current_path"] == "pkg/sub/x.c"
        assert seq.send("ignored")["current_path"] == "pkg/sub"
        seq.close()
        assert digest.cache.read_text() == '{"old": "old:\\nkept"}'
        assert "pkg/sub" in wrapper.pfm_desc and "pkg" not in wrapper.pfm_desc
        with pytest.raises(StopIteration):
            next(seq)

        seq = wrapper.reindex(True, [])
        next(seq)
        with pytest.raises(KeyError):
            seq.throw(KeyError("stop"))
        assert digest.cache.read_text() == '{"old": "old:\\nkept"}'

    def test_exact_count_of_records_does_not_write(self, digest):
        write_tree(digest.repo, {"a.c": "x"})
        seq = digest.wrapper().reindex(False, [])
        assert len([next(seq), next(seq)]) == 2
        del seq
        assert not digest.cache.exists()

    @pytest.mark.parametrize("steps", [0, 1, 2])
    def test_wrapper_keeping_its_unfinished_sequence_is_collected(self, digest, steps):
        # a cycle through the sequence's frame, as through a generator's
        write_tree(digest.repo, {"a.c": "int a;\n", "d/b.c": "int b;\n"})
        refs = []
        for _ in range(2000):
            wrapper = digest.wrapper()
            wrapper.seq = wrapper.reindex(False, [])
            for _ in range(steps):
                next(wrapper.seq)
            refs.append(weakref.ref(wrapper))
        del wrapper
        gc.collect()
        assert [r for r in refs if r() is not None] == []
        assert not digest.cache.exists()


class TestRewriteDecision:
    TREE = {"main.c": "m", "pkg/p.c": "p", "pkg/sub/s.c": "s", "pkg/sub/deeper/d.c": "d"}

    @pytest.mark.parametrize("rewrite_all, paths, redone", [
        (False, [], set()),
        (True, [], {"", "pkg", "pkg/sub", "pkg/sub/deeper"}),
        (False, ["pkg/sub/x.c"], {"", "pkg", "pkg/sub"}),
        (False, ["pkg"], {"", "pkg"}),
        (False, ["pkg/sub/deeperX"], {"", "pkg", "pkg/sub", "pkg/sub/deeper"}),  # a plain text prefix
    ])
    def test_which_directories_are_redone(self, digest, rewrite_all, paths, redone):
        write_tree(digest.repo, self.TREE)
        wrapper, first = digest.run()
        assert [r["process_type"] for r in first if r["current_path"] in ("", "pkg")] == [P, P]
        _, records = digest.run(wrapper, rewrite_all, paths)
        dirs = {"", "pkg", "pkg/sub", "pkg/sub/deeper"}
        got = {r["current_path"] for r in records if r["current_path"] in dirs and r["process_type"] != S}
        assert got == redone
        skipped = [r for r in records if r["process_type"] == S]
        assert {r["current_path"] for r in skipped} == dirs - redone
        assert records[-1]["processed_path"] == records[-1]["total_path"] == 8

    def test_rewrite_path_entries_must_be_texts(self, digest):
        write_tree(digest.repo, {"a.c": "x"})
        with pytest.raises(AttributeError):
            digest.run(need_rewrite_paths=[3])
        assert not digest.cache.exists()


class TestWalkFiles:
    def test_odd_files(self, digest, logs):
        if sys.platform == "darwin":
            pytest.skip("file names must be UTF-8 here")
        encoding = locale.getpreferredencoding(False)
        try:
            b"\xff\xfe\xfa".decode(encoding)
            pytest.skip("the default encoding decodes every byte")
        except UnicodeDecodeError:
            pass
        write_tree(digest.repo, {"d/bad.c": b"\xff\xfe\xfa", "d/long.c": "\u00e9" * 25000, "d/ok.c": "ok"})
        odd = os.path.join(os.fsencode(digest.repo / "d"), b"caf\xe9.c")
        with open(odd, "wb") as f:
            f.write(b"int cafe;")
        digest.set_chain("file_summary_llm_chain", lambda **kw: "%d chars" % len(kw["content"]))
        digest.set_chain("file_summary_llm_chain_16k", lambda **kw: "%d chars" % len(kw["content"]))
        digest.mp.setattr(td.SummaryWrapper, "min_k", 10)  # every file summarised, in reading order
        wrapper, records = digest.run()

        odd_key = "d/caf\udce9.c"
        # bad.c fails at its turn; d advances by its 4 files + 1 all the same
        assert triples(records) == [("d", 0, S), (odd_key, 1, P), ("d/long.c", 2, P), ("d/ok.c", 3, P),
                                    ("d", 5, P)]
        assert records[-1]["total_path"] == 6
        assert "d/bad.c" not in wrapper.pfm_desc
        assert wrapper.pfm_desc["d/long.c"] == "d/long.c:\n20000 chars"
        assert any(isinstance(m, str) and "decode" in m for m in logs.at("ERROR"))
        text = digest.cache.read_text(encoding="ascii")
        assert "\\udce9" in text
        reloaded = td.SummaryWrapper(str(digest.cache), FileSource(str(digest.repo)))
        assert reloaded.pfm_desc[odd_key] == odd_key + ":\n9 chars"
        assert reloaded.get_desc(str(digest.repo) + "/" + odd_key) == "9 chars"

    def test_longest_item_is_the_query(self, digest, monkeypatch):
        write_tree(digest.repo, {"a.c": "1" * 10, "b.c": "2" * 30, "c.c": "3" * 30})
        real = td.maximal_marginal_relevance_until
        seen = []

        def spy(query, candidates, **kw):
            seen.append((list(query), candidates, kw))
            return real(query, candidates, **kw)

        monkeypatch.setattr(td, "maximal_marginal_relevance_until", spy)
        digest.run()
        ((query, candidates, kw),) = seen
        vectors = digest.embed_calls[0]
        assert vectors == ["1" * 10, "2" * 30, "3" * 30]
        assert query == candidates[1] and kw == {"min_k": 2}

    def test_directories_without_source_and_filters(self, digest):
        write_tree(digest.repo, {"docs/a.txt": "a", "docs/b.md": "b", "only_dirs/inner/x.py": "x",
                                 "skip/y.py": "y", "top.py": "t"})
        source = FileSource(str(digest.repo), lambda rel: rel != "" and not rel.startswith("skip"))
        wrapper, records = digest.run(digest.wrapper(source))
        assert triples(records) == [("only_dirs/inner/x.py", 1, P), ("only_dirs/inner", 2, P)]
        # 'docs' (no source), 'only_dirs' (only a sub-directory), the filtered root and 'skip' report nothing
        assert records[-1]["total_path"] == 6
        assert wrapper.pfm_desc["docs/a.txt"] == "docs/a.txt:\n-"
        assert not {"docs", "only_dirs", "", "skip", "skip/y.py", "top.py"} & set(wrapper.pfm_desc)

    def test_missing_repository(self, digest, capsys, logs, tmp_path):
        digest.cache.write_text('{"k": "k:\\nv"}')
        wrapper = td.SummaryWrapper(str(digest.cache), FileSource(str(tmp_path / "nope")))
        assert list(wrapper.reindex(False, [])) == []
        assert capsys.readouterr().out.count("\n") == 2
        assert logs.at("INFO") == ["total files: 0"] and digest.cache.read_text() == '{"k": "k:\\nv"}'

    def test_min_k_is_read_from_the_class(self, digest, monkeypatch):
        write_tree(digest.repo, {"a.c": "a", "b.c": "b", "c.c": "c"})
        monkeypatch.setattr(td.SummaryWrapper, "min_k", 3)
        _, records = digest.run()
        assert digest.embed_calls == [] and [r["current_path"] for r in records] == ["a.c", "b.c", "c.c", ""]


class EverySource:
    """A host's source that leaves nothing out: the module alone must keep
    the walk inside the repository."""

    def __init__(self, rel_root):
        self.rel_root = rel_root

    def file_filtered(self, rel_path):
        return False


class TestHostileRepository:
    """A clone can hold any symbolic link, and FIFOs: what leads out of the
    repository or is no regular file is never read."""

    @pytest.mark.parametrize("through_link", [False, True], ids=["root", "root-behind-a-link"])
    def test_links_out_of_the_repository_are_never_read(self, digest, logs, tmp_path, through_link):
        home = tmp_path / "home"
        write_tree(home, {"credentials": "SECRET=1", "lib/x.c": "SECRET lib"})
        write_tree(digest.repo, {"d/ok.c": "int ok;", "lib/real.c": "int real;"})
        d = digest.repo / "d"
        os.symlink(home / "credentials", d / "absolute.c")
        os.symlink("../../home/credentials", d / "relative.c")
        os.symlink(home / "lib", digest.repo / "outlib")  # a directory link: not entered, but led through
        os.symlink("../outlib/x.c", d / "through.c")
        os.symlink("../lib/real.c", d / "inside.c")
        os.symlink("missing.c", d / "broken.c")
        root = digest.repo
        if through_link:
            root = tmp_path / "checkout"
            os.symlink(digest.repo, root)
        digest.mp.setattr(td.SummaryWrapper, "min_k", 10)  # every readable file summarised
        digest.cache.write_text("{}")
        wrapper, records = digest.run(digest.wrapper(EverySource(str(root))))

        assert not any("SECRET" in str(kw) for _, kw in digest.calls)
        assert "SECRET" not in digest.cache.read_text()
        refused = ["d/absolute.c", "d/relative.c", "d/through.c"]
        assert not set(refused + ["d/broken.c"]) & set(wrapper.pfm_desc)
        assert wrapper.pfm_desc["d/inside.c"] == "d/inside.c:\nfile_summary_llm_chain summary"
        assert ("file_summary_llm_chain", {"filename": "d/inside.c", "content": "int real;"}) in digest.calls
        assert [r["current_path"] for r in records if r["process_type"] == S] == ["d"] * 4
        errors = logs.at("ERROR")
        assert len(errors) == 4
        for rel in refused:
            assert [m for m in errors if m.endswith(repr(str(root) + "/" + rel))]
            assert any("outside the repository" in m and rel in m for m in errors)
        # a broken link is reported as a plain open reports it
        with pytest.raises(FileNotFoundError) as plain:
            open(str(root) + "/d/broken.c")
        assert str(plain.value) in errors

    def test_fifo_is_never_opened(self, digest, logs, watched_fifo):
        write_tree(digest.repo, {"d/a.c": "int a;"})
        digest.cache.write_text("{}")
        fifo = watched_fifo(digest.repo / "d" / "pipe.c", "int piped;")
        wrapper, records = digest.run()
        assert not fifo.opened.is_set()
        assert triples(records) == [("d", 0, S), ("d/a.c", 1, P), ("d", 3, P)]
        assert "d/pipe.c" not in wrapper.pfm_desc
        assert [m for m in logs.at("ERROR") if "regular file" in m and m.endswith("d/pipe.c'")]


def exact_tokens(n, enc):
    text = "a" + " a" * (n - 1)
    assert len(enc.encode(text)) == n
    return text


class TestChainChoice:
    def test_file_chain_by_tokens(self, digest):
        import tiktoken

        enc = tiktoken.encoding_for_model("gpt-4")
        write_tree(digest.repo, {"d/small.c": exact_tokens(3000, enc), "d/big.c": exact_tokens(3001, enc)})
        digest.run()
        assert digest.chain_of("filename", "d/small.c") == ["file_summary_llm_chain"]
        assert digest.chain_of("filename", "d/big.c") == ["file_summary_llm_chain_16k"]

    @pytest.mark.parametrize("extra, chain", [(0, "tree_digest_llm_chain"), (1, "tree_digest_llm_chain_16k")])
    def test_directory_chain_by_depth_and_tokens(self, digest, extra, chain):
        import tiktoken

        enc = tiktoken.encoding_for_model("gpt-4")
        dirs = ["", "a", "a/b", "a/b/c"]
        write_tree(digest.repo, {os.path.join(d, "f.c"): "x" for d in dirs})
        head = len(enc.encode("a/b/c/f.c:\n"))
        reply = exact_tokens(3000 - head + extra, enc)
        digest.set_chain("file_summary_llm_chain", lambda **kw: reply)
        digest.run()
        context = [kw["context"] for name, kw in digest.calls if "context" in kw]
        assert len(enc.encode(context[0])) == 3000 + extra
        assert digest.chain_of("context", context[0]) == [chain]
        assert [digest.chain_of("context", c) for c in context[1:]] == [["tree_digest_llm_chain_4_8k"]] * 3


class TestWalkFailures:
    def test_file_summary_fails(self, digest, logs):
        write_tree(digest.repo, {"d/a.c": "a", "d/b.c": "b"})

        def reply(**kw):
            if kw["filename"] == "d/a.c":
                raise RuntimeError("model down")
            return "fine"

        digest.set_chain("file_summary_llm_chain", reply)
        wrapper, records = digest.run()
        assert triples(records) == [("d/a.c", 1, E), ("d/b.c", 2, P), ("d", 3, P)]
        assert wrapper.pfm_desc["d/a.c"] == "d/a.c:\nsimilar with others"
        assert digest.calls[-1][1]["context"].startswith("d/a.c:\nsimilar with others\n========\nd/b.c:\nfine")
        assert "model down" in logs.at("ERROR")

    def test_embedding_fails(self, digest, logs):
        write_tree(digest.repo, {"d/a.c": "a", "d/b.c": "b", "d/c.c": "c", "top.c": "t"})
        digest.set_embeddings(fail=ConnectionError("no embeddings"))
        wrapper, records = digest.run()
        assert triples(records) == [("d", 0, S), ("top.c", 1, P), ("", 2, P)]
        assert records[-1]["total_path"] == 6  # short by d's 3 + 1
        assert wrapper.pfm_desc["d/a.c"] == "d/a.c:\nsimilar with others" and "d" not in wrapper.pfm_desc
        assert logs.at("ERROR")[-1:] == ["no embeddings"]

    def test_directory_summary_fails_and_keeps_the_old_one(self, digest):
        write_tree(digest.repo, {"d/a.c": "a"})
        digest.cache.write_text(json.dumps({"d": "d/:\nolder"}))

        def reply(**kw):
            raise ValueError("no summary")

        digest.set_chain("tree_digest_llm_chain_4_8k", reply)
        wrapper, records = digest.run(need_rewrite_all=True)
        assert triples(records) == [("d/a.c", 1, P), ("d", 2, E)]
        assert json.loads(digest.cache.read_text())["d"] == "d/:\nolder"

    def test_interrupt_and_uncaught_errors_end_the_walk(self, digest):
        write_tree(digest.repo, {"a.c": "a"})
        digest.cache.write_text("{}")

        def interrupt(**kw):
            raise KeyboardInterrupt

        digest.set_chain("file_summary_llm_chain", interrupt)
        with pytest.raises(KeyboardInterrupt):
            digest.run()

        def broken_filter(rel):
            raise OSError("filter broke")

        with pytest.raises(OSError, match="filter broke"):
            digest.run(digest.wrapper(FileSource(str(digest.repo), broken_filter)))
        assert digest.cache.read_text() == "{}"

    def test_failed_cache_write_keeps_the_previous_file(self, digest, monkeypatch):
        write_tree(digest.repo, {"a.c": "a"})
        digest.cache.write_text('{"old": "old:\\nv"}')
        real_dump = json.dump

        def half_dump(obj, fp):
            fp.write('{"half')
            raise OSError("disk full")

        monkeypatch.setattr(td.json, "dump", half_dump)
        with pytest.raises(OSError, match="disk full"):
            digest.run()
        assert digest.cache.read_text() == '{"old": "old:\\nv"}'
        assert sorted(p.name for p in digest.cache.parent.iterdir()) == ["cache.json", "repo"]
        monkeypatch.setattr(td.json, "dump", real_dump)
        digest.cache.chmod(0o640)
        digest.run()
        assert digest.cache.stat().st_mode & 0o777 == 0o640
        assert "a.c" in json.loads(digest.cache.read_text())

    def test_cache_written_in_place_where_no_new_file_may_replace_it(self, digest, monkeypatch):
        write_tree(digest.repo, {"a.c": "a"})
        # a pipe (like /dev/null, no regular file) stays what it is and receives the map
        pipe = digest.cache.parent / "pipe"
        os.mkfifo(pipe)
        reader = os.open(pipe, os.O_RDONLY | os.O_NONBLOCK)
        wrapper = digest.wrapper()
        wrapper._cache_file_path = str(pipe)  # opened for reading, the pipe would wait for a writer
        try:
            digest.run(wrapper)
            assert stat.S_ISFIFO(os.lstat(pipe).st_mode)
            assert json.loads(os.read(reader, 1 << 16)) == wrapper.pfm_desc
        finally:
            os.close(reader)
        assert sorted(p.name for p in digest.cache.parent.iterdir()) == ["pipe", "repo"]

        # a directory that takes no new file: the writable cache file is rewritten as it stands
        digest.cache.write_text('{"old": "old:\\nv"}')
        real_open = open

        def no_new_files(path, mode="r", *args, **kw):
            if "x" in mode:
                raise PermissionError(13, "Permission denied", path)
            return real_open(path, mode, *args, **kw)

        monkeypatch.setattr(td, "open", no_new_files, raising=False)
        wrapper, _ = digest.run()
        assert json.loads(digest.cache.read_text()) == wrapper.pfm_desc and "a.c" in wrapper.pfm_desc


# ------------------------------------------------------------ context and answer

DESCRIBED = {k: "%s:\n%s" % (k, k.replace("/", " ")) for k in ("a", "a/b", "a/b/c1", "a/b/c2")}


class TestContextByTopModule:
    def wrapper(self, tmp_path, desc):
        w = td.SummaryWrapper(str(tmp_path / "none.json"), FileSource("/repo"))
        w.pfm_desc.update(desc)
        return w

    @pytest.mark.parametrize("desc, module_path, limit, expected", [
        (DESCRIBED, "a/b", 5000, ["a", "a/b"]),
        (DESCRIBED, "/a/b/", 5000, ["a", "a/b"]),
        (DESCRIBED, "a/b/c1", 5000, ["a", "a/b"]),
        (dict(DESCRIBED, **{"": "/:\nroot"}), "", 5000, ["a", "a/b"]),
        (dict(DESCRIBED, **{"": "/:\nroot"}), "/", 5000, ["a", "a/b"]),
        ({"src": "s:\nx", "lib": "l:\nx", "lib/srcgen/x": "-", "mysrc": "m:\nx", "mysrc/y": "-"}, "src", 5000,
         ["lib", "mysrc"]),
        ({"a/b/c": "-", "a/b": "a/b:\nx"}, "a", 5000, ["a/b"]),  # 'a' has no entry: skipped, costs nothing
        (DESCRIBED, "a/b", 0, []),
        ({"b": "b:\nx", "b/1": "-", "a/x": "a/x:\ny", "a/x/1": "-"}, "", 5000, ["a/x", "b"]),
        ({}, "", 5000, []),
        (DESCRIBED, "zzz", 5000, []),
    ])
    def test_cases(self, tmp_path, desc, module_path, limit, expected):
        w = self.wrapper(tmp_path, desc)
        assert w.prepare_context_by_top_module(module_path, limit) == [desc[p] for p in expected]

    def test_limit_stops_at_the_first_description_over_it(self, tmp_path):
        import tiktoken

        enc = tiktoken.encoding_for_model("gpt-4")
        desc = {"big": exact_tokens(10, enc), "big/x": "-", "big/y": "-", "small": "s", "small/x": "-",
                "z/long": exact_tokens(5, enc), "z/long/x": "-"}
        w = self.wrapper(tmp_path, desc)
        # ranking: big (2 keys), small, z, z/long; big costs 10 tokens
        assert w.prepare_context_by_top_module("", 10) == [desc["big"]]
        assert w.prepare_context_by_top_module("", 9) == []
        assert w.prepare_context_by_top_module("", 11) == [desc["big"], desc["small"]]
        assert w.prepare_context_by_top_module("", 16) == [desc["big"], desc["small"], desc["z/long"]]
        assert w.prepare_context_by_top_module("", 10.5) == [desc["big"]]

    def test_ranking_matches_plain_python(self, tmp_path):
        rng = random.Random(7)
        names = ["src", "lib", "ü", "日本", "a", "ab", "", "x y"]
        desc = {}
        for _ in range(3000):
            key = "/".join(rng.choice(names) for _ in range(rng.randint(1, 5)))
            desc[key] = "%s:\n%s" % (key, " ".join(rng.choice(names) for _ in range(rng.randint(0, 30))))
        w = self.wrapper(tmp_path, desc)
        for module_path, limit in [("", 5000), ("src", 300), ("ü/", 1000), ("b/l", 5000), ("/", 40)]:
            assert w.prepare_context_by_top_module(module_path, limit) == plain_prepare_context(
                desc, module_path, limit), module_path

    class Key(str):
        """A key of a type of its own, which is matched and split the host's way."""

    @staticmethod
    def described(*leaves):
        """Each leaf and each of its ancestors, described by its own path."""
        return {"/".join(leaf.split("/")[:i]): leaf for leaf in leaves for i in range(1, leaf.count("/") + 2)}

    LONG, EDGE = "d/" + "ab" * 200, "e/" + "c" * 253 + "z"  # longer than a path usually is; 256 characters

    @pytest.mark.parametrize("leaves, module_path", [
        # near-misses of a byte search: repeats, overlaps, the needle at either end
        (("aaab/x", "aab/aab/y", "xaa/b", "ab/aab", "aab"), "aab"),
        (("abcabd/q", "abcab/d/q", "q/abd/r", "abdx/y"), "abd"),
        (("ü/b/x/1", "ü/x/1", "日本/b/x/1", "a/b/x/1"), "b/x"),
        (("ü/b/x/1", "ü/x/1", "日本/b/x/1", "日本/x/1"), "本/x"),
        ((LONG + "/x", "d/q"), "ab" * 130),
        ((LONG + "/x", "d/q"), "x"),
        ((EDGE, EDGE + "/w", "e/cz/v"), "cz"),
    ])
    def test_searches_match_plain_python(self, tmp_path, leaves, module_path):
        desc = self.described(*leaves)
        w = self.wrapper(tmp_path, desc)
        assert w.prepare_context_by_top_module(module_path) == plain_prepare_context(desc, module_path) != []

    @pytest.mark.parametrize("module_path", ["", "x"])
    def test_other_keys_count_in_map_order(self, tmp_path, module_path):
        # of the tied a and b only one fits the limit: b, the first one met
        desc = {"b": "B", "a": "A", self.Key("b/x"): "-", "a/x": "-", "c/x": "-"}
        w = self.wrapper(tmp_path, desc)
        assert w.prepare_context_by_top_module(module_path, 1) == plain_prepare_context(desc, module_path, 1) == ["B"]

    def test_answer(self, tmp_path, monkeypatch):
        w = self.wrapper(tmp_path, DESCRIBED)
        calls = []
        monkeypatch.setattr(td, "answer_llm_chain_4_8k", FakeChain("answer", lambda **kw: "the answer", calls))
        assert w.answer_question_by_top_module("a/b/c2", "What is b?") == "the answer"
        ((_, kw),) = calls
        assert list(kw) == ["context", "question"]
        assert kw == {"context": DESCRIBED["a"] + "\n========\n" + DESCRIBED["a/b"], "question": "What is b?"}
        w.answer_question_by_top_module("nothing matches", "q")
        assert calls[-1][1]["context"] == ""
        monkeypatch.setattr(td, "answer_llm_chain_4_8k", FakeChain("answer", lambda **kw: 42))
        with pytest.raises(TypeError, match="^Expected unicode, got int$"):
            w.answer_question_by_top_module("a", "q")


# ----------------------------------------------------------- stand-ins


@pytest.mark.parametrize("path, only_code, expected", [
    ("main.c", True, True), ("pkg/mod.PY", True, True), (Path("x/y.rs"), True, True),
    ("README.md", True, False), ("notes.txt", False, False), ("CMakeLists.txt", True, False),
    ("CMakeLists.txt", False, True), ("config.yaml", False, True), ("Makefile", True, False), ("noext", False, False),
    (" lib/b.py ", True, True), ("x.py\r", True, True),  # as recommended files arrive from a reply
])
def test_is_source_code(path, only_code, expected):
    assert is_source_code(path, only_code=only_code) is expected
    if not only_code:
        assert is_source_code(path) is expected


def test_file_source_from_git_repo(git_repo):
    pytest.importorskip("mivra.lorekeep.tools.scope_rules")
    repo, _ = git_repo
    write_tree(repo, {".gitignore": "build/\n", "src/a.py": "a", "build/out.py": "o"})
    source = FileSource.from_git_repo(str(repo))
    assert source.rel_root == str(repo)
    # a directory-only pattern ("build/") leaves out the directory and what lies inside it
    assert [source.file_filtered(p) for p in ("", "src", "src/a.py", "build", "build/out.py", ".git",
                                              ".git/config")] == [False, False, False, True, True, True, True]
    assert FileSource("/r").file_filtered("anything") is False


# ------------------------------------------------------- against the model server


@pytest.fixture
def bounded_clients(model_server, tiktoken_cl100k, monkeypatch):
    """The module's own chains, their clients made to fail at once instead of retrying."""
    for name in CHAIN_NAMES:
        client = getattr(td, name).llm
        monkeypatch.setattr(client, "max_retries", 1)
        monkeypatch.setattr(client, "request_timeout", 10)
    from langchain.embeddings import OpenAIEmbeddings

    monkeypatch.setattr(td, "OpenAIEmbeddings", functools.partial(OpenAIEmbeddings, max_retries=1,
                                                                  request_timeout=10))
    monkeypatch.setattr(td, "os", name_ordered_os())
    return model_server


class TestAgainstModelServer:
    def test_example_walk_and_answer(self, bounded_clients, tmp_path):
        server = bounded_clients
        repo = tmp_path / "repo"
        write_tree(repo, EXAMPLE)
        wrapper = td.SummaryWrapper(str(tmp_path / "cache.json"), FileSource(str(repo)))
        records = list(wrapper.reindex(False, []))

        got = triples(records)
        assert got[:2] == [("pkg/sub/x.c", 1, P), ("pkg/sub", 2, P)]
        assert got[-3:] == [("pkg", 7, P), ("main.c", 8, P), ("", 10, P)]
        picked = [path for path, _, _ in got[2:-3]]
        assert 2 <= len(picked) <= 3 and set(picked) <= {"pkg/a.c", "pkg/b.c", "pkg/c.c"}
        assert [n for _, n, _ in got[2:-3]] == list(range(3, 3 + len(picked)))

        chats = server.requests_to("/chat/completions")
        assert len(chats) == 1 + 1 + len(picked) + 1 + 1 + 1
        models = [(r.body["model"], r.body["temperature"]) for r in chats]
        assert models[0] == ("gpt-3.5-turbo", 0) and models[1] == ("gpt-4", 0.1)
        first_prompt = chats[0].body["messages"][-1]["content"]
        assert first_prompt == td.FILE_SUMMARY_PROMPT.format(filename="pkg/sub/x.c", content=EXAMPLE["pkg/sub/x.c"])
        assert len(server.requests_to("/embeddings")) == 1
        assert wrapper.pfm_desc["pkg/sub/x.c"].startswith("pkg/sub/x.c:\nSummary: reply to")
        assert json.loads((tmp_path / "cache.json").read_text()) == wrapper.pfm_desc

        server.script(["It parses."])
        assert wrapper.answer_question_by_top_module("pkg/sub/x.c", "What does sub do?") == "It parses."
        ask = server.requests_to("/chat/completions")[-1].body
        assert (ask["model"], ask["temperature"]) == ("gpt-4", 0.1)
        assert ask["messages"][-1]["content"].endswith("Question: What does sub do?")
        assert wrapper.pfm_desc["pkg/sub"] in ask["messages"][-1]["content"]

    def test_server_failures_are_logged_and_passed_over(self, bounded_clients, tmp_path, logs):
        server = bounded_clients
        repo = tmp_path / "repo"
        write_tree(repo, {"d/a.c": "a", "d/b.c": "b", "d/c.c": "c", "e/x.c": "x"})
        server.fail_next(500, path="/embeddings")
        server.fail_next(500, path="/chat/completions")
        wrapper = td.SummaryWrapper(str(tmp_path / "cache.json"), FileSource(str(repo)))
        logs.lines.clear()  # the missing cache file
        records = triples(wrapper.reindex(False, []))
        assert records == [("d", 0, S), ("e/x.c", 1, E), ("e", 2, P)]
        assert len(logs.at("ERROR")) == 2 and server.pending_failures == 0
        assert wrapper.pfm_desc["e/x.c"] == "e/x.c:\nsimilar with others"
