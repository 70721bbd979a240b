"""The host stand-ins as a user meets them: the local model server under bad
requests and with the sentence model, the embedding model by hub name, the
code index behind `retrieve`, the confined file reader and the extractive
summaries."""
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import urllib.request
from pathlib import Path

import pytest

from conftest import ROOT, git, write
from fixtures_model_server import _HOST_TREE, point_clients_at, tiktoken_cl100k  # noqa: F401

from localmodel import ModelServer
from localmodel.extractive import summarise_file
from mivra.lorekeep.indexing.codesearch import CodeIndex
from mivra.lorekeep.tools import retrieve_file_content as rfc

FALLBACK = "could not be loaded"
CHAT = json.dumps({"model": "gpt-4", "messages": [{"role": "user", "content": "hello"}]}).encode()


def host_env(**extra):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(_HOST_TREE), os.environ.get("PYTHONPATH", "")]))
    env.update(extra)
    return env


# --------------------------------------------------------------------------
# the local model server: bounded requests, quiet logs
# --------------------------------------------------------------------------

def exchange(srv, raw):
    """Sends raw bytes on a new connection; (status, body) of what comes back
    before the server closes it (0 when it closes without a word)."""
    with socket.create_connection(("127.0.0.1", srv.port), timeout=15) as s:
        s.sendall(raw)
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    if not data:
        return 0, b""
    head, _, body = data.partition(b"\r\n\r\n")
    return int(head.split(b" ", 2)[1]), body


def post(path, body=b"", headers=()):
    lines = ["POST %s HTTP/1.1" % path, "Host: 127.0.0.1", "Connection: close", *headers]
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + body


def json_post(payload):
    body = json.dumps(payload).encode()
    return post("/v1/chat/completions", body, ["Content-Length: %d" % len(body)])


def still_serves(srv):
    status, body = exchange(srv, post("/v1/chat/completions", CHAT, ["Content-Length: %d" % len(CHAT)]))
    assert status == 200 and json.loads(body)["choices"][0]["message"]["content"]


@pytest.fixture
def bounded_server():
    with ModelServer(max_body=4096, client_timeout=0.5) as srv:
        yield srv


@pytest.mark.parametrize("raw, status", [
    (post("/v1/chat/completions", b"", ["Content-Length: 99999999"]), 413),
    (post("/v1/chat/completions", b"5000\r\n" + b"x" * 5000 + b"\r\n0\r\n\r\n",
          ["Transfer-Encoding: chunked"]), 413),
    (post("/v1/chat/completions", CHAT, ["Content-Length: twelve"]), 400),
    (post("/v1/chat/completions", CHAT, ["Content-Length: -5"]), 400),
    # a digit that int() refuses ("\xb2" is a superscript two in the headers' Latin-1)
    (post("/v1/chat/completions", CHAT).replace(b"Connection: close", b"Connection: close\r\nContent-Length: \xb2"),
     400),
    (post("/v1/chat/completions", CHAT, ["Content-Length: %d" % len(CHAT), "Content-Length: 3"]), 400),
    (post("/v1/chat/completions", b"zz\r\nab\r\n0\r\n\r\n", ["Transfer-Encoding: chunked"]), 400),
    (json_post({"messages": [{"role": "user", "content": "x"}], "n": 100000}), 400),
    (json_post({"messages": [{"role": "user", "content": "x"}], "n": "3"}), 400),
    (json_post({"messages": [{"role": "user", "content": "x"}], "n": 0}), 400),
    (json_post({"messages": [{"role": "user", "content": "x"}], "max_tokens": 10 ** 12}), 400),
    (json_post({"messages": [{"role": "user", "content": "x"}], "max_tokens": 1.5}), 400),
    (json_post({"messages": [{"role": "user", "content": "x"}], "n": 3, "max_tokens": 5}), 200),
])
def test_bad_requests_get_a_status_and_the_server_keeps_serving(bounded_server, raw, status):
    got, body = exchange(bounded_server, raw)
    assert got == status, body
    if status != 200:
        assert "error" in json.loads(body)
    still_serves(bounded_server)


@pytest.mark.parametrize("raw", [b"", b"POST /v1/chat/completions HTTP/1.1\r\nContent-Length: 40\r\n\r\n{\"mo"])
def test_a_client_that_sends_nothing_is_dropped(bounded_server, raw):
    # the server hangs up on its own (the socket's own timeout is far longer)
    assert exchange(bounded_server, raw) == (0, b"")
    still_serves(bounded_server)


