"""The host programs as a new user meets them, end to end through the real
programs: the main job's script, the reading assistant, the command group
(in a real terminal where the screen matters), and setup's first words.
Failing services are small model servers on 127.0.0.1."""
import json
import os
import shutil
import signal
import socket
import stat
import subprocess
import sys
import time
from pathlib import Path

import pytest

from conftest import ROOT, git, write
from localmodel import ModelServer
from localmodel.embedded import DIGEST_MODELS
from test_main_job import KEY_LIKE, clean_env, lines_of, run, small_repo  # noqa: F401
from test_resume import write_report
from test_retrieve import Terminal

PY_ENV = {"PYTHONPATH": os.environ.get("PYTHONPATH", "")}


def main_job(repo, *args):
    return ["bash", "scripts/main.sh", str(repo), "How are numbers added?", *args]


def assistant(repo, *args):
    return [sys.executable, "examples/reading_assistant.py", str(repo), "How are numbers added?", *args]


def command_group(*args):
    return [sys.executable, "-m", "mivra_cli", *args]


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def no_traceback(done):
    assert "Traceback" not in done.stdout + done.stderr, done.stderr[-3000:]


def last_line(done):
    return done.stderr.strip().splitlines()[-1]


@pytest.fixture
def report(tmp_path):
    path = tmp_path / "report.json"
    write_report(path)
    return path


# --------------------------------------------------------------------------
# a service that cannot serve: one line naming the address, within seconds
# --------------------------------------------------------------------------

FAILING_SERVICES = [
    ("unreachable", "is unreachable (connection refused)"),
    ("refused key", "refused the key (HTTP 401)"),
    ("forbidden", "refused the key (HTTP 403)"),
    ("no such model", "has no model gpt-4"),
    ("not an OpenAI address", "answered HTTP 404 when asked for its models"),
]


# The command group checks the address and the key; the models a resumed
# run uses come from its report.
@pytest.mark.parametrize("program, mode, says", [
    (program, mode, says) for mode, says in FAILING_SERVICES for program in ("main job", "reading assistant", "resume")
    if (program, mode) != ("resume", "no such model")])
def test_a_service_that_cannot_serve_stops_the_run_at_once(small_repo, tmp_path, report, program, mode, says):
    models = ("text-embedding-ada-002",) if mode == "no such model" else DIGEST_MODELS
    with ModelServer(models=models) as srv:
        status = {"refused key": 401, "forbidden": 403, "not an OpenAI address": 404}.get(mode)
        if status:
            srv.fail_next(status, times=100)
        base = f"http://127.0.0.1:{closed_port()}/v1" if mode == "unreachable" else srv.base_url
        cmd = {"main job": main_job(small_repo, "--cache", str(tmp_path / "d.json")),
               "reading assistant": assistant(small_repo),
               "resume": command_group("resume", str(report))}[program]
        # Minutes of retries would run into the timeout.
        done = run(cmd, clean_env(OPENAI_API_BASE=base, OPENAI_API_KEY=KEY_LIKE, **PY_ENV), timeout=120)
        asked = [r.route for r in srv.requests]
    assert done.returncode == 1
    assert says in last_line(done) and f"model service at {base}" in last_line(done)
    no_traceback(done)
    assert KEY_LIKE not in done.stdout + done.stderr
    assert asked == ([] if mode == "unreachable" else ["/models"])
    assert not (tmp_path / "d.json").exists()
    if program == "resume":
        assert len(json.loads(report.read_text())["results"]) == 1


def test_the_address_shown_carries_no_credentials(small_repo, tmp_path):
    base = f"http://user:{KEY_LIKE}@127.0.0.1:{closed_port()}/v1?key={KEY_LIKE}"
    done = run(assistant(small_repo), clean_env(OPENAI_API_BASE=base, OPENAI_API_KEY=KEY_LIKE, **PY_ENV))
    assert done.returncode == 1 and KEY_LIKE not in done.stdout + done.stderr
    assert "model service at http://127.0.0.1:" in last_line(done)


# --------------------------------------------------------------------------
# the cache location, before the first model call
# --------------------------------------------------------------------------

