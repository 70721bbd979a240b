"""Repository digest: a complete reindex against its floor, and the context by
top module against the same steps in plain Python.

The walk runs over a generated tree of 20,000 source files in 1,000
directories with instant models and embeddings (the module's chain objects
and embedding class replaced); its floor is a plain loop that walks the
tree, reads every file and counts its tokens with the same tokenizer. The
context is built from a map of 100,000 keys.

    bash scripts/setup.sh && source scripts/env.sh && .venv/bin/python bench/bench_tree_digest.py
"""
import gc
import os
import random
import sys
import tempfile
import time
import tracemalloc
from pathlib import Path

os.environ.setdefault("OPENAI_API_KEY", "sk-local-test")
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

import tiktoken  # noqa: E402
from loguru import logger  # noqa: E402

from digest_support import CHAIN_NAMES, plain_prepare_context  # noqa: E402
from mivra.lorekeep.indexing import tree_digest as td  # noqa: E402
from mivra.lorekeep.indexing.loader.file import FileSource  # noqa: E402

TOP, SUB, FILES = 10, 100, 20  # 10 x 100 leaf directories of 20 files each
WORDS = ["def", "return", "self", "value", "import", "class", "for", "in", "if", "else", "None", "data",
         "result", "items", "append", "len", "range", "print", "config", "path", "(", ")", ":", "=", "+"]


def make_tree(root, rng):
    for t in range(TOP):
        for s in range(SUB):
            d = root / ("pkg%02d" % t) / ("mod%03d" % s)
            d.mkdir(parents=True)
            for f in range(FILES):
                lines = [" ".join(rng.choice(WORDS) for _ in range(rng.randint(4, 14)))
                         for _ in range(rng.randint(20, 60))]
                (d / ("file%02d.py" % f)).write_text("\n".join(lines) + "\n")


def floor(root):
    enc = tiktoken.encoding_for_model("gpt-4")
    tokens = 0
    for dirpath, dirs, files in os.walk(root, topdown=False):
        for name in files:
            with open(os.path.join(dirpath, name)) as f:
                tokens += len(enc.encode(f.read(20000)))
    return tokens


class InstantChain:
    """Answers at once and keeps nothing."""

    def predict(self, **kwargs):
        return "Summary: instant."


def instant_embeddings(dim=32, pool=64):
    rng = random.Random(3)
    vectors = [[rng.gauss(0, 1) for _ in range(dim)] for _ in range(pool)]

    class InstantEmbeddings:
        def embed_documents(self, texts):
            return [vectors[i % pool] for i in range(len(texts))]

    return InstantEmbeddings


def walk(root, cache):
    wrapper = td.SummaryWrapper(str(cache), FileSource(str(root)))
    count = 0
    for _ in wrapper.reindex(True, []):
        count += 1
    return wrapper, count


def measure(fn, repeat):
    best = None
    for _ in range(repeat):
        gc.collect()
        t0 = time.perf_counter()
        result = fn()
        dt = time.perf_counter() - t0
        best = dt if best is None else min(best, dt)
    gc.collect()
    tracemalloc.start()
    fn()
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    return best, peak, result


def deep_size(d):
    return sys.getsizeof(d) + sum(sys.getsizeof(k) + sys.getsizeof(v) for k, v in d.items())


def walk_ordered_map(n, rng):
    """A map as a walk of a large repository writes it: directory by
    directory, bottom-up, each directory's files before the directory."""
    desc = {}

    def describe(key):
        desc[key] = "%s:\n%s" % (key, " ".join(rng.choice(WORDS) for _ in range(rng.randint(5, 40))))

    def visit(path, depth):
        if depth < 4:
            for i in range(rng.randint(3, 9)):
                if len(desc) >= n:
                    break
                visit("%s/sub%d" % (path, i) if path else "pkg%d" % i, depth + 1)
        for i in range(rng.randint(2, 30)):
            if len(desc) >= n:
                return
            describe("%s/file%d.py" % (path, i) if path else "file%d.py" % i)
        if len(desc) < n:
            describe(path)

    while len(desc) < n:
        visit("", 0)
    return desc


def shuffled(desc, rng):
    keys = list(desc)
    rng.shuffle(keys)
    return {k: desc[k] for k in keys}


def main():
    rng = random.Random(1)
    for name in CHAIN_NAMES:
        setattr(td, name, InstantChain())
    td.OpenAIEmbeddings = instant_embeddings()
    logger.remove()
    logger.add(lambda message: None, level="DEBUG")  # format every line, print none

    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp) / "repo"
        make_tree(root, rng)
        cache = Path(tmp) / "cache.json"
        floor(root)  # warm the page cache
        f_time, f_peak, _ = measure(lambda: floor(root), 3)
        real_stdout = sys.stdout
        sys.stdout = open(os.devnull, "w")
        try:
            w_time, w_peak, (wrapper, records) = measure(lambda: walk(root, cache), 3)
        finally:
            sys.stdout.close()
            sys.stdout = real_stdout
        map_bytes = deep_size(wrapper.pfm_desc)
        biggest_dir = max(sum(len(p.read_text()) for p in d.iterdir() if p.is_file())
                          for d in root.glob("*/*"))
        rows.append(("reindex, 20,000 files / 1,000 dirs", w_time, f_time, w_time / f_time,
                     "<= 1.5x floor"))
        print("records: %d, cache file: %d bytes, keys: %d" % (records, cache.stat().st_size,
                                                              len(wrapper.pfm_desc)))
        print("peak memory (tracemalloc): walk %.1f MB, floor %.1f MB; map %.1f MB + largest directory's "
              "texts %.2f MB" % (w_peak / 1e6, f_peak / 1e6, map_bytes / 1e6, biggest_dir / 1e6))

    walked = walk_ordered_map(100_000, rng)
    cases = [("walk order", walked, ("", "pkg3", "sub2/sub1")),
             ("random order", shuffled(walked, rng), ("", "sub2/sub1"))]
    for order, desc, paths in cases:
        w = td.SummaryWrapper(os.devnull, FileSource("/repo"))
        w.pfm_desc.update(desc)
        for module_path in paths:
            ours = w.prepare_context_by_top_module(module_path)
            plain = plain_prepare_context(desc, module_path)
            assert ours == plain, module_path
            c_time = min(timed(lambda: w.prepare_context_by_top_module(module_path)) for _ in range(5))
            p_time = min(timed(lambda: plain_prepare_context(desc, module_path)) for _ in range(5))
            rows.append(("context %r, 100,000 keys, %s" % (module_path, order), c_time, p_time,
                         p_time / c_time, ">= 3x faster"))

    print()
    print("%-50s %10s %12s %8s  %s" % ("case", "ours (s)", "other (s)", "ratio", "goal"))
    for name, ours, other, ratio, goal in rows:
        print("%-50s %10.4f %12.4f %8.2f  %s" % (name, ours, other, ratio, goal))
    print("(walk: other = floor, ratio = ours/floor; context: other = plain Python, ratio = plain/ours;"
          " identical results checked)")


def timed(fn):
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


if __name__ == "__main__":
    main()
