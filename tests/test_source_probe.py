"""The single-file review and its reply parser, through the installed module,
against the local model server."""
import string

import pytest
from hypothesis import given, settings, strategies as st
from langchain.chains import LLMChain
from langchain.chat_models import ChatOpenAI
from langchain.llms import OpenAIChat
from langchain.prompts import PromptTemplate
from langchain.prompts.chat import ChatPromptTemplate, HumanMessagePromptTemplate
from loguru import logger

import tiktoken
from fixtures_model_server import model_server  # noqa: F401
from mivra.lorekeep.assistants import source_probe as sp
from source_probe_support import record_chains, tokens_text
from source_probe_support import FILES, INSIGHT, KNOWLEDGE, RELEVANT, SUFFICIENT, TOKENS, random_reply, \
    reference_parse

PLACEHOLDERS = {"question", "accumulated_knowledge_section", "file_path", "file_content"}
NO_KNOWLEDGE = "No accumulated knowledge yet."


@pytest.fixture
def chains(monkeypatch):
    """Every chain the module builds, with the arguments its run got."""
    return record_chains(monkeypatch, sp)


@pytest.fixture
def info_lines():
    lines = []
    sink = logger.add(lambda m: lines.append((m.record["level"].name, m.record["message"])), level="DEBUG")
    yield lines
    logger.remove(sink)


def sent_prompt(server):
    (rec,) = server.requests
    assert rec.route == "/chat/completions"
    (message,) = rec.body["messages"]
    assert message["role"] == "user"
    return rec.body, message["content"]


# -- module objects -----------------------------------------------------------


def test_prompts_and_documentation():
    for prompt, size, lines, heading in [(sp.code_prompt, 1217, 23, "source code"), (sp.doc_prompt, 982, 18, "file")]:
        assert len(prompt) == size and prompt.startswith("\n") and prompt.endswith("\n")
        assert prompt.count("\n") == lines + 1
        assert {f for _, f, _, _ in string.Formatter().parse(prompt) if f} == PLACEHOLDERS
        assert prompt.count("{") == prompt.count("}") == 4
        assert f"review the presented {heading}, determine" in prompt
        assert "Given the question: '{question}',\nand the accumulated knowledge: {accumulated_knowledge_section}\n" \
            in prompt
        assert "'{file_path}':\n\n```\n{file_content}\n```\n\n" in prompt
        for label in (INSIGHT, RELEVANT + "<yes or no>", KNOWLEDGE, SUFFICIENT + "<yes or no>"):
            assert "\n" + label in prompt
    assert sp.code_prompt.endswith("\n" + TOKENS + "\n- <token name> | <why>\n- <another token name> | <why>\n"
                                   "...(continue in this format for each token)\n")
    assert 'By "tokens", we refer to specific variables, functions, and classes. Do not include characters ' \
           "such as ` or \" or ' in the token names.\n" in sp.code_prompt
    assert sp.doc_prompt.endswith("\n" + FILES + "<a comma-separated list of absolute file paths, example: "
                                  "lib/index.js,package/xxx/init.py>\n")
    assert FILES not in sp.code_prompt and TOKENS not in sp.doc_prompt

    doc = sp.source_probe.__doc__
    assert len(doc) == 436 and doc.count("\n") == 10 and doc.endswith("\n    ")
    assert doc.startswith("Analyze source code according to a given objective.\n\n    Args:\n")
    assert "        accumulated_knowledge (Optional[str]): The accumulated knowledge from previous code analysis.\n" \
           "\n    Returns:\n        str: The result of the code analysis\n    " in doc
    assert sp.parse_source_probe_output.__doc__ is None


def test_module_names():
    import re
    import typing

    from mivra.lorekeep.tools.retrieve_file_content import retrieve_file_content
    from mivra.util.misc import is_source_code

    assert sp.re is re and sp.Optional is typing.Optional and sp.tiktoken is tiktoken
    assert (sp.LLMChain, sp.ChatOpenAI, sp.PromptTemplate) == (LLMChain, ChatOpenAI, PromptTemplate)
    assert (sp.ChatPromptTemplate, sp.HumanMessagePromptTemplate) == (ChatPromptTemplate, HumanMessagePromptTemplate)
    assert sp.OpenAI.__module__ == "langchain.llms.openai" and sp.OpenAI.__name__ == "OpenAI"
    assert sp.logger is logger
    assert sp.retrieve_file_content is retrieve_file_content and sp.is_source_code is is_source_code


# -- argument checks ----------------------------------------------------------


