#!/usr/bin/env bash
# The demo command: installs what is missing, builds the host build, and
# trains a small model with the fused operators (demo/demo.py).
#   scripts/demo.sh [demo.py options: --steps N, --optimizer adam|lamb]
set -euo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${BUILD_DIR:-$repo/build}
"$repo/scripts/setup.sh"
"$repo/scripts/build.sh" "$build_dir"
PYTHONPATH="$build_dir/python${PYTHONPATH:+:$PYTHONPATH}" /usr/bin/python3 "$repo/demo/demo.py" "$@"
