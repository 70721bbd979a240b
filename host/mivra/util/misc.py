"""Small helpers shared across the package."""

from __future__ import annotations

import os
from typing import Union

# Endings of files that hold program code.
CODE_SUFFIXES = frozenset({
    ".py", ".pyi", ".pyx", ".c", ".h", ".cc", ".cpp", ".cxx", ".hh", ".hpp", ".hxx", ".m", ".mm",
    ".java", ".kt", ".kts", ".scala", ".groovy", ".go", ".rs", ".swift", ".cs", ".fs", ".vb",
    ".js", ".jsx", ".mjs", ".cjs", ".ts", ".tsx", ".vue", ".svelte", ".rb", ".php", ".pl", ".pm",
    ".lua", ".r", ".jl", ".dart", ".ex", ".exs", ".erl", ".hs", ".ml", ".mli", ".clj", ".elm",
    ".zig", ".nim", ".sh", ".bash", ".zsh", ".ps1", ".sql", ".proto", ".cu", ".f90", ".asm", ".s",
})
# Files that are part of the sources without being program code: build and
# configuration files. Counted unless only code is asked for.
BUILD_SUFFIXES = frozenset({
    ".cmake", ".gradle", ".mk", ".toml", ".cfg", ".ini", ".yaml", ".yml", ".json", ".xml",
})
BUILD_NAMES = frozenset({
    "makefile", "cmakelists.txt", "dockerfile", "build.gradle", "pom.xml", "setup.py",
    "package.json", "cargo.toml", "go.mod", "gemfile", "rakefile",
})


def is_source_code(path: Union[str, "os.PathLike[str]"], only_code: bool = False) -> bool:
    """Whether ``path`` (a path or a bare file name) names a source file.

    With ``only_code`` only program code counts; otherwise build and
    configuration files count too.
    """
    # Names from model replies may carry blanks or a carriage return around them.
    name = os.path.basename(os.fspath(path).strip())
    lowered = name.lower()
    suffix = os.path.splitext(lowered)[1]
    if suffix in CODE_SUFFIXES:
        return True
    if only_code:
        return False
    return suffix in BUILD_SUFFIXES or lowered in BUILD_NAMES
