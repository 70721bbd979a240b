"""The review reply parser written in plain Python with the host's ``re``, and
generators of review replies, for the parser's equivalence test and benchmark."""

import random
import re

INSIGHT = "Insight: "
RELEVANT = "Is the input file relevant to answering the given question: "
FILES = "Recommend additional files within the current project to examine if needed: "
TOKENS = ("Given the updated accumulated knowledge and to further answer the question, "
          "what are the top 10 tokens to examine next and why?")
KNOWLEDGE = "Updated Accumulated Knowledge: "
SUFFICIENT = "Is the accumulated knowledge sufficient to answer the question: "


def reference_parse(output, is_source_code):
    """What the parser must return, computed by the host's own re.search."""
    insight_match = re.search(r"(?i)Insight: (.*)", output)
    insight = insight_match.group(1) if insight_match else None

    relevant_match = re.search(r"(?i)Is the input file relevant to answering the given question: (yes|no)", output)
    is_file_relevant = relevant_match.group(1).lower() == "yes" if relevant_match else None

    recommended_files_list = []
    files_match = re.search(r"(?i)Recommend additional files within the current project to examine if needed: (.*)",
                            output)
    if files_match:
        for item in files_match.group(1).split(","):
            if is_source_code(item):
                recommended_files_list.append(item.strip())

    critical_tokens_list = []
    tokens_match = re.search(
        r"(?i)Given the updated accumulated knowledge and to further answer the question, "
        r"what are the top 10 tokens to examine next and why?(.*)", output, re.DOTALL)
    if tokens_match:
        for token_line in tokens_match.group(1).split("\n"):
            cleaned_line = token_line.strip().lstrip("-").strip()
            if not cleaned_line:
                continue
            tokens = cleaned_line.split("|", 1)
            if len(tokens) == 2:
                critical_tokens_list.append((tokens[0].strip(), tokens[1].strip()))

    knowledge_match = re.search(r"(?i)Updated Accumulated Knowledge: (.*)", output)
    updated_accumulated_knowledge = knowledge_match.group(1) if knowledge_match else None

    sufficient_match = re.search(r"(?i)Is the accumulated knowledge sufficient to answer the question: (yes|no)",
                                 output)
    is_knowledge_sufficient = sufficient_match.group(1).lower() == "yes" if sufficient_match else None

    return (insight, is_file_relevant, recommended_files_list, critical_tokens_list,
            updated_accumulated_knowledge, is_knowledge_sufficient)


# Characters that the host's case-insensitive matching takes for a letter of
# the labels besides its two ASCII cases, and near misses that it does not.
CASE_TWINS = {"i": "ıİ", "s": "ſ", "k": "\u212a"}
NEAR_MISSES = {"i": "ïíÌ", "s": "ßš", "k": "ķ", "e": "éÈ", "y": "ýŸ", "o": "öØ", "n": "ñ"}


def vary_label(label, rnd, twins=0.2, miss=0.02):
    """The label with each letter in a random case, sometimes a case twin,
    rarely a near miss (which breaks the match)."""
    out = []
    for ch in label:
        low = ch.lower()
        roll = rnd.random()
        if low in CASE_TWINS and roll < twins:
            out.append(rnd.choice(CASE_TWINS[low]))
        elif low in NEAR_MISSES and roll > 1 - miss:
            out.append(rnd.choice(NEAR_MISSES[low]))
        elif ch.isalpha():
            out.append(ch.upper() if rnd.random() < 0.5 else ch.lower())
        else:
            out.append(ch)
    return "".join(out)


WORDS = ("the", "parser", "function", "returns", "config", "token", "|", ",", "-", "*", "yes", "no", "YES",
         "Yes.", "nope", "maybe", "ſ", "ı", "İ", "\u212a", "é", "日本語", "😀", "\t", "\r", "\x0b", "\x1c",
         "\x85", "\xa0", "\u2028", "\u3000", "src/a.py", "lib/b.js", "docs/c.md", "  ", "--", "?")


def words(rnd, n):
    return " ".join(rnd.choice(WORDS) for _ in range(n))


