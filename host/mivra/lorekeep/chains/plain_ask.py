"""The plain question-answer chain: retrieve documents, then ask the model.

Documents come from the store's vector search and, when a code index is
given, from the code search too; the chat model (langchain's ``ChatOpenAI``,
reached through the toolkit's settings) answers from them.
"""
from __future__ import annotations

from typing import Any, List, Optional, Tuple

from langchain.chains import LLMChain
from langchain.chat_models import ChatOpenAI
from langchain.docstore.document import Document
from langchain.prompts import PromptTemplate

from mivra.lorekeep.indexing.multi_retrievers import MultiRetrievers

ANSWER_PROMPT = PromptTemplate(
    template=(
        "Answer the question about a code repository from the excerpts below.\n"
        "If they do not hold the answer, say so.\n\n"
        "{context}\n\nQuestion: {question}\nAnswer:"
    ),
    input_variables=["context", "question"],
)


def _excerpt(doc: Document) -> str:
    meta = doc.metadata or {}
    where = meta.get("filepath") or meta.get("source") or "unknown"
    return f"--- {where}\n{doc.page_content}"


class PlainAsk:
    """Answers questions from a vector store and, optionally, a code index."""

    def __init__(self, store: Any, code_index: Optional[Any] = None, k: int = 4, model_name: Optional[str] = None):
        self.store = store
        self.code_index = code_index
        retrievers = [store.qdrant.as_retriever(search_kwargs={"k": k})]
        if code_index is not None:
            retrievers.append(code_index.as_retriever(k=k))
        self.retriever = MultiRetrievers(retrievers=retrievers)
        llm = ChatOpenAI(temperature=0, model_name=model_name) if model_name else ChatOpenAI(temperature=0)
        self.chain = LLMChain(llm=llm, prompt=ANSWER_PROMPT)

    def run(self, question: str) -> Tuple[str, List[Document]]:
        """The answer and the documents it was made from."""
        docs = self.retriever.get_relevant_documents(question)
        context = "\n\n".join(_excerpt(d) for d in docs) or "(no excerpts found)"
        answer = self.chain.predict(context=context, question=question)
        return answer, docs
