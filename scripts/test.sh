#!/usr/bin/env bash
# Sets everything up (see setup.sh) and runs the whole test suite against the
# installed tree. Extra arguments go to pytest.
#   SANITIZE=1 runs the suite on the AddressSanitizer/UBSan build.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$here/scripts/setup.sh"
source "$here/scripts/env.sh"
cd "$here"
if [ "${SANITIZE:-0}" = 1 ]; then
  export LD_PRELOAD="$(g++ -print-file-name=libasan.so):$(g++ -print-file-name=libubsan.so)"
  export ASAN_OPTIONS=detect_leaks=0:halt_on_error=1
  export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
fi
exec .venv/bin/python -m pytest -q -p no:cacheprovider tests "$@"
