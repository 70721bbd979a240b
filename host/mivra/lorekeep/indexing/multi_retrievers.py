"""A retriever that asks several retrievers and puts their documents together."""
from __future__ import annotations

from typing import Any, List

from langchain.callbacks.manager import (
    AsyncCallbackManagerForRetrieverRun,
    CallbackManagerForRetrieverRun,
)
from langchain.docstore.document import Document
from langchain.schema import BaseRetriever


def _key(doc: Document):
    meta = doc.metadata or {}
    return (doc.page_content, meta.get("source"), meta.get("filepath"))


def _merge(lists: List[List[Document]]) -> List[Document]:
    seen = set()
    out = []
    for docs in lists:
        for doc in docs:
            key = _key(doc)
            if key not in seen:
                seen.add(key)
                out.append(doc)
    return out


class MultiRetrievers(BaseRetriever):
    """The documents of each retriever in turn, in their order; a document that
    an earlier retriever already gave (same text, source and file) is left out."""

    retrievers: List[Any]

    def _get_relevant_documents(self, query: str, *, run_manager: CallbackManagerForRetrieverRun) -> List[Document]:
        return _merge([r.get_relevant_documents(query, callbacks=run_manager.get_child()) for r in self.retrievers])

    async def _aget_relevant_documents(
            self, query: str, *, run_manager: AsyncCallbackManagerForRetrieverRun) -> List[Document]:
        return _merge([await r.aget_relevant_documents(query, callbacks=run_manager.get_child())
                       for r in self.retrievers])
