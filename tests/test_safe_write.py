"""The files the modules write for their callers, the digest cache and the
retriever's arrays, against links, long names, other writers, killed writers
and protected files; and a digest cache path that is no regular file."""

from __future__ import annotations

import json
import os
import resource
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import threading
from pathlib import Path

import numpy as np
import pytest

# The digest builds its model clients at import; they need a key to exist.
os.environ.setdefault("OPENAI_API_KEY", "sk-local-test")

from mivra.evaluation.retrieval import recall_bench as rb  # noqa: E402
from mivra.lorekeep.indexing import tree_digest as td  # noqa: E402
from mivra.lorekeep.indexing.loader.file import FileSource  # noqa: E402

HERE = Path(__file__).resolve().parent


class Proxy:
    """A library module with one function wrapped: `hook(file)` runs first."""

    def __init__(self, module, name, hook):
        self._module, self._name, self._hook = module, name, hook

    def __getattr__(self, attr):
        real = getattr(self._module, attr)
        if attr != self._name:
            return real

        def hooked(*args, **kw):  # json.dump(obj, file), np.save(file, array)
            self._hook(args[1] if attr == "dump" else args[0])
            return real(*args, **kw)

        return hooked


class DigestCache:
    """The cache that a complete reindex writes; `path` is the cache file."""

    def __init__(self, base: Path):
        self.repo = base / "digest-repo"
        self.repo.mkdir(exist_ok=True)

    def files(self, path):
        return [str(path)]

    def save(self, path, tag, size=1):
        wrapper = td.SummaryWrapper(str(path), FileSource(str(self.repo)))
        wrapper.pfm_desc.clear()
        wrapper.pfm_desc.update({"%s%d" % (tag, i): "%s:\n%s" % (tag, "x" * 50) for i in range(size)})
        list(wrapper.reindex(False, []))

    def tags(self, path):
        keys = json.loads(Path(path).read_text())
        return {k.rstrip("0123456789") for k in keys}

    def hook(self, monkeypatch, module, hook):
        monkeypatch.setattr(module, "json", Proxy(json, "dump", hook))

    module = td


class RetrieverFiles:
    """The two files of `EmbeddingRetriever.save(path)`."""

    def __init__(self, base: Path):
        pass

    def files(self, path):
        return [str(path) + "_docs.npy", str(path) + "_doc_embeddings.npy"]

    def save(self, path, tag, size=1):
        r = rb.EmbeddingRetriever(None)
        r.docs = [tag]
        r.doc_embeddings = np.full((size, 8), float(len(tag)))
        r.save(str(path))

    def tags(self, path):
        docs_file, matrix_file = self.files(path)
        docs = np.load(docs_file, allow_pickle=False)
        matrix = np.load(matrix_file, allow_pickle=False)
        values = set(np.unique(matrix).tolist())
        assert len(docs) == 1 and len(values) == 1
        return {str(docs[0]), "len%d" % values.pop()}

    def hook(self, monkeypatch, module, hook):
        monkeypatch.setattr(module, "np", Proxy(np, "save", hook))

    module = rb


WRITERS = {"digest": DigestCache, "retriever": RetrieverFiles}


@pytest.fixture(params=sorted(WRITERS))
def writer(request, tmp_path):
    return WRITERS[request.param](tmp_path)


def leftovers(directory: Path, writer, path):
    expected = {Path(f).name for f in writer.files(path)} | {"digest-repo"}
    return sorted(p.name for p in directory.iterdir() if p.name not in expected)


def expected_tags(writer, tag):
    return {tag} if isinstance(writer, DigestCache) else {tag, "len%d" % len(tag)}


# --- a child process that writes, for the kills, the live writers and the permissions


def child(kind, path, action):
    """Runs in a separate process: saves through `kind` at `path`; "kill"
    dies in the middle of the write, "hold" waits there for a line on its
    standard input, "save" just saves, "open" opens `path` as a plain write
    does; each prints the OSError it met, if any."""
    with tempfile.TemporaryDirectory() as base:
        run_child(WRITERS[kind](Path(base)), kind, path, action)


