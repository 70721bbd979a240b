"""The retrieve command: click's test runner with the prompts replaced, and a
run through the command group in a real terminal."""
import json
import os
import shutil
import subprocess
import sys
import time
import uuid
from pathlib import Path
from types import SimpleNamespace

import click
import pytest
from click.testing import CliRunner

from mivra.evaluation.qa.commands import retrieve as retrieve_module
from mivra.evaluation.qa.commands.retrieve import retrieve

HELP = """\
Usage: retrieve [OPTIONS]

  Run retrievers.

Options:
  -v, --verbose  Verbose mode.
  --help         Show this message and exit.
"""


def doc(**metadata):
    return SimpleNamespace(metadata=metadata)


class World:
    """The prompts, the test sets and the retrieval stack, recording calls in order."""

    def __init__(self, monkeypatch, tmp_path):
        self.calls = []
        self.answers = ["set.json", "/checkout"]
        self.docs = {}
        self.fail = None
        self.dataset = tmp_path / "dataset"
        self.dataset.mkdir()
        self.infos = []
        w = self

        class Question:
            def __init__(self, kind, args, kwargs):
                w.calls.append((kind, args, list(kwargs.items())))

            def ask(self, *args):
                assert args == ()
                return w.answers.pop(0)

        class Retriever:
            def get_relevant_documents(self, *args):
                w.record("get_relevant_documents", *args)
                return w.docs.get(args[0], [])

        monkeypatch.setattr(retrieve_module, "questionary", SimpleNamespace(
            select=lambda *a, **k: Question("select", a, k), text=lambda *a, **k: Question("text", a, k)))
        monkeypatch.setattr(retrieve_module, "DATASET_DIR", self.dataset)
        monkeypatch.setattr(retrieve_module, "get_test_set_infos", lambda: self.infos)
        store = SimpleNamespace(qdrant=SimpleNamespace(as_retriever=lambda **k: self.record("store.as_retriever", **k)
                                                       or "store-retriever"))
        code = SimpleNamespace(as_retriever=lambda *a: self.record("code.as_retriever", *a) or "code-retriever")
        monkeypatch.setattr(retrieve_module, "Q", SimpleNamespace(
            reuse=lambda *a, **k: self.record("reuse", *a, **k) or store))
        monkeypatch.setattr(retrieve_module, "CodeIndex", SimpleNamespace(
            from_repo=lambda *a: self.record("from_repo", *a) or code))
        monkeypatch.setattr(retrieve_module, "MultiRetrievers",
                            lambda *a, **k: self.record("MultiRetrievers", *a, **k) or Retriever())

    def record(self, name, *args, **kwargs):
        self.calls.append((name, args, list(kwargs.items())))
        if self.fail == name:
            raise RuntimeError(name + " failed")

    def test_set(self, filename, name, cases):
        (self.dataset / filename).write_text(json.dumps({"name": name, "cases": cases}))
        self.infos.append(SimpleNamespace(filename=filename))

    def names(self):
        return [c[0] for c in self.calls]


@pytest.fixture
def world(monkeypatch, tmp_path):
    return World(monkeypatch, tmp_path)


def run(args=()):
    return CliRunner().invoke(retrieve, list(args))


def test_command_object_and_help():
    assert isinstance(retrieve, click.Command) and retrieve.name == "retrieve"
    assert retrieve.callback.__name__ == "retrieve" and retrieve.callback.__doc__ is None
    (verbose,) = retrieve.params
    assert (verbose.name, verbose.opts, verbose.is_flag) == ("verbose", ["-v", "--verbose"], True)
    result = run(["--help"])
    assert (result.exit_code, result.output) == (0, HELP)


