"""Retrieval benchmark module against the same steps written in plain Python
(list lookups, numpy.concatenate per batch, the numpy similarity and sort;
tests/recall_support.py), in the same run.

Steps:
  * build a ground truth of 200,000 triples (2,000 queries, 50,000 documents);
  * evaluate a retrieval of every query at k = 10;
  * index 50,000 documents of 256 dimensions in batches of 5 with an instant
    embedder (it hands out rows of a ready matrix);
  * 1,000 searches at k = 10 over those documents, beside numpy's own matrix
    product and argsort of the same data.

Each step runs in a fresh subprocess, so that its peak resident memory can be
measured on its own: "peak MB" is the growth of the resident set during the
step (Linux: VmHWM after the step minus VmRSS before it; elsewhere the
process's high-water mark minus the resident set before the step, an upper
bound). "arrays MB" is the size of the arrays the step builds.

    source scripts/env.sh && .venv/bin/python bench/bench_recall_bench.py [--scale 0.1] [--only compiled]
"""
import argparse
import json
import os
import random
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests"))

QUERIES, DOCS, TRIPLES, K = 2000, 50000, 200_000, 10
DIMS, BATCH, SEARCHES = 256, 5, 1000


# --- inputs ---------------------------------------------------------------------


def sizes(scale):
    return (max(2, int(QUERIES * scale)), max(10, int(DOCS * scale)), max(10, int(TRIPLES * scale)),
            max(10, int(SEARCHES * scale)))


