"""The local model server, driven through the real openai 0.x and langchain clients."""

from __future__ import annotations

import gc
import json
import math
import os
import signal
import subprocess
import sys
import threading
import time
import types
import urllib.request

import pytest

from fixtures_model_server import _HOST_TREE, model_server, tiktoken_cl100k  # noqa: F401

from localmodel import DUMMY_API_KEY, ModelServer

openai = pytest.importorskip("openai")
if openai.version.VERSION.split(".")[0] != "0":
    pytest.skip("these tests drive the openai 0.x client", allow_module_level=True)
pytest.importorskip("langchain")

from langchain.chains import LLMChain  # noqa: E402
from langchain.chat_models import ChatOpenAI  # noqa: E402
from langchain.embeddings import OpenAIEmbeddings  # noqa: E402
from langchain.llms import OpenAI  # noqa: E402
from langchain.prompts import PromptTemplate  # noqa: E402
from langchain.prompts.chat import (  # noqa: E402
    ChatPromptTemplate,
    HumanMessagePromptTemplate,
    SystemMessagePromptTemplate,
)


def make_chat(**kw):
    """ChatOpenAI as the project builds it, bounded so a broken server cannot stall a test."""
    kw.setdefault("temperature", 0.1)
    kw.setdefault("model_name", "gpt-4")
    kw.setdefault("request_timeout", 10)
    kw.setdefault("max_retries", 1)
    return ChatOpenAI(**kw)


def qa_chain(llm):
    prompt = ChatPromptTemplate.from_messages([
        SystemMessagePromptTemplate.from_template("You answer questions about a repository."),
        HumanMessagePromptTemplate.from_template("{question}"),
    ])
    return LLMChain(llm=llm, prompt=prompt)


def secret_free(server, *texts):
    """Neither the key nor an Authorization header survives anywhere we look."""
    for rec in server.requests:
        assert not any(h.lower() == "authorization" for h in rec.headers)
    haystack = repr(server.requests) + "".join(texts)
    assert DUMMY_API_KEY not in haystack


def exception_text(exc):
    parts = []
    while exc is not None:
        parts += [str(exc), repr(exc), repr(getattr(exc, "headers", "")), repr(getattr(exc, "http_body", ""))]
        exc = exc.__cause__ or exc.__context__
    return "\n".join(parts)


@pytest.fixture
def no_retry_wait(monkeypatch):
    """Make tenacity's back-off (4 s and up for langchain) instant; record what it asked for."""
    import tenacity.nap

    waits = []
    monkeypatch.setattr(tenacity.nap, "time", types.SimpleNamespace(sleep=waits.append))
    return waits


# -- chat completions ---------------------------------------------------------


