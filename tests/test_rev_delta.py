"""The revision diff on real git repositories."""
from pathlib import Path

import git as gitlib
import pytest

from conftest import git, write
from mivra.lorekeep.tools.rev_delta import get_rev_delta


@pytest.fixture
def history(git_repo):
    """main: c0 -> c1; topic branches from c0 and adds c2."""
    repo, run = git_repo
    write(repo, {"a.txt": "one\n"})
    run("add", ".")
    run("commit", "-qm", "c0")
    c0 = run("rev-parse", "HEAD")
    run("checkout", "-q", "-b", "topic")
    write(repo, {"b.txt": "topic\n"})
    run("add", ".")
    run("commit", "-qm", "c2")
    c2 = run("rev-parse", "HEAD")
    run("checkout", "-q", "main")
    write(repo, {"a.txt": "one\ntwo\n"})
    run("commit", "-qam", "c1")
    c1 = run("rev-parse", "HEAD")
    return repo, run, c0, c1, c2


def test_two_dot_and_three_dot(history):
    repo, run, c0, c1, c2 = history
    one_commit = get_rev_delta(str(repo), c0, c1)
    assert "+two" in one_commit and one_commit == get_rev_delta(str(repo), c0, c1, "...")
    assert one_commit.rstrip("\n") == run("diff", c0, c1)
    assert get_rev_delta(str(repo), "main", "main") == ""
    # from main's tip to topic: two-dot sees main's change reverted, three-dot only topic's side
    two = get_rev_delta(str(repo), "main", "topic", mode="..")
    three = get_rev_delta(str(repo), ref1="main", ref2="topic", mode="...")
    assert "-two" in two and "+topic" in two
    assert "two" not in three and "+topic" in three


@pytest.mark.parametrize("mode,shown", [("....", "...."), ("", ""), (".. ", ".. "), (None, "None"), (3, "3")])
def test_invalid_mode_after_both_revisions(history, mode, shown):
    repo, run, c0, c1, c2 = history
    with pytest.raises(ValueError) as e:
        get_rev_delta(str(repo), c0, c1, mode)
    assert str(e.value) == "Invalid mode: " + shown
    with pytest.raises(gitlib.BadName):
        get_rev_delta(str(repo), "no-such-rev", c1, mode)


def test_unrelated_histories_in_three_dot_mode(history):
    repo, run, *_ = history
    run("checkout", "-q", "--orphan", "other")
    write(repo, {"z.txt": "z\n"})
    run("add", ".")
    run("commit", "-qm", "root2")
    assert "+z" in get_rev_delta(str(repo), "main", "other")
    with pytest.raises(IndexError):
        get_rev_delta(str(repo), "main", "other", "...")


def test_option_like_revisions_never_reach_git(history, tmp_path):
    repo, run, c0, c1, c2 = history
    target = tmp_path / "written"
    for rev in [f"--output={target}", "-o" + str(target), f"--output={target} HEAD"]:
        with pytest.raises((gitlib.BadName, ValueError, gitlib.GitCommandError)):
            get_rev_delta(str(repo), rev, c1)
        with pytest.raises((gitlib.BadName, ValueError, gitlib.GitCommandError)):
            get_rev_delta(str(repo), c0, rev, "...")
    assert not target.exists()


@pytest.mark.parametrize("settings", [
    {"diff.external": "{prog}"},
    {"diff.conv.textconv": "{prog}", "diff.conv.cachetextconv": "false"},
], ids=["external", "textconv"])
def test_repository_configuration_runs_no_program(history, tmp_path, settings):
    repo, run, c0, c1, c2 = history
    plain = {mode: get_rev_delta(str(repo), c0, c2, mode) for mode in ("..", "...")}
    assert "+topic" in plain[".."] and plain[".."].rstrip("\n") == run("diff", c0, c2)
    marker = tmp_path / "ran"
    prog = tmp_path / "prog.sh"
    prog.write_text(f'#!/bin/sh\ntouch "{marker}"\necho converted\n')
    prog.chmod(0o755)
    (repo / ".gitattributes").write_text("*.txt diff=conv\n")
    for key, value in settings.items():
        run("config", key, value.format(prog=prog))
    for mode, text in plain.items():
        assert get_rev_delta(str(repo), c0, c2, mode) == text
    assert not marker.exists()


def test_bad_arguments(history, tmp_path):
    repo, run, c0, c1, c2 = history
    with pytest.raises(TypeError, match=r"^Argument 'repo_path' has incorrect type \(expected str, got PosixPath\)$"):
        get_rev_delta(repo, c0, c1)
    with pytest.raises(TypeError, match=r"^Argument 'ref2' has incorrect type \(expected str, got NoneType\)$"):
        get_rev_delta(str(repo), c0, None)
    with pytest.raises(TypeError, match=r"^get_rev_delta\(\) takes at least 3 positional arguments \(2 given\)$"):
        get_rev_delta(str(repo), c0)
    with pytest.raises(gitlib.InvalidGitRepositoryError):
        get_rev_delta(str(tmp_path), c0, c1)


def test_result_check_and_documentation(history, monkeypatch):
    import mivra.lorekeep.tools.rev_delta as rd

    repo, run, c0, c1, c2 = history

    class FakeGit:
        def diff(self, *args):
            return b"bytes"

    real = gitlib.Repo

    class FakeRepo(real):
        def __init__(self, path):
            super().__init__(path)
            self.git = FakeGit()

    monkeypatch.setattr(rd.git, "Repo", FakeRepo)
    with pytest.raises(TypeError, match=r"^Expected unicode, got bytes$"):
        get_rev_delta(str(repo), c0, c1)
    assert rd.get_rev_delta.__doc__.endswith('mode (str): The mode of the diff, either ".." or "...".\n    ')