def test_a_run_lists_every_case(world):
    world.test_set("other.json", "Other", [])
    world.test_set("set.json", "Marlpit", [{"id": 7, "question": "Where?"}, {"id": "b", "question": "What?"}])
    world.docs["Where?"] = [doc(label="code", source="a.py"), doc(source="b.py"), doc(label="vec")]
    result = run()
    assert result.exit_code == 0, result.output
    assert result.output == (
        "Use test_set: set.json\n"
        "Source path: /checkout\n"
        ">>>>> 7: Where?\n"
        "  - [code] a.py\n"
        "  - [None] b.py\n"
        "  - [vec] None\n"
        "\n"
        ">>>>> b: What?\n"
        "\n")
    embeddings = retrieve_module.HuggingFaceEmbeddings
    assert world.calls == [
        ("select", ("Select a test set.",), [("choices", ["other.json", "set.json"])]),
        ("text", ("Enter path to source of a repository for the test set set.json: ",), []),
        ("reuse", (), [("source_name", "OSS_[tollen][incubator-marlpit]"), ("embedding_cls", embeddings)]),
        ("from_repo", ("/checkout",), []),
        ("store.as_retriever", (), [("search_type", "similarity"), ("search_kwargs", {"k": 50})]),
        ("code.as_retriever", (), []),
        ("MultiRetrievers", (), [("retrievers", ["store-retriever", "code-retriever"])]),
        ("get_relevant_documents", ("Where?",), []),
        ("get_relevant_documents", ("What?",), []),
    ]


def test_green_lines_and_verbose_changes_nothing(world):
    world.test_set("set.json", "X", [{"id": 1, "question": "Q"}])
    plain = CliRunner().invoke(retrieve, [], color=True)
    world.answers = ["set.json", "/checkout"]
    verbose = CliRunner().invoke(retrieve, ["-v"], color=True)
    assert plain.output == verbose.output
    assert plain.output.startswith("\x1b[32mUse test_set: set.json\x1b[0m\n\x1b[32mSource path: /checkout\x1b[0m\n")


@pytest.mark.parametrize("name, collection", [
    ("Marlpit", "OSS_[tollen][incubator-marlpit]"),
    ("LangChainSet", "OSS_[orvane][langchain]"),
    ("marlpit", ""), ("Marlpit ", ""), ("langchainset", ""), ("Mivra", ""),
])
def test_collection_name_by_test_set_name(world, name, collection):
    world.test_set("set.json", name, [])
    result = run()
    assert result.output == "Use test_set: set.json\nSource path: /checkout\n"
    (reuse,) = [c for c in world.calls if c[0] == "reuse"]
    assert reuse[2][0] == ("source_name", collection)


def test_cancelled_prompts_are_handed_on(world):
    world.test_set("set.json", "X", [])
    world.answers = [None]
    result = run()
    assert result.output == "Use test_set: None\n"
    assert isinstance(result.exception, TypeError) and world.names() == ["select"]
    world.answers = ["set.json", None]
    world.calls.clear()
    result = run()
    assert result.output.endswith("Source path: None\n")
    assert ("from_repo", (None,), []) in world.calls and world.names().index("reuse") < world.names().index("from_repo")


@pytest.mark.parametrize("failing, shown_cases", [("reuse", 0), ("from_repo", 0), ("get_relevant_documents", 0)])
def test_failures_reach_the_caller(world, failing, shown_cases):
    world.test_set("set.json", "X", [{"id": 1, "question": "Q"}])
    world.fail = failing
    result = run()
    assert isinstance(result.exception, RuntimeError) and str(result.exception) == failing + " failed"
    assert result.output.count(">>>>>") == shown_cases
    if failing == "from_repo":
        assert world.names()[-2:] == ["reuse", "from_repo"]


def test_with_the_real_outside_modules(monkeypatch, tmp_path):
    """Built-in test set, local store and code index for real (a model-free embedding)."""
    from mivra.evaluation.qa.util import get_test_set_infos
    from mivra.lorekeep.store.qdrant import HashingEmbeddings

    monkeypatch.setenv("MIVRA_QDRANT_PATH", str(tmp_path / "qdrant"))
    monkeypatch.setattr(retrieve_module, "HuggingFaceEmbeddings", HashingEmbeddings)
    checkout = make_checkout(tmp_path / "checkout")
    filenames = [i.filename for i in get_test_set_infos()]
    answers = [filenames[0], str(checkout)]
    offered = []

    def select(prompt, choices):
        offered.append(choices)
        return SimpleNamespace(ask=lambda: answers.pop(0))

    monkeypatch.setattr(retrieve_module, "questionary", SimpleNamespace(
        select=select, text=lambda prompt: SimpleNamespace(ask=lambda: answers.pop(0))))
    result = run()
    assert result.exit_code == 0, result.output
    assert offered == [filenames]
    assert ">>>>> 1: Which module loads the gitignore" in result.output
    assert "  - [code] mivra/lorekeep/tools/scope_rules.py\n" in result.output


