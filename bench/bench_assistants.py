"""The code-reading assistants: the review reply parser against the same
parser written in plain Python with the host's re, and the packing loop of
the answer from picked files against the reading and token counting it does.

    bash scripts/setup.sh && source scripts/env.sh && .venv/bin/python bench/bench_assistants.py

Parser: 10,000 realistic replies of 1 to 8 KB (a fifth with non-Latin text),
both parsers in the same run with the package's own is_source_code; their
results must be identical. Packing: 2,000 small files, a budget they all fit
in, and a chain whose run returns at once; the baseline is a loop that only
reads every file through retrieve_file_content and counts its tokens.
"""
import os
import random
import statistics
import sys
import tempfile
import time
from pathlib import Path

import tiktoken

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
from source_probe_support import realistic_replies, reference_parse  # noqa: E402

from mivra.lorekeep.assistants import reply_from_picks as rp  # noqa: E402
from mivra.lorekeep.assistants import source_probe as sp  # noqa: E402
from mivra.lorekeep.tools.retrieve_file_content import retrieve_file_content  # noqa: E402
from mivra.util.misc import is_source_code  # noqa: E402

REPEATS = 5


def best_of(fn, repeats=REPEATS):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times), statistics.median(times)


def with_foreign_text(replies, seed=11):
    """Every fifth reply gets non-Latin text and case twins in its prose."""
    rnd = random.Random(seed)
    out = []
    for i, r in enumerate(replies):
        if i % 5 == 0:
            words = r.split(" ")
            for _ in range(len(words) // 10):
                k = rnd.randrange(len(words))
                words[k] = rnd.choice(["設定ファイル", "ſettings", "İnsight", "конфиг", "😀"])
            r = " ".join(words)
        out.append(r)
    return out


def bench_parser():
    replies = with_foreign_text(realistic_replies(10_000))
    size = sum(len(r) for r in replies)
    mine = [sp.parse_source_probe_output(r) for r in replies]
    theirs = [reference_parse(r, is_source_code) for r in replies]
    assert mine == theirs, "the parsers disagree"
    found = sum(1 for m in mine if m[3] or m[2])

    py_best, py_med = best_of(lambda: [reference_parse(r, is_source_code) for r in replies])
    cc_best, cc_med = best_of(lambda: [sp.parse_source_probe_output(r) for r in replies])
    print(f"Reply parser: {len(replies)} replies, {size / 1e6:.1f} M characters, {found} with tokens or files;"
          f" results identical")
    print(f"{'parser':<28}{'best s':>10}{'median s':>10}{'us/reply':>10}{'MB/s':>8}{'speed-up':>10}")
    for name, best, med in (("plain Python + re", py_best, py_med), ("module", cc_best, cc_med)):
        print(f"{name:<28}{best:>10.3f}{med:>10.3f}{best / len(replies) * 1e6:>10.1f}"
              f"{size / best / 1e6:>8.0f}{py_best / best:>9.1f}x")


def python_reply_from_picks(question, root_path, recommended_files, accumulated_knowledge, token_budget=8000):
    """The packing loop in plain Python, with the module's own names."""
    encoding = tiktoken.encoding_for_model("gpt-4")
    llm = rp.ChatOpenAI(temperature=0.1, model_name="gpt-4")
    reference_files = []
    file_contents = ""
    total_tokens = 0
    for file in recommended_files:
        content = rp.retrieve_file_content(file_path=file, root_path=root_path)
        tokens = len(encoding.encode(content))
        if total_tokens + tokens > token_budget * 0.9:
            break
        reference_files.append(file)
        file_contents += f"\n\nFile: {file}\nContent:\n{content}"
        total_tokens += tokens
    prompt = rp.HumanMessagePromptTemplate(prompt=rp.PromptTemplate(
        template="{recommended_files}{file_contents}{accumulated_knowledge}{question}",
        input_variables=["recommended_files", "file_contents", "accumulated_knowledge", "question"]))
    chain = rp.LLMChain(llm=llm, prompt=rp.ChatPromptTemplate.from_messages([prompt]))
    return chain.run({"recommended_files": recommended_files, "file_contents": file_contents,
                      "accumulated_knowledge": accumulated_knowledge, "question": question}), reference_files


class InstantChain:
    def __init__(self, llm, prompt):
        self.llm, self.prompt = llm, prompt

    def run(self, values):
        return "answer"


def bench_packing():
    os.environ.setdefault("OPENAI_API_KEY", "sk-bench-unused")
    rp.LLMChain = InstantChain
    rnd = random.Random(3)
    lines = ["def handler(request):", "    return render(request, 'index.html', {'items': items})",
             "class Config:", "    timeout = 30", "# keep the cache warm", "import os, sys"]
    with tempfile.TemporaryDirectory() as root:
        names = []
        for i in range(2000):
            name = f"pkg{i % 40}/mod{i}.py"
            path = Path(root) / name
            path.parent.mkdir(exist_ok=True)
            path.write_text("\n".join(rnd.choice(lines) for _ in range(rnd.randint(5, 60))) + "\n")
            names.append(name)
        budget = 10 ** 9
        encoding = tiktoken.encoding_for_model("gpt-4")
        total = 0

        def baseline():
            nonlocal total
            total = 0
            for name in names:
                total += len(encoding.encode(retrieve_file_content(file_path=name, root_path=root)))

        answer, used = rp.reply_from_picks("q", root, names, "k", budget)
        assert used == names and python_reply_from_picks("q", root, names, "k", budget)[1] == names
        # interleaved, so that a busy machine slows all three alike
        runs = {"base": [], "module": [], "python": []}
        for _ in range(3 * REPEATS):
            for key, fn in (("base", baseline),
                            ("module", lambda: rp.reply_from_picks("q", root, names, "k", budget)),
                            ("python", lambda: python_reply_from_picks("q", root, names, "k", budget))):
                start = time.perf_counter()
                fn()
                runs[key].append(time.perf_counter() - start)
        base_best, mod_best, py_best = (min(runs[k]) for k in ("base", "module", "python"))
    print(f"\nPacking: {len(names)} files, {total} tokens, a chain that answers at once")
    print(f"{'run':<34}{'best s':>10}{'beyond reading+counting':>26}")
    print(f"{'read + count only':<34}{base_best:>10.4f}{'':>26}")
    for name, best in (("reply_from_picks (module)", mod_best), ("same loop in plain Python", py_best)):
        print(f"{name:<34}{best:>10.4f}{(best - base_best) / base_best * 100:>25.1f}%")


if __name__ == "__main__":
    bench_parser()
    bench_packing()