def run_child(writer, kind, path, action):
    def hook(file):
        if action == "kill":
            file.write(b"partial" if "b" in file.mode else "partial")
            file.flush()
            os.kill(os.getpid(), signal.SIGKILL)
        print("ready", flush=True)
        sys.stdin.readline()

    if action in ("kill", "hold"):
        name = "json" if kind == "digest" else "np"
        real = getattr(writer.module, name)
        setattr(writer.module, name, Proxy(real, "dump" if kind == "digest" else "save", hook))
    try:
        if action == "open":
            open(path, "w").close()
        else:
            writer.save(path, action)
    except OSError as e:
        print(json.dumps([type(e).__name__, e.filename]), flush=True)
    else:
        print(json.dumps(None), flush=True)


def start_child(kind, path, action, prefix=(), **kw):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(HERE), os.environ.get("PYTHONPATH", "")]))
    code = "import sys, test_safe_write as t; t.child(*sys.argv[1:])"
    return subprocess.Popen([*prefix, sys.executable, "-c", code, kind, str(path), action], env=env, cwd=str(HERE),
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, **kw)


def read_result(proc):
    out, _ = proc.communicate(timeout=120)
    assert proc.returncode == 0, out
    return json.loads(out.strip().splitlines()[-1])


# --- the write


def test_link_planted_at_the_old_temporary_name_is_not_followed(writer, tmp_path):
    victim = tmp_path / "victim"
    victim.write_text("keep me")
    path = tmp_path / "store"
    for f in writer.files(path):
        os.symlink(victim, "%s.tmp%d" % (f, os.getpid()))
    writer.save(path, "new")
    assert victim.read_text() == "keep me"
    assert writer.tags(path) == expected_tags(writer, "new")


def test_threads_saving_to_one_path_leave_one_whole_file(writer, tmp_path):
    path = tmp_path / "store"
    tags = ["t" + "x" * i + "-end" for i in range(6)]
    errors = []

    def save(tag):
        try:
            for _ in range(4):
                writer.save(path, tag, size=20000)
        except BaseException as e:  # noqa: BLE001 - every failure is the finding
            errors.append(e)

    threads = [threading.Thread(target=save, args=(t,)) for t in tags]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    # Each file is wholly one saver's (the retriever's two files may be two savers').
    got = writer.tags(path)
    if isinstance(writer, DigestCache):
        assert len(got) == 1 and got <= set(tags)
    else:
        assert got <= set(tags) | {"len%d" % len(t) for t in tags} and len(got) == 2
    assert leftovers(tmp_path, writer, path) == []


def test_target_name_of_250_characters(writer, tmp_path):
    longest_suffix = max(len(f) for f in writer.files("x")) - 1
    path = tmp_path / ("n" * (250 - longest_suffix))
    assert max(len(Path(f).name) for f in writer.files(path)) == 250
    writer.save(path, "long")
    assert writer.tags(path) == expected_tags(writer, "long")
    assert leftovers(tmp_path, writer, path) == []


def kill_a_writer(kind, path):
    killed = start_child(kind, path, "kill")
    killed.communicate(timeout=120)
    assert killed.returncode == -signal.SIGKILL


def test_leftovers_of_killed_writers_go_and_a_live_writers_file_stays(writer, tmp_path):
    kind = "digest" if isinstance(writer, DigestCache) else "retriever"
    path = tmp_path / "store"
    writer.save(path, "first")
    kill_a_writer(kind, path)
    kill_a_writer(kind, path)
    dead = leftovers(tmp_path, writer, path)
    assert len(dead) == 1  # each write removes what killed writers left

    live = start_child(kind, path, "hold")
    try:
        assert "ready\n" in iter(live.stdout.readline, "")  # the walk prints lines of its own
        held = leftovers(tmp_path, writer, path)
        assert len(held) == 1 and held != dead
        kill_a_writer(kind, path)  # passes the live writer's file over
        assert len(leftovers(tmp_path, writer, path)) == 2
        writer.save(path, "second")
        assert leftovers(tmp_path, writer, path) == held
        assert writer.tags(path) == expected_tags(writer, "second")
    finally:
        live.stdin.write("\n")
        live.stdin.flush()
    assert read_result(live) is None
    assert writer.tags(path) == expected_tags(writer, "hold")
    assert leftovers(tmp_path, writer, path) == []


