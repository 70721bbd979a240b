# Settings shared by the test and main-job scripts (sourced, not run).
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build=build
[ "${SANITIZE:-0}" = 1 ] && build=build-asan
export MIVRA_TREE="$here/$build/tree"
export PYTHONPATH="$MIVRA_TREE${PYTHONPATH:+:$PYTHONPATH}"
export PYTHONDONTWRITEBYTECODE=1
# tiktoken reads its encodings from here instead of downloading them.
export TIKTOKEN_CACHE_DIR="$here/.venv/tiktoken-cache"
# The sentence-embedding model comes from a package; nothing looks for a hub.
export HF_HUB_OFFLINE=1
export TRANSFORMERS_OFFLINE=1