def make_checkout(root):
    files = {
        "mivra/lorekeep/tools/scope_rules.py": "def load_gitignore_spec_from_file(path):\n    '''gitignore rules'''\n"
                                               "def load_submodule_spec_from_file(path): pass\n"
                                               "def load_gitlfs_spec_from_file(path): pass\n",
        "src/core/signature.hpp": "// argument checks for every function\n",
        "requirements-embed.txt": "sentence-transformers\n",
    }
    for rel, text in files.items():
        (root / rel).parent.mkdir(parents=True, exist_ok=True)
        (root / rel).write_text(text)
    return root


# --------------------------------------------------------------------------
# a person at a terminal, through the command group
# --------------------------------------------------------------------------

class Terminal:
    """A tmux server of our own (private socket) running one command per window."""

    def __init__(self, env):
        self.socket = "mivra-test-" + uuid.uuid4().hex[:8]
        self.env = env

    def tmux(self, *args):
        return subprocess.run(["tmux", "-L", self.socket, *args], check=True, capture_output=True,
                              text=True, env=self.env, timeout=30).stdout

    def start(self, name, command):
        shell_line = command + '; echo "EXIT=$?"; sleep 120'
        self.tmux("new-session", "-d", "-s", name, "-x", "160", "-y", "50", shell_line)

    def screen(self, name):
        return self.tmux("capture-pane", "-p", "-J", "-S", "-2000", "-t", name)

    def wait_for(self, name, text, timeout=90):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            screen = self.screen(name)
            if text in screen:
                return screen
            time.sleep(0.2)
        raise AssertionError(f"{text!r} not shown; the screen:\n{self.screen(name)}")

    def keys(self, name, *keys):
        self.tmux("send-keys", "-t", name, *keys)

    def stop(self):
        subprocess.run(["tmux", "-L", self.socket, "kill-server"], capture_output=True, timeout=30)


@pytest.mark.skipif(shutil.which("tmux") is None, reason="tmux is not installed")
def test_both_commands_in_a_real_terminal(tmp_path):
    tree = os.environ.get("MIVRA_TREE", str(Path(__file__).resolve().parents[1] / "build" / "tree"))
    env = {k: v for k, v in os.environ.items() if not k.startswith("TMUX")}
    env.update(PYTHONPATH=tree, MIVRA_QDRANT_PATH=str(tmp_path / "qdrant"),
               TERM="xterm-256color", HOME=str(tmp_path))
    env.setdefault("TIKTOKEN_CACHE_DIR", os.environ.get("TIKTOKEN_CACHE_DIR", ""))
    checkout = make_checkout(tmp_path / "checkout")
    report = tmp_path / "report.json"
    from test_resume import write_report
    write_report(report)
    python = sys.executable
    term = Terminal(env)
    try:
        term.start("retrieve", f"cd {tmp_path} && {python} -m mivra_cli retrieve")
        term.wait_for("retrieve", "Select a test set.")
        term.keys("retrieve", "Enter")
        # (the pane drops the blank at the end of the prompt)
        term.wait_for("retrieve", "Enter path to source of a repository for the test set mivra.json:")
        term.keys("retrieve", "-l", str(checkout))
        term.keys("retrieve", "Enter")
        screen = term.wait_for("retrieve", "EXIT=")
        assert "EXIT=0" in screen, screen
        assert "Use test_set: mivra.json" in screen and f"Source path: {checkout}" in screen
        assert ">>>>> 1: Which module loads the gitignore, submodule and git-lfs rules of a work tree?" in screen
        assert "  - [code] mivra/lorekeep/tools/scope_rules.py" in screen
        assert ">>>>> 5: How does the resume command" in screen

        out = tmp_path / "out.json"
        term.start("resume", f"{python} -m mivra_cli resume {report} -o {out} -v")
        screen = term.wait_for("resume", "EXIT=")
        assert "EXIT=0" in screen and "1 of 3 cases done; 2 to go" in screen, screen
        assert len(json.loads(out.read_text())["results"]) == 3
        assert len(json.loads(report.read_text())["results"]) == 1
    finally:
        term.stop()