@pytest.mark.parametrize("where, says", [
    ("a file/cache.json", "cannot create the folder"),
    ("a directory", "is a directory"),
    ("read-only place", "cannot write the digest cache in"),
    ("not a digest", "holds no digest (not a JSON object)"),
])
def test_a_cache_that_cannot_be_written_stops_before_any_model_call(small_repo, tmp_path, where, says):
    (tmp_path / "a file").write_text("keep me")
    (tmp_path / "a directory").mkdir()
    if where == "read-only place":
        if os.geteuid() == 0:
            if not os.path.isdir("/proc/self"):
                pytest.skip("no place that even root may not write to")
            cache = Path("/proc/self/mivra-digest.json")
        else:
            (tmp_path / "ro").mkdir(mode=0o500)
            cache = tmp_path / "ro" / "digest.json"
    elif where == "not a digest":
        cache = tmp_path / "a file"
    else:
        cache = tmp_path / where
    with ModelServer(models=DIGEST_MODELS) as srv:
        done = run(main_job(small_repo, "--cache", str(cache)),
                   clean_env(OPENAI_API_BASE=srv.base_url, OPENAI_API_KEY=KEY_LIKE))
        asked = list(srv.requests)
    assert done.returncode == 1 and says in last_line(done), done.stderr[-2000:]
    no_traceback(done)
    assert asked == [] and (tmp_path / "a file").read_text() == "keep me"


# --------------------------------------------------------------------------
# Ctrl-C, a first run, the progress bar and the files that were not read
# --------------------------------------------------------------------------

