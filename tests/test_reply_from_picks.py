"""The answer from picked files, through the installed module, against the
local model server."""
import pathlib
import string

import pytest
from langchain.chains import LLMChain
from langchain.chat_models import ChatOpenAI
from langchain.prompts import PromptTemplate
from langchain.prompts.chat import ChatPromptTemplate, HumanMessagePromptTemplate

import tiktoken
from fixtures_model_server import model_server  # noqa: F401
from mivra.lorekeep.assistants import reply_from_picks as rp
from source_probe_support import record_chains, tokens_text

ANSWER_PROMPT = (
    "\nI have analyzed the codebase and found the following relevant files:\n\n{recommended_files}\n\n"
    "The contents of these files are as follows:\n\n{file_contents}\n\nBased on the accumulated knowledge:\n\n"
    "{accumulated_knowledge}\n\nCan you provide an answer to the question: {question}"
)


@pytest.fixture
def repo(tmp_path):
    """Files named by their token counts: t0, t1, t5, t7195, t7200, t7201."""
    for n in (0, 1, 5, 7195, 7200, 7201):
        (tmp_path / f"t{n}").write_text(tokens_text(n))
    return tmp_path


@pytest.fixture
def reads(monkeypatch):
    """The entries read, in order, through the real reader."""
    seen = []
    real = rp.retrieve_file_content

    def recording(**kwargs):
        seen.append(kwargs)
        return real(**kwargs)

    monkeypatch.setattr(rp, "retrieve_file_content", recording)
    return seen


@pytest.fixture
def chains(monkeypatch):
    """Every chain the module builds, with the arguments its run got."""
    return record_chains(monkeypatch, rp)


def sent_prompt(server):
    (rec,) = server.requests
    (message,) = rec.body["messages"]
    assert rec.route == "/chat/completions" and rec.body["model"] == "gpt-4" and message["role"] == "user"
    return message["content"]


def test_documentation_and_names():
    doc = rp.reply_from_picks.__doc__
    assert len(doc) == 490 and doc.count("\n") == 11 and doc.startswith("\n    Retrieve file content and calculate")
    assert "        recommended_files (List[str]): the path need to be read. Use ',' to split if pass str\n" in doc
    assert doc.endswith("    Returns:\n        str: the answer\n    ")
    assert len(ANSWER_PROMPT) == 269
    assert {f for _, f, _, _ in string.Formatter().parse(ANSWER_PROMPT) if f} == {
        "recommended_files", "file_contents", "accumulated_knowledge", "question"}
    assert (rp.LLMChain, rp.ChatOpenAI, rp.PromptTemplate) == (LLMChain, ChatOpenAI, PromptTemplate)
    assert (rp.ChatPromptTemplate, rp.HumanMessagePromptTemplate) == (ChatPromptTemplate, HumanMessagePromptTemplate)
    assert rp.tiktoken is tiktoken and not hasattr(rp, "OpenAI") and not hasattr(rp, "logger")


def test_answer_from_the_files_that_fit(model_server, chains, repo, reads):
    model_server.script(["the answer"])
    files = ["t5", "t1", "t7200", "t0", "t1"]

    answer, used = rp.reply_from_picks("How?", str(repo), files, "known so far")

    assert (answer, used) == ("the answer", ["t5", "t1"])
    assert used is not files
    # "t7200" goes over 7200.0 with the six tokens before it: the loop stops there
    assert reads == [{"file_path": f, "root_path": str(repo)} for f in ("t5", "t1", "t7200")]
    (chain, args, kwargs), = chains
    assert kwargs == {} and len(args) == 1
    values = args[0]
    assert list(values) == ["recommended_files", "file_contents", "accumulated_knowledge", "question"]
    assert values["recommended_files"] is files
    contents = "\n\nFile: t5\nContent:\n" + tokens_text(5) + "\n\nFile: t1\nContent:\na"
    assert values == {"recommended_files": files, "file_contents": contents,
                      "accumulated_knowledge": "known so far", "question": "How?"}
    assert type(chain.llm) is ChatOpenAI and (chain.llm.model_name, chain.llm.temperature) == ("gpt-4", 0.1)
    assert type(chain.prompt) is ChatPromptTemplate
    (message,) = chain.prompt.messages
    assert type(message) is HumanMessagePromptTemplate
    assert message.prompt.template == ANSWER_PROMPT
    assert message.prompt.input_variables == ["recommended_files", "file_contents", "accumulated_knowledge", "question"]
    assert sent_prompt(model_server) == ANSWER_PROMPT.format(
        recommended_files="['t5', 't1', 't7200', 't0', 't1']", file_contents=contents,
        accumulated_knowledge="known so far", question="How?")


