"""Repository filter: build time and predicate speed against the same
decision written in plain Python with pathlib and pathspec.

Builds a work tree of about 50,000 paths with 200 nested ignore files, then
measures building the filter, predicate calls per second over every path, and
the predicate's own overhead (path specs whose match_file does nothing).

    bash scripts/setup.sh && source scripts/env.sh && .venv/bin/python bench/bench_scope_rules.py
"""
import functools
import os
import random
import tempfile
import time
from collections import defaultdict
from pathlib import Path

import pathspec

from mivra.lorekeep.tools import scope_rules


# --- the same decision in plain Python ---------------------------------------
def py_load_ignore(path):
    patterns = [".git/"]
    if os.path.exists(path):
        with open(path, "r") as f:
            for line in f:
                line = line.strip()
                if not line or line.startswith("#"):
                    continue
                patterns.append(line)
    return pathspec.GitIgnoreSpec.from_lines(patterns)


def py_load_submodules(path):
    dirs = []
    if os.path.exists(path):
        with open(path, "r") as f:
            for line in f:
                line = line.strip()
                if line.startswith("path = "):
                    dirs.append(line[7:])
    return pathspec.GitIgnoreSpec.from_lines(dirs)


def py_load_lfs(path):
    patterns = []
    if os.path.exists(path):
        with open(path, "r") as f:
            for line in f:
                items = line.strip().split()
                if "filter=lfs" in items:
                    patterns.append(items[0])
    return pathspec.GitIgnoreSpec.from_lines(patterns)


def py_is_path_of_interest(relpath, skip_specs):
    skip = False
    for spec_dict in skip_specs:
        if skip:
            break
        for rel_prefix, spec in spec_dict.items():
            prefix = Path("" if rel_prefix == "." else rel_prefix + "/")
            subpath = None
            try:
                subpath = relpath.relative_to(prefix)
            except ValueError:
                pass
            if subpath is None:
                continue
            if spec.match_file(str(subpath)):
                skip = True
                break
    return not skip


def py_filter(repo_path):
    root = Path(repo_path)
    submodule_specs = {".": py_load_submodules(str(root / ".gitmodules"))}
    lfs_specs = {".": py_load_lfs(str(root / ".gitattributes"))}
    ignore_specs = defaultdict(list)
    for ignore_file in list(root.rglob(".gitignore")):
        ignore_specs[str(ignore_file.parent.relative_to(root))] = py_load_ignore(str(ignore_file))
    return functools.partial(py_is_path_of_interest, skip_specs=[dict(ignore_specs), submodule_specs, lfs_specs])


# --- the work tree -------------------------------------------------------------
def make_tree(root, n_paths=50_000, n_ignores=200, seed=7):
    rng = random.Random(seed)
    dirs = [""]
    while len(dirs) < 2_000:
        parent = rng.choice(dirs)
        if parent.count("/") < 6:
            dirs.append(f"{parent}/d{len(dirs)}".lstrip("/"))
    for d in dirs:
        (root / d).mkdir(parents=True, exist_ok=True)
    for d in rng.sample(dirs, n_ignores):
        (root / d / ".gitignore").write_text("*.log\nbuild/\n# note\n!keep.log\n*.tmp\ncache/\n")
    (root / ".gitmodules").write_text('[submodule "v"]\n\tpath = vendor/lib\n')
    (root / ".gitattributes").write_text("*.psd filter=lfs diff=lfs\n")
    exts = [".c", ".py", ".log", ".tmp", ".psd", ".md"]
    return [Path(rng.choice(dirs), f"f{i}{rng.choice(exts)}") for i in range(n_paths)]


class NoMatch:
    def match_file(self, text):
        return False


def blank(predicate):
    """The same predicate with path specs that match nothing and cost nothing."""
    specs = [{k: NoMatch() for k in d} for d in predicate.keywords["skip_specs"]]
    return functools.partial(predicate.func, skip_specs=specs)


def timed(fn, repeat=1):
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - t0)
    return best, result


def main():
    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp)
        paths = make_tree(root)
        rows = []
        py_filter(str(root))  # warm the file system cache for both
        t_c, f_c = timed(lambda: scope_rules.git_file_of_interest_filter(str(root)), 3)
        t_p, f_p = timed(lambda: py_filter(str(root)), 3)
        rows.append(("build the filter (s)", t_p, t_c))
        # The plain rendering is slow enough to be timed on a sample; rates are per call.
        sample = paths[::10]
        a, r_c = timed(lambda: [f_c(p) for p in paths])
        b, r_p = timed(lambda: [f_p(p) for p in sample])
        assert r_c[::10] == r_p, "the two renderings disagree"
        rows.append(("predicate calls / s", len(sample) / b, len(paths) / a))
        bc, bp = blank(f_c), blank(f_p)
        a2, _ = timed(lambda: [bc(p) for p in paths])
        b2, _ = timed(lambda: [bp(p) for p in sample])
        rows.append(("own overhead per call (us)", b2 / len(sample) * 1e6, a2 / len(paths) * 1e6))
        print(f"{len(paths)} paths ({len(sample)} for plain Python), 200 ignore files, {sum(r_c)} of interest")
        print(f"{'measure':30} {'plain Python':>14} {'compiled':>12} {'ratio':>8}")
        for name, py, c in rows:
            ratio = py / c if "calls" not in name else c / py
            print(f"{name:30} {py:14.4g} {c:12.4g} {ratio:7.2f}x")


if __name__ == "__main__":
    main()
