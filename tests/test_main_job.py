"""The README's main job and the two example host programs, end to end over
real HTTP against the local stand-in model, with nothing configured."""
import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import ROOT, git, write

KEY_LIKE = "sk-never-shown-0123456789"


def clean_env(**extra):
    env = {k: v for k, v in os.environ.items() if not k.startswith("OPENAI_")}
    env.update(extra)
    return env


@pytest.fixture
def small_repo(tmp_path):
    repo = tmp_path / "small"
    write(repo, {
        "README.md": "A tiny calculator.\n",
        "setup.py": "from setuptools import setup\n\nsetup(name=\"calc\")\n",
        "calc/__init__.py": '"""Adds and multiplies numbers."""\nfrom .ops import add, mul\n',
        "calc/ops.py": "def add(a, b):\n    return a + b\n\n\ndef mul(a, b):\n    return a * b\n",
        "calc/cli.py": "import sys\nfrom calc.ops import add\n\n\ndef main():\n    print(add(*map(int, sys.argv[1:3])))\n",
        "tests/test_ops.py": "from calc.ops import add\n\n\ndef test_add():\n    assert add(1, 2) == 3\n",
        ".gitignore": "*.pyc\n",
    })
    git(repo, "init", "-q")
    return repo


def run(args, env, timeout=600):
    return subprocess.run(args, cwd=ROOT, env=env, capture_output=True, text=True, timeout=timeout)


def lines_of(out):
    return dict(line.split(": ", 1) for line in out.splitlines() if ": " in line)


def test_readme_main_job_digests_answers_and_reuses_its_cache(small_repo, tmp_path):
    cache = tmp_path / "digest.json"
    cmd = ["bash", "scripts/main.sh", str(small_repo), "How are numbers added?", "--cache", str(cache)]
    first = run(cmd, clean_env())
    assert first.returncode == 0, first.stderr[-3000:]
    out = lines_of(first.stdout)
    assert out["digest cache"] == str(cache) and out["question"] == "How are numbers added?"
    assert "add" in out["answer"]
    assert first.stderr.count("local extractive stand-in") == 1
    assert int(out["model requests while digesting"]) > 0
    digest = json.loads(cache.read_text())
    assert digest["calc"].startswith("calc/:\n") and digest[""].startswith("/:\n")
    assert digest["README.md"] == "README.md:\n-"
    assert cache.read_text().isascii()

    second = run(cmd, clean_env())
    assert second.returncode == 0, second.stderr[-3000:]
    out = lines_of(second.stdout)
    assert out["records"].endswith("(SKIP %s)" % out["records"].split()[0])
    assert out["model requests while digesting"] == "0"
    assert json.loads(cache.read_text()) == digest


@pytest.mark.parametrize("model", ["gpt-4", "gpt-3.5-turbo-instruct"])
def test_reading_assistant_example(small_repo, model):
    env = clean_env(PYTHONPATH=os.environ.get("PYTHONPATH", ""))
    done = run([sys.executable, "examples/reading_assistant.py", str(small_repo), "How are numbers added?",
                "--model", model, "--files", "3"], env, timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    out = done.stdout
    assert "reviewed calc/__init__.py" in out and "files used: [" in out and "answer: " in out


def test_configured_service_is_used_and_its_key_never_shown(small_repo, tmp_path):
    from localmodel import ModelServer

    with ModelServer() as srv:
        srv.fail_next(500, times=50)
        env = clean_env(OPENAI_API_BASE=srv.base_url, OPENAI_API_KEY=KEY_LIKE,
                        PYTHONPATH=os.environ.get("PYTHONPATH", ""))
        code = ("import sys; from localmodel.embedded import model_service\n"
                "with model_service() as s:\n"
                "    from langchain.chat_models import ChatOpenAI\n"
                "    print(s.describe())\n"
                "    ChatOpenAI(max_retries=1, request_timeout=5).predict('hi')\n")
        done = run([sys.executable, "-c", code], env, timeout=120)
    assert done.returncode != 0 and "model service at " + srv.base_url in done.stdout
    assert "local extractive stand-in" not in done.stderr
    assert srv.requests and all(r.has_authorization for r in srv.requests)
    assert KEY_LIKE not in done.stdout + done.stderr
    assert KEY_LIKE not in json.dumps([r.headers for r in srv.requests])
