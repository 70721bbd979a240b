"""``python -m mivra_cli retrieve`` and ``python -m mivra_cli resume REPORT``."""
import click

from mivra.evaluation.qa.commands.resume import resume
from mivra.evaluation.qa.commands.retrieve import retrieve


@click.group()
def cli() -> None:
    """mivra's QA evaluation commands."""


cli.add_command(retrieve)
cli.add_command(resume)

if __name__ == "__main__":
    cli(prog_name="python -m mivra_cli")