class TestChat:
    def test_chain_predict_sends_the_conversation(self, model_server):
        answer = qa_chain(make_chat()).predict(question="Where is the parser defined?")

        assert answer == "Summary: reply to Where is the parser defined?"
        (rec,) = model_server.requests
        assert (rec.method, rec.path) == ("POST", "/v1/chat/completions")
        assert rec.has_authorization
        body = rec.body
        assert body["model"] == "gpt-4"
        assert body["temperature"] == 0.1
        assert [(m["role"], m["content"]) for m in body["messages"]] == [
            ("system", "You answer questions about a repository."),
            ("user", "Where is the parser defined?"),
        ]
        # what langchain 0.0.x adds on its own
        assert body["n"] == 1 and body["stream"] is False
        secret_free(model_server)

    def test_scripted_replies_are_used_in_order_then_the_responder_returns(self, model_server):
        model_server.script(["first answer", "second answer"])
        chain = qa_chain(make_chat())
        got = [chain.predict(question=q) for q in ("one", "two", "three words here")]
        assert got == ["first answer", "second answer", "Summary: reply to three words here"]

    def test_scripted_function_sees_the_request(self, model_server):
        model_server.script(lambda kind, req: "%s:%s:%s" % (kind, req["model"], req["messages"][-1]["content"]))
        assert qa_chain(make_chat(model_name="gpt-3.5-turbo")).predict(question="hi") == "chat:gpt-3.5-turbo:hi"

    @pytest.mark.parametrize("reply", [
        "plain words only",
        "  leading and trailing spaces  ",
        "line one\nline two\n\n  indented",
        "unicode ünïcødé — ok",
    ])
    def test_streamed_reply_reassembles_exactly(self, model_server, reply):
        model_server.script([reply])
        answer = qa_chain(make_chat(streaming=True)).predict(question="q")
        assert answer == reply
        assert model_server.requests[-1].body["stream"] is True

    def test_openai_module_defaults_reach_the_server(self, model_server):
        # Calls without explicit credentials use the module attributes that
        # openai 0.x read at import; the fixture must have repointed them.
        model_server.script(["module default", "streamed default"])
        resp = openai.ChatCompletion.create(model="gpt-4", messages=[{"role": "user", "content": "x"}],
                                            request_timeout=10)
        assert resp["object"] == "chat.completion"
        assert resp["model"] == "gpt-4"
        assert resp["choices"][0]["message"] == {"role": "assistant", "content": "module default"}
        assert resp["choices"][0]["finish_reason"] == "stop"
        assert resp["usage"]["total_tokens"] == resp["usage"]["prompt_tokens"] + resp["usage"]["completion_tokens"]

        chunks = list(openai.ChatCompletion.create(model="gpt-4", messages=[{"role": "user", "content": "x"}],
                                                   stream=True, request_timeout=10))
        assert {c["object"] for c in chunks} == {"chat.completion.chunk"}
        assert chunks[0]["choices"][0]["delta"]["role"] == "assistant"
        assert chunks[-1]["choices"][0]["finish_reason"] == "stop"
        assert "".join(c["choices"][0]["delta"].get("content", "") for c in chunks) == "streamed default"

    def test_stop_sequence_cuts_the_reply(self, model_server):
        model_server.script(["Answer: yes\nQuestion: next"])
        llm = make_chat()
        assert llm.predict("q", stop=["\nQuestion:"]) == "Answer: yes"
        assert model_server.requests[-1].body["stop"] == ["\nQuestion:"]


# -- text completions ---------------------------------------------------------


class TestCompletion:
    def test_llm_run_with_open_max_tokens(self, model_server, tiktoken_cl100k):
        import tiktoken

        llm = OpenAI(temperature=0.1, model_name="gpt-3.5-turbo-instruct", max_tokens=-1,
                     request_timeout=10, max_retries=1)
        prompt = PromptTemplate.from_template("Summarise the file {name}.")
        answer = LLMChain(llm=llm, prompt=prompt).run(name="main.cpp")

        assert answer == "Summary: reply to Summarise the file main.cpp."
        (rec,) = model_server.requests
        body = rec.body
        assert body["model"] == "gpt-3.5-turbo-instruct"
        assert body["temperature"] == 0.1
        if rec.path == "/v1/chat/completions":
            # langchain 0.0.238 turns every gpt-3.5-turbo* name into a chat
            # model and drops max_tokens=-1 instead of filling it in
            assert body["messages"] == [{"role": "user", "content": "Summarise the file main.cpp."}]
            assert "max_tokens" not in body
        else:
            assert rec.path == "/v1/completions"
            # a batch of prompts, max_tokens = the context left after the prompt
            assert body["prompt"] == ["Summarise the file main.cpp."]
            used = len(tiktoken.get_encoding("cl100k_base").encode("Summarise the file main.cpp."))
            assert body["max_tokens"] == 4096 - used
        secret_free(model_server)

    def test_batched_prompts_get_one_choice_each(self, model_server):
        model_server.script(lambda kind, req: "%s<%s>" % (kind, req["prompt"]))
        llm = OpenAI(model_name="davinci-002", max_tokens=16, request_timeout=10, max_retries=1)
        result = llm.generate(["alpha", "beta", "gamma"])
        assert [g[0].text for g in result.generations] == ["completion<alpha>", "completion<beta>", "completion<gamma>"]
        (rec,) = model_server.requests
        assert rec.path == "/v1/completions" and rec.body["prompt"] == ["alpha", "beta", "gamma"]

    @pytest.mark.parametrize("echo", [False, True])
    def test_streamed_completion(self, model_server, echo):
        model_server.script(["a streamed\ncompletion"])
        chunks = list(openai.Completion.create(model="gpt-3.5-turbo-instruct", prompt="P: ", stream=True,
                                               echo=echo, request_timeout=10))
        assert {c["object"] for c in chunks} == {"text_completion"}
        assert chunks[-1]["choices"][0]["finish_reason"] == "stop"
        text = "".join(c["choices"][0]["text"] for c in chunks)
        assert text == ("P: " if echo else "") + "a streamed\ncompletion"


