"""A stored vector collection of a repository, kept by qdrant.

Collections live in qdrant-client's local on-disk mode under the folder named
by the setting ``MIVRA_QDRANT_PATH`` (default ``~/.cache/mivra/qdrant``), or
on a Qdrant server when ``MIVRA_QDRANT_URL`` is set (with
``MIVRA_QDRANT_API_KEY`` when the server wants one). The wrapper's ``qdrant``
is langchain's ``Qdrant`` vector store over the collection.

Embeddings: the embedding class is instantiated by the store. For
langchain's ``HuggingFaceEmbeddings`` the model is the one named by the
setting ``MIVRA_EMBEDDING_MODEL`` (a hub name or a local folder; by default
``sentence-transformers/all-MiniLM-L6-v2``, 384 dimensions, fetched from the
Hugging Face hub on first use). When it cannot be loaded the store falls
back to ``HashingEmbeddings`` below (a bag-of-words hashing embedding, no
model files needed) and says so once; its vectors are not comparable with
those of a sentence model, so a collection keeps the embedding it was built
with (its vector size is checked on reuse).
"""
from __future__ import annotations

import hashlib
import math
import os
import re
import threading
from typing import Any, Dict, Iterable, List, Type

from langchain.docstore.document import Document
from langchain.embeddings import HuggingFaceEmbeddings
from langchain.embeddings.base import Embeddings
from langchain.vectorstores import Qdrant
from loguru import logger

from localmodel import sentence

# The collection that the empty name finds.
DEFAULT_COLLECTION = "default"
_SAFE_NAME = re.compile(r"^[\w\[\]\-.]+$")


class HashingEmbeddings(Embeddings):
    """A local embedding with no model: hashed, signed word counts, normalised."""

    def __init__(self, dim: int = 384) -> None:
        self.dim = dim

    def _embed(self, text: str) -> List[float]:
        vec = [0.0] * self.dim
        for word in re.findall(r"\w+", text.lower()):
            h = int.from_bytes(hashlib.blake2b(word.encode("utf-8"), digest_size=8).digest(), "little")
            vec[h % self.dim] += 1.0 if (h >> 32) & 1 else -1.0
        norm = math.sqrt(sum(v * v for v in vec)) or 1.0
        return [v / norm for v in vec]

    def embed_documents(self, texts: List[str]) -> List[List[float]]:
        return [self._embed(t) for t in texts]

    def embed_query(self, text: str) -> List[float]:
        return self._embed(text)


def make_embedding(embedding_cls: Type[Embeddings]) -> Embeddings:
    """An instance of ``embedding_cls``; for a sentence model, the configured one
    (made once per process), or the hashing embedding when it cannot be loaded."""
    if isinstance(embedding_cls, type) and issubclass(embedding_cls, HuggingFaceEmbeddings):
        made = sentence.load(embedding_cls, lambda name: embedding_cls(model_name=name))
        if made is None:
            sentence.fallback_notice(sentence.failure(embedding_cls), log=logger.warning)
            return HashingEmbeddings()
        return made
    return embedding_cls()


_clients: Dict[str, Any] = {}
_clients_lock = threading.Lock()


def _client():
    """One client per location: local mode locks its folder to one client per process."""
    from qdrant_client import QdrantClient

    url = os.environ.get("MIVRA_QDRANT_URL")
    key = ("url", url) if url else ("path", os.path.abspath(os.path.expanduser(
        os.environ.get("MIVRA_QDRANT_PATH", "~/.cache/mivra/qdrant"))))
    with _clients_lock:
        client = _clients.get(key)
        if client is None:
            if url:
                client = QdrantClient(url=url, api_key=os.environ.get("MIVRA_QDRANT_API_KEY") or None)
            else:
                os.makedirs(key[1], exist_ok=True)
                client = QdrantClient(path=key[1])
            _clients[key] = client
        return client


def collection_of(source_name: str) -> str:
    """The collection a source name finds; refuses names that could leave the store's folder."""
    if not isinstance(source_name, str):
        raise TypeError(f"source_name must be a str, not {type(source_name).__name__}")
    name = source_name or DEFAULT_COLLECTION
    if not _SAFE_NAME.match(name) or name in (".", ".."):
        raise ValueError(f"unsupported collection name: {source_name!r}")
    return name


class QdrantWrapper:
    """A stored vector collection with its embedding model."""

    def __init__(self, client: Any, collection_name: str, embedding: Embeddings) -> None:
        self.client = client
        self.collection_name = collection_name
        self.embedding = embedding
        self.qdrant = Qdrant(client=client, collection_name=collection_name, embeddings=embedding)

    @classmethod
    def reuse(cls, source_name: str, embedding_cls: Type[Embeddings]) -> "QdrantWrapper":
        """The collection of ``source_name``; an empty one is made when it does not exist yet."""
        from qdrant_client.http import models

        name = collection_of(source_name)
        embedding = make_embedding(embedding_cls)
        client = _client()
        dim = len(embedding.embed_query("vector size"))
        existing = {c.name for c in client.get_collections().collections}
        if name not in existing:
            logger.info("creating the empty collection {}", name)
            client.create_collection(
                collection_name=name,
                vectors_config=models.VectorParams(size=dim, distance=models.Distance.COSINE),
            )
        else:
            size = client.get_collection(name).config.params.vectors.size
            if size != dim:
                raise ValueError(
                    f"collection {name!r} holds vectors of size {size}, the embedding gives {dim}")
        return cls(client, name, embedding)

    def add_documents(self, documents: Iterable[Document]) -> List[str]:
        """Stores documents (text and metadata) in the collection."""
        return self.qdrant.add_documents(list(documents))