@pytest.mark.parametrize("call, message", [
    (lambda: sp.source_probe(1, "a.py", "."), "Argument 'question' has incorrect type (expected str, got int)"),
    (lambda: sp.source_probe("q", None, "."), "Argument 'file_path' has incorrect type (expected str, got NoneType)"),
    (lambda: sp.source_probe("q", "a.py", b"."), "Argument 'root_path' has incorrect type (expected str, got bytes)"),
    (lambda: sp.source_probe("q", "a.py", ".", 3),
     "Argument 'accumulated_knowledge' has incorrect type (expected str, got int)"),
    (lambda: sp.source_probe("q", "a.py", ".", "", None),
     "Argument 'model_name' has incorrect type (expected str, got NoneType)"),
    (lambda: sp.source_probe("q", "a.py"), "source_probe() takes at least 3 positional arguments (2 given)"),
    (lambda: sp.source_probe("q", "a.py", ".", "", "gpt-4", 1),
     "source_probe() takes at most 5 positional arguments (6 given)"),
    (lambda: sp.source_probe("q", "a.py", ".", model="gpt-4"),
     "source_probe() got an unexpected keyword argument 'model'"),
    (lambda: sp.source_probe("q", "a.py", ".", question="q"),
     "source_probe() got multiple values for keyword argument 'question'"),
    (lambda: sp.parse_source_probe_output(None),
     "Argument 'output' has incorrect type (expected str, got NoneType)"),
    (lambda: sp.parse_source_probe_output(), "parse_source_probe_output() takes exactly 1 positional argument (0 given)"),
])
def test_argument_checks(monkeypatch, call, message):
    monkeypatch.setattr(sp, "retrieve_file_content", lambda **kw: pytest.fail("read before the checks"))
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


# -- the review ---------------------------------------------------------------


@pytest.mark.parametrize("model", ["gpt-4", "gpt-3.5-turbo-instruct"])
@pytest.mark.parametrize("name, prompt", [("pkg/mod.py", "code_prompt"), ("docs/notes.md", "doc_prompt")])
def test_review_builds_the_model_branch_and_sends_the_file(model_server, chains, tmp_path, model, name, prompt):
    (tmp_path / name).parent.mkdir(parents=True)
    (tmp_path / name).write_text("def f():\n    return {1: 2}\n")
    model_server.script(["Insight: reply as it came  \n"])

    reply = sp.source_probe("Where is f?", name, str(tmp_path), "knows x", model)

    assert reply == "Insight: reply as it came  \n"
    (chain, args, kwargs), = chains
    assert kwargs == {} and len(args) == 1
    values = args[0]
    assert list(values) == ["question", "file_content", "file_path", "accumulated_knowledge_section"]
    assert values == {"question": "Where is f?", "file_content": "def f():\n    return {1: 2}\n",
                      "file_path": name, "accumulated_knowledge_section": "\n\nknows x\n\n"}
    template = getattr(sp, prompt)
    if model == "gpt-4":
        assert type(chain.llm) is ChatOpenAI
        assert (chain.llm.model_name, chain.llm.temperature) == ("gpt-4", 0.1)
        assert type(chain.prompt) is ChatPromptTemplate
        (message,) = chain.prompt.messages
        assert type(message) is HumanMessagePromptTemplate
        inner = message.prompt
        assert inner.input_variables == ["question", "file_path", "file_content", "accumulated_knowledge_section"]
    else:
        # The toolkit hands a "gpt-3.5-turbo..." completion client to its chat
        # wrapper, which keeps temperature and max_tokens as model keywords.
        assert type(chain.llm) is OpenAIChat
        assert chain.llm.model_name == "gpt-3.5-turbo-instruct"
        assert chain.llm.model_kwargs == {"temperature": 0.1, "max_tokens": -1}
        inner = chain.prompt
        assert type(inner) is PromptTemplate
        assert inner.input_variables == ["question", "file_content", "file_path", "accumulated_knowledge_section"]
    assert inner.template == template
    body, text = sent_prompt(model_server)
    assert body["model"] == model
    assert text == template.format(**values)
    assert f"'{name}':\n\n```\ndef f():\n    return {{1: 2}}\n\n```" in text


@pytest.mark.parametrize("knowledge, section", [
    ("", NO_KNOWLEDGE), (None, NO_KNOWLEDGE), ("word", "\n\nword\n\n"), ("  ", "\n\n  \n\n"),
])
def test_knowledge_section(model_server, tmp_path, knowledge, section):
    (tmp_path / "a.py").write_text("x = 1\n")
    sp.source_probe("q", "a.py", str(tmp_path), knowledge)
    _, text = sent_prompt(model_server)
    assert f"and the accumulated knowledge: {section}\nConsider the following" in text


def test_defaults_are_empty_knowledge_and_gpt_4(model_server, chains, tmp_path):
    (tmp_path / "a.py").write_text("")  # an empty file is reviewed too
    assert sp.source_probe(question="q", file_path="a.py", root_path=str(tmp_path)).startswith("Summary:")
    (chain, (values,), _), = chains
    assert values["accumulated_knowledge_section"] == NO_KNOWLEDGE and values["file_content"] == ""
    assert chain.llm.model_name == "gpt-4"


