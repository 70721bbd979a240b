"""The model service for host programs: the configured one, or a local stand-in.

``with model_service() as service:`` leaves everything as it is when a
service is configured (both ``OPENAI_API_BASE`` and ``OPENAI_API_KEY`` are
set); otherwise it starts the local server with the extractive stand-in
model on 127.0.0.1, points the toolkit's settings at it, logs once that it
is a stand-in, and stops it again at the end of the block. The key of a
configured service is never logged, printed or written anywhere.

``model_service(needs=[...])`` first asks the service, with a short timeout,
for its models: a service that cannot be reached, refuses the key, or lacks
one of the named models raises ``ServiceError``, whose text is one line
naming the address, so that a host program can stop within seconds instead
of retrying every model call of a long run.
"""

from __future__ import annotations

import contextlib
import http.client
import json
import os
import socket
import sys
import urllib.error
import urllib.parse
import urllib.request
from dataclasses import dataclass
from typing import Iterable, Iterator, Optional, Sequence

from .extractive import STAND_IN_NOTICE, extractive_responder
from .server import DEFAULT_MODELS, ModelServer

__all__ = ["Service", "ServiceError", "model_service", "configured", "check_service",
           "DIGEST_MODELS", "CHECK_TIMEOUT"]

# What the digest's module clients ask for: its three chat models (the last
# is the toolkit's default) and the toolkit's default embedding model.
DIGEST_MODELS = ("gpt-4", "gpt-3.5-turbo-16k", "gpt-3.5-turbo", "text-embedding-ada-002")
# The local server offers every model name the modules use.
_LOCAL_MODELS = tuple(dict.fromkeys(DEFAULT_MODELS + DIGEST_MODELS))
CHECK_TIMEOUT = 5.0

_ROUTING = ("OPENAI_API_BASE", "OPENAI_API_KEY", "OPENAI_API_TYPE", "OPENAI_PROXY", "NO_PROXY", "no_proxy")
_noticed = False


@dataclass
class Service:
    base_url: str
    local: bool
    server: Optional[ModelServer] = None

    def describe(self) -> str:
        return ("local stand-in model at %s" if self.local else "model service at %s") % self.base_url


class ServiceError(Exception):
    """The model service cannot serve this run; the text is one line for the user."""


def shown_address(url: str) -> str:
    """The address without any user name, password, query or fragment."""
    parts = urllib.parse.urlsplit(url)
    host = parts.hostname or ""
    if ":" in host:
        host = "[%s]" % host
    try:
        port = parts.port
    except ValueError:
        port = None
    netloc = host + (":%d" % port if port is not None else "")
    return urllib.parse.urlunsplit((parts.scheme, netloc, parts.path, "", ""))


def _unreachable_reason(error: BaseException) -> str:
    reason = getattr(error, "reason", error)
    if isinstance(reason, (socket.timeout, TimeoutError)):
        return "no answer within %g s" % CHECK_TIMEOUT
    if isinstance(reason, ConnectionRefusedError):
        return "connection refused"
    if isinstance(reason, socket.gaierror):
        return "unknown host"
    return getattr(reason, "strerror", None) or str(reason) or type(reason).__name__


def check_service(base_url: str, key: str, needs: Iterable[str] = (), timeout: float = CHECK_TIMEOUT) -> None:
    """Asks ``base_url`` for its models once; raises ``ServiceError`` when the
    service is unreachable, refuses ``key``, does not list its models the
    OpenAI way (a wrong address, most often) or lacks a model of ``needs``.
    """
    where = "model service at %s" % shown_address(base_url)
    if urllib.parse.urlsplit(base_url).scheme not in ("http", "https"):
        raise ServiceError("%s: not an http(s) address" % where)
    request = urllib.request.Request(base_url.rstrip("/") + "/models",
                                     headers={"Authorization": "Bearer " + key, "Accept": "application/json"})
    try:
        with urllib.request.urlopen(request, timeout=timeout) as reply:
            body = reply.read(8 << 20)
    except urllib.error.HTTPError as error:
        error.close()
        if error.code in (401, 403):
            raise ServiceError("%s refused the key (HTTP %d); check OPENAI_API_KEY" % (where, error.code)) from None
        hint = "; check OPENAI_API_BASE (it usually ends in /v1)" if error.code in (404, 405) else ""
        raise ServiceError("%s answered HTTP %d when asked for its models%s" % (where, error.code, hint)) from None
    except (urllib.error.URLError, http.client.HTTPException, OSError, ValueError) as error:
        raise ServiceError("%s is unreachable (%s); check OPENAI_API_BASE" % (where, _unreachable_reason(error))) from None
    try:
        offered = {entry["id"] for entry in json.loads(body)["data"]}
    except (ValueError, KeyError, TypeError):
        raise ServiceError("%s did not answer like an OpenAI-compatible service" % where) from None
    missing = [name for name in needs if name not in offered]
    if missing:
        some = ", ".join(sorted(str(name) for name in offered)[:8]) or "none"
        raise ServiceError("%s has no model %s (it offers: %s)" % (where, ", ".join(missing), some))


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
def model_service(log=None, needs: Optional[Sequence[str]] = None) -> Iterator[Service]:
    """See the module text. ``log`` receives the one stand-in notice (default:
    stderr); ``needs``, when given, names the models the run uses and asks
    for the check (an empty list checks only that the service answers)."""
    global _noticed
    if configured():
        if needs is not None:
            check_service(os.environ["OPENAI_API_BASE"], os.environ["OPENAI_API_KEY"], needs)
        yield Service(os.environ["OPENAI_API_BASE"], local=False)
        return
    saved_env = {name: os.environ.get(name) for name in _ROUTING}
    with ModelServer(responder=extractive_responder, models=_LOCAL_MODELS) as server:
        os.environ.update(server.env())
        os.environ.pop("OPENAI_PROXY", None)
        no_proxy = ",".join(h for h in (os.environ.get("NO_PROXY", ""), "127.0.0.1", "localhost") if h)
        os.environ["NO_PROXY"] = os.environ["no_proxy"] = no_proxy
        saved_openai = _point_openai(server.base_url, server.api_key)
        try:
            if needs is not None:
                check_service(server.base_url, server.api_key, needs)
            if not _noticed:
                _noticed = True
                (log or (lambda text: print(text, file=sys.stderr)))(STAND_IN_NOTICE)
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
