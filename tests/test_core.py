"""The shared core on its own: argument binding and its messages, the result
check, classes built through their metaclass, and the lazy sequence."""
import abc
import enum
import gc
import weakref

import pytest

import _mivra_coretest as t


def test_functions_come_from_the_installed_tree():
    import mivra
    assert "tree" in mivra.__file__ or "site-packages" in mivra.__file__


CALLS = [
    # (call, message)
    (lambda: t.echo(), "echo() takes at least 4 positional arguments (0 given)"),
    (lambda: t.echo("s", None), "echo() takes at least 4 positional arguments (2 given)"),
    (lambda: t.echo("s", None, [], {}, 1, 2.0, 3, 4), "echo() takes at most 7 positional arguments (8 given)"),
    (lambda: t.no_defaults(1), "no_defaults() takes exactly 2 positional arguments (1 given)"),
    (lambda: t.no_defaults(1, 2, 3), "no_defaults() takes exactly 2 positional arguments (3 given)"),
    (lambda: t.one_default(), "one_default() takes at least 1 positional argument (0 given)"),
    (lambda: t.one_default(1, 2, 3), "one_default() takes at most 2 positional arguments (3 given)"),
    # the position of the first missing parameter is the number given
    (lambda: t.echo(o=None, l=[], d={}), "echo() takes at least 4 positional arguments (0 given)"),
    (lambda: t.echo("s", l=[], d={}), "echo() takes at least 4 positional arguments (1 given)"),
    # the missing check comes before the keyword checks
    (lambda: t.no_defaults(1, a=2), "no_defaults() takes exactly 2 positional arguments (1 given)"),
    # keywords in call order
    (lambda: t.no_defaults(1, 2, zz=3, a=4), "no_defaults() got an unexpected keyword argument 'zz'"),
    (lambda: t.no_defaults(1, 2, a=4, zz=3), "no_defaults() got multiple values for keyword argument 'a'"),
    # type checks in parameter order, after the counts
    (lambda: t.echo(None, None, [], {}), "Argument 's' has incorrect type (expected str, got NoneType)"),
    (lambda: t.echo("s", 1, [], {}), "Argument 'o' has incorrect type (expected str, got int)"),
    (lambda: t.echo("s", None, (), {}), "Argument 'l' has incorrect type (expected list, got tuple)"),
    (lambda: t.echo("s", None, [], [], 1), "Argument 'd' has incorrect type (expected dict, got list)"),
    (lambda: t.echo("s", None, [], {}, True), "Argument 'i' has incorrect type (expected int, got bool)"),
    (lambda: t.echo("s", None, [], {}, None), "Argument 'i' has incorrect type (expected int, got NoneType)"),
]


@pytest.mark.parametrize("call,message", CALLS)
def test_argument_binding_messages(call, message):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value) == message


def test_subtypes_are_refused_and_floats_converted():
    class Text(str):
        pass

    with pytest.raises(TypeError, match=r"expected str, got Text"):
        t.echo(Text("x"), None, [], {})
    # keywords bind in any order, defaults fill the rest, floats convert
    assert t.echo(d={}, l=[1], o="o", s="s", f=1) == ("s", "o", [1], {}, 3, 1.0, None)
    assert type(t.echo("s", None, [], {}, f=True)[5]) is float
    with pytest.raises(TypeError, match="must be real number, not str"):
        t.echo("s", None, [], {}, f="x")


TYPED_CALLS = [
    lambda f: f("s", None, [], {}),
    lambda f: f("s", "o", [1], {2: 3}, 4, 5, 6),
    lambda f: f(d={}, l=[1], o="o", s="s", f=1),
    lambda f: f("s", None, [], {}, f=True),
    lambda f: f(**{"".join(["s"]): "s", "o": None, "l": [], "d": {}}),  # a keyword not interned
    lambda f: f("s", None, [], {}, zz=1),
    lambda f: f("s", None, [], {}, s="again"),
    lambda f: f("s", None, [], {}, "i"),
    lambda f: f("s", None, [], {}, 1, "f"),
    lambda f: f(o=None, l=[], d={}),
]


def outcome(call):
    try:
        return "ok", call()
    except Exception as e:  # noqa: BLE001 - the outcome itself is compared
        return type(e), str(e).replace("typed_echo(", "echo(")


@pytest.mark.parametrize("call", TYPED_CALLS)
def test_a_body_reading_named_parameters_binds_as_any_other(call):
    assert outcome(lambda: call(t.typed_echo)) == outcome(lambda: call(t.echo))


