"""An extractive stand-in model for the local server.

It is no language model: it recognises the prompts that mivra's modules send
and answers each in the format that prompt asks for, built only from pieces
of the text it was given (names found in a file, the first lines of the
summaries it is shown, the lines that share the most words with a question).
That is enough to run the whole pipeline offline and to see what each step
hands to the next; the answers are only as good as that extraction.
"""

from __future__ import annotations

import re
from typing import Any, Dict, Iterable, List, Sequence, Tuple

from .server import prompt_text

__all__ = ["extractive_responder", "STAND_IN_NOTICE"]

STAND_IN_NOTICE = (
    "localmodel: answering with a local extractive stand-in, not a language model; "
    "set OPENAI_API_BASE and OPENAI_API_KEY to use a real model service"
)

_WORD = re.compile(r"[A-Za-z_][A-Za-z0-9_]{2,}")
_DEFINITION = re.compile(
    r"^([ \t]*)(?:export\s+)?(?:pub\s+)?(?:async\s+)?(def|class|function|fn|func|struct|enum|interface|trait|type)\s+"
    r"([A-Za-z_][A-Za-z0-9_]*)",
    re.MULTILINE,
)
_TYPE_KEYWORDS = frozenset(("class", "struct", "enum", "interface", "trait", "type"))
# A C, C++, Java or C# function definition: a return type, a name, a
# parameter list, then the opening brace on the same line.
_C_DEFINITION = re.compile(
    r"^([ \t]*)(?:[\w:<>,*&]+[ \t]+)+\**([A-Za-z_]\w*)[ \t]*\([^;{}]*\)[ \t]*(?:const[ \t]*)?(?:noexcept[ \t]*)?\{",
    re.MULTILINE,
)
_IMPORT = re.compile(
    r"^\s*(?:import\s+([\w.]+)|from\s+([\w.]+)\s+import|#\s*include\s*[<\"]([^>\"]+)[>\"]|"
    r"(?:const|let|var)\s+\w+\s*=\s*require\(['\"]([^'\"]+)['\"]\)|use\s+([\w:]+))",
    re.MULTILINE,
)
_PATHLIKE = re.compile(r"(?<![\w/.-])((?:[\w-]+/)*[\w-]+\.(?:py|js|ts|c|h|cc|cpp|hpp|go|rs|java|rb|md|json|toml|cfg|txt))\b")
_STOP = frozenset(
    "the and for with that this from what which when where how does are was were into about "
    "file files code have has not you your can use used using will would should there their".split()
)


_CAMEL = re.compile(r"[A-Z]?[a-z]+|[A-Z]+(?![a-z])|\d+")


def _stem(word: str) -> str:
    for suffix in ("ing", "ed", "es", "s"):
        if len(word) > len(suffix) + 2 and word.endswith(suffix):
            return word[: -len(suffix)]
    return word


def words(text: str) -> List[str]:
    """Content words, lower-cased and stemmed; identifiers count by their parts
    too (load_gitignore_spec gives load, gitignore, spec), so a question in
    plain words meets the names in code."""
    out: List[str] = []
    for token in _WORD.findall(text):
        pieces = [token] + [p for chunk in token.split("_") for p in _CAMEL.findall(chunk)]
        for piece in dict.fromkeys(p.lower() for p in pieces):
            if len(piece) > 2 and piece not in _STOP:
                out.append(_stem(piece))
    return out


def _shared(want: Iterable[str], got: Iterable[str]) -> set:
    """Words of want met in got, a longer word containing a shorter one counting
    (ignore meets gitignore)."""
    got = set(got)
    return {w for w in want if w in got or any(len(w) >= 4 and w in g for g in got)}


def _clip(text: str, limit: int) -> str:
    text = " ".join(text.split())
    return text if len(text) <= limit else text[: limit - 3].rstrip() + "..."


def _between(text: str, start: str, end: str) -> str:
    i = text.find(start)
    if i < 0:
        return ""
    i += len(start)
    j = text.find(end, i)
    return text[i:] if j < 0 else text[i:j]


def _json_object(pairs: Iterable[Tuple[str, str]]) -> str:
    items = ['"%s":"%s"' % (k.replace('"', "'"), v.replace('"', "'")) for k, v in pairs]
    return "{" + ",".join(items) + "}"