@pytest.mark.parametrize("files, budget, used, read", [
    ([], 8000, [], []),
    (["t7201", "t0", "t1"], 8000, [], ["t7201"]),           # the first file is over: nothing after it is read
    (["t7195", "t5", "t0"], 8000, ["t7195", "t5", "t0"], None),  # exactly 7200 tokens fit
    (["t7195", "t5", "t1", "t0"], 8000, ["t7195", "t5"], ["t7195", "t5", "t1"]),
    (["t0", "t1"], 0, ["t0"], None),                      # no tokens fit in no budget
    (["t1", "t1"], 3, ["t1", "t1"], None),                # 2 <= 2.7
    (["t1", "t1", "t1"], 3, ["t1", "t1"], None),
    (["t5"], -1, [], None),
])
def test_budget(model_server, repo, reads, files, budget, used, read):
    result = rp.reply_from_picks("q", str(repo), files, "k", budget)
    assert result == ("Summary: reply to I have analyzed the codebase and", used)
    assert [r["file_path"] for r in reads] == (files if read is None else read)
    text = sent_prompt(model_server)
    assert "relevant files:\n\n" + repr(files) + "\n\nThe contents" in text
    if not used:
        assert "are as follows:\n\n\n\nBased on" in text


def test_prompt_shows_the_list_in_printed_form_and_values_unchanged(model_server, tmp_path):
    (tmp_path / "it's.py").write_text("x")
    (tmp_path / "b.py").write_text("y")
    files = ["it's.py", pathlib.Path("b.py")]  # entries are not examined: a path object is shown by its text
    _, used = rp.reply_from_picks(question="{q}?", root_path=str(tmp_path), recommended_files=files,
                                  accumulated_knowledge="", token_budget=8000)
    assert used == files and used[1] is files[1]
    text = sent_prompt(model_server)
    assert "files:\n\n[\"it's.py\", %r]\n\n" % files[1] in text
    assert "\n\nFile: it's.py\nContent:\nx\n\nFile: b.py\nContent:\ny\n\nBased on" in text
    assert text.endswith("Based on the accumulated knowledge:\n\n\n\nCan you provide an answer to the question: {q}?")


@pytest.mark.parametrize("call, message", [
    (lambda: rp.reply_from_picks("q", ".", ("a",), "k"),
     "Argument 'recommended_files' has incorrect type (expected list, got tuple)"),
    (lambda: rp.reply_from_picks("q", ".", "a,b", "k"),
     "Argument 'recommended_files' has incorrect type (expected list, got str)"),
    (lambda: rp.reply_from_picks("q", ".", [], "k", True),
     "Argument 'token_budget' has incorrect type (expected int, got bool)"),
    (lambda: rp.reply_from_picks("q", ".", [], "k", 8000.0),
     "Argument 'token_budget' has incorrect type (expected int, got float)"),
    (lambda: rp.reply_from_picks("q", ".", [], None),
     "Argument 'accumulated_knowledge' has incorrect type (expected str, got NoneType)"),
    (lambda: rp.reply_from_picks(None, ".", [], "k"),
     "Argument 'question' has incorrect type (expected str, got NoneType)"),
    (lambda: rp.reply_from_picks("q", ".", []), "reply_from_picks() takes at least 4 positional arguments (3 given)"),
    (lambda: rp.reply_from_picks("q", ".", [], "k", 1, 2),
     "reply_from_picks() takes at most 5 positional arguments (6 given)"),
    (lambda: rp.reply_from_picks("q", ".", [], "k", budget=1),
     "reply_from_picks() got an unexpected keyword argument 'budget'"),
])
def test_argument_checks(call, message, monkeypatch):
    monkeypatch.setattr(rp, "tiktoken", None)  # nothing of the body may run
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_failures_reach_the_caller(model_server, repo, reads):
    import openai

    with pytest.raises(FileNotFoundError):
        rp.reply_from_picks("q", str(repo), ["t1", "missing", "t5"], "k")
    assert [r["file_path"] for r in reads] == ["t1", "missing"]
    with pytest.raises(ValueError, match="'../t1' lies outside the root"):
        rp.reply_from_picks("q", str(repo / "t0.d"), ["../t1"], "k")
    assert model_server.requests == []
    model_server.fail_next(400)  # not retried by the toolkit
    with pytest.raises(openai.error.InvalidRequestError):
        rp.reply_from_picks("q", str(repo), ["t1"], "k")
