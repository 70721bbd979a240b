"""The template-program library, configured with the chat model.

The model is the OpenAI-compatible chat model reached through the same
settings as the toolkit: ``OPENAI_API_BASE`` and ``OPENAI_API_KEY`` (or the
``openai`` module's ``api_base`` and ``api_key``). They are read on every
call, so a changed setting takes effect without re-importing; the key is
never logged or shown. ``MIVRA_JUDGE_MODEL`` names the model (default
"gpt-4"). Calls are not cached on disk: the library's cache is replaced by a
small in-memory one.
"""
from __future__ import annotations

import collections
import json
import os

import guidance
import openai

MODEL_NAME = os.environ.get("MIVRA_JUDGE_MODEL", "gpt-4")


class _CallMemory(collections.OrderedDict):
    """The library stores each reply under a key before reading it back; keep
    only the latest few instead of a cache file on disk."""

    limit = 32

    def create_key(self, llm, **kwargs):
        return json.dumps([llm, kwargs], sort_keys=True, default=str)

    def __setitem__(self, key, value):
        super().__setitem__(key, value)
        self.move_to_end(key)
        while len(self) > self.limit:
            self.popitem(last=False)


class SettingsOpenAI(guidance.llms.OpenAI):
    """guidance's OpenAI model whose address and key follow the toolkit's settings."""

    @property
    def api_key(self):
        return os.environ.get("OPENAI_API_KEY") or getattr(openai, "api_key", None)

    @api_key.setter
    def api_key(self, value):
        pass  # always taken from the settings

    @property
    def api_base(self):
        return os.environ.get("OPENAI_API_BASE") or getattr(openai, "api_base", None)

    @api_base.setter
    def api_base(self, value):
        pass

    def __repr__(self):
        return f"<{type(self).__name__} {self.model_name} at {self.api_base}>"


guidance.llm = SettingsOpenAI(MODEL_NAME, caching=False, max_retries=1)
guidance.llm.cache = _CallMemory()

__all__ = ["guidance"]
