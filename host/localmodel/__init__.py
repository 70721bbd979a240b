"""A deterministic local stand-in for an OpenAI-compatible model API."""

from .server import (
    DEFAULT_MODELS,
    DUMMY_API_KEY,
    ModelServer,
    RequestRecord,
    default_responder,
    embed_tokens,
    text_tokens,
)

__all__ = [
    "DEFAULT_MODELS",
    "DUMMY_API_KEY",
    "ModelServer",
    "RequestRecord",
    "default_responder",
    "embed_tokens",
    "text_tokens",
]
