"""Helpers for the repository digest's tests and benchmark: instant stand-ins
for its chains and embedding model, a directory walk in name order, a log
capture, and the context-by-top-module steps written in plain Python."""

from __future__ import annotations

import hashlib
import math
import os
import types
from typing import Callable, Dict, List, Optional


class FakeChain:
    """Answers ``predict`` at once and remembers the keywords of every call."""

    def __init__(self, name: str, reply: Optional[Callable[..., str]] = None, calls: Optional[list] = None):
        self.name = name
        self.reply = reply or (lambda **kw: "%s summary" % name)
        self.calls = calls if calls is not None else []

    def predict(self, **kwargs):
        self.calls.append((self.name, kwargs))
        return self.reply(**kwargs)


CHAIN_NAMES = (
    "file_summary_llm_chain",
    "file_summary_llm_chain_16k",
    "tree_digest_llm_chain",
    "tree_digest_llm_chain_4_8k",
    "tree_digest_llm_chain_16k",
    "answer_llm_chain_4_8k",
)


def hashed_vector(text: str, dim: int = 16) -> List[float]:
    """A deterministic vector for a text; different texts are nearly orthogonal."""
    out = []
    for i in range(dim):
        h = hashlib.blake2b(b"%d:" % i + text.encode("utf-8", "surrogatepass"), digest_size=8).digest()
        out.append(int.from_bytes(h, "little") / 2**64 - 0.5)
    norm = math.sqrt(sum(v * v for v in out)) or 1.0
    return [v / norm for v in out]


def fake_embeddings_class(vector_of: Callable[[str], List[float]] = hashed_vector, calls: Optional[list] = None,
                          fail: Optional[BaseException] = None):
    """A class that stands where the module builds its embedding model."""
    record = calls if calls is not None else []

    class FakeEmbeddings:
        built = 0

        def __init__(self):
            type(self).built += 1

        def embed_documents(self, texts):
            record.append(list(texts))
            if fail is not None:
                raise fail
            return [vector_of(t) for t in texts]

    FakeEmbeddings.calls = record
    return FakeEmbeddings


def name_ordered_os():
    """The ``os`` module with a walk that lists every directory in name order,
    so that walk order does not depend on the file system."""

    def walk(top, topdown=True, onerror=None, followlinks=False):
        def ordered(t):
            for root, dirs, files in os.walk(t, topdown=True, onerror=onerror, followlinks=followlinks):
                dirs.sort()
                files.sort()
                yield root, dirs, files

        if topdown:
            yield from ordered(top)
            return
        # bottom-up in name order: children before their parent
        def visit(root):
            entries = next(os.walk(root, onerror=onerror, followlinks=followlinks), None)
            if entries is None:
                return
            _, dirs, files = entries
            dirs.sort()
            files.sort()
            for d in dirs:
                if followlinks or not os.path.islink(os.path.join(root, d)):  # as os.walk: links listed, not entered
                    yield from visit(os.path.join(root, d))
            yield root, dirs, files

        yield from visit(top)

    proxy = types.ModuleType("os")
    proxy.__dict__.update({k: getattr(os, k) for k in dir(os) if not k.startswith("__")})
    proxy.walk = walk
    return proxy


class LogLines:
    """Collects (level, message) of every loguru line while installed."""

    def __init__(self):
        from loguru import logger

        self.lines = []
        self._id = logger.add(self._sink, level="DEBUG", format="{message}")

    def _sink(self, message):
        self.lines.append((message.record["level"].name, message.record["message"]))

    def at(self, level):
        return [m for lv, m in self.lines if lv == level]

    def close(self):
        from loguru import logger

        logger.remove(self._id)


def plain_prepare_context(pfm_desc: Dict[str, str], module_path: str, context_token_limit=5000, enc=None):
    """The context-by-top-module steps in plain Python."""
    module_path = module_path.strip("/")
    pfm_desc_group: Dict[str, int] = {}
    for key in pfm_desc:
        if module_path in key:
            path_splits = key.split("/")
            for i in range(len(path_splits) - 1):
                each_parent_path = "/".join(path_splits[: i + 1])
                if each_parent_path not in pfm_desc_group:
                    pfm_desc_group[each_parent_path] = 0
                pfm_desc_group[each_parent_path] += 1
    if enc is None:
        import tiktoken

        enc = tiktoken.encoding_for_model("gpt-4")
    context_length = 0
    context_paths = []
    ranked = sorted(pfm_desc_group.items(), key=lambda x: x[0].count("/") * -1000000 + x[1], reverse=True)
    for path, _ in ranked:
        if path not in pfm_desc:
            continue
        context_length += len(enc.encode(pfm_desc[path]))
        if context_length > context_token_limit:
            break
        context_paths.append(path)
    return [pfm_desc[p] for p in sorted(context_paths)]
