"""The repository scope rules: the three loaders, the decision for one path,
and the repository filter, on real work trees."""
import functools
import os
from pathlib import Path, PurePosixPath, PureWindowsPath

import pathspec
import pytest

from conftest import git, write
from mivra.lorekeep.tools import scope_rules as sr


def patterns(spec):
    return [p.pattern for p in spec.patterns]


def test_missing_files_give_the_default_patterns(tmp_path):
    ignore = sr.load_gitignore_spec_from_file(str(tmp_path / "none"))
    assert isinstance(ignore, pathspec.GitIgnoreSpec) and patterns(ignore) == [".git/"]
    assert ignore.match_file(".git/config") and not ignore.match_file("docs/a.txt")
    for loader in (sr.load_submodule_spec_from_file, sr.load_gitlfs_spec_from_file):
        spec = loader(str(tmp_path / "none"))
        assert patterns(spec) == [] and not spec.match_file(".git/config")


@pytest.mark.parametrize("loader,content,expected", [
    (sr.load_gitignore_spec_from_file,
     "build/ \n\n   \n# comment\n  # indented\n!keep.log\n\\#x\r\nlast",
     [".git/", "build/", "!keep.log", "\\#x", "last"]),
    (sr.load_submodule_spec_from_file,
     '[submodule "libs/foo"]\n\tpath = libs/foo\n\turl = ../foo.git\n'
     "path=libs/a\npath  = libs/b\nPath = libs/c\npath =  libs/d\npath = \n",
     ["libs/foo", " libs/d"]),  # "path = " strips to "path =", which is no path line
    (sr.load_gitlfs_spec_from_file,
     "*.psd filter=lfs diff=lfs merge=lfs -text\n*.bin\tfilter=lfs\n*.x filter=lfs-other\n"
     "*.y filter = lfs\n# *.psd filter=lfs\nfilter=lfs\n\n",
     ["*.psd", "*.bin", "#", "filter=lfs"]),
])
def test_loaders_take_the_lines_that_matter(tmp_path, monkeypatch, loader, content, expected):
    path = tmp_path / "control"
    path.write_bytes(content.encode())
    handed = []

    class Recorder:
        class GitIgnoreSpec:
            @staticmethod
            def from_lines(lines):
                handed.append(lines)
                return pathspec.GitIgnoreSpec.from_lines(lines)

    monkeypatch.setattr(sr, "pathspec", Recorder)
    spec = loader(str(path))
    assert handed == [expected] and type(handed[0]) is list
    assert isinstance(spec, pathspec.GitIgnoreSpec)


def test_submodule_empty_path_adds_no_pattern(tmp_path):
    path = tmp_path / ".gitmodules"
    path.write_text("path = \n")
    assert not sr.load_submodule_spec_from_file(str(path)).match_file("anything")


@pytest.mark.parametrize("loader,name", [
    (sr.load_gitignore_spec_from_file, "ignore_filepath"),
    (sr.load_submodule_spec_from_file, "modules_filepath"),
    (sr.load_gitlfs_spec_from_file, "attributes_filepath"),
])
@pytest.mark.parametrize("bad,type_name", [(None, "NoneType"), (Path("x"), "PosixPath"), (b"x", "bytes")])
def test_loaders_refuse_non_text(loader, name, bad, type_name):
    with pytest.raises(TypeError) as e:
        loader(bad)
    assert str(e.value) == f"Argument '{name}' has incorrect type (expected str, got {type_name})"


@pytest.mark.parametrize("loader", [sr.load_gitignore_spec_from_file, sr.load_gitlfs_spec_from_file])
def test_unreadable_control_files_raise(tmp_path, loader):
    (tmp_path / "dir").mkdir()
    with pytest.raises(IsADirectoryError):
        loader(str(tmp_path / "dir"))
    undecodable = tmp_path / "bad"
    undecodable.write_bytes(b"\xff\xfe\xfa*.log\n")
    with pytest.raises(UnicodeDecodeError):
        loader(str(undecodable))


