"""The file reader confined to a repository root."""
import os

import pytest

from mivra.lorekeep.tools.retrieve_file_content import retrieve_file_content


@pytest.fixture
def layout(tmp_path):
    root = tmp_path / "repo"
    (root / "pkg").mkdir(parents=True)
    (root / "pkg" / "a.py").write_text("inside\r\nline two\n")
    (tmp_path / "secret.txt").write_text("outside")
    return tmp_path, root


def test_reads_paths_inside_the_root(layout):
    tmp, root = layout
    text = "inside\nline two\n"  # text mode: universal newlines
    for path in ("pkg/a.py", "./pkg/../pkg/a.py", str(root / "pkg" / "a.py")):
        assert retrieve_file_content(file_path=path, root_path=str(root)) == text
    os.symlink(root / "pkg" / "a.py", root / "link.py")  # a link that stays inside
    assert retrieve_file_content(file_path="link.py", root_path=str(root) + "/") == text


def test_refuses_paths_that_leave_the_root(layout):
    tmp, root = layout
    os.symlink(tmp / "secret.txt", root / "pkg" / "leak.txt")
    os.symlink(tmp, root / "up")
    (tmp / "repo-other").mkdir()
    (tmp / "repo-other" / "b.py").write_text("sibling")
    for path in ("../secret.txt", "pkg/../../secret.txt", str(tmp / "secret.txt"), "pkg/leak.txt",
                 "up/secret.txt", "../repo-other/b.py", "/etc/passwd"):
        with pytest.raises(ValueError) as info:
            retrieve_file_content(file_path=path, root_path=str(root))
        assert f"'{path}' lies outside the root" in str(info.value)


def test_missing_and_unreadable_files(layout):
    tmp, root = layout
    with pytest.raises(FileNotFoundError):
        retrieve_file_content(file_path="pkg/none.py", root_path=str(root))
    for directory in ("pkg", ".", ""):
        with pytest.raises(IsADirectoryError):
            retrieve_file_content(file_path=directory, root_path=str(root))
