"""``python -m mivra_cli retrieve`` and ``python -m mivra_cli resume REPORT``.

Each command runs against the configured model service, checked once before
it starts, or, when none is configured, against the local stand-in server
that the other host programs use too. A report that the evaluation driver
cannot use, like a service that cannot serve, ends the run with one line.
"""
import copy

import click

from localmodel.embedded import ServiceError, model_service
from mivra.evaluation.qa.commands.resume import resume
from mivra.evaluation.qa.commands.retrieve import retrieve
from mivra.evaluation.qa.evaluation import ReportError


def with_model_service(command: click.Command) -> click.Command:
    """The command as the group offers it: the same options and help, its
    callback run inside the model service. The command object itself is
    left as it is; its own --help and usage errors need no service."""
    offered = copy.copy(command)
    run = command.callback

    def callback(**params):
        try:
            with model_service(needs=[]):
                return run(**params)
        except (ServiceError, ReportError) as problem:
            raise click.ClickException(str(problem)) from None

    offered.callback = callback
    return offered


@click.group()
def cli() -> None:
    """mivra's QA evaluation commands."""


cli.add_command(with_model_service(retrieve))
cli.add_command(with_model_service(resume))

if __name__ == "__main__":
    cli(prog_name="python -m mivra_cli")