def _first_sentence(content: str) -> str:
    """A docstring or leading comment, else the first line with words."""
    doc = re.search(r'"""(.+?)"""|\'\'\'(.+?)\'\'\'|/\*\*?(.+?)\*/', content, re.DOTALL)
    if doc:
        found = next(g for g in doc.groups() if g)
        line = next((ln.strip(" *") for ln in found.splitlines() if ln.strip(" *")), "")
        if line:
            return line
    for line in content.splitlines():
        stripped = line.strip().lstrip("#/;-! ").strip()
        if len(words(stripped)) >= 2:
            return stripped
    return ""


def _rank(indent: str, keyword: str, name: str) -> int:
    """Where a definition comes in a file's list: what a reader of the file
    uses (public types, then public top-level functions, then public methods)
    before private names, special methods last."""
    if name.startswith("__") and name.endswith("__"):
        return 4
    if name.startswith("_"):
        return 3
    if keyword in _TYPE_KEYWORDS:
        return 0
    return 1 if not indent else 2


def _definitions(content: str) -> List[str]:
    """The names a file defines, the ones it offers first (see ``_rank``),
    each group in file order."""
    found = [(m.start(), m.group(1), m.group(2), m.group(3)) for m in _DEFINITION.finditer(content)]
    found += [(m.start(), m.group(1), "", m.group(2)) for m in _C_DEFINITION.finditer(content)]
    seen: Dict[str, int] = {}
    for pos, indent, keyword, name in sorted(found):
        if name not in seen and name not in ("if", "for", "while", "switch", "return", "catch", "class", "struct"):
            seen[name] = _rank(indent, keyword, name)
    return sorted(seen, key=seen.__getitem__)


def _imports(content: str) -> List[str]:
    seen: List[str] = []
    for groups in _IMPORT.findall(content):
        name = next((g for g in groups if g), "")
        if name and name not in seen:
            seen.append(name)
    return seen


def summarise_file(filename: str, content: str) -> str:
    defs, imports = _definitions(content), _imports(content)
    lead = _first_sentence(content)
    summary = filename
    if lead:
        summary += ": " + lead
    if defs:
        summary += "; defines " + ", ".join(defs[:5])
    functions = _json_object((d, "defined in %s" % filename) for d in defs[:5])
    modules = _json_object((m, "imported by %s" % filename) for m in imports[:5])
    return "Summary: %s\nMainFunctions: %s\nMainImports: %s" % (_clip(summary, 300), functions, modules)


def _descriptions(context: str) -> List[Tuple[str, str, str]]:
    """(path, first line, rest) of each description in a directory context."""
    out = []
    for block in context.split("\n========\n"):
        head, _, body = block.partition("\n")
        path = head.rstrip(":").rstrip("/")
        first, _, rest = body.partition("\n")
        out.append((path, first.replace("Summary: ", "", 1).strip(), rest))
    return out


def summarise_directory(context: str) -> str:
    parts = _descriptions(context)
    shown = [p for p in parts if p[1] and p[1] not in ("-", "similar with others")]
    names = ", ".join(path.rsplit("/", 1)[-1] or "/" for path, _, _ in parts[:8])
    summary = "Holds %d entries (%s)" % (len(parts), names)
    if shown:
        summary += ". " + "; ".join(_clip(first, 80) for _, first, _ in shown[:3])
    functions: List[Tuple[str, str]] = []
    imports: List[str] = []
    for path, _, rest in parts:
        for name in re.findall(r'"([A-Za-z_][\w]*)":"defined in', rest):
            if len(functions) < 5:
                functions.append((name, "in %s" % path))
        for name in re.findall(r'"([\w./:<>-]+)":"imported by', rest):
            if name not in imports and len(imports) < 5:
                imports.append(name)
    return "Summary: %s\nMainFunctionsJson: %s\nMainImports: %s" % (
        _clip(summary, 400), _json_object(functions), _json_object((m, "used here") for m in imports))


def best_lines(text: str, question: str, n: int = 3) -> List[str]:
    """The lines of text that share the most words with the question, in text order."""
    want = set(words(question))
    scored = []
    for i, line in enumerate(text.splitlines()):
        score = len(_shared(want, words(line)))
        if score and line.strip():
            scored.append((-score, i, line.strip()))
    top = sorted(scored)[:n]
    return [line for _, _, line in sorted(top, key=lambda t: t[1])]