def test_a_body_must_read_the_declared_kinds():
    with pytest.raises(SystemError, match="parameter 's' is checked as str, its body reads it as int"):
        t.misbound()


def host_unpack(value):
    x, y = value
    return x, y


UNPACKED = [(1,), [], (1, 2), (1, 2, 3), [1, 2, 3], "a", "abc", range(1), 5, None]


@pytest.mark.parametrize("make", [lambda v=v: v for v in UNPACKED] + [lambda: iter([1, 2, 3]), lambda: iter([1])])
def test_unpacking_words_its_failures_as_the_host(make):
    assert outcome(lambda: t.unpack_two(make(), False)) == outcome(lambda: host_unpack(make()))


@pytest.mark.parametrize("value,message", [
    ((1,), "need more than 1 value to unpack"),
    (iter([]), "need more than 0 values to unpack"),
    ([1, 2, 3], "too many values to unpack (expected 2)"),
])
def test_unpacking_in_the_older_wording(value, message):
    with pytest.raises(ValueError) as e:
        t.unpack_two(value, True)
    assert str(e.value) == message
    assert t.unpack_two((1, 2), True) == (1, 2)


@pytest.mark.parametrize("fn,good,bad,message", [
    (t.give_text, "x", 1, "Expected unicode, got int"),
    (t.give_int, 3, True, "Expected int, got bool"),
])
def test_result_check(fn, good, bad, message):
    assert fn(good) == good
    assert fn(None) is None
    with pytest.raises(TypeError) as e:
        fn(bad)
    assert str(e.value) == message


def test_module_objects_are_looked_up_when_the_function_runs(monkeypatch):
    monkeypatch.setattr(t, "hook", lambda: "replaced")
    assert t.call_hook() == "replaced"


def test_function_objects_look_like_functions():
    assert t.echo.__name__ == "echo"
    assert t.echo.__doc__ == "Echo the bound arguments."
    assert t.no_defaults.__doc__ is None
    assert t.echo.__module__ == "_mivra_coretest"
    t.echo.marker = 1  # functions keep a __dict__
    assert t.echo.marker == 1


def test_an_error_in_a_module_body_ends_the_import_unchanged():
    import os
    import subprocess
    import sys

    code = "import _mivra_coretest"
    env = dict(os.environ, MIVRA_CORETEST_FAIL="1", PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True)
    assert done.returncode == 1
    assert done.stderr.rstrip().splitlines()[-1] == "KeyError: 'failing on purpose'"
    assert "ImportError" not in done.stderr


def test_signatures_for_inspect_and_help():
    import inspect

    assert str(inspect.signature(t.echo)) == "(s, o, l, d, i=3, f=0.5, x=None)"
    assert str(inspect.signature(t.Thing(1).get)) == "()"
    assert str(inspect.signature(t.Thing)) == "(value)"


def test_classes_through_their_metaclass():
    assert type(t.Color) is type(enum.Enum)
    assert t.Color(1) is t.Color.GREEN and t.Color.RED.value == 0
    assert isinstance(t.Shape, abc.ABCMeta)
    with pytest.raises(TypeError, match="abstract"):
        t.Shape()

    class Square(t.Shape):
        def area(self):
            return 4

    assert Square().area() == 4

    thing = t.Thing(5)
    assert thing.get() == 5 and thing.twice == 10 and thing.kind == 7
    assert thing.__dict__ == {"value": 5}
    assert t.Thing.__doc__ == "A thing with a value."
    assert t.Thing.get.__qualname__ == "Thing.get"
    assert t.Thing.__module__ == "_mivra_coretest"
    assert t.Thing.__annotations__ == {"value": int}
    with pytest.raises(AttributeError):
        thing.twice = 3  # read-only property
    # self counts among the positional arguments of a method
    with pytest.raises(TypeError, match=r"^get\(\) takes exactly 1 positional argument \(2 given\)$"):
        thing.get(1)
    with pytest.raises(TypeError, match=r"^__init__\(\) takes exactly 2 positional arguments \(1 given\)$"):
        t.Thing()
    assert t.Thing.get(thing) == 5  # unbound through the class, like a function


def test_lazy_sequence_runs_nothing_before_the_first_request():
    log = []
    seq = t.count(3, log)
    assert log == [] and iter(seq) is seq
    assert next(seq) == 0 and log == ["start", 0]
    assert seq.send("ignored") == 1 and log == ["start", 0, "after", 1]
    assert list(seq) == [2] and log[-2:] == ["after", "end"]
    with pytest.raises(StopIteration):
        next(seq)
    with pytest.raises(StopIteration):
        seq.send(None)