def test_a_failing_save_names_the_callers_file(writer, tmp_path):
    path = tmp_path / "missing" / "store"
    with pytest.raises(FileNotFoundError) as caught:
        writer.save(path, "x")
    assert caught.value.filename == writer.files(path)[0]
    assert str(path) in str(caught.value) and ".tmp" not in str(caught.value)


def test_link_to_the_target_is_written_at_the_target_keeping_its_mode(writer, tmp_path):
    real_dir = tmp_path / "real"
    real_dir.mkdir()
    path, real = tmp_path / "store", real_dir / "store"
    writer.save(real, "old")
    for link, target in zip(writer.files(path), writer.files(real)):
        os.chmod(target, 0o640)
        os.symlink(target, link)
    writer.save(path, "new")
    assert writer.tags(real) == expected_tags(writer, "new")
    for link, target in zip(writer.files(path), writer.files(real)):
        assert os.path.islink(link) and stat.S_IMODE(os.stat(target).st_mode) == 0o640


def unprivileged_user():
    """Keywords for start_child that make a child whom file modes bind (as
    root: the user nobody, or root without the capabilities that override
    modes), or None where no such child can start."""
    if os.geteuid() != 0:
        return {}
    setpriv = shutil.which("setpriv")
    for kw in ({"user": 65534, "group": 65534, "extra_groups": []},
               {"prefix": [setpriv, "--bounding-set=-dac_override,-dac_read_search"]} if setpriv else None):
        if kw is None:
            continue
        try:
            subprocess.run([*kw.get("prefix", ()), sys.executable, "-c", "import numpy"], check=True,
                           capture_output=True, timeout=120, **{k: v for k, v in kw.items() if k != "prefix"})
        except (OSError, subprocess.SubprocessError):
            continue
        return kw
    return None


@pytest.fixture
def shared_dir():
    """A temporary folder that an unprivileged child may enter."""
    with tempfile.TemporaryDirectory() as d:
        os.chmod(d, 0o777)
        yield Path(d)


def test_protected_file_is_refused_as_a_plain_open_refuses_it(writer, shared_dir):
    writer = type(writer)(shared_dir)
    kind = "digest" if isinstance(writer, DigestCache) else "retriever"
    path = shared_dir / "store"
    writer.save(path, "old")
    target = writer.files(path)[0]
    probe = shared_dir / "probe"
    probe.write_text("p")
    for f in (target, probe):
        os.chmod(f, 0o444)
    before = Path(target).read_bytes()
    user = unprivileged_user()
    if user is not None:
        # What open(path, "w") does for the same user on a file like it.
        assert read_result(start_child("digest", probe, "open", **user)) == ["PermissionError", str(probe)]
        assert read_result(start_child(kind, path, "save", **user)) == ["PermissionError", target]
        assert Path(target).read_bytes() == before and stat.S_IMODE(os.stat(target).st_mode) == 0o444
        assert leftovers(shared_dir, writer, path) == ["probe"]
    if os.geteuid() == 0:  # the mode binds root not: both succeed alike
        open(probe, "w").close()
        writer.save(path, "root")
        assert writer.tags(path) == expected_tags(writer, "root")
        assert stat.S_IMODE(os.stat(target).st_mode) == 0o444