def answer(context: str, question: str) -> str:
    lines = best_lines(context, question)
    if not lines:
        return "I don't know: nothing in the given context mentions that."
    return "From the context: " + " ".join(_clip(line, 200) for line in lines)


def _overlap(a: str, b: str) -> float:
    wa = set(words(a))
    return len(_shared(wa, words(b))) / len(wa) if wa else 0.0


def review(prompt: str, code: bool) -> str:
    question = _between(prompt, "Given the question: '", "',\n")
    knowledge = _between(prompt, "and the accumulated knowledge: ", "\nConsider the following").strip()
    path = _between(prompt, "from file '", "':")
    content = _between(prompt, "\n```\n", "\n```\n")
    relevant = _overlap(question, content) >= 0.3
    lines = best_lines(content, question, 2)
    insight = "%s %s" % (path, ("mentions: " + " | ".join(_clip(l, 120) for l in lines)) if lines else "says nothing about the question")
    known = "" if knowledge == "No accumulated knowledge yet." else _clip(knowledge, 600) + " "
    updated = known + (insight if relevant else "")
    out = [
        "Insight: " + _clip(insight, 300),
        "Is the input file relevant to answering the given question: " + ("yes" if relevant else "no"),
        "Updated Accumulated Knowledge: " + (_clip(updated, 800) or "nothing yet"),
        "Is the accumulated knowledge sufficient to answer the question: " + ("yes" if relevant and lines else "no"),
    ]
    if code:
        out.append("Given the updated accumulated knowledge and to further answer the question, "
                   "what are the top 10 tokens to examine next and why?")
        names = _definitions(content) or [w for w in words(question)][:3]
        for name in names[:10]:
            out.append("- %s | named in %s" % (name, path))
    else:
        paths = [p for p in dict.fromkeys(_PATHLIKE.findall(content)) if p != path]
        out.append("Recommend additional files within the current project to examine if needed: " + ",".join(paths[:5]))
    return "\n".join(out)


def judge(messages: Sequence[Dict[str, Any]]) -> str:
    users = [m.get("content") or "" for m in messages if m.get("role") == "user"]
    first = users[0] if users else ""
    question = _between(first, "QUESTION: ", "\nTEXT: ")
    text = _between(first, "\nTEXT: ", "\n---")
    verdict = "YES" if _overlap(question, text) >= 0.5 else "NO"
    if len(users) > 1:  # asked for the reason of the earlier answer
        shared = sorted(_shared(set(words(question)), words(text)))
        if verdict == "YES":
            return "The text mentions %s, which the question asks about." % ", ".join(shared[:5])
        return "The text does not cover enough of what the question asks%s." % (
            " (only %s)" % ", ".join(shared[:5]) if shared else "")
    return verdict


def extractive_responder(kind: str, request: Dict[str, Any]) -> str:
    """Replies to mivra's prompts in the format each asks for; see the module text."""
    messages = request.get("messages") or []
    whole = "\n".join(str(m.get("content") or "") for m in messages if isinstance(m, dict))
    text = prompt_text(kind, request)
    if "Please answer a question about a text with YES, NO." in whole:
        return judge([m for m in messages if isinstance(m, dict)])
    if "Summary: \"summary here. 150~300 chars\"" in text:
        body = text.split("\nBegin!\n\n", 1)[-1]
        filename, _, rest = body.partition("\n")
        content = rest.rsplit("\n\nSummary: ", 1)[0]
        return summarise_file(filename, content)
    if "Files and sub paths:\n===============\n" in text:
        return summarise_directory(_between(text, "Files and sub paths:\n===============\n", "\n===============\n"))
    if "Main paths in repo:\n===============\n" in text:
        return answer(_between(text, "Main paths in repo:\n===============\n", "\n===============\n"),
                      text.rsplit("Question: ", 1)[-1])
    if "As an advanced code reviewer" in text:
        return review(text, code="what are the top 10 tokens" in text)
    if "Can you provide an answer to the question: " in text:
        shown = _between(text, "The contents of these files are as follows:", "\nCan you provide an answer to the question: ")
        return answer(shown, text.rsplit("Can you provide an answer to the question: ", 1)[-1])
    lines = best_lines(text, text, 1)
    return lines[0] if lines else "I don't know."
