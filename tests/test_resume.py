"""The resume command, through click's test runner."""
import json
from types import SimpleNamespace

import click
import pytest
from click.testing import CliRunner

from mivra.evaluation.qa.commands import resume as resume_module
from mivra.evaluation.qa.commands.resume import resume

HELP = """\
Usage: resume [OPTIONS] JSON_PATH

  Resume an evaluation from the json report in JSON_PATH.

Options:
  -o, --output PATH  Output to a new json file if specified. Otherwise,
                     overwrite the input file.
  -v, --verbose      Verbose mode.
  --help             Show this message and exit.
"""


class FakeEvaluation:
    def __init__(self):
        self.calls = []

    def resume(self, *args, **kwargs):
        self.calls.append(("resume", args, list(kwargs.items())))
        return self

    def run(self, *args, **kwargs):
        self.calls.append(("run", args, list(kwargs.items())))
        return "ignored"


@pytest.fixture
def evaluation(monkeypatch):
    fake = FakeEvaluation()
    monkeypatch.setattr(resume_module, "Evaluation", fake)
    return fake


@pytest.fixture
def report(tmp_path):
    path = tmp_path / "report.json"
    path.write_text("{}")
    return str(path)


def test_command_object_and_help():
    assert isinstance(resume, click.Command) and resume.name == "resume"
    assert resume.callback.__name__ == "resume" and resume.callback.__doc__ is None
    json_path, output, verbose = resume.params
    assert (type(json_path), json_path.name, json_path.required) == (click.Argument, "json_path", True)
    assert isinstance(json_path.type, click.Path) and json_path.type.exists
    assert (output.opts, output.is_flag, output.type.exists) == (["-o", "--output"], False, False)
    assert (verbose.opts, verbose.is_flag) == (["-v", "--verbose"], True)
    result = CliRunner().invoke(resume, ["--help"])
    assert (result.exit_code, result.output) == (0, HELP)


@pytest.mark.parametrize("extra, new, verbose", [
    ([], None, False),
    (["-o", "{out}"], "{out}", False),
    (["--output", "{out}", "--verbose"], "{out}", True),
    (["-o", ""], None, False),
    (["-v"], None, True),
])
def test_report_paths_and_flag(evaluation, report, tmp_path, extra, new, verbose):
    out = str(tmp_path / "not-yet" / "new.json")
    args = [report] + [a.format(out=out) for a in extra]
    result = CliRunner().invoke(resume, args)
    assert (result.exit_code, result.output) == (0, "")
    written = new.format(out=out) if new else report
    assert evaluation.calls == [("resume", (report,), []),
                                ("run", (), [("json_path", written), ("verbose", verbose)])]


def test_missing_report_is_refused_before_the_function(evaluation, tmp_path):
    result = CliRunner().invoke(resume, [str(tmp_path / "gone.json")])
    assert result.exit_code == 2 and "does not exist" in result.output
    assert evaluation.calls == []


@pytest.mark.parametrize("kwargs, name", [
    ({"json_path": None, "output": None, "verbose": False}, "json_path"),
    ({"json_path": "r.json", "output": 3, "verbose": False}, "output"),
])
def test_argument_checks(evaluation, kwargs, name):
    with pytest.raises(TypeError, match=rf"^Argument '{name}' has incorrect type"):
        resume.callback(**kwargs)
    assert evaluation.calls == []


def test_driver_failure_reaches_the_caller(monkeypatch, report):
    def broken(path):
        raise ValueError("bad report")
    monkeypatch.setattr(resume_module, "Evaluation", SimpleNamespace(resume=broken))
    result = CliRunner().invoke(resume, [report])
    assert isinstance(result.exception, ValueError) and str(result.exception) == "bad report"


def write_report(path, answered=1):
    cases = [{"id": i, "question": f"Is {i} even?", "answer": "Yes" if i % 2 == 0 else "No"} for i in (1, 2, 3)]
    results = [{"id": c["id"], "question": c["question"], "expected": c["answer"], "answer": "Yes",
                "info": {}, "correct": c["answer"] == "Yes"} for c in cases[:answered]]
    path.write_text(json.dumps({
        "test_set": {"name": "Parity", "cases": cases},
        "evaluable": {"class": "mivra.evaluation.qa.evaluable.canned_reply.NoWoman"},
        "results": results}))


@pytest.mark.parametrize("to_new_file", [True, False])
def test_resumes_a_real_report(tmp_path, to_new_file):
    report = tmp_path / "report.json"
    write_report(report)
    before = report.read_text()
    out = tmp_path / "out.json"
    args = [str(report)] + (["-o", str(out)] if to_new_file else [])
    result = CliRunner().invoke(resume, args)
    assert result.exit_code == 0, result.output
    written = json.loads((out if to_new_file else report).read_text())
    assert [(r["id"], r["answer"], r["correct"]) for r in written["results"]] == [
        (1, "Yes", False), (2, "No", False), (3, "No", True)]
    if to_new_file:
        assert report.read_text() == before


def test_report_naming_code_outside_the_package_is_refused(tmp_path):
    report = tmp_path / "report.json"
    write_report(report)
    data = json.loads(report.read_text())
    data["evaluable"]["class"] = "os.system"
    report.write_text(json.dumps(data))
    result = CliRunner().invoke(resume, [str(report)])
    assert isinstance(result.exception, ValueError) and "may only name classes of mivra." in str(result.exception)
