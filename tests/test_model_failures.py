"""A model service that fails: an error status, a body that is not JSON, or
no answer within the client's timeout. The digest walk logs each failure and
goes on with ERROR records; the reading assistant raises the toolkit's error;
nothing hangs."""
import functools
import os
import time

import pytest

from conftest import write
from digest_support import LogLines
from fixtures_model_server import model_server, tiktoken_cl100k  # noqa: F401

FAILURES = {
    "status 500": dict(status=500),
    "malformed body": dict(malformed=True),
    "hang past the timeout": dict(hang=5),
}
TIMEOUT = 1


@pytest.fixture
def bounded(model_server, tiktoken_cl100k, monkeypatch):  # noqa: F811
    """Clients that try once and give up after TIMEOUT seconds; the modules fix
    the client keywords, so the bound is put on the built clients."""
    from langchain.chat_models import ChatOpenAI
    from langchain.llms import OpenAI

    from mivra.lorekeep.assistants import source_probe as sp
    from mivra.lorekeep.indexing import tree_digest as td

    for name in ("file_summary_llm_chain", "file_summary_llm_chain_16k", "tree_digest_llm_chain",
                 "tree_digest_llm_chain_4_8k", "tree_digest_llm_chain_16k", "answer_llm_chain_4_8k"):
        llm = getattr(td, name).llm
        # built at import, maybe while another server was running
        monkeypatch.setattr(llm, "openai_api_base", model_server.base_url)
        monkeypatch.setattr(llm, "max_retries", 1)
        monkeypatch.setattr(llm, "request_timeout", TIMEOUT)
    monkeypatch.setattr(sp, "ChatOpenAI", functools.partial(ChatOpenAI, max_retries=1, request_timeout=TIMEOUT))
    monkeypatch.setattr(sp, "OpenAI", functools.partial(OpenAI, max_retries=1, request_timeout=TIMEOUT))
    return model_server


@pytest.mark.parametrize("failure", FAILURES.values(), ids=list(FAILURES))
def test_walk_logs_and_goes_on(bounded, tmp_path, failure):
    from mivra.lorekeep.indexing import tree_digest as td
    from mivra.lorekeep.indexing.loader.file import FileSource

    server = bounded
    repo = tmp_path / "repo"
    write(repo, {"a/x.py": "x = 1\n"})
    wrapper = td.SummaryWrapper(str(tmp_path / "cache.json"), FileSource(str(repo)))
    server.fail_next(path="/chat/completions", **failure)
    logs = LogLines()
    started = time.monotonic()
    try:
        records = [(r["current_path"], r["process_type"].name) for r in wrapper.reindex(False, [])]
    finally:
        logs.close()
    assert time.monotonic() - started < 30
    assert records == [("a/x.py", "ERROR"), ("a", "PROCESSED")]
    assert len(logs.at("ERROR")) == 1
    assert wrapper.pfm_desc["a/x.py"] == "a/x.py:\nsimilar with others"
    assert wrapper.pfm_desc["a"].startswith("a/:\n")
    assert (tmp_path / "cache.json").exists()


@pytest.mark.parametrize("model", ["gpt-4", "gpt-3.5-turbo-instruct"])
@pytest.mark.parametrize("failure", FAILURES.values(), ids=list(FAILURES))
def test_source_probe_raises_the_toolkit_error(bounded, tmp_path, model, failure):
    import openai

    from mivra.lorekeep.assistants.source_probe import source_probe

    server = bounded
    (tmp_path / "f.py").write_text("def f():\n    return 1\n")
    server.fail_next(path="/chat/completions", **failure)
    started = time.monotonic()
    with pytest.raises(openai.error.OpenAIError) as e:
        source_probe("What does f return?", "f.py", str(tmp_path), "", model)
    assert time.monotonic() - started < 30
    assert server.api_key not in str(e.value)
    assert os.environ["OPENAI_API_KEY"] not in repr(e.value)