# -- embeddings ---------------------------------------------------------------


def cosine(a, b):
    return sum(x * y for x, y in zip(a, b))


class TestEmbeddings:
    DOCS = [
        "the parser reads tokens from the lexer",
        "the lexer hands tokens to the parser",
        "build the wheel with cmake and ninja",
    ]

    def test_langchain_sends_token_ids_and_gets_unit_vectors(self, model_server, tiktoken_cl100k):
        emb = OpenAIEmbeddings(request_timeout=10, max_retries=1)
        vecs = emb.embed_documents(self.DOCS)

        assert [len(v) for v in vecs] == [64, 64, 64]
        assert all(math.isclose(cosine(v, v), 1.0, rel_tol=1e-5) for v in vecs)
        assert cosine(vecs[0], vecs[1]) > cosine(vecs[0], vecs[2]) + 0.2
        (rec,) = model_server.requests
        assert rec.path == "/v1/embeddings"
        body = rec.body
        assert body["model"] == "text-embedding-ada-002"
        # langchain tokenises itself and openai 0.x asks for base64 floats
        assert isinstance(body["input"], list) and len(body["input"]) == 3
        assert all(isinstance(ids, list) and ids and all(isinstance(t, int) for t in ids) for ids in body["input"])
        assert body["encoding_format"] == "base64"
        secret_free(model_server)

    def test_query_matches_the_same_document(self, model_server, tiktoken_cl100k):
        # langchain 0.0.238 sends a short query as text but documents as token
        # ids; both must land on the same vector or retrieval falls apart.
        emb = OpenAIEmbeddings(request_timeout=10, max_retries=1)
        (doc,) = emb.embed_documents([self.DOCS[1]])
        assert emb.embed_query(self.DOCS[1]) == pytest.approx(doc, abs=1e-6)
        assert emb.embed_query(self.DOCS[0]) != pytest.approx(doc, abs=1e-3)

    def test_token_ids_embed_like_their_text(self, model_server, tiktoken_cl100k):
        import tiktoken

        text = "Where is the parser defined?"
        ids = tiktoken.get_encoding("cl100k_base").encode(text)
        by_text, by_ids, by_id_lists = (
            openai.Embedding.create(model="m", input=value, encoding_format="float",
                                    request_timeout=10)["data"][0]["embedding"]
            for value in (text, ids, [ids])
        )
        assert by_ids == by_text and by_id_lists == by_text
        with ModelServer(token_decoder=None) as raw:
            as_ids = openai.Embedding.create(model="m", input=ids, encoding_format="float", api_base=raw.base_url,
                                             request_timeout=10)["data"][0]["embedding"]
        assert as_ids != by_text  # without a decoder the ids themselves are hashed

    def test_vectors_do_not_depend_on_the_server_instance(self, model_server):
        first = openai.Embedding.create(model="m", input="same words", request_timeout=10)["data"][0]["embedding"]
        with ModelServer() as other:
            again = openai.Embedding.create(model="m", input="same words", api_base=other.base_url,
                                            request_timeout=10)["data"][0]["embedding"]
        assert first == again

    @pytest.mark.parametrize("value, count", [
        ("one text", 1),
        (["one", "two", "three"], 3),
        ([11, 22, 33], 1),
        ([[11, 22], [33], [11, 22, 44]], 3),
    ])
    @pytest.mark.parametrize("fmt", ["float", "base64", None])
    def test_input_shapes(self, model_server, value, count, fmt):
        kw = {"encoding_format": fmt} if fmt else {}
        resp = openai.Embedding.create(model="text-embedding-ada-002", input=value, request_timeout=10, **kw)
        data = resp["data"]
        assert [d["index"] for d in data] == list(range(count))
        assert {d["object"] for d in data} == {"embedding"}
        if fmt == "base64":  # asked for explicitly: openai leaves the string alone
            assert all(isinstance(d["embedding"], str) for d in data)
            return
        assert all(len(d["embedding"]) == 64 for d in data)
        assert resp["model"] == "text-embedding-ada-002"
        assert resp["usage"]["prompt_tokens"] > 0

    @pytest.mark.parametrize("decoder", ["auto", None])
    def test_shared_token_ids_bring_vectors_together(self, decoder):
        ids = [[1820, 6871, 16181, 11460], [1820, 6871, 16181, 505], [7099, 279, 31702, 449]]
        with ModelServer(token_decoder=decoder) as srv:
            data = openai.Embedding.create(model="m", input=ids, encoding_format="float", api_base=srv.base_url,
                                           api_key="sk-x", request_timeout=10)["data"]
        a, b, c = (d["embedding"] for d in data)
        assert cosine(a, b) > cosine(a, c)

    def test_dimension_is_configurable_and_empty_input_stays_finite(self):
        with ModelServer(dim=16) as srv:
            resp = openai.Embedding.create(model="m", input=["", "word"], api_base=srv.base_url,
                                           api_key="sk-other", request_timeout=10)
        vecs = [d["embedding"] for d in resp["data"]]
        assert [len(v) for v in vecs] == [16, 16]
        assert all(math.isclose(cosine(v, v), 1.0, rel_tol=1e-5) for v in vecs)

    @pytest.mark.parametrize("value", [[], [1.5, 2.5], [["a"]], {"text": "x"}, ["a", 1]])
    def test_bad_input_is_a_client_error(self, model_server, value):
        with pytest.raises(openai.error.InvalidRequestError):
            openai.Embedding.create(model="m", input=value, request_timeout=10)