LOADERS_AND_NAMES = [
    (sr.load_gitignore_spec_from_file, ".gitignore", [".git/"]),
    (sr.load_submodule_spec_from_file, ".gitmodules", []),
    (sr.load_gitlfs_spec_from_file, ".gitattributes", []),
]
# Lines that each loader would take, had it read them.
TAKEN = "*.log filter=lfs\npath = libs/foo\n"


@pytest.mark.parametrize("loader,name,default", LOADERS_AND_NAMES)
def test_control_files_git_does_not_follow_count_as_absent(tmp_path, watched_fifo, loader, name, default):
    outside = tmp_path / "elsewhere"
    write(outside, {"rules": TAKEN})
    (outside / "dir").mkdir()
    cases = {"to-file": outside / "rules", "relative": "../elsewhere/rules", "to-dir": outside / "dir",
             "to-device": "/dev/zero"}  # read, a link to /dev/zero would be one endless line
    for case, target in cases.items():
        os.symlink(target, tmp_path / case)
        assert patterns(loader(str(tmp_path / case))) == default, case
    fifo = watched_fifo(tmp_path / "fifo", TAKEN)
    assert patterns(loader(str(tmp_path / "fifo"))) == default
    assert not fifo.opened.is_set()
    # a link above the file is followed, as git follows it to reach its work tree
    write(tmp_path / "real", {name: TAKEN})
    os.symlink(tmp_path / "real", tmp_path / "tree")
    assert patterns(loader(str(tmp_path / "tree" / name))) != default


def test_repository_filter_ignores_linked_control_files(tmp_path):
    write(tmp_path, {"elsewhere/rules": TAKEN, "wt/src/a.log": ""})
    for name in (".gitignore", ".gitmodules", ".gitattributes", "src/.gitignore"):
        os.symlink(tmp_path / "elsewhere" / "rules", tmp_path / "wt" / name)
    is_interest = sr.git_file_of_interest_filter(str(tmp_path / "wt"))
    assert is_interest(Path("src/a.log")) and is_interest(Path("libs/foo/x"))


def test_loader_closes_the_file_when_a_line_fails(tmp_path, monkeypatch):
    opened = []

    class Lines:
        closed = False

        def __enter__(self):
            opened.append(self)
            return self

        def __exit__(self, *exc):
            self.closed = True

        def __iter__(self):
            yield "a\n"
            yield 7  # not a text: its strip fails

    path = tmp_path / "f"
    path.write_text("x")
    monkeypatch.setattr(sr, "open", lambda p, mode: Lines(), raising=False)
    with pytest.raises(AttributeError):
        sr.load_gitignore_spec_from_file(str(path))
    assert opened and opened[0].closed


@pytest.fixture
def work_tree(tmp_path):
    root = tmp_path / "wt"
    write(root, {
        ".gitignore": "*.log\nbuild/\n",
        "sub/.gitignore": "data/\n!keep.log\n",
        ".gitmodules": '[submodule "vendor/lib"]\n\tpath = vendor/lib\n\turl = ../lib.git\n',
        ".gitattributes": "*.psd filter=lfs\n",
        "src/a.c": "",
    })
    return root


@pytest.mark.parametrize("path,expected", [
    ("src/a.c", True), ("data/x.csv", True), ("vendor/other.c", True), ("sub", True),
    ("app.log", False), ("x/y/app.log", False), ("build/out.o", False), ("sub/data/x.csv", False),
    ("sub/keep.log", False), ("vendor/lib/readme", False), ("img/a.psd", False), (".git/config", False),
    ("/abs/app.log", True),
])
def test_repository_filter(work_tree, path, expected):
    is_interest = sr.git_file_of_interest_filter(str(work_tree))
    assert is_interest(Path(path)) is expected
    assert is_interest(PurePosixPath(path)) is expected
    assert is_interest(relpath=Path(path)) is expected


