"""The single-question judge, run against the local model server."""
import importlib

import pytest

from fixtures_model_server import model_server, tiktoken_cl100k  # noqa: F401

MODULE = "mivra.evaluation.qa.evaluator.llm_helper.lone_verdict"

TEMPLATE_LINES = [
    "{{~#system~}}",
    "{{llm.default_system_prompt}}",
    "{{~/system}}",
    "",
    "{{#user~}}",
    "Please answer a question about a text with YES, NO.",
    "---",
    "QUESTION: {{question}}",
    "TEXT: {{input}}",
    "---",
    "Please provide a response even if the answer is not clear, and make sure the response consists of a "
    "single word, either YES or NO.",
    "{{~/user}}",
    "",
    "{{#assistant~}}",
    "{{gen 'answer' temperature=0 max_tokens=1}}",
    "{{~/assistant~}}",
    "",
    "{{#if (equal answer explain_token)~}}",
    "{{~#user~}}",
    "Please provide a reason for your answer.",
    "{{~/user}}",
    "{{#assistant~}}",
    "{{gen 'explanation' temperature=0 max_tokens=200}}",
    "{{~/assistant~}}",
    "{{/if}}'",
]


@pytest.fixture
def lv(tiktoken_cl100k):  # noqa: F811
    return importlib.import_module(MODULE)


def chat_requests(server):
    return [r.body for r in server.requests_to("/chat/completions")]


def test_template_is_built_once_with_the_explain_token_no(lv):
    text = lv.classify_single.text
    assert text == "\n" + "".join(line + "\n" for line in TEMPLATE_LINES) + "\n"
    assert (len(text), text.count("\n"), text[-3:]) == (586, 27, "'\n\n")
    assert lv.classify_single["explain_token"] == "NO"


def test_signature_and_argument_check(lv, model_server):  # noqa: F811
    assert lv.lone_verdict.__doc__ is None
    with pytest.raises(TypeError, match=r"^Argument 'text' has incorrect type \(expected str, got NoneType\)$"):
        lv.lone_verdict("Is it?", None)
    with pytest.raises(TypeError, match=r"takes at least 2 positional arguments \(1 given\)"):
        lv.lone_verdict("Is it?")
    with pytest.raises(TypeError, match=r"takes at most 4 positional arguments \(5 given\)"):
        lv.lone_verdict("q", "t", "NO", True, 1)
    assert model_server.requests == []


@pytest.mark.parametrize("replies, explain_token, verdict, asked_reason", [
    (["YES"], "NO", (True, ""), False),
    (["NO", "The text says blue."], "NO", (False, "The text says blue."), True),
    (["Yes"], "NO", (False, ""), False),
    (["yes"], "NO", (False, ""), False),
    (["YES", "It says so."], "YES", (True, "It says so."), True),
    (["NO"], "YES", (False, ""), False),
    (["Yes", "Unsure."], "Yes", (False, "Unsure."), True),
])
def test_verdicts_from_the_model(lv, model_server, replies, explain_token, verdict, asked_reason):  # noqa: F811
    model_server.script(replies)
    result = lv.lone_verdict("Is the sky red?", "The sky is blue.", explain_token=explain_token)
    assert result == verdict and type(result[0]) is bool
    bodies = chat_requests(model_server)
    assert len(bodies) == (2 if asked_reason else 1)
    first = bodies[0]
    assert (first["max_tokens"], first["temperature"]) == (1, 0)
    assert [m["role"] for m in first["messages"]] == ["system", "user"]
    assert first["messages"][0]["content"] == "You are a helpful assistant."
    assert first["messages"][1]["content"] == (
        "Please answer a question about a text with YES, NO.\n---\nQUESTION: Is the sky red?\n"
        "TEXT: The sky is blue.\n---\n" + TEMPLATE_LINES[10])
    if asked_reason:
        second = bodies[1]
        assert (second["max_tokens"], second["temperature"]) == (200, 0)
        assert second["messages"][2:] == [{"role": "assistant", "content": replies[0]},
                                          {"role": "user", "content": "Please provide a reason for your answer."}]


def test_question_is_handed_on_as_it_is(lv, model_server):  # noqa: F811
    model_server.script(["YES"])
    assert lv.lone_verdict(42, "forty-two") == (True, "")
    assert "QUESTION: 42\nTEXT: forty-two" in chat_requests(model_server)[0]["messages"][1]["content"]


def test_model_failure_reaches_the_caller(lv, model_server, capsys):  # noqa: F811
    openai = pytest.importorskip("openai")
    model_server.fail_next(500)
    with pytest.raises(openai.error.APIError, match="injected failure"):
        lv.lone_verdict("q", "t")


class Recorder:
    def __init__(self, result):
        self.calls, self.result = [], result

    def __call__(self, *args, **kwargs):
        self.calls.append((args, list(kwargs.items())))
        return self.result


@pytest.mark.parametrize("result, verdict", [
    ({"answer": "YES"}, (True, "")),
    ({"answer": "NO", "explanation": None}, (False, "")),
    ({"answer": "NO", "explanation": ""}, (False, "")),
    ({"answer": "NO", "explanation": "why"}, (False, "why")),
])
def test_program_keywords_and_result_reading(lv, monkeypatch, result, verdict):
    rec = Recorder(result)
    monkeypatch.setattr(lv, "classify_single", rec)
    assert lv.lone_verdict("q", "t") == verdict
    assert rec.calls == [((), [("question", "q"), ("input", "t"), ("silent", True), ("explain_token", "NO")])]


def test_result_without_answer_raises_key_error(lv, monkeypatch):
    monkeypatch.setattr(lv, "classify_single", Recorder({"explanation": "x"}))
    with pytest.raises(KeyError, match="answer"):
        lv.lone_verdict("q", "t")
