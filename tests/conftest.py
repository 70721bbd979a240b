"""Shared fixtures. Tests import the modules from the installed tree only."""
import os
import shutil
import subprocess
import sys
import tempfile
import threading
from pathlib import Path

import pytest

# Tests write only inside temporary folders: the libraries' caches under the
# home folder (the judge library's call cache, the vector store's default
# folder, the hub's model cache) go to a home of this run's own, set before
# any library reads it and inherited by every process a test starts. The
# hub's other settings (its address, timeouts) pass through as they are.
_HOME = tempfile.mkdtemp(prefix="mivra-tests-home-")
os.environ["HOME"] = _HOME
for _name, _sub in (("XDG_CACHE_HOME", ".cache"), ("XDG_CONFIG_HOME", ".config"),
                    ("XDG_DATA_HOME", ".local/share"), ("XDG_STATE_HOME", ".local/state")):
    os.environ[_name] = os.path.join(_HOME, _sub)
os.environ["HF_HOME"] = os.path.join(_HOME, ".cache", "huggingface")
for _name in ("HF_HUB_CACHE", "HUGGINGFACE_HUB_CACHE", "TRANSFORMERS_CACHE", "SENTENCE_TRANSFORMERS_HOME"):
    os.environ.pop(_name, None)
# The local model server hashes embeddings unless a test asks for the
# sentence model (loading it costs seconds per process).
os.environ.setdefault("MIVRA_LOCAL_EMBEDDING", "hashing")

ROOT = Path(__file__).resolve().parent.parent
TREE = Path(os.environ.get("MIVRA_TREE", ROOT / "build" / "tree"))
if str(TREE) not in sys.path:
    sys.path.insert(0, str(TREE))
sys.path.insert(0, str(Path(__file__).resolve().parent))


def pytest_report_header(config):
    return f"mivra tree: {TREE}"


def pytest_unconfigure(config):
    shutil.rmtree(_HOME, ignore_errors=True)


def git(cwd, *args, check=True):
    """Runs git in `cwd` with a fixed identity and returns its output."""
    env = dict(os.environ, GIT_AUTHOR_NAME="t", GIT_AUTHOR_EMAIL="t@example.com",
               GIT_COMMITTER_NAME="t", GIT_COMMITTER_EMAIL="t@example.com",
               GIT_CONFIG_GLOBAL=os.devnull, GIT_CONFIG_NOSYSTEM="1")
    out = subprocess.run(["git", *args], cwd=cwd, env=env, check=check,
                         capture_output=True, text=True)
    return out.stdout.strip()


def write(root, files):
    """Creates the files of a {relative path: text} mapping under root."""
    for rel, content in files.items():
        path = Path(root) / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(content)


@pytest.fixture
def git_repo(tmp_path):
    """An empty git repository; returns (path, git runner)."""
    repo = tmp_path / "repo"
    repo.mkdir()
    git(repo, "init", "-q", "-b", "main")

    def run(*args, **kw):
        return git(repo, *args, **kw)

    return repo, run


class WatchedFifo:
    """A FIFO whose writer waits in a thread for a reader to open it, then
    writes `text` and closes; `opened` tells whether anyone opened it."""

    def __init__(self, path, text):
        os.mkfifo(path)
        self.path = path
        self.opened = threading.Event()
        self._thread = threading.Thread(target=self._serve, args=(text.encode(),), daemon=True)
        self._thread.start()

    def _serve(self, data):
        fd = os.open(self.path, os.O_WRONLY)  # waits for a reader
        self.opened.set()
        try:
            os.write(fd, data)
        except OSError:
            pass
        finally:
            os.close(fd)

    def close(self):
        reader = os.open(self.path, os.O_RDONLY | os.O_NONBLOCK)  # lets a waiting writer through
        self._thread.join()
        os.close(reader)


@pytest.fixture
def watched_fifo():
    """Makes WatchedFifo objects: watched_fifo(path, text)."""
    made = []

    def make(path, text=""):
        made.append(WatchedFifo(path, text))
        return made[-1]

    yield make
    for fifo in made:
        fifo.close()
