"""Pytest fixtures that point openai 0.x, langchain and guidance at a local ModelServer.

Use them with ``from fixtures_model_server import model_server`` in a test
module, or ``pytest_plugins = ["fixtures_model_server"]`` in the root conftest.

What the clients need to reach the local server:

* ``OPENAI_API_BASE`` and ``OPENAI_API_KEY`` in the environment: langchain's
  ChatOpenAI, OpenAI and OpenAIEmbeddings read them when the object is built
  and pass them to every openai call; guidance's OpenAI reads them when its
  model object is built.
* the ``openai`` module attributes ``api_base``, ``api_key`` (and
  ``api_key_path``, which wins over ``api_key``): openai 0.x copies the
  environment into them once, at import, and any call made without explicit
  credentials uses them. Setting only the environment is not enough once
  openai has been imported.
* nothing that sends the traffic elsewhere: ``OPENAI_PROXY`` (langchain
  copies it into ``openai.proxy``), ``OPENAI_API_TYPE`` other than
  ``open_ai`` (azure changes the URLs), an organisation id, and HTTP proxy
  variables without 127.0.0.1 in ``NO_PROXY`` (requests honours them).
"""

from __future__ import annotations

import hashlib
import os
import pathlib
import shutil
import sys
from typing import Iterator, Optional

import pytest

_HOST_TREE = pathlib.Path(__file__).resolve().parents[1] / "host"
try:
    import localmodel  # noqa: F401
except ImportError:  # not installed: use the source tree
    sys.path.insert(0, str(_HOST_TREE))

from localmodel import ModelServer  # noqa: E402

# Settings that would route requests away from the local server or change
# how they are made.
_CLEARED_ENV = (
    "OPENAI_API_KEY_PATH",
    "OPENAI_ORGANIZATION",
    "OPENAI_ORG_ID",
    "OPENAI_PROXY",
    "OPENAI_API_VERSION",
    "OPENAI_ENDPOINT",
    "OPENAI_DEPLOYMENT_ID",
    "AZURE_OPENAI_API_KEY",
    "AZURE_OPENAI_ENDPOINT",
    "AZURE_OPENAI_AD_TOKEN",
)

CL100K_URL = "https://openaipublic.blob.core.windows.net/encodings/cl100k_base.tiktoken"


def point_clients_at(server: ModelServer, monkeypatch: pytest.MonkeyPatch) -> None:
    """Point the environment and the imported openai module at ``server``."""
    for name in _CLEARED_ENV:
        monkeypatch.delenv(name, raising=False)
    for name, value in server.env().items():
        monkeypatch.setenv(name, value)
    for name in ("NO_PROXY", "no_proxy"):
        current = os.environ.get(name, "")
        hosts = [h for h in current.split(",") if h.strip()]
        monkeypatch.setenv(name, ",".join(hosts + ["127.0.0.1", "localhost"]))
    try:
        import openai
    except ImportError:
        return
    attrs = {
        "api_base": server.base_url,
        "api_key": server.api_key,
        "api_key_path": None,
        "api_type": "open_ai",
        "api_version": None,
        "organization": None,
        "proxy": None,
    }
    for name, value in attrs.items():
        if hasattr(openai, name):
            monkeypatch.setattr(openai, name, value)


@pytest.fixture
def model_server(monkeypatch: pytest.MonkeyPatch) -> Iterator[ModelServer]:
    """A running ModelServer with the OpenAI settings pointing at it."""
    with ModelServer() as server:
        point_clients_at(server, monkeypatch)
        yield server


def _cache_dir() -> Optional[str]:
    if "TIKTOKEN_CACHE_DIR" in os.environ:
        return os.environ["TIKTOKEN_CACHE_DIR"] or None
    if "DATA_GYM_CACHE_DIR" in os.environ:
        return os.environ["DATA_GYM_CACHE_DIR"] or None
    import tempfile

    return os.path.join(tempfile.gettempdir(), "data-gym-cache")


def _bundled_cl100k() -> Optional[pathlib.Path]:
    """The cl100k_base file shipped by a package into tiktoken_ext/data, if any."""
    try:
        import tiktoken_ext
    except ImportError:
        return None
    for root in getattr(tiktoken_ext, "__path__", []):
        candidate = pathlib.Path(root) / "data" / "cl100k_base.tiktoken"
        if candidate.is_file():
            return candidate
    return None


@pytest.fixture(scope="session")
def tiktoken_cl100k(tmp_path_factory: pytest.TempPathFactory) -> Iterator[None]:
    """Make tiktoken's cl100k_base encoding load without a network.

    langchain's OpenAIEmbeddings tokenises texts with it, and OpenAI with
    ``max_tokens=-1`` counts prompt tokens with it. Uses tiktoken's cache if
    it already holds the file, else seeds a private cache from a bundled
    copy; skips when neither exists.
    """
    tiktoken = pytest.importorskip("tiktoken")
    key = hashlib.sha1(CL100K_URL.encode()).hexdigest()
    cache = _cache_dir()
    if cache and os.path.isfile(os.path.join(cache, key)):
        yield
        return
    bundled = _bundled_cl100k()
    if bundled is None:
        pytest.skip("no offline copy of tiktoken's cl100k_base encoding")
    private = tmp_path_factory.mktemp("tiktoken-cache")
    shutil.copyfile(bundled, private / key)
    with pytest.MonkeyPatch.context() as mp:
        mp.setenv("TIKTOKEN_CACHE_DIR", str(private))
        tiktoken.get_encoding("cl100k_base")  # loads now, while the cache is set
        yield