@pytest.mark.parametrize("model, fits", [("gpt-4", 7200), ("gpt-3.5-turbo-instruct", 3600)])
def test_budget_counts_the_file_only(model_server, tmp_path, info_lines, model, fits):
    (tmp_path / "fits.py").write_text(tokens_text(fits))
    (tmp_path / "over.py").write_text(tokens_text(fits + 1))

    # the prompt around the file goes far over the budget: still sent
    assert sp.source_probe("q " * 5000, "fits.py", str(tmp_path), "k " * 5000, model).startswith("Summary:")
    assert len(model_server.requests) == 1

    assert sp.source_probe("q", "over.py", str(tmp_path), None, model) is None
    assert len(model_server.requests) == 1
    assert info_lines == [("INFO", f"Skip source_probe: token budget exceeded. 'over.py' ({fits + 1})")]


def test_skip_line_shows_the_path_as_passed(tmp_path, info_lines, monkeypatch):
    monkeypatch.setenv("OPENAI_API_KEY", "sk-unused")
    monkeypatch.setattr(sp, "LLMChain", lambda **kw: pytest.fail("no chain for a skipped file"))
    (tmp_path / "{x}").mkdir()
    (tmp_path / "{x}" / "big.py").write_text(tokens_text(7201))
    assert sp.source_probe("q", "./{x}/big.py", str(tmp_path)) is None
    assert info_lines == [("INFO", "Skip source_probe: token budget exceeded. './{x}/big.py' (7201)")]


@pytest.mark.parametrize("model", ["GPT-4", "gpt-4 ", "gpt-3.5-turbo", "", "gpt-3.5-turbo-instruct\n"])
def test_unsupported_model_after_read_and_classification(tmp_path, monkeypatch, model):
    calls = []
    monkeypatch.setattr(sp, "retrieve_file_content", lambda **kw: calls.append(("read", kw)) or "text")
    monkeypatch.setattr(sp, "is_source_code", lambda p, **kw: calls.append(("classify", p, kw)) or True)
    for name in ("ChatOpenAI", "OpenAI", "PromptTemplate", "LLMChain"):
        monkeypatch.setattr(sp, name, lambda **kw: pytest.fail("built for an unsupported model"))
    with pytest.raises(ValueError) as info:
        sp.source_probe("q", "a.py", "/r", model_name=model)
    assert str(info.value) == f"source_probe: model_name '{model}' is not supported"
    assert calls == [("read", {"file_path": "a.py", "root_path": "/r"}), ("classify", "a.py", {"only_code": True})]


def test_failures_reach_the_caller(model_server, tmp_path, info_lines):
    # a missing file reports the read failure, even with a bad model name
    with pytest.raises(FileNotFoundError):
        sp.source_probe("q", "missing.py", str(tmp_path), "", "nope")
    (tmp_path / "a.py").write_text("x\n")
    with pytest.raises(ValueError, match="outside the root"):
        sp.source_probe("q", "../a.py", str(tmp_path / "sub"))
    import openai

    model_server.fail_next(400)  # a client error: the toolkit does not retry it
    with pytest.raises(openai.error.InvalidRequestError):
        sp.source_probe("q", "a.py", str(tmp_path))
    model_server.fail_next(401)
    with pytest.raises(openai.error.AuthenticationError):
        sp.source_probe("q", "a.py", str(tmp_path), model_name="gpt-3.5-turbo-instruct")
    assert info_lines == []


def test_result_must_be_text(tmp_path, monkeypatch):
    class OddChain(LLMChain):
        def run(self, *args, **kwargs):
            return 5

    monkeypatch.setattr(sp, "LLMChain", OddChain)
    monkeypatch.setenv("OPENAI_API_KEY", "sk-unused")
    (tmp_path / "a.py").write_text("x\n")
    with pytest.raises(TypeError) as info:
        sp.source_probe("q", "a.py", str(tmp_path))
    assert str(info.value) == "Expected unicode, got int"


# -- the reply parser ---------------------------------------------------------

H = TOKENS + "\n"