def test_directory_without_room_for_a_new_file_is_written_in_place(writer, shared_dir):
    user = unprivileged_user()
    if user is None:
        pytest.skip("no user whom a directory's permissions bind can run the interpreter")
    writer = type(writer)(shared_dir)
    kind = "digest" if isinstance(writer, DigestCache) else "retriever"
    closed = shared_dir / "closed"
    closed.mkdir()
    path = closed / "store"
    writer.save(path, "old")
    for f in writer.files(path):
        os.chmod(f, 0o666)
    os.chmod(closed, 0o555)
    inodes = [os.stat(f).st_ino for f in writer.files(path)]
    assert read_result(start_child(kind, path, "save", **user)) is None
    assert writer.tags(path) == expected_tags(writer, "save")
    assert [os.stat(f).st_ino for f in writer.files(path)] == inodes
    assert sorted(p.name for p in closed.iterdir()) == sorted(Path(f).name for f in writer.files(path))


# --- a digest cache path that is no regular file


def unusable_cache_log(cache):
    """The log of a wrapper built over `cache` in a child process whose memory
    is bounded, so that a cache read without end fails there."""
    code = ("import sys; sys.path.insert(0, %r); import test_safe_write as t; t.load_and_report(sys.argv[1])"
            % str(HERE))

    def bounded():
        if "asan" not in os.environ.get("LD_PRELOAD", ""):
            resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))

    out = subprocess.run([sys.executable, "-c", code, str(cache)], capture_output=True, text=True, timeout=120,
                         preexec_fn=bounded)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout.strip().splitlines()[-1])


def load_and_report(cache):
    errors = []
    td.logger.remove()
    td.logger.add(lambda m: errors.append(m.record["message"]), level="ERROR")
    wrapper = td.SummaryWrapper(cache, FileSource("/repo"))
    print(json.dumps([wrapper.pfm_desc, errors]), flush=True)


def wrapper_and_errors(cache):
    """A wrapper built over `cache` in this process, and what it logged at error level."""
    errors = []
    handler = td.logger.add(lambda m: errors.append(m.record["message"]), level="ERROR")
    try:
        return td.SummaryWrapper(str(cache), FileSource("/repo")), errors
    finally:
        td.logger.remove(handler)


@pytest.mark.parametrize("device", ["/dev/zero", "/dev/null"])
def test_device_as_cache_is_logged_and_never_read(device):
    desc, errors = unusable_cache_log(device)
    assert desc == {} and len(errors) == 1
    assert "not a regular file" in errors[0] and device in errors[0]


def test_fifo_as_cache_is_logged_and_never_read(tmp_path):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)

    def feed():  # what a reader of the pipe would load
        with open(fifo, "w") as f:
            f.write('{"fed": "fed:\\nv"}')

    feeder = threading.Thread(target=feed)
    feeder.start()
    try:
        wrapper, errors = wrapper_and_errors(fifo)
        assert wrapper.pfm_desc == {}
        assert len(errors) == 1 and "not a regular file" in errors[0]
    finally:
        reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)  # lets the feeder go
        feeder.join()
        os.close(reader)


def test_directory_as_cache_keeps_the_error_of_open(tmp_path, capsys):
    wrapper, errors = wrapper_and_errors(tmp_path)
    assert wrapper.pfm_desc == {}
    with pytest.raises(IsADirectoryError) as plain:
        open(tmp_path, "r")
    assert errors == [str(plain.value)]


def test_cache_open_failing_late_leaves_the_reused_descriptor_alone(tmp_path, monkeypatch):
    """An open that fails after taking the descriptor over has closed it; its
    number may belong to another file by then, which must stay open."""
    cache = tmp_path / "cache.json"
    cache.write_text('{"a": "a:\\nv"}')
    other = tmp_path / "other"
    other.write_text("kept")
    taken, reused = [], []

    def open_failing_late(fd, mode="r", *args, **kwargs):
        taken.append(fd)
        os.close(fd)
        reused.append(os.open(other, os.O_RDONLY))
        raise OSError("failed after taking the descriptor")

    monkeypatch.setattr(td, "open", open_failing_late, raising=False)
    wrapper, errors = wrapper_and_errors(cache)
    assert wrapper.pfm_desc == {} and errors == ["failed after taking the descriptor"]
    assert reused == taken  # the number was reused, as POSIX hands out the lowest
    try:
        assert os.read(reused[0], 10) == b"kept"
    finally:
        os.close(reused[0])