def serve(*args, env=None):
    proc = subprocess.Popen([sys.executable, "-m", "localmodel.server", "--port", "0", *args],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env or host_env())
    base = proc.stdout.readline().rsplit("OPENAI_API_BASE=", 1)[1].strip().rstrip(")")
    return proc, base


def stop(proc):
    proc.send_signal(signal.SIGINT)
    _, err = proc.communicate(timeout=30)
    return err


@pytest.mark.parametrize("args, logged", [((), False), (("--verbose",), True)])
def test_request_lines_are_logged_only_when_asked_and_never_a_key(args, logged):
    proc, base = serve(*args)
    try:
        req = urllib.request.Request(base + "/chat/completions?api_key=sk-in-the-url-4242", data=CHAT,
                                     headers={"Authorization": "Bearer sk-in-a-header-4242"})
        with urllib.request.urlopen(req, timeout=10) as resp:
            assert resp.status == 200
    finally:
        err = stop(proc)
    assert "4242" not in err
    assert ("POST /v1/chat/completions?" in err) == logged, err


def embed(base, texts):
    req = urllib.request.Request(base + "/embeddings", data=json.dumps({"input": texts}).encode())
    with urllib.request.urlopen(req, timeout=120) as resp:
        return [d["embedding"] for d in json.load(resp)["data"]]


def test_server_falls_back_to_hashing_once_when_the_model_cannot_load(tmp_path):
    proc, base = serve("--embedding", "sentence", env=host_env(MIVRA_EMBEDDING_MODEL=str(tmp_path)))
    try:
        first, second = embed(base, ["alpha beta"]), embed(base, ["gamma", "delta"])
    finally:
        err = stop(proc)
    assert [len(v) for v in first + second] == [64, 64, 64]
    assert err.count(FALLBACK) == 1 and str(tmp_path) in err


def test_server_embeds_with_the_sentence_model(monkeypatch, tiktoken_cl100k):  # noqa: F811
    pytest.importorskip("sentence_transformers")
    from langchain.embeddings import OpenAIEmbeddings
    import numpy as np

    monkeypatch.delenv("MIVRA_EMBEDDING_MODEL", raising=False)
    with ModelServer(embedding="sentence") as srv:
        point_clients_at(srv, monkeypatch)
        # langchain sends token ids: the server decodes them for the model
        emb = OpenAIEmbeddings(max_retries=1, request_timeout=120)
        cat, stocks = np.array(emb.embed_documents(["the cat sat on the mat", "stock markets fell sharply"]))
        query = np.array(emb.embed_query("a kitten sitting on a rug"))
        assert srv.embedding == "sentence"
    assert cat.shape == (384,) and abs(np.linalg.norm(cat) - 1) < 1e-3
    assert query @ cat > query @ stocks + 0.3


# --------------------------------------------------------------------------
# the store's embedding model
# --------------------------------------------------------------------------

def test_store_loads_the_model_by_name_and_falls_back_once(tmp_path):
    pytest.importorskip("sentence_transformers")
    code = f"""
import os
from langchain.embeddings import HuggingFaceEmbeddings
from mivra.lorekeep.store.qdrant import make_embedding
loaded = make_embedding(HuggingFaceEmbeddings)
print(type(loaded).__name__, loaded.model_name, len(loaded.embed_query("x")))
os.environ["MIVRA_EMBEDDING_MODEL"] = {str(tmp_path)!r}
print(*[type(make_embedding(HuggingFaceEmbeddings)).__name__ for _ in range(2)])
"""
    env = dict(os.environ)
    env.pop("MIVRA_EMBEDDING_MODEL", None)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=300)
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert proc.stdout.splitlines() == [
        "HuggingFaceEmbeddings sentence-transformers/all-MiniLM-L6-v2 384",
        "HashingEmbeddings HashingEmbeddings",
    ]
    assert proc.stderr.count(FALLBACK) == 1


# --------------------------------------------------------------------------
# the main job with the sentence model
# --------------------------------------------------------------------------

