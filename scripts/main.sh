#!/usr/bin/env bash
# The main job: sets everything up (see setup.sh), digests a repository
# (default: this one), writes the digest cache and answers a question.
#   bash scripts/main.sh [REPO] [QUESTION] [--module PATH] [--cache FILE] [--rewrite-all]
# Without OPENAI_API_BASE and OPENAI_API_KEY it uses the local stand-in model.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$here/scripts/setup.sh" >&2
source "$here/scripts/env.sh"
exec "$here/.venv/bin/python" "$here/examples/digest_and_ask.py" "$@"