# -- failures and retries -----------------------------------------------------


class TestFailures:
    def test_server_error_without_retry_fails_at_once(self, model_server, caplog):
        caplog.set_level("DEBUG")
        model_server.fail_next(500)
        start = time.monotonic()
        with pytest.raises(openai.error.APIError) as info:
            qa_chain(make_chat(max_retries=1)).predict(question="q")
        assert time.monotonic() - start < 2
        assert info.value.http_status == 500
        assert "injected failure" in str(info.value)
        assert len(model_server.requests) == 1
        secret_free(model_server, exception_text(info.value), caplog.text)

    # langchain retries on these openai errors (tenacity: max_retries attempts
    # in all, with an exponential back-off between them); a client error is
    # not retried.
    @pytest.mark.parametrize("failure, retried", [
        ({"status": 500}, True),
        ({"status": 502, "body": "<html>bad gateway</html>"}, True),
        ({"status": 503}, True),
        ({"status": 429}, True),
        ({"malformed": True}, True),
        ({"status": 400}, False),
        ({"status": 401}, False),
    ])
    def test_which_failures_langchain_retries(self, model_server, no_retry_wait, failure, retried):
        model_server.script(["after the failure"])
        model_server.fail_next(**failure)
        chain = qa_chain(make_chat(max_retries=2))
        if retried:
            assert chain.predict(question="q") == "after the failure"
            assert len(model_server.requests) == 2
            assert len(no_retry_wait) == 1 and no_retry_wait[0] >= 1
        else:
            with pytest.raises(openai.error.OpenAIError):
                chain.predict(question="q")
            assert len(model_server.requests) == 1
            assert no_retry_wait == []

    def test_retries_stop_after_max_retries_attempts(self, model_server, no_retry_wait):
        model_server.fail_next(500, times=5)
        with pytest.raises(openai.error.APIError):
            qa_chain(make_chat(max_retries=3)).predict(question="q")
        assert len(model_server.requests) == 3
        assert len(no_retry_wait) == 2
        assert model_server.pending_failures == 2

    def test_malformed_body_is_an_api_error(self, model_server):
        model_server.fail_next(malformed=True)
        with pytest.raises(openai.error.APIError) as info:
            make_chat().predict("q")
        assert "HTTP code 200" in str(info.value)
        secret_free(model_server, exception_text(info.value))

    def test_hang_ends_with_the_client_timeout(self, model_server):
        model_server.script(["kept for the next request"])
        model_server.fail_next(hang=20)
        start = time.monotonic()
        with pytest.raises(openai.error.Timeout) as info:
            make_chat(request_timeout=0.5).predict("q")
        assert time.monotonic() - start < 5
        # the hung handler holds no lock and used no scripted reply
        assert make_chat().predict("q") == "kept for the next request"
        secret_free(model_server, exception_text(info.value))

    def test_failure_limited_to_a_path(self, model_server):
        model_server.fail_next(500, path="/embeddings")
        assert make_chat().predict("q").startswith("Summary:")
        assert model_server.pending_failures == 1
        with pytest.raises(openai.error.APIError):
            openai.Embedding.create(model="m", input="x", request_timeout=10)
        assert model_server.pending_failures == 0

    def test_failure_with_custom_body(self, model_server):
        model_server.fail_next(429, body={"error": {"message": "slow down", "type": "requests"}})
        with pytest.raises(openai.error.RateLimitError, match="slow down"):
            make_chat().predict("q")


