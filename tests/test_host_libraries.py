"""Smoke tests for the Python host libraries that mivra's extension modules call.

These pin down the behaviour of the pinned third-party versions (see
requirements.txt): if an upgrade moves an import path, changes a return type or
starts reaching for the network, these fail before the C++ side does.

Token counting must work with no network.  tiktoken finds cl100k_base through
TIKTOKEN_CACHE_DIR, which the build scripts prepare; these tests never set it.
"""

import io
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from hypothesis.extra.numpy import arrays

HELLO_WORLD_CL100K = [15339, 1917]

# Prepended to code run by run_offline(): any attempt to resolve a host name or
# open a connection raises, so a hidden download fails loudly instead of
# silently succeeding on a machine that happens to have network access.
_NO_NETWORK = textwrap.dedent(
    """
    import socket

    def _refuse(*args, **kwargs):
        raise OSError("network access attempted")

    socket.getaddrinfo = _refuse
    socket.create_connection = _refuse
    socket.socket.connect = _refuse
    socket.socket.connect_ex = _refuse
    """
)


def run_offline(code, timeout=300):
    """Run code in a fresh interpreter with networking disabled; return stdout."""
    proc = subprocess.run(
        [sys.executable, "-c", _NO_NETWORK + textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=timeout,
        env=dict(os.environ),
    )
    assert proc.returncode == 0, (
        f"offline run failed (exit {proc.returncode}).\n"
        f"If this is tiktoken trying to download cl100k_base, TIKTOKEN_CACHE_DIR "
        f"is not set up (currently {os.environ.get('TIKTOKEN_CACHE_DIR')!r}).\n"
        f"stderr:\n{proc.stderr[-4000:]}"
    )
    return proc.stdout


@pytest.fixture
def openai_key(monkeypatch):
    monkeypatch.setenv("OPENAI_API_KEY", "sk-test")


# --------------------------------------------------------------------------
# langchain: models, prompts, chains
# --------------------------------------------------------------------------


class TestLangchainImportPaths:
    def test_top_level_aliases_are_the_same_classes(self):
        import langchain
        from langchain.chains import LLMChain
        from langchain.prompts import PromptTemplate

        assert langchain.LLMChain is LLMChain
        assert langchain.PromptTemplate is PromptTemplate

    def test_embedding_classes_share_the_base_interface(self):
        from langchain.embeddings import HuggingFaceEmbeddings, OpenAIEmbeddings
        from langchain.embeddings.base import Embeddings

        assert issubclass(OpenAIEmbeddings, Embeddings)
        assert issubclass(HuggingFaceEmbeddings, Embeddings)


class TestLangchainModels:
    def test_chat_model_keeps_its_settings(self, openai_key):
        from langchain.chat_models import ChatOpenAI

        chat = ChatOpenAI(temperature=0.1, model_name="gpt-4")
        assert chat.model_name == "gpt-4"
        assert chat.temperature == pytest.approx(0.1)

    def test_completion_model_keeps_its_settings(self, openai_key):
        from langchain.llms import OpenAI

        llm = OpenAI(temperature=0.1, model_name="text-davinci-003", max_tokens=-1)
        assert type(llm) is OpenAI
        assert llm.model_name == "text-davinci-003"
        assert llm.temperature == pytest.approx(0.1)
        assert llm.max_tokens == -1

    def test_gpt35_instruct_is_routed_to_the_chat_wrapper(self, openai_key):
        # This langchain predates gpt-3.5-turbo-instruct: any model name that
        # starts with gpt-3.5-turbo becomes an OpenAIChat, and the sampling
        # settings land in model_kwargs rather than on attributes.
        from langchain.llms import OpenAI
        from langchain.llms.openai import OpenAIChat

        with pytest.warns(UserWarning, match="chat model"):
            llm = OpenAI(
                temperature=0.1, model_name="gpt-3.5-turbo-instruct", max_tokens=-1
            )
        assert isinstance(llm, OpenAIChat)
        assert llm.model_name == "gpt-3.5-turbo-instruct"
        assert llm.model_kwargs == {"temperature": 0.1, "max_tokens": -1}
        assert not hasattr(llm, "temperature")


class TestLangchainPrompts:
    @pytest.mark.parametrize(
        "template, values, expected",
        [
            ("Summarise {text}.", {"text": "this"}, "Summarise this."),
            ('Reply as {{"answer": "{a}"}}', {"a": "yes"}, 'Reply as {"answer": "yes"}'),
            ("{{{x}}}", {"x": "1"}, "{1}"),
            ("{a}-{b}", {"a": "1", "b": "2"}, "1-2"),
        ],
    )
    def test_format_substitutes_and_unescapes_doubled_braces(
        self, template, values, expected
    ):
        from langchain.prompts import PromptTemplate

        prompt = PromptTemplate(template=template, input_variables=list(values))
        assert prompt.format(**values) == expected

    def test_undeclared_variable_is_rejected(self):
        from langchain.prompts import PromptTemplate

        with pytest.raises(ValueError):
            PromptTemplate(template="{a} {b}", input_variables=["a"])

    def test_chat_prompt_collects_variables_and_formats_a_human_message(self):
        from langchain.prompts import PromptTemplate
        from langchain.prompts.chat import (
            ChatPromptTemplate,
            HumanMessagePromptTemplate,
        )
        from langchain.schema import HumanMessage

        inner = PromptTemplate(
            template="File {path}:\n{content}\nAnswer {{yes}} or {{no}}.",
            input_variables=["path", "content"],
        )
        chat = ChatPromptTemplate.from_messages(
            [HumanMessagePromptTemplate(prompt=inner)]
        )
        assert sorted(chat.input_variables) == ["content", "path"]

        messages = chat.format_messages(path="a.py", content="x = 1")
        assert messages == [
            HumanMessage(content="File a.py:\nx = 1\nAnswer {yes} or {no}.")
        ]


class TestLangchainChains:
    def test_chain_over_chat_model_and_chat_prompt(self, openai_key):
        from langchain import LLMChain, PromptTemplate
        from langchain.chat_models import ChatOpenAI
        from langchain.prompts.chat import (
            ChatPromptTemplate,
            HumanMessagePromptTemplate,
        )

        prompt = ChatPromptTemplate.from_messages(
            [
                HumanMessagePromptTemplate(
                    prompt=PromptTemplate(template="{q}", input_variables=["q"])
                )
            ]
        )
        chain = LLMChain(
            llm=ChatOpenAI(temperature=0.1, model_name="gpt-4"),
            prompt=prompt,
            verbose=True,
        )
        assert chain.verbose is True
        assert chain.input_keys == ["q"]
        assert chain.output_key == "text"

    def test_chain_runs_prompt_through_the_model(self, capsys):
        from langchain import LLMChain, PromptTemplate
        from langchain.llms.fake import FakeListLLM

        chain = LLMChain(
            llm=FakeListLLM(responses=["first", "second"]),
            prompt=PromptTemplate(template="Q: {q}", input_variables=["q"]),
            verbose=True,
        )
        assert chain.run(q="one") == "first"
        assert chain.predict(q="two") == "second"
        # verbose chains echo the formatted prompt
        assert "Q: one" in capsys.readouterr().out


# --------------------------------------------------------------------------
# cosine similarity
# --------------------------------------------------------------------------


# A zero row divides by zero inside the library before it maps nan to 0.
@pytest.mark.filterwarnings("ignore:invalid value encountered:RuntimeWarning")
class TestCosineSimilarity:
    @pytest.mark.parametrize(
        "x, y, expected",
        [
            ([[1.0, 0.0]], [[1.0, 0.0]], [[1.0]]),
            ([[1.0, 0.0]], [[0.0, 3.0]], [[0.0]]),
            ([[1.0, 2.0]], [[-2.0, -4.0]], [[-1.0]]),
            ([[1.0, 1.0]], [[1.0, 0.0], [0.0, 1.0]], [[0.5**0.5, 0.5**0.5]]),
            # a zero vector has no direction; the library reports 0, not nan
            ([[0.0, 0.0]], [[1.0, 2.0]], [[0.0]]),
        ],
    )
    def test_known_values(self, x, y, expected):
        from langchain.math_utils import cosine_similarity

        got = cosine_similarity(np.array(x), np.array(y))
        assert got.shape == (len(x), len(y))
        np.testing.assert_allclose(got, expected, atol=1e-12)

    def test_width_mismatch_is_an_error(self):
        from langchain.math_utils import cosine_similarity

        with pytest.raises(ValueError):
            cosine_similarity(np.ones((1, 2)), np.ones((1, 3)))

    @settings(max_examples=50, deadline=None)
    @given(
        arrays(
            np.float64,
            st.tuples(st.integers(1, 4), st.integers(1, 6)),
            elements=st.floats(-100, 100, allow_nan=False).filter(
                lambda v: v == 0 or abs(v) > 1e-3
            ),
        )
    )
    def test_bounded_symmetric_and_self_similar(self, m):
        from langchain.math_utils import cosine_similarity

        s = cosine_similarity(m, m)
        assert np.all(np.abs(s) <= 1 + 1e-9)
        np.testing.assert_allclose(s, s.T, atol=1e-12)
        nonzero = np.linalg.norm(m, axis=1) > 0
        np.testing.assert_allclose(np.diag(s)[nonzero], 1.0, atol=1e-9)


# --------------------------------------------------------------------------
# tiktoken, offline
# --------------------------------------------------------------------------


class TestTiktokenOffline:
    def test_encodings_load_without_network(self):
        # A fresh interpreter, so no encoding is already in memory.
        out = run_offline(
            """
            import tiktoken
            from langchain.embeddings import OpenAIEmbeddings

            models = ["gpt-4", "gpt-3.5-turbo-instruct", OpenAIEmbeddings.__fields__["model"].default]
            for model in models:
                enc = tiktoken.encoding_for_model(model)
                print(model, enc.name, enc.encode("hello world"))
            """
        )
        assert out.splitlines() == [
            "gpt-4 cl100k_base [15339, 1917]",
            "gpt-3.5-turbo-instruct cl100k_base [15339, 1917]",
            "text-embedding-ada-002 cl100k_base [15339, 1917]",
        ]

    @pytest.mark.parametrize(
        "text",
        ["hello world", "", "def f(x):\n    return {'a': x}\n", "naïve café ✓ 日本語"],
    )
    def test_round_trip(self, text):
        import tiktoken

        enc = tiktoken.encoding_for_model("gpt-4")
        assert enc.decode(enc.encode(text)) == text

    def test_known_tokens(self):
        import tiktoken

        assert tiktoken.encoding_for_model("gpt-4").encode("hello world") == (
            HELLO_WORLD_CL100K
        )


# --------------------------------------------------------------------------
# guidance
# --------------------------------------------------------------------------

JUDGE_TEMPLATE = """{{#system~}}You review code.{{~/system}}
{{#user~}}Is this file relevant? {{path}}{{~/user}}
{{#assistant~}}{{gen 'answer' temperature=0 max_tokens=1}}{{~/assistant}}
{{#if (equal answer explain_token)~}}
{{#user~}}Explain.{{~/user}}
{{#assistant~}}{{gen 'explanation' temperature=0 max_tokens=20}}{{~/assistant}}
{{~/if}}"""


class TestGuidance:
    def test_openai_backend_builds_offline(self, openai_key):
        # Building the backend loads its tokenizer through tiktoken.
        out = run_offline(
            """
            import guidance
            llm = guidance.llms.OpenAI("gpt-4")
            print(llm.model_name, llm.chat_mode, llm.encode("hello world"))
            """
        )
        assert out.strip() == "gpt-4 True [15339, 1917]"

    def test_program_keeps_its_arguments(self):
        import guidance

        program = guidance(JUDGE_TEMPLATE, explain_token="NO")
        assert program.text == JUDGE_TEMPLATE
        assert program["explain_token"] == "NO"

    @pytest.mark.parametrize(
        "replies, answer, explanation",
        [
            (["NO", "it is generated"], "NO", "it is generated"),
            (["YES", "unused"], "YES", None),
        ],
    )
    def test_program_branches_on_the_generated_answer(
        self, replies, answer, explanation
    ):
        import guidance

        program = guidance(
            JUDGE_TEMPLATE,
            llm=guidance.llms.Mock(replies),
            explain_token="NO",
            silent=True,
            caching=False,
        )
        result = program(path="src/a.py")
        assert result["answer"] == answer
        assert result.variables().get("explanation") == explanation
        assert "Is this file relevant? src/a.py" in str(result)


# --------------------------------------------------------------------------
# files and repositories
# --------------------------------------------------------------------------


class TestGitIgnoreSpec:
    @pytest.mark.parametrize(
        "path, ignored",
        [
            ("a/b.log", True),
            ("top.log", True),
            (".git/config", True),
            ("sub/.git/HEAD", True),
            ("keep.log", False),
            ("a/b.txt", False),
            ("logs/readme.md", False),
            ("git/config", False),
        ],
    )
    def test_match_file(self, path, ignored):
        from pathspec import GitIgnoreSpec

        spec = GitIgnoreSpec.from_lines([".git/", "*.log", "!keep.log"])
        assert spec.match_file(path) is ignored


class TestGitRepo:
    def test_init_commit_and_read_back(self, tmp_path):
        import git

        repo = git.Repo.init(tmp_path)
        (tmp_path / "a.txt").write_text("one\n")
        repo.index.add(["a.txt"])
        who = git.Actor("Test", "test@example.com")
        commit = repo.index.commit("first", author=who, committer=who)

        assert repo.head.commit == commit
        assert commit.message == "first"
        assert [b.path for b in commit.tree.blobs] == ["a.txt"]
        assert not repo.is_dirty()

        (tmp_path / "a.txt").write_text("two\n")
        (tmp_path / "b.txt").write_text("new\n")
        assert repo.is_dirty()
        assert repo.untracked_files == ["b.txt"]
        assert repo.git.ls_files().splitlines() == ["a.txt"]


# --------------------------------------------------------------------------
# command line and terminal
# --------------------------------------------------------------------------


class TestQuestionary:
    def _answer(self, question_factory, keys):
        from prompt_toolkit.input import create_pipe_input
        from prompt_toolkit.output import DummyOutput

        with create_pipe_input() as inp:
            inp.send_text(keys)
            question = question_factory(input=inp, output=DummyOutput())
            return question.unsafe_ask()

    def test_questions_are_built_without_asking(self):
        import questionary

        select = questionary.select("Pick one", choices=["alpha", "beta"])
        text = questionary.text("Name?", default="x")
        assert isinstance(select, questionary.Question)
        assert isinstance(text, questionary.Question)

    @pytest.mark.parametrize(
        "keys, expected",
        [("\r", "alpha"), ("\x1b[B\r", "beta"), ("\x1b[B\x1b[B\r", "gamma")],
    )
    def test_select_follows_arrow_keys(self, keys, expected):
        import questionary

        answer = self._answer(
            lambda **io: questionary.select(
                "Pick one", choices=["alpha", "beta", "gamma"], **io
            ),
            keys,
        )
        assert answer == expected

    # The default is pre-filled into the edit buffer: typing appends to it.
    @pytest.mark.parametrize(
        "keys, expected", [("\r", "x"), ("mivra\r", "xmivra"), ("\x7fmivra\r", "mivra")]
    )
    def test_text_starts_from_the_default(self, keys, expected):
        import questionary

        answer = self._answer(
            lambda **io: questionary.text("Name?", default="x", **io), keys
        )
        assert answer == expected


class TestClick:
    @pytest.fixture
    def command(self):
        import click

        @click.command()
        @click.argument("root", type=click.Path(exists=True))
        def cli(root):
            click.echo(f"root={root}")

        return cli

    def test_existing_path_is_accepted(self, command, tmp_path):
        from click.testing import CliRunner

        result = CliRunner().invoke(command, [str(tmp_path)])
        assert result.exit_code == 0
        assert result.output == f"root={tmp_path}\n"

    def test_missing_path_is_a_usage_error(self, command, tmp_path):
        from click.testing import CliRunner

        result = CliRunner().invoke(command, [str(tmp_path / "nope")])
        assert result.exit_code == 2
        assert "does not exist" in result.output


class TestProgressAndLogging:
    def test_tqdm_passes_items_through_and_reports_progress(self):
        from tqdm import tqdm

        sink = io.StringIO()
        items = ["a", "b", "c"]
        assert list(tqdm(items, file=sink, desc="files")) == items
        assert "files" in sink.getvalue()
        assert "3/3" in sink.getvalue()

    def test_loguru_info_reaches_an_added_sink(self):
        from loguru import logger

        records = []
        handler = logger.add(records.append, format="{level}|{message}", level="INFO")
        try:
            logger.debug("hidden")
            logger.info("indexed {} files", 3)
        finally:
            logger.remove(handler)
        assert records == ["INFO|indexed 3 files\n"]


# --------------------------------------------------------------------------
# build tooling
# --------------------------------------------------------------------------


def test_nanobind_ships_its_cmake_package_and_headers():
    import nanobind

    assert os.path.isfile(os.path.join(nanobind.cmake_dir(), "nanobind-config.cmake"))
    assert os.path.isfile(os.path.join(nanobind.include_dir(), "nanobind", "nanobind.h"))


# --------------------------------------------------------------------------
# vector store and local embeddings
# --------------------------------------------------------------------------


@pytest.fixture
def letter_embeddings():
    """Deterministic toy embedding: letter counts a-z, so shared letters mean similarity."""
    from langchain.embeddings.base import Embeddings

    def vector(text):
        v = [0.0] * 26
        for ch in text.lower():
            if "a" <= ch <= "z":
                v[ord(ch) - ord("a")] += 1.0
        return v

    class LetterEmbeddings(Embeddings):
        def embed_documents(self, texts):
            return [vector(t) for t in texts]

        def embed_query(self, text):
            return vector(text)

    return LetterEmbeddings()


class TestQdrantLocal:
    def test_store_search_and_reopen_on_disk(self, tmp_path, letter_embeddings):
        pytest.importorskip("qdrant_client")
        from langchain.vectorstores import Qdrant
        from qdrant_client import QdrantClient

        texts = ["aaaa b", "xyz xyz", "ab ab"]
        store = Qdrant.from_texts(
            texts,
            letter_embeddings,
            metadatas=[{"i": i} for i in range(len(texts))],
            path=str(tmp_path),
            collection_name="chunks",
        )
        hits = store.similarity_search_with_score("ab", k=2)
        assert [doc.page_content for doc, _ in hits] == ["ab ab", "aaaa b"]
        assert hits[0][0].metadata == {"i": 2}
        assert hits[0][1] == pytest.approx(1.0)
        assert hits[1][1] == pytest.approx(5 / (2**0.5 * 17**0.5))
        store.client.close()

        reopened = QdrantClient(path=str(tmp_path))
        try:
            assert [c.name for c in reopened.get_collections().collections] == ["chunks"]
            assert reopened.count("chunks").count == len(texts)
        finally:
            reopened.close()


class TestLocalSentenceEmbeddings:
    """Needs requirements-embed.txt (skipped otherwise) and the model hub."""

    def test_hub_model_loads_by_name(self):
        pytest.importorskip("sentence_transformers")
        # A fresh interpreter, as a user's program; the hub's settings come with
        # the environment.
        proc = subprocess.run([sys.executable, "-c", textwrap.dedent(
            """
            import json
            import numpy as np
            from langchain.embeddings import HuggingFaceEmbeddings
            from langchain.math_utils import cosine_similarity

            emb = HuggingFaceEmbeddings(model_name="sentence-transformers/all-MiniLM-L6-v2")
            docs = emb.embed_documents(
                ["the cat sat on the mat", "stock markets fell sharply"]
            )
            query = emb.embed_query("a kitten sitting on a rug")
            sims = cosine_similarity(np.array([query]), np.array(docs))[0]
            print(json.dumps({
                "dims": [len(d) for d in docs] + [len(query)],
                "norms": [float(np.linalg.norm(d)) for d in docs],
                "sims": sims.tolist(),
            }))
            """)], capture_output=True, text=True, timeout=300, env=dict(os.environ))
        assert proc.returncode == 0, proc.stderr[-3000:]
        import json

        result = json.loads(proc.stdout.strip().splitlines()[-1])
        assert result["dims"] == [384, 384, 384]
        np.testing.assert_allclose(result["norms"], 1.0, atol=1e-3)
        cat, stocks = result["sims"]
        assert cat > 0.4
        assert cat > stocks + 0.3