def test_filter_is_a_partial_with_three_dictionaries(work_tree):
    is_interest = sr.git_file_of_interest_filter(str(work_tree))
    assert isinstance(is_interest, functools.partial)
    assert is_interest.func is sr._is_path_of_interest and is_interest.args == ()
    ignore, submodules, lfs = is_interest.keywords["skip_specs"]
    assert type(ignore) is dict and set(ignore) == {".", "sub"}
    assert list(submodules) == ["."] and list(lfs) == ["."]
    with pytest.raises(TypeError, match="multiple values for keyword argument 'skip_specs'"):
        is_interest(Path("a"), [])
    assert is_interest(Path("app.log"), skip_specs=[]) is True
    with pytest.raises(AttributeError):
        is_interest("src/a.c")


def test_filter_without_control_files(tmp_path):
    is_interest = sr.git_file_of_interest_filter(str(tmp_path))
    assert is_interest(Path(".git/config")) is True
    write(tmp_path, {"a/.gitignore": "x\n"})
    is_interest = sr.git_file_of_interest_filter(str(tmp_path))
    assert is_interest(Path(".git/HEAD")) is True and is_interest(Path("a/.git/x")) is False
    assert is_interest(Path("a/x")) is False and is_interest(Path("x")) is True


def test_directory_named_gitignore_fails_the_filter(tmp_path):
    (tmp_path / "a" / ".gitignore").mkdir(parents=True)
    with pytest.raises(IsADirectoryError):
        sr.git_file_of_interest_filter(str(tmp_path))


def test_filter_over_a_real_repository_with_a_submodule(git_repo, tmp_path):
    repo, run = git_repo
    lib = tmp_path / "lib"
    lib.mkdir()
    git(lib, "init", "-q", "-b", "main")
    write(lib, {"l.c": "int x;\n"})
    git(lib, "add", ".")
    git(lib, "commit", "-qm", "lib")
    write(repo, {".gitignore": "*.o\n", "nested/.gitignore": "gen/\n", "main.c": "", ".gitattributes": "*.bin filter=lfs -text\n"})
    run("-c", "protocol.file.allow=always", "submodule", "add", "-q", str(lib), "third/lib")
    run("add", ".")
    run("commit", "-qm", "init")
    is_interest = sr.git_file_of_interest_filter(str(repo))
    assert [is_interest(Path(p)) for p in ["main.c", "x.o", "nested/gen/a", "third/lib/l.c", "a.bin", ".git/HEAD", "third/x"]] == \
        [True, False, False, False, False, False, True]


def test_decision_with_odd_dictionaries():
    assert sr._is_path_of_interest("a text", []) is True
    assert sr._is_path_of_interest(None, [{}, {}]) is True
    with pytest.raises(AttributeError):
        sr._is_path_of_interest(Path("a"), [None])
    with pytest.raises(TypeError, match=r"expected list, got tuple"):
        sr._is_path_of_interest(Path("a"), ({},))

    seen = []

    class Spec:
        def match_file(self, text):
            seen.append(text)
            return text == "."

    # the directory itself is tested as "."; prefixes are cut by whole components
    assert sr._is_path_of_interest(Path("sub"), [{"sub": Spec()}]) is False
    assert sr._is_path_of_interest(Path("subway/x"), [{"sub": Spec()}]) is True
    assert sr._is_path_of_interest(Path("a/b/c"), [{"a/b": Spec(), ".": Spec()}]) is True
    assert seen == [".", "c", "a/b/c"]

    class Other:
        """Any object with relative_to serves as a path."""
        def relative_to(self, prefix):
            if str(prefix) == "no":
                raise ValueError("outside")
            return None if str(prefix) == "none" else PurePosixPath("z")

    seen.clear()
    assert sr._is_path_of_interest(Other(), [{"no": Spec(), "none": Spec(), ".": Spec()}]) is True
    assert seen == ["z"]