# -- lifecycle, key hygiene, command line ------------------------------------


class TestServer:
    def test_models_and_unknown_paths(self, model_server):
        ids = [m["id"] for m in openai.Model.list(request_timeout=10)["data"]]
        assert {"gpt-4", "gpt-3.5-turbo-instruct", "text-embedding-ada-002"} <= set(ids)
        assert openai.Model.retrieve("gpt-4", request_timeout=10)["id"] == "gpt-4"
        with pytest.raises(openai.error.InvalidRequestError):
            openai.Model.retrieve("no-such-model", request_timeout=10)

    @pytest.mark.parametrize("path", ["/chat/completions", "/v1/chat/completions"])
    def test_chat_answers_with_and_without_v1(self, model_server, path):
        req = urllib.request.Request(
            model_server.url + path,
            data=json.dumps({"model": "x", "messages": [{"role": "user", "content": "hello"}]}).encode(),
            headers={"Content-Type": "application/json", "Authorization": "Bearer sk-very-secret-123"},
        )
        with urllib.request.urlopen(req, timeout=10) as resp:
            assert json.load(resp)["choices"][0]["message"]["content"] == "Summary: reply to hello"
        rec = model_server.requests[-1]
        assert rec.has_authorization and rec.route == "/chat/completions"
        assert "sk-very-secret-123" not in repr(model_server.requests)

    def test_key_never_logged(self, capfd):
        with ModelServer(verbose=True) as srv:
            openai.ChatCompletion.create(model="gpt-4", messages=[{"role": "user", "content": "x"}],
                                         api_base=srv.base_url, api_key="sk-log-probe-777", request_timeout=10)
        err = capfd.readouterr().err
        assert "POST /v1/chat/completions" in err
        assert "sk-log-probe-777" not in err

    def test_stop_is_prompt_with_a_hung_request_and_idle_connections(self):
        baseline = set(threading.enumerate())
        srv = ModelServer().start()
        srv.fail_next(hang=25, path="/completions")
        outcome = []

        def wait_for_hung_reply():
            req = urllib.request.Request(srv.base_url + "/completions", data=b'{"prompt": "x"}')
            try:
                urllib.request.urlopen(req, timeout=30)
                outcome.append("answered")
            except Exception as exc:  # noqa: BLE001 - any failure will do, a reply will not
                outcome.append(type(exc).__name__)

        hung = threading.Thread(target=wait_for_hung_reply, daemon=True)
        hung.start()
        openai.Model.list(api_base=srv.base_url, api_key="sk-x", request_timeout=10)  # leaves a keep-alive connection
        deadline = time.monotonic() + 5
        while not srv.requests_to("/completions") and time.monotonic() < deadline:
            time.sleep(0.01)
        start = time.monotonic()
        srv.stop()
        assert time.monotonic() - start < 3
        hung.join(5)
        assert not hung.is_alive()
        assert outcome and outcome != ["answered"]
        # the handler threads, the hung one too, are gone, not left sleeping
        deadline = time.monotonic() + 3
        while set(threading.enumerate()) - baseline and time.monotonic() < deadline:
            time.sleep(0.02)
        assert not set(threading.enumerate()) - baseline
        assert not srv.running
        with pytest.raises(OSError):
            urllib.request.urlopen(srv.base_url + "/models", timeout=2)

    def test_command_line_serves_until_interrupted(self):
        env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(_HOST_TREE), os.environ.get("PYTHONPATH", "")]))
        proc = subprocess.Popen([sys.executable, "-m", "localmodel.server", "--port", "0", "--quiet"],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
        try:
            line = proc.stdout.readline()
            assert "OPENAI_API_BASE=http://127.0.0.1:" in line
            base = line.rsplit("OPENAI_API_BASE=", 1)[1].strip().rstrip(")")
            with urllib.request.urlopen(base + "/models", timeout=10) as resp:
                assert json.load(resp)["object"] == "list"
            proc.send_signal(signal.SIGINT)
            assert proc.wait(timeout=10) == 0
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait(5)


# -- guidance -----------------------------------------------------------------


class _MemoryCache(dict):
    """Keeps guidance from reading or writing its on-disk call cache."""

    def create_key(self, llm, **kwargs):
        return json.dumps([llm, kwargs], sort_keys=True, default=str)


@pytest.mark.parametrize("gen_args, streams, verdict", [
    ("", False, "The judge says: correct. END more"),
    # a stop_regex makes guidance stream and cut the text itself
    (" stop_regex='END'", True, "The judge says: correct. "),
])
def test_guidance_chat_program(model_server, tiktoken_cl100k, gen_args, streams, verdict):
    guidance = pytest.importorskip("guidance")
    model_server.script(["The judge says: correct. END more"])
    llm = guidance.llms.OpenAI("gpt-4", caching=False, max_retries=1)
    llm.cache = _MemoryCache()
    program = guidance("""{{#system~}}You judge answers.{{~/system}}
{{#user~}}Is {{answer}} right?{{~/user}}
{{#assistant~}}{{gen 'verdict' temperature=0 max_tokens=50%s}}{{~/assistant}}""" % gen_args,
                       llm=llm, silent=True, async_mode=False)
    out = program(answer="42")
    del program
    # openai's async client leaves its aiohttp session to the collector;
    # collect it now, so the complaint is not printed at interpreter exit
    gc.collect()
    assert out["verdict"] == verdict
    (rec,) = model_server.requests
    assert rec.path == "/v1/chat/completions" and rec.has_authorization
    assert rec.body["model"] == "gpt-4" and rec.body["stream"] is streams
    assert [(m["role"], m["content"]) for m in rec.body["messages"]] == [
        ("system", "You judge answers."), ("user", "Is 42 right?")]
    secret_free(model_server)