def test_ctrl_c_is_one_line_and_leaves_the_previous_cache(small_repo, tmp_path):
    cache = tmp_path / "digest.json"
    cache.write_text(json.dumps({"old": "old:\n-"}))
    with ModelServer(models=DIGEST_MODELS) as srv:
        srv.fail_next(hang=30, path="/chat/completions", times=100)
        srv.fail_next(hang=30, path="/embeddings", times=100)
        proc = subprocess.Popen(main_job(small_repo, "--cache", str(cache), "--rewrite-all"), cwd=ROOT,
                                env=clean_env(OPENAI_API_BASE=srv.base_url, OPENAI_API_KEY=KEY_LIKE),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            end = time.monotonic() + 120
            while not any(r.route in ("/chat/completions", "/embeddings") for r in srv.requests):
                assert proc.poll() is None and time.monotonic() < end, "the digest never asked a model"
                time.sleep(0.1)
            proc.send_signal(signal.SIGINT)
            out, err = proc.communicate(timeout=60)
        finally:
            proc.kill()
    assert proc.returncode == 130
    assert err.strip().splitlines()[-1] == "digest_and_ask: interrupted; the previous cache is unchanged"
    assert "Traceback" not in out + err
    assert json.loads(cache.read_text()) == {"old": "old:\n-"}
    assert sorted(p.name for p in tmp_path.iterdir()) == ["digest.json", "small"]


def test_a_first_run_says_so_instead_of_an_error(small_repo, tmp_path):
    cache = tmp_path / "new" / "digest.json"
    first = run(main_job(small_repo, "--cache", str(cache)), clean_env())
    assert first.returncode == 0, first.stderr[-3000:]
    assert f"no digest cache yet at {cache}: a first digest follows" in first.stderr
    assert "ERROR" not in first.stderr
    second = run(main_job(small_repo, "--cache", str(cache)), clean_env())
    assert second.returncode == 0 and "no digest cache yet" not in second.stderr and "ERROR" not in second.stderr


@pytest.fixture
def awkward_repo(small_repo, tmp_path):
    """The small repository with a directory without source files, files
    that are not text or not UTF-8, and links out of the repository."""
    outside = tmp_path / "secret.py"
    outside.write_text("SECRET = 'never read'\n")
    write(small_repo, {"docs/guide.md": "How to add.\n", "calc/table.py": ""})
    (small_repo / "calc" / "table.py").write_bytes(b"\xff\xfe\x00binary\x00")
    (small_repo / "calc" / "latin.py").write_bytes("name = 'Andr\xe9'\n".encode("latin-1"))
    (small_repo / "calc" / "leak.py").symlink_to(outside)
    (small_repo / "calc" / "gone.py").symlink_to(small_repo / "nowhere.py")
    return small_repo


NOT_READ = {"calc/table.py": "not utf-8 text", "calc/latin.py": "not utf-8 text",
            "calc/leak.py": "a link out of the repository", "calc/gone.py": "a broken link"}


@pytest.mark.skipif(shutil.which("tmux") is None, reason="tmux is not installed")
def test_progress_bar_and_files_not_read_in_a_real_terminal(awkward_repo, tmp_path):
    env = clean_env(TERM="xterm-256color", HOME=str(tmp_path), LANG="C.UTF-8", LC_ALL="C.UTF-8")
    env = {k: v for k, v in env.items() if not k.startswith("TMUX")}
    cache = tmp_path / "digest.json"
    term = Terminal(env)
    try:
        term.start("main", f"cd {ROOT} && bash scripts/main.sh {awkward_repo} 'How are numbers added?' "
                           f"--cache {cache} 2>&1")
        screen = term.wait_for("main", "EXIT=", timeout=300)
    finally:
        term.stop()
    assert "EXIT=0" in screen, screen
    lines = screen.splitlines()
    # The walk's own two lines stand on lines of their own, the bar ends full.
    assert str(awkward_repo) in lines and str(awkward_repo) + "/" in lines, screen
    bars = [line for line in lines if line.startswith("digest:")]
    assert len(bars) == 1 and "100%" in bars[0] and "done" in bars[0], screen
    total = json.loads(cache.read_text())
    assert "docs/guide.md" in total and "docs" not in total  # a directory that never advances the count
    assert "ERROR" not in screen and "codec" not in screen
    shown = next(line for line in lines if line.startswith("files not read: "))
    assert shown.startswith("files not read: 4: ")
    for name, why in NOT_READ.items():
        assert f"{name} ({why})" in shown
    assert "never read" not in cache.read_text() and "calc/leak.py" not in total


def test_the_summary_of_files_not_read_counts_past_the_first_few(small_repo, tmp_path):
    for n in range(8):
        (small_repo / "calc" / f"blob{n}.py").write_bytes(b"\xff\xfe")
    done = run(main_job(small_repo, "--cache", str(tmp_path / "d.json")), clean_env(LC_ALL="C.UTF-8"))
    assert done.returncode == 0, done.stderr[-3000:]
    shown = lines_of(done.stdout)["files not read"]
    assert shown.startswith("8: ") and shown.endswith(" and 3 more") and shown.count("(not utf-8 text)") == 5


def test_an_ignored_link_out_of_the_repository_is_not_among_files_not_read(small_repo, tmp_path):
    write(tmp_path, {"outside.py": "SECRET = 1\n"})
    (small_repo / ".gitignore").write_text("*.pyc\nlocal_env.py\n")
    os.symlink(tmp_path / "outside.py", small_repo / "calc" / "local_env.py")
    os.symlink(tmp_path / "outside.py", small_repo / "calc" / "leak.py")
    done = run(main_job(small_repo, "--cache", str(tmp_path / "d.json")), clean_env(LC_ALL="C.UTF-8"))
    assert done.returncode == 0, done.stderr[-3000:]
    assert lines_of(done.stdout)["files not read"] == "1: calc/leak.py (a link out of the repository)"


def test_a_fifo_in_the_repository_is_named_among_files_not_read(small_repo, tmp_path):
    os.mkfifo(small_repo / "calc" / "pipe.py")
    done = run(main_job(small_repo, "--cache", str(tmp_path / "d.json")), clean_env(LC_ALL="C.UTF-8"))
    assert done.returncode == 0, done.stderr[-3000:]
    assert lines_of(done.stdout)["files not read"] == "1: calc/pipe.py (not a regular file)"


# --------------------------------------------------------------------------
# --module
# --------------------------------------------------------------------------

def test_module_paths_are_taken_as_the_repository_writes_them(small_repo, tmp_path):
    write(small_repo, {"build/generated.py": "X = 1\n", "calc/sub/deep.py": "def deep():\n    pass\n"})
    (small_repo / ".gitignore").write_text("*.pyc\nbuild/\n")
    cache = str(tmp_path / "d.json")
    for given in ["./calc/sub", "calc/sub/", str(small_repo / "calc" / "sub"), "calc//sub/."]:
        done = run(main_job(small_repo, "--cache", cache, "--module", given), clean_env())
        assert done.returncode == 0, done.stderr[-3000:]
        assert lines_of(done.stdout)["module"] == "calc/sub"
    for given, says in [("../elsewhere", "lies outside the repository"),
                        (str(tmp_path), "lies outside the repository"),
                        ("nope", "no such path in"),
                        ("build", "the digest holds no such path")]:
        done = run(main_job(small_repo, "--cache", cache, "--module", given), clean_env())
        assert done.returncode == 1 and says in last_line(done), (given, done.stderr[-2000:])
        no_traceback(done)
        if says != "lies outside the repository":
            assert "top-level modules: calc" in last_line(done) and "tests" in last_line(done)


# --------------------------------------------------------------------------
# the reading assistant
# --------------------------------------------------------------------------

def test_reading_assistant_refuses_a_repository_that_is_not_there(tmp_path):
    done = run(assistant(tmp_path / "nowhere"), clean_env(**PY_ENV))
    assert done.returncode == 2 and "not a directory" in last_line(done)
    no_traceback(done)


def test_reading_assistant_never_answers_from_a_file_it_skipped(tmp_path):
    repo = tmp_path / "big"
    # Too large for the review under gpt-3.5-turbo-instruct, small enough for the answer's budget.
    write(repo, {"numbers.py": "".join(f"def add_{i}(a, b):\n    return a + b + {i}\n" for i in range(400))})
    done = run(assistant(repo, "--model", "gpt-3.5-turbo-instruct"), clean_env(**PY_ENV))
    assert done.returncode == 0, done.stderr[-3000:]
    assert "skipped (too large): numbers.py" in done.stdout
    assert "files used: []" in done.stdout


# --------------------------------------------------------------------------
# setup's first words
# --------------------------------------------------------------------------

def test_setup_says_once_what_it_installs_before_the_quiet_part(tmp_path):
    checkout = tmp_path / "checkout"
    (checkout / "scripts").mkdir(parents=True)
    shutil.copy(ROOT / "scripts" / "setup.sh", checkout / "scripts")
    for name in ("requirements.txt", "requirements-embed.txt"):
        shutil.copy(ROOT / name, checkout)
    stubs = tmp_path / "stubs"
    site = tmp_path / "site"
    (site / "tiktoken_ext" / "data").mkdir(parents=True)
    (site / "tiktoken_ext" / "data" / "cl100k_base.tiktoken").write_text("x")
    write(tmp_path, {
        "checkout/.venv/bin/python": f"#!/bin/sh\ncase \"$*\" in\n  *pip*) echo \"QUIET PART: pip $*\";;\n"
                                     f"  *sysconfig*) echo {site};;\n  *) exit 1;;\nesac\n",
        "stubs/cmake": "#!/bin/sh\necho \"QUIET PART: cmake $*\"\n"
                       "[ \"$3\" = -B ] && mkdir -p \"$4\" && touch \"$4/CMakeCache.txt\"\nexit 0\n",
    })
    for stub in (checkout / ".venv/bin/python", stubs / "cmake"):
        stub.chmod(0o755)
    env = dict(os.environ, PATH=f"{stubs}:{os.environ['PATH']}")
    env.pop("SANITIZE", None)

    def setup():
        done = subprocess.run(["bash", "scripts/setup.sh"], cwd=checkout, env=env, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True, timeout=60)
        assert done.returncode == 0, done.stdout
        return done.stdout.splitlines()

    first = setup()
    said = [line for line in first if line.startswith("setup: ")]
    assert len(said) == 1 and first.index(said[0]) < min(i for i, l in enumerate(first) if "QUIET PART" in l)
    assert "requirements-embed.txt" in said[0] and "minutes" in said[0] and "builds the eleven" in said[0]
    assert not [line for line in setup() if line.startswith("setup: ")]


# --------------------------------------------------------------------------
# the QA commands through the command group
# --------------------------------------------------------------------------

def test_resume_with_plain_ask_runs_on_the_local_service(tmp_path):
    checkout = tmp_path / "checkout"
    write(checkout, {"calc/ops.py": "def add(a, b):\n    return a + b\n"})
    report = tmp_path / "report.json"
    report.write_text(json.dumps({
        "test_set": {"name": "Calc", "cases": [{"id": 1, "question": "What does add return?", "answer": ""}]},
        "evaluable": {"class": "mivra.evaluation.qa.evaluable.plain_ask.EvaluablePlainAsk",
                      "kwargs": {"source_name": "calc"},
                      "class_kwargs": {"embedding_cls": "mivra.lorekeep.store.qdrant.HashingEmbeddings"},
                      "repo_dir": str(checkout)},
        "results": []}))
    done = run(command_group("resume", str(report), "-v"),
               clean_env(MIVRA_QDRANT_PATH=str(tmp_path / "qdrant"), HOME=str(tmp_path), **PY_ENV))
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stderr.count("local extractive stand-in") == 1
    (result,) = json.loads(report.read_text())["results"]
    assert "calc/ops.py" in result["info"]["reference_files"] and result["answer"]


def test_resume_keeps_the_report_permissions(report, tmp_path):
    report.chmod(0o640)
    out = tmp_path / "new.json"
    done = run(command_group("resume", str(report)), clean_env(**PY_ENV))
    assert done.returncode == 0, done.stderr[-3000:]
    assert stat.S_IMODE(report.stat().st_mode) == 0o640
    assert len(json.loads(report.read_text())["results"]) == 3
    write_report(report)
    done = run(["sh", "-c", 'umask 027 && exec "$@"', "sh", *command_group("resume", str(report), "-o", str(out))],
               clean_env(**PY_ENV))
    assert done.returncode == 0 and stat.S_IMODE(out.stat().st_mode) == 0o640
    assert sorted(p.name for p in tmp_path.iterdir()) == ["new.json", "report.json"]


@pytest.mark.parametrize("content, says", [
    ('{"test_set": ', "not valid JSON (Expecting value, line 1 column 14)"),
    ("\xff\xfe", "not a text file"),
    ("[]", "not an evaluation report"),
    ('{"test_set": {"name": "x", "cases": []}}', "the evaluable needs a 'class'"),
    ('{"test_set": {"name": "x", "cases": [{"id": 1, "question": "q"}]}, '
     '"evaluable": {"class": "mivra.nothing.Here"}}', "cannot load the class 'mivra.nothing.Here'"),
])
def test_a_report_that_cannot_be_resumed_is_one_line(tmp_path, content, says):
    report = tmp_path / "bad.json"
    report.write_bytes(content.encode("latin-1"))
    done = run(command_group("resume", str(report)), clean_env(**PY_ENV))
    assert done.returncode == 1 and done.stdout == ""
    assert last_line(done).startswith(f"Error: {report}: ") and says in last_line(done), done.stderr[-2000:]
    assert len(done.stderr.strip().splitlines()) <= 2  # besides the stand-in notice
    no_traceback(done)
    assert report.read_bytes() == content.encode("latin-1")


def test_a_service_that_does_not_speak_http_is_one_line():
    import threading

    from localmodel.embedded import ServiceError, check_service

    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)

        def answer():
            conn, _ = listener.accept()
            with conn:
                conn.sendall(b"SSH-2.0-OpenSSH_9.2\r\n")

        threading.Thread(target=answer, daemon=True).start()
        base = "http://127.0.0.1:%d/v1" % listener.getsockname()[1]
        with pytest.raises(ServiceError, match="is unreachable") as caught:
            check_service(base, KEY_LIKE)
    assert base in str(caught.value) and KEY_LIKE not in str(caught.value)
