# Settings shared by the test and main-job scripts (sourced, not run).
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build=build
[ "${SANITIZE:-0}" = 1 ] && build=build-asan
export MIVRA_TREE="$here/$build/tree"
export PYTHONPATH="$MIVRA_TREE${PYTHONPATH:+:$PYTHONPATH}"
export PYTHONDONTWRITEBYTECODE=1
# tiktoken reads its encodings from here instead of downloading them.
export TIKTOKEN_CACHE_DIR="$here/.venv/tiktoken-cache"
# The sentence-embedding model is fetched by name from the Hugging Face hub
# (MIVRA_EMBEDDING_MODEL names another one or a folder); the hub's own HF_*
# settings of the environment apply as they are.