@pytest.mark.parametrize("stop", ["close", "throw", "drop"])
def test_lazy_sequence_stopped_early_runs_nothing_more(stop):
    log = []
    seq = t.count(3, log)
    next(seq)
    if stop == "close":
        assert seq.close() is None
    elif stop == "throw":
        with pytest.raises(KeyError):
            seq.throw(KeyError("k"))
        with pytest.raises(RuntimeError, match="x"):
            t.count(1, []).throw(RuntimeError, "x")
    else:
        del seq
        gc.collect()
        assert log == ["start", 0]
        return
    assert log == ["start", 0]
    assert list(seq) == []


def test_lazy_sequence_error_ends_it(monkeypatch):
    monkeypatch.setattr(t, "fail_at", 1)
    log = []
    seq = t.count(3, log)
    assert next(seq) == 0
    with pytest.raises(ValueError, match="step failed"):
        next(seq)
    assert list(seq) == [] and log == ["start", 0, "after"]


class Manager:
    """Records each __exit__ call; its reply comes from `reply` (or it raises)."""

    def __init__(self, reply=None):
        self.reply = reply
        self.exits = []

    def __enter__(self):
        return "entered"

    def __exit__(self, typ, value, tb):
        self.exits.append((typ, value, tb))
        return self.reply() if callable(self.reply) else self.reply


class BadTruth:
    def __bool__(self):
        raise ZeroDivisionError("no truth")


def fail(entered):
    raise KeyError(entered)


def raise_exit_error():
    raise OSError("exit failed")


# (action, error it raises, message)
WAYS_OUT = [
    (fail, KeyError, "entered"),
    (lambda entered: "runtime", RuntimeError, "runtime failure"),
    (lambda entered: "memory", MemoryError, ""),
    (lambda entered: "unknown", RuntimeError, "unknown C++ exception"),
]


@pytest.mark.parametrize("action, error, message", WAYS_OUT)
def test_with_hands_every_error_to_exit_once(action, error, message):
    manager = Manager()
    with pytest.raises(error) as caught:
        t.within(manager, action)
    assert str(caught.value).strip("'") == message
    ((typ, value, tb),) = manager.exits
    assert typ is error and value is caught.value
    # what __exit__ saw is the traceback so far: the Python frames of the
    # action, none for an error made in C++
    later = []
    frame = value.__traceback__
    while frame is not None:
        later.append(frame)
        frame = frame.tb_next
    assert (tb in later) if action is fail else (tb is None)

    suppressing = Manager(reply=1)
    assert t.within(suppressing, action) is None and len(suppressing.exits) == 1


def test_with_normal_exit():
    manager = Manager(reply=BadTruth)  # the reply of a normal exit is not looked at
    assert t.within(manager, lambda entered: entered * 2) == "enteredentered"
    assert manager.exits == [(None, None, None)]


def cpp_failure(entered):
    return "runtime"


@pytest.mark.parametrize("reply, action, error", [
    (BadTruth, fail, ZeroDivisionError),
    (BadTruth, cpp_failure, ZeroDivisionError),
    (raise_exit_error, fail, OSError),
    (raise_exit_error, cpp_failure, OSError),
    (raise_exit_error, lambda entered: None, OSError),
])
def test_with_reports_an_error_of_exit(reply, action, error):
    manager = Manager(reply=reply)
    with pytest.raises(error):
        t.within(manager, action)
    assert len(manager.exits) == 1


class Box:
    pass


@pytest.mark.parametrize("where", ["parameter", "local", "loop"])
@pytest.mark.parametrize("started", [False, True])
def test_lazy_sequence_in_a_cycle_is_collected(where, started):
    # box -> its sequence -> the sequence's frame -> box, as a generator
    # kept by the object it refers to
    refs = []
    for _ in range(200):
        box = Box()
        box.seq = t.keep(box, where)
        if started:
            assert next(box.seq) is None
        refs.append(weakref.ref(box))
    del box
    gc.collect()
    assert [r for r in refs if r() is not None] == []

    # a sequence outside any cycle keeps what its frame holds
    box = Box()
    kept = t.keep(box, where)
    next(kept)
    ref = weakref.ref(box)
    del box
    gc.collect()
    assert ref() is not None
    kept.close()
    assert ref() is None
