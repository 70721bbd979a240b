"""The model service for host programs: the configured one, or a local stand-in.

``with model_service() as service:`` leaves everything as it is when a
service is configured (both ``OPENAI_API_BASE`` and ``OPENAI_API_KEY`` are
set); otherwise it starts the local server with the extractive stand-in
model on 127.0.0.1, points the toolkit's settings at it, logs once that it
is a stand-in, and stops it again at the end of the block. The key of a
configured service is never logged, printed or written anywhere.
"""

from __future__ import annotations

import contextlib
import os
import sys
from dataclasses import dataclass
from typing import Iterator, Optional

from .extractive import STAND_IN_NOTICE, extractive_responder
from .server import ModelServer

__all__ = ["Service", "model_service", "configured"]

_ROUTING = ("OPENAI_API_BASE", "OPENAI_API_KEY", "OPENAI_API_TYPE", "OPENAI_PROXY", "NO_PROXY", "no_proxy")
_noticed = False


@dataclass
class Service:
    base_url: str
    local: bool
    server: Optional[ModelServer] = None

    def describe(self) -> str:
        return ("local stand-in model at %s" if self.local else "model service at %s") % self.base_url


def configured() -> bool:
    return bool(os.environ.get("OPENAI_API_BASE")) and bool(os.environ.get("OPENAI_API_KEY"))


def _point_openai(base_url: str, key: str) -> dict:
    """Points the imported openai module at base_url; returns what it held."""
    import openai

    saved = {name: getattr(openai, name, None) for name in ("api_base", "api_key", "api_key_path", "api_type", "proxy")}
    openai.api_base, openai.api_key, openai.api_key_path = base_url, key, None
    openai.api_type, openai.proxy = "open_ai", None
    return saved


@contextlib.contextmanager
def model_service(log=None) -> Iterator[Service]:
    """See the module text. ``log`` receives the one stand-in notice (default: stderr)."""
    global _noticed
    if configured():
        yield Service(os.environ["OPENAI_API_BASE"], local=False)
        return
    saved_env = {name: os.environ.get(name) for name in _ROUTING}
    with ModelServer(responder=extractive_responder) as server:
        os.environ.update(server.env())
        os.environ.pop("OPENAI_PROXY", None)
        no_proxy = ",".join(h for h in (os.environ.get("NO_PROXY", ""), "127.0.0.1", "localhost") if h)
        os.environ["NO_PROXY"] = os.environ["no_proxy"] = no_proxy
        saved_openai = _point_openai(server.base_url, server.api_key)
        if not _noticed:
            _noticed = True
            (log or (lambda text: print(text, file=sys.stderr)))(STAND_IN_NOTICE)
        try:
            yield Service(server.base_url, local=True, server=server)
        finally:
            import openai

            for name, value in saved_openai.items():
                setattr(openai, name, value)
            for name, value in saved_env.items():
                if value is None:
                    os.environ.pop(name, None)
                else:
                    os.environ[name] = value
