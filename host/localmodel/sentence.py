"""Which sentence-embedding model the host programs use, and loading it.

The model is named by the setting ``MIVRA_EMBEDDING_MODEL`` (a Hugging Face
hub name or a local folder), by default ``DEFAULT_EMBEDDING_MODEL``; it is
fetched by name through the hub's own client and cache, like any user of
sentence-transformers would, so the usual ``HF_*`` settings apply.

A program that cannot load it falls back to a hashing embedding; it says so
once per process (``fallback_notice``), with the reason, and does not try
the same model again in that process.
"""

from __future__ import annotations

import os
import sys
import threading
from typing import Any, Callable, Dict, Optional

__all__ = ["DEFAULT_EMBEDDING_MODEL", "embedding_model_name", "load", "failure", "load_sentence_model",
           "fallback_notice"]

DEFAULT_EMBEDDING_MODEL = "sentence-transformers/all-MiniLM-L6-v2"

_lock = threading.Lock()
_loaded: Dict[Any, Any] = {}
_failed: Dict[Any, str] = {}
_noticed = False


def embedding_model_name() -> str:
    return os.environ.get("MIVRA_EMBEDDING_MODEL") or DEFAULT_EMBEDDING_MODEL


def fallback_notice(reason: str, log: Optional[Callable[[str], None]] = None) -> None:
    """Says once per process that the hashing embedding stands in, and why."""
    global _noticed
    with _lock:
        if _noticed:
            return
        _noticed = True
    text = ("the sentence-embedding model %s could not be loaded (%s); "
            "using the hashing embedding instead" % (embedding_model_name(), reason))
    (log or (lambda t: print("localmodel: " + t, file=sys.stderr, flush=True)))(text)


def _reason(exc: BaseException) -> str:
    first = (str(exc).strip().splitlines() or [""])[0]
    return "%s: %s" % (type(exc).__name__, first[:200]) if first else type(exc).__name__


def load(kind: Any, factory: Callable[[str], Any]) -> Any:
    """``factory(name)`` for the configured model name, made once per process,
    ``kind`` and name; None when it failed (then ``failure(kind)`` tells why)."""
    key = (kind, embedding_model_name())
    with _lock:
        if key in _loaded:
            return _loaded[key]
        if key in _failed:
            return None
        try:
            made = factory(key[1])
        except Exception as exc:  # noqa: BLE001 - no network, no such model, a broken install: all fall back
            _failed[key] = _reason(exc)
            return None
        _loaded[key] = made
        return made


def failure(kind: Any) -> str:
    with _lock:
        return _failed.get((kind, embedding_model_name()), "")


def load_sentence_model() -> Any:
    """The configured model as a ``SentenceTransformer``, or None (see ``failure``)."""
    def factory(name: str) -> Any:
        from sentence_transformers import SentenceTransformer
        from transformers.utils import logging as transformers_logging

        # Its bar of loaded weights would run through the host program's own bar.
        transformers_logging.disable_progress_bar()
        return SentenceTransformer(name, device="cpu")

    return load("sentence-transformers", factory)
