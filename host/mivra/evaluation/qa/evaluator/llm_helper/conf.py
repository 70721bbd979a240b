"""The template-program library, configured with the chat model.

The model is the OpenAI-compatible chat model reached through the same
settings as the toolkit: ``OPENAI_API_BASE`` and ``OPENAI_API_KEY`` (or the
``openai`` module's ``api_base`` and ``api_key``). They are read on every
call, so a changed setting takes effect without re-importing; the key is
never logged or shown. ``MIVRA_JUDGE_MODEL`` names the model (default
"gpt-4"). Calls are not cached on disk: the library's cache is replaced by a
small in-memory one.

``guidance`` here is the library's program constructor with one change: a
program whose run fails raises that failure to its caller (the library itself
keeps it on the returned program and carries on).
"""
from __future__ import annotations

import collections
import json
import os

import guidance as _guidance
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


class SettingsOpenAI(_guidance.llms.OpenAI):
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


class RaisingProgram(_guidance.Program):
    """A program whose runs raise the failure they met."""

    def __call__(self, **kwargs):
        executed = super().__call__(**kwargs)
        failure = getattr(executed, "_exception", None)
        if failure is not None:
            raise failure
        return executed


class _Library:
    """The library's entry point: calling it builds a program; every other
    name is the library's own."""

    def __call__(self, template, **kwargs):
        return RaisingProgram(template, **kwargs)

    def __getattr__(self, name):
        return getattr(_guidance, name)

    def __setattr__(self, name, value):
        setattr(_guidance, name, value)


_guidance.llm = SettingsOpenAI(MODEL_NAME, caching=False, max_retries=1)
_guidance.llm.cache = _CallMemory()
guidance = _Library()

__all__ = ["guidance"]
