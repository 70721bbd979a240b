"""The retrieval benchmark written plainly in Python with list lookups and
numpy, step by step as the module is documented to behave.

The tests use it as an oracle for the compiled module's fast paths; the
benchmark runs it beside the module as the baseline.
"""
import time

import numpy as np
from tqdm import tqdm


class PlainGroundTruth:
    def __init__(self, scores):
        self.queries = []
        self.docs = []
        scores_i = []
        for q, d, s in scores:
            assert isinstance(q, str)
            assert isinstance(d, str)
            assert isinstance(s, float)
            if q in self.queries:
                qi = self.queries.index(q)
            else:
                qi = len(self.queries)
                self.queries.append(q)
            if d in self.docs:
                di = self.docs.index(d)
            else:
                di = len(self.docs)
                self.docs.append(d)
            scores_i.append((qi, di, s))
        self.scores = np.full((len(self.queries), len(self.docs)), None)
        self.max_score = 0.0
        for qi, di, s in scores_i:
            if s > self.max_score:
                self.max_score = s
            self.scores[qi, di] = s

    def query_index(self, query):
        return self.queries.index(query)

    def doc_index(self, doc):
        return self.docs.index(doc)

    def evaluate(self, retrieval, k=5):
        scores = self._compute_retrieval_scores(retrieval, k)
        precision = self._precision(scores)
        recall = self._recall(scores)
        return precision, recall, self._f1(precision, recall)

    def _precision(self, scores):
        _, k = scores.shape
        return np.average(np.sum(scores, axis=1) / (self.max_score * k))

    def _recall(self, scores):
        _, k = scores.shape
        non_none_scores = self.scores.copy()
        non_none_scores[non_none_scores == None] = 0  # noqa: E711 (element-wise)
        perfect_scores = np.sort(non_none_scores, axis=1)[:, -k:]
        recalls = np.sum(scores, axis=1) / np.sum(perfect_scores, axis=1)
        return float(np.average(recalls))

    def _f1(self, precision, recall):
        precision, recall = float(precision), float(recall)
        if precision + recall == 0:
            raise ZeroDivisionError("float division")
        return (precision + precision) * recall / (precision + recall)

    def _compute_retrieval_scores(self, retrieval, k=5):
        scores = np.zeros((len(self.queries), k))
        for query, documents in retrieval.items():
            if len(documents) > k:
                documents = documents[:k]
            if len(documents) < k:
                raise ValueError(f"Retrieval result for query {query} has less than {k} documents.")
            qi = self.query_index(query)
            for i, document in enumerate(documents):
                di = self.doc_index(document)
                score = self.scores[qi, di]
                scores[qi, i] = 0 if score is None else score
        return scores


class PlainEmbeddingRetriever:
    def __init__(self, embeddings):
        self.embeddings = embeddings
        self.docs = []
        self.doc_embeddings = None

    def index(self, docs):
        new = [d for d in docs if d not in self.docs]
        if not new:
            return
        self.docs.extend(new)
        vectors = self.embeddings.embed_documents(new)
        if self.doc_embeddings is None:
            self.doc_embeddings = np.array(vectors)
        else:
            self.doc_embeddings = np.concatenate((self.doc_embeddings, vectors), axis=0)

    def search(self, query, k=5):
        query_embedding = np.array(self.embeddings.embed_query(query))
        similarity = self.cosine_similarity(query_embedding)
        top_k = np.argsort(similarity)[-k:][::-1]
        return [self.docs[i] for i in top_k]

    def cosine_similarity(self, query):
        if self.doc_embeddings is None:
            return 0.0
        d = np.dot(query, self.doc_embeddings.T)
        n = np.linalg.norm(query) * np.linalg.norm(self.doc_embeddings, axis=1)
        return d / n


def plain_run(ground_truth, retriever, k=5, batch_size=5):
    queries, docs = ground_truth.queries, ground_truth.docs
    start = time.time()
    for i in tqdm(range(0, len(docs), batch_size), desc="Indexing documents"):
        retriever.index(docs[i:i + batch_size])
    indexing_time = time.time() - start
    retrieval, retrieval_time = {}, 0.0
    for query in tqdm(queries, f"Fetching top-{k} documents"):
        start = time.time()
        top_docs = retriever.search(query, k)
        retrieval_time += time.time() - start
        retrieval[query] = top_docs
    precision, recall, f1 = ground_truth.evaluate(retrieval, k)
    return {
        "Precision": round(precision, 2),
        "Recall": round(recall, 2),
        "F1": round(f1, 2),
        "Indexing time per doc (ms)": int(indexing_time / len(docs) * 1000),
        "Retrieval time per query (ms)": int(retrieval_time / len(queries) * 1000),
    }


class TableEmbeddings:
    """An embedding model that looks vectors up in a table: instant, and
    records every request."""

    def __init__(self, table, query_table=None):
        self.table = table
        self.query_table = table if query_table is None else query_table
        self.calls = []

    def embed_documents(self, texts):
        self.calls.append(list(texts))
        return [list(self.table[t]) for t in texts]

    def embed_query(self, text):
        return list(self.query_table[text])
