"""Per-call cost of the core's argument binder: a declared function called
with positional and with keyword arguments, against a plain Python function
with the same parameters.

Run: PYTHONPATH=build/tree .venv/bin/python bench/bench_core.py
     (another tree first on PYTHONPATH, e.g. an older build, gives its figures)
"""
import timeit

import _mivra_coretest as t


def py_echo(s, o, l, d, i=3, f=0.5, x=None):
    return (s, o, l, d, i, f, x)


def per_call_ns(fn, number=500_000):
    best = min(timeit.repeat(fn, number=number, repeat=5))
    return best / number * 1e9


def main():
    L, D = [], {}
    rows = [
        ("4 positional", lambda: t.echo("s", None, L, D), lambda: py_echo("s", None, L, D)),
        ("4 keyword", lambda: t.echo(s="s", o=None, l=L, d=D), lambda: py_echo(s="s", o=None, l=L, d=D)),
        ("4 keyword, reversed", lambda: t.echo(d=D, l=L, o=None, s="s"), lambda: py_echo(d=D, l=L, o=None, s="s")),
        ("4 positional + 3 keyword", lambda: t.echo("s", None, L, D, x=1, f=2.0, i=3),
         lambda: py_echo("s", None, L, D, x=1, f=2.0, i=3)),
    ]
    print(f"{'echo(...) call':28} {'declared (ns)':>14} {'python (ns)':>12} {'ratio':>6}")
    for name, ours, theirs in rows:
        c, p = per_call_ns(ours), per_call_ns(theirs)
        print(f"{name:28} {c:14.0f} {p:12.0f} {p / c:6.2f}")


if __name__ == "__main__":
    main()