def random_reply(rnd):
    """A reply with sections in any order, some missing, some repeated or
    broken, labels in mixed case, line ends LF or CRLF, bullets of all kinds."""
    eol = rnd.choice(["\n", "\r\n", "\n", "\r"])
    sections = []

    def maybe(p=0.8):
        return rnd.random() < p

    if maybe():
        sections.append(vary_label(INSIGHT, rnd) + words(rnd, rnd.randint(0, 8)))
    for label in (RELEVANT, SUFFICIENT):
        for _ in range(rnd.randint(0, 2)):
            answer = rnd.choice(["yes", "no", "Yes", "YES.", "No", "nO", "yeſ", "not sure", "maybe", "  yes",
                                 "yes, indeed", "ye", "n", "", "Noo"])
            head = vary_label(label, rnd)
            if maybe(0.1):
                head = head.rstrip(" ")  # no blank after the colon
            sections.append(head + answer)
    if maybe(0.6):
        sections.append(vary_label(KNOWLEDGE, rnd) + words(rnd, rnd.randint(0, 10)))
    if maybe(0.6):
        paths = [rnd.choice(["src/a.py", " b.py ", "c.md", "", " ", "lib/x.js\r", "日本.py", "d.py|e"])
                 for _ in range(rnd.randint(0, 5))]
        sections.append(vary_label(FILES, rnd) + ",".join(paths))
    if maybe(0.6):
        heading = TOKENS if maybe(0.7) else TOKENS[:-2] + rnd.choice(["?", "", "Y?", " ?"])
        lines = [vary_label(heading, rnd) + (words(rnd, 3) if maybe(0.2) else "")]
        for _ in range(rnd.randint(0, 6)):
            bullet = rnd.choice(["- ", "-- ", "* ", "• ", "", "  - ", "-\t", "1. "])
            lines.append(bullet + words(rnd, rnd.randint(0, 4)) + rnd.choice([" | ", "|", " || ", ""])
                         + words(rnd, rnd.randint(0, 4)))
        sections.append(eol.join(lines))
    rnd.shuffle(sections)
    joiners = [eol, eol, eol + eol, " ", ""]
    text = ""
    for s in sections:
        text += s + rnd.choice(joiners)
    if maybe(0.2):
        text = words(rnd, 5) + text
    return text


CODE_LINES = (
    "The function `parse_config` reads the YAML file and builds a `Config` object with the defaults merged in.",
    "It calls `load_defaults` first, then overlays the user's values; unknown keys are kept in `extra`.",
    "Errors surface as `ConfigError`, raised from `validate` when a required key is missing.",
    "The module also exposes `dump_config`, which writes the merged configuration back in a stable order.",
)


def realistic_reply(rnd, size):
    """A well-formed reply of about ``size`` characters, as a model writes one
    to either review prompt."""
    body = []
    while sum(len(s) for s in body) < size * 0.45:
        body.append(rnd.choice(CODE_LINES))
    knowledge = []
    while sum(len(s) for s in knowledge) < size * 0.25:
        knowledge.append(rnd.choice(CODE_LINES))
    lines = [
        "Insight: " + " ".join(body),
        "Is the input file relevant to answering the given question: " + rnd.choice(["Yes", "yes", "No"]),
        "Updated Accumulated Knowledge: " + " ".join(knowledge),
        "Is the accumulated knowledge sufficient to answer the question: " + rnd.choice(["no", "No", "yes"]),
    ]
    if rnd.random() < 0.6:
        lines.append(TOKENS)
        while sum(len(s) for s in lines) < size:
            name = rnd.choice(["parse_config", "Config", "load_defaults", "validate", "ConfigError", "dump_config"])
            lines.append("- %s | %s" % (name, rnd.choice(CODE_LINES)))
    else:
        paths = []
        while sum(len(s) for s in lines) + sum(len(p) + 1 for p in paths) < size:
            paths.append(rnd.choice(["src/config/loader.py", "src/config/schema.py", "docs/config.md",
                                     "tests/test_config.py", "lib/index.js", "package/xxx/init.py"]))
        lines.append(FILES + ",".join(paths))
    return "\n".join(lines)


def realistic_replies(count, seed=7, low=1024, high=8192):
    rnd = random.Random(seed)
    return [realistic_reply(rnd, rnd.randint(low, high)) for _ in range(count)]


def record_chains(monkeypatch, module):
    """Makes `module` build chains that record themselves and the arguments
    their run got; returns the list they are recorded in."""
    from langchain.chains import LLMChain

    seen = []

    class RecordingChain(LLMChain):
        def run(self, *args, **kwargs):
            seen.append((self, args, kwargs))
            return super().run(*args, **kwargs)

    monkeypatch.setattr(module, "LLMChain", RecordingChain)
    return seen


def tokens_text(n):
    """A text of exactly n tokens for the cl100k encoding both models use."""
    import tiktoken

    text = "a" + " a" * (n - 1) if n else ""
    assert len(tiktoken.encoding_for_model("gpt-4").encode(text)) == n
    return text