def test_decision_lets_other_errors_through():
    class Boom:
        def relative_to(self, prefix):
            raise KeyError("boom")

    with pytest.raises(KeyError):
        sr._is_path_of_interest(Boom(), [{".": pathspec.GitIgnoreSpec.from_lines([])}])

    class BadSpec:
        def match_file(self, text):
            raise RuntimeError(text)

    with pytest.raises(RuntimeError, match="x"):
        sr._is_path_of_interest(Path("x"), [{".": BadSpec()}])


def test_documentation_texts():
    assert sr.git_file_of_interest_filter.__doc__ == (
        "\n    Return a function which checks if a given relative path is of interest\n"
        "    based on the gitignore and submodule specifications in a git repo.\n    ")
    assert sr._is_path_of_interest.__doc__.startswith("\n    Check if the given relative path is of interest.\n\n")
    assert sr.load_gitlfs_spec_from_file.__doc__ == (
        "\n    Create a path spec to match git-lfs files from a given .gitattributes file.\n    ")
    for name in ["functools", "os", "defaultdict", "Path", "Callable", "Dict", "List", "pathspec"]:
        assert hasattr(sr, name)


class Recorder:
    """A path spec that records the texts it is asked about."""

    def __init__(self, seen, name, hit):
        self.seen, self.name, self.hit = seen, name, hit

    def match_file(self, text):
        self.seen.append((self.name, text, type(text)))
        return self.hit


def plain_decision(relpath, skip_specs):
    """The decision as written with pathlib alone."""
    for spec_dict in skip_specs:
        for rel_prefix, spec in spec_dict.items():
            prefix = Path("" if rel_prefix == "." else rel_prefix + "/")
            try:
                subpath = relpath.relative_to(prefix)
            except ValueError:
                continue
            if spec.match_file(str(subpath)):
                return False
    return True


class PathChild(Path().__class__):
    pass


class PureChild(PurePosixPath):
    pass


class KeyText(str):
    pass


ODD_PATHS = [".", "", "a", "a/b", "a/./b", "a//b/", "..", "../a", "a/..", "/", "/a", "//a", "///a", " a", "a\\b",
             "\udc80/x", "日本/語"]
ODD_PREFIXES = [".", "", "a", "a/", "./a", "/", "/a", "//a", "..", "a//b", "a/./b", "a/b/..", " a", "\udc80",
                KeyText("a"), KeyText(".")]


@pytest.mark.parametrize("kind", [Path, PurePosixPath, PathChild, PureChild, PureWindowsPath])
def test_decision_cuts_paths_as_pathlib_does(kind):
    for text in ODD_PATHS:
        for key in ODD_PREFIXES:
            for hit in (False, True):
                outcomes = []
                for decide in (sr._is_path_of_interest, plain_decision):
                    seen = []
                    specs = [{key: Recorder(seen, "key", hit), "a": Recorder(seen, "a", hit)},
                             {".": Recorder(seen, "root", hit)}]
                    outcomes.append((decide(kind(text), specs), seen))
                assert outcomes[0] == outcomes[1], (kind, text, key, hit)


def test_items_are_unpacked_as_pairs():
    class Items:
        def __init__(self, pairs):
            self.pairs = pairs

        def items(self):
            return self.pairs

    def endless():
        while True:
            yield "."

    seen = []
    spec = Recorder(seen, "s", True)
    assert sr._is_path_of_interest(Path("a"), [Items([[".", spec]])]) is False
    assert sr._is_path_of_interest(Path("a"), [Items([iter([".", spec])])]) is False
    assert [text for _, text, _ in seen] == ["a", "a"]
    for item, error, message in [
        (5, TypeError, "cannot unpack non-iterable int object"),
        ((".",), ValueError, "not enough values to unpack (expected 2, got 1)"),
        ((".", spec, 3), ValueError, "too many values to unpack (expected 2)"),
        (endless(), ValueError, "too many values to unpack (expected 2)"),  # taken three values, not drained
    ]:
        with pytest.raises(error) as info:
            sr._is_path_of_interest(Path("a"), [Items([item])])
        assert str(info.value) == message