def test_main_job_digests_with_the_sentence_model(tmp_path):
    pytest.importorskip("sentence_transformers")
    repo = tmp_path / "repo"
    write(repo, {"calc/ops.py": "def add(a, b):\n    return a + b\n",
                 "calc/more.py": "def mul(a, b):\n    return a * b\n",
                 "README.md": "Adds numbers.\n"})
    git(repo, "init", "-q")
    env = {k: v for k, v in os.environ.items() if not k.startswith("OPENAI_")}
    env["MIVRA_LOCAL_EMBEDDING"] = "sentence"
    cmd = ["bash", "scripts/main.sh", str(repo), "How are numbers added?", "--cache", str(tmp_path / "d.json")]
    done = subprocess.run(cmd, cwd=ROOT, env=env, capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr[-3000:]
    assert FALLBACK not in done.stderr
    assert "calc/ops.py" in json.loads((tmp_path / "d.json").read_text())


# --------------------------------------------------------------------------
# the code index behind `retrieve`
# --------------------------------------------------------------------------

def test_code_index_keeps_to_what_the_ignore_rules_leave_in(git_repo):
    repo, _ = git_repo
    write(repo, {
        ".gitignore": "build/\n*.log\n",
        "src/a.py": "def a(): pass\n",
        "build/tree/src/a.py": "def a(): pass\n",
        "run.log": "log\n",
        "sub/.gitignore": "gen/\n",
        "sub/gen/g.py": "generated\n",
        "sub/z.py": "z\n",
        "gen/kept.py": "kept\n",  # the rules of sub/ do not reach here
        ".gitmodules": '[submodule "v"]\n\tpath = vendor/lib\n',
        "vendor/lib/x.py": "x\n",
        "vendor/y.py": "y\n",
    })
    paths = [e.path for e in CodeIndex.from_repo(str(repo)).entries]
    assert sorted(paths) == [".gitignore", ".gitmodules", "gen/kept.py", "src/a.py", "sub/.gitignore",
                             "sub/z.py", "vendor/y.py"]


@pytest.mark.parametrize("given, message", [
    (None, "no repository path was given"),
    ("{tmp}/missing", "the repository path '{tmp}/missing' does not exist"),
    ("{tmp}/file.txt", "the repository path '{tmp}/file.txt' is not a directory"),
])
def test_code_index_names_a_wrong_path(tmp_path, given, message):
    import click

    (tmp_path / "file.txt").write_text("x")
    with pytest.raises(NotADirectoryError) as info:
        CodeIndex.from_repo(given and given.format(tmp=tmp_path))
    assert isinstance(info.value, click.ClickException)
    assert info.value.format_message() == message.format(tmp=tmp_path)


@pytest.mark.skipif(shutil.which("tmux") is None, reason="tmux is not installed")
def test_retrieve_in_a_terminal_with_a_wrong_path_and_an_ignored_copy(tmp_path):
    from test_retrieve import Terminal, make_checkout

    tree = os.environ.get("MIVRA_TREE", str(ROOT / "build" / "tree"))
    env = {k: v for k, v in os.environ.items() if not k.startswith("TMUX")}
    env.update(PYTHONPATH=tree, TERM="xterm-256color")
    checkout = make_checkout(tmp_path / "checkout")
    write(checkout, {".gitignore": "build/\n",
                     "build/tree/mivra/lorekeep/tools/scope_rules.py": (checkout / "mivra/lorekeep/tools/"
                                                                         "scope_rules.py").read_text()})
    term = Terminal(env)
    python = sys.executable
    try:
        for name, path in (("wrong", str(tmp_path / "nowhere")), ("ignored", str(checkout))):
            # each run its own store: a local store admits one process at a time
            term.start(name, f"cd {tmp_path} && MIVRA_QDRANT_PATH={tmp_path}/qdrant-{name} {python} -m mivra_cli retrieve")
            term.wait_for(name, "Select a test set.")
            term.keys(name, "Enter")
            term.wait_for(name, "Enter path to source of a repository for the test set mivra.json:")
            term.keys(name, "-l", path)
            term.keys(name, "Enter")
        screen = term.wait_for("wrong", "EXIT=", timeout=180)
        assert "EXIT=1" in screen and "Traceback" not in screen, screen
        assert f"Error: the repository path '{tmp_path}/nowhere' does not exist" in screen
        screen = term.wait_for("ignored", "EXIT=", timeout=180)
        assert "EXIT=0" in screen, screen
        assert "  - [code] mivra/lorekeep/tools/scope_rules.py" in screen and "build/" not in screen
    finally:
        term.stop()


# --------------------------------------------------------------------------
# the confined file reader
# --------------------------------------------------------------------------

def test_a_directory_swapped_for_a_link_after_the_check_is_not_followed(tmp_path, monkeypatch):
    root, outside = tmp_path / "repo", tmp_path / "outside"
    write(root, {"pkg/a.txt": "inside"})
    write(outside, {"a.txt": "SECRET"})
    checked = rfc._resolve_inside

    def check_then_swap(file_path, root_path):
        found = checked(file_path, root_path)
        if (root / "pkg").is_dir() and not (root / "pkg").is_symlink():
            shutil.rmtree(root / "pkg")
            os.symlink(outside, root / "pkg")
        return found

    monkeypatch.setattr(rfc, "_resolve_inside", check_then_swap)
    with pytest.raises(rfc.OutsideRootError):
        rfc.retrieve_file_content(file_path="pkg/a.txt", root_path=str(root))


def test_a_fifo_or_a_file_under_a_file_is_an_os_error(tmp_path):
    write(tmp_path, {"plain.txt": "x"})
    os.mkfifo(tmp_path / "pipe")
    with pytest.raises(OSError):
        rfc.retrieve_file_content(file_path="pipe", root_path=str(tmp_path))
    with pytest.raises(NotADirectoryError):
        rfc.retrieve_file_content(file_path="plain.txt/x", root_path=str(tmp_path))


# --------------------------------------------------------------------------
# the extractive stand-in's file summaries
# --------------------------------------------------------------------------

AUTH = '''"""HTTP authentication handlers."""
def _nonce():
    pass

class _Base:
    def __init__(self): pass
    def __call__(self, r): pass

class HTTPDigestAuth(_Base):
    def __init__(self, user, password): pass
    def __eq__(self, other): pass
    def build_digest_header(self, method, url): pass

def basic_header(user):
    pass
'''


@pytest.mark.parametrize("name, source, first", [
    ("auth.py", AUTH, ["HTTPDigestAuth", "basic_header", "build_digest_header", "_nonce", "_Base"]),
    ("io.c", "static int _read(int fd) {\n}\nint main(int argc) {\n  return 0;\n}\n", ["main", "_read"]),
    ("dunder.py", "def __getattr__(n): pass\ndef __dir__(): pass\n", ["__getattr__", "__dir__"]),
])
def test_file_summaries_name_public_definitions_first(name, source, first):
    summary = summarise_file(name, source)
    functions = json.loads(summary.split("\nMainFunctions: ", 1)[1].split("\n", 1)[0])
    assert list(functions) == first
    assert "defines " + ", ".join(first) in summary


# --------------------------------------------------------------------------
# nothing in the user's home
# --------------------------------------------------------------------------

def test_library_caches_lie_in_a_temporary_home():
    import platformdirs
    from huggingface_hub import constants

    temp = os.path.realpath(tempfile.gettempdir())
    for place in (os.path.expanduser("~"), platformdirs.user_cache_dir("guidance"), constants.HF_HUB_CACHE):
        assert os.path.realpath(place).startswith(temp + os.sep), place


# --------------------------------------------------------------------------
# the repository source: what leads out of the root
# --------------------------------------------------------------------------

@pytest.mark.parametrize("root_behind_a_link", [False, True], ids=["root", "root-behind-a-link"])
def test_file_source_leaves_out_what_leads_out_of_the_root(tmp_path, root_behind_a_link):
    from mivra.lorekeep.indexing.loader.file import FileSource

    outside = tmp_path / "outside"
    write(outside, {"secret.py": "SECRET = 1\n"})
    repo = tmp_path / "repo"
    write(repo, {"pkg/a.py": "A = 1\n"})
    os.symlink(outside / "secret.py", repo / "pkg" / "out.py")
    os.symlink("a.py", repo / "pkg" / "in.py")
    os.symlink(outside, repo / "outdir")
    os.symlink("pkg", repo / "indir")
    root = repo
    if root_behind_a_link:
        root = tmp_path / "checkout"
        os.symlink(repo, root)
    source = FileSource(str(root))
    cases = {"pkg/a.py": False, "pkg/in.py": False, "pkg": False, "indir": False, "indir/a.py": False,
             "pkg/out.py": True, "outdir": True, "outdir/secret.py": True, "indir/out.py": True}
    # Asked twice and in two orders: what a directory resolves to is kept between calls.
    for names in (list(cases), list(reversed(cases))):
        assert {name: source.file_filtered(name) for name in names} == cases