def ground_truth_input(scale):
    nq, nd, nt, _ = sizes(scale)
    rng = random.Random(0)
    queries = [f"how does component {i} handle its input?" for i in range(nq)]
    docs = [f"src/module_{i // 100}/file_{i}.py: a source document" for i in range(nd)]
    # Every query and every document occurs; the rest of the triples are random.
    pairs = [(i % nq, i) for i in range(nd)] + [(rng.randrange(nq), rng.randrange(nd)) for _ in range(nt - nd)]
    triples = [(queries[q], docs[d], rng.choice([0.5, 1.0, 2.0, 3.0])) for q, d in pairs]
    relevant = {}
    for q, d, _ in triples:
        relevant.setdefault(q, []).append(d)
    retrieval = {}
    for q in queries:
        if q in relevant:
            picks = relevant[q][: K // 2] + [docs[rng.randrange(nd)] for _ in range(K)]
            retrieval[q] = picks[:K]
    return triples, retrieval


class InstantEmbeddings:
    def __init__(self, matrix, docs, queries):
        self.rows = {t: matrix[i] for i, t in enumerate(docs)}
        self.queries = queries

    def embed_documents(self, texts):
        return [self.rows[t] for t in texts]

    def embed_query(self, text):
        return self.queries[text]


def retriever_input(scale):
    _, nd, _, ns = sizes(scale)
    rng = np.random.default_rng(0)
    matrix = rng.normal(size=(nd, DIMS))
    docs = [f"document {i}" for i in range(nd)]
    queries = {f"query {i}": rng.normal(size=DIMS) for i in range(ns)}
    return docs, matrix, InstantEmbeddings(matrix, docs, queries)


# --- one step in this process ---------------------------------------------------------


def rss_kb(field):
    try:
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def reset_peak():
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def peak_kb():
    hwm = rss_kb("VmHWM")
    if hwm is not None:
        return hwm
    import resource

    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    return peak // 1024 if sys.platform == "darwin" else peak


def measure(step):
    """Runs step() with its memory measured; step returns (seconds, arrays bytes)."""
    reset_peak()
    before = rss_kb("VmRSS") or peak_kb()
    seconds, array_bytes = step()
    return {"seconds": seconds, "peak_mb": (peak_kb() - before) / 1024, "arrays_mb": array_bytes / 2**20}


def run_step(name, impl, scale):
    if impl == "compiled":
        from mivra.evaluation.retrieval.recall_bench import EmbeddingRetriever, GroundTruth
    else:
        from recall_support import PlainEmbeddingRetriever as EmbeddingRetriever
        from recall_support import PlainGroundTruth as GroundTruth

    if name in ("build", "evaluate"):
        triples, retrieval = ground_truth_input(scale)
        if name == "build":
            def step():
                t0 = time.perf_counter()
                gt = GroundTruth(triples)
                return time.perf_counter() - t0, gt.scores.nbytes
        else:
            gt = GroundTruth(triples)

            def step():
                t0 = time.perf_counter()
                result = gt.evaluate(retrieval, K)
                step.result = [float(x) for x in result]
                return time.perf_counter() - t0, 0
        out = measure(step)
        if name == "evaluate":
            out["result"] = step.result
        return out

    docs, matrix, model = retriever_input(scale)
    retriever = EmbeddingRetriever(model)
    if name == "index":
        def step():
            t0 = time.perf_counter()
            for i in range(0, len(docs), BATCH):
                retriever.index(docs[i:i + BATCH])
            return time.perf_counter() - t0, retriever.doc_embeddings.nbytes
        out = measure(step)
        assert np.array_equal(retriever.doc_embeddings, matrix)
        return out

    if impl == "compiled":
        for i in range(0, len(docs), BATCH):
            retriever.index(docs[i:i + BATCH])
    else:
        retriever.docs, retriever.doc_embeddings = list(docs), matrix
    queries = list(model.queries)

    if impl == "numpy":
        def step():
            t0 = time.perf_counter()
            for q in queries:
                order = np.argsort(np.dot(model.queries[q], matrix.T))[-K:][::-1]
                [docs[i] for i in order]
            return time.perf_counter() - t0, 0
    else:
        def step():
            t0 = time.perf_counter()
            for q in queries:
                retriever.search(q, K)
            return time.perf_counter() - t0, 0
    return measure(step)


# --- the table -------------------------------------------------------------------------


def spawn(name, impl, scale):
    out = subprocess.run([sys.executable, __file__, "--step", name, "--impl", impl, "--scale", str(scale)],
                         capture_output=True, text=True, check=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--scale", type=float, default=1.0, help="fraction of the issue's sizes")
    parser.add_argument("--only", choices=["compiled", "plain"], help="run one side only")
    parser.add_argument("--step")
    parser.add_argument("--impl")
    args = parser.parse_args()
    if args.step:
        print(json.dumps(run_step(args.step, args.impl, args.scale)))
        return

    nq, nd, nt, ns = sizes(args.scale)
    print(f"{nt:,} triples over {nq:,} queries and {nd:,} documents, k = {K}; "
          f"{nd:,} documents of {DIMS} dimensions in batches of {BATCH}; {ns:,} searches")
    steps = [("build", "build the ground truth"), ("evaluate", f"evaluate at k = {K}"),
             ("index", "index the documents"), ("search", f"{ns:,} searches")]
    header = f"{'step':<24}{'plain s':>10}{'compiled s':>12}{'speed-up':>10}{'plain peak MB':>15}" \
             f"{'compiled peak MB':>18}{'arrays MB':>11}"
    print(header)
    print("-" * len(header))
    for name, label in steps:
        compiled = spawn(name, "compiled", args.scale) if args.only != "plain" else None
        plain = spawn(name, "plain", args.scale) if args.only != "compiled" else None
        if compiled and plain and "result" in compiled:
            assert compiled["result"] == plain["result"], (compiled["result"], plain["result"])
        cs = compiled["seconds"] if compiled else float("nan")
        ps = plain["seconds"] if plain else float("nan")
        arrays = (compiled or plain)["arrays_mb"]
        print(f"{label:<24}{ps:>10.3f}{cs:>12.3f}{ps / cs:>9.1f}x"
              f"{(plain or {}).get('peak_mb', float('nan')):>15.1f}"
              f"{(compiled or {}).get('peak_mb', float('nan')):>18.1f}{arrays:>11.1f}")
        if name == "search":
            ref = spawn(name, "numpy", args.scale)
            print(f"{'  numpy dot + argsort':<24}{'':>10}{ref['seconds']:>12.3f}"
                  f"{ref['seconds'] / cs:>9.1f}x{'':>15}{ref['peak_mb']:>18.1f}")


if __name__ == "__main__":
    main()