@pytest.mark.parametrize("reply, field, expected", [
    # answers after the relevance label
    (RELEVANT + "Yes", 1, True), (RELEVANT + "YES.", 1, True), (RELEVANT + "yes, and more words", 1, True),
    (RELEVANT + "no", 1, False), (RELEVANT + "not at all", 1, False), (RELEVANT + "maybe", 1, None),
    (RELEVANT + "  yes", 1, None), (RELEVANT.rstrip() + "yes", 1, None),
    (RELEVANT + "maybe\n" + RELEVANT.upper() + "yes", 1, True),  # the search goes on past a failed answer
    (RELEVANT + "yeſ", 1, False),  # matches ("ſ" is an "s" to the matcher) but is not "yes" in lower case
    (SUFFICIENT + "NO", 5, False), (SUFFICIENT + "yes", 5, True), ("", 5, None),
    # insight label
    ("insight: lower", 0, "lower"), ("Insight:none", 0, None), ("Insight: ", 0, ""),
    ("Some words Insight: middle\nInsight: second", 0, "middle"),
    ("ınsıght: dotless", 0, "dotless"), ("İNSİGHT: dotted", 0, "dotted"), ("INſIGHT: long s", 0, "long s"),
    ("Insïght: near miss", 0, None),
    ("Insight: a\r\nUpdated Accumulated Knowledge: b\r\nmore", 0, "a\r"),
    ("Insight: a\r\nUpdated Accumulated Knowledge: b\r\nmore", 4, "b\r"),
    (KNOWLEDGE + "only\nthis line", 4, "only"),
    # tokens
    (H + "- name | reason", 3, [("name", "reason")]),
    (H + "--- name|reason\n- a | b | c\n* star | kept\n- no bar\n -  \n|", 3,
     [("name", "reason"), ("a", "b | c"), ("* star", "kept"), ("", "")]),
    (TOKENS + " - first | one\n- second | two", 3, [("? - first", "one"), ("second", "two")]),
    (TOKENS[:-2] + "?\n- a | b", 3, [("a", "b")]),
    (TOKENS.upper()[:-2] + "Y\r\n- a | b\r\n", 3, [("a", "b")]),
    (H + "- a | b\n" + KNOWLEDGE + "k | tail", 3, [("a", "b"), (KNOWLEDGE + "k", "tail")]),
    ("Insight: doc reply\n" + FILES + "a.py", 3, []),
    ("Insight: code reply\n" + H + "- a | b", 2, []),
])
def test_parser_cases(reply, field, expected):
    assert sp.parse_source_probe_output(reply)[field] == expected
    assert reference_parse(reply, sp.is_source_code)[field] == expected


def test_recommended_files_are_tested_untrimmed_and_kept_trimmed(monkeypatch):
    seen = []
    monkeypatch.setattr(sp, "is_source_code", lambda *a, **kw: seen.append((a, kw)) or not a[0].endswith("md"))
    reply = "Insight: x\r\n" + FILES + "a.py, b.py ,c.md,,\tz.py\r\n"
    result = sp.parse_source_probe_output(output=reply)
    assert result[2] == ["a.py", "b.py", "", "z.py"]
    assert seen == [(("a.py",), {}), ((" b.py ",), {}), (("c.md",), {}), (("",), {}), (("\tz.py\r",), {})]
    assert result == ("x\r", None, ["a.py", "b.py", "", "z.py"], [], None, None)


def test_parser_lets_is_source_code_errors_through(monkeypatch):
    def broken(path):
        raise OSError("classifier down")

    monkeypatch.setattr(sp, "is_source_code", broken)
    with pytest.raises(OSError, match="classifier down"):
        sp.parse_source_probe_output(FILES + "a.py")
    assert sp.parse_source_probe_output(H + "- a | b")[3] == [("a", "b")]  # no call without the files line


def recording(accept):
    calls = []

    def is_source_code(path, only_code=False):
        calls.append((path, only_code))
        return accept(path)

    return is_source_code, calls


FRAGMENTS = [INSIGHT, RELEVANT, FILES, TOKENS, KNOWLEDGE, SUFFICIENT, INSIGHT.upper(), TOKENS.lower()[:-2],
             "yes", "No", "yeſ", "\n", "\r\n", "\r", ",", "|", "-", "- ", "* ", " ", "\t", "\xa0", "\x85", "\u2028",
             "a.py", "b.md", "ı", "İ", "ſ", "\u212a", "ß", "é", "日本", "😀", "?", "y", "Y"]


@settings(max_examples=400, deadline=None)
@given(st.one_of(
    st.randoms(use_true_random=False).map(random_reply),
    st.lists(st.sampled_from(FRAGMENTS) | st.text(max_size=3), max_size=40).map("".join),
))
def test_parser_matches_the_hosts_re(reply):
    mine, my_calls = recording(lambda p: "py" in p or not p.strip())
    theirs, their_calls = recording(lambda p: "py" in p or not p.strip())
    original = sp.is_source_code
    sp.is_source_code = mine
    try:
        got = sp.parse_source_probe_output(reply)
    finally:
        sp.is_source_code = original
    assert got == reference_parse(reply, theirs)
    assert my_calls == their_calls
    for field in (0, 4):
        assert got[field] is None or type(got[field]) is str
