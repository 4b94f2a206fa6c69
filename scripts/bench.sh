#!/usr/bin/env bash
# Builds the host build (installing what is missing) and runs the benchmarks:
#   scripts/bench.sh [bench/run.py options: -k TEXT, --quick, --repeats N, --threads N, --out FILE]
set -euo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${BUILD_DIR:-$repo/build}
"$repo/scripts/setup.sh"
"$repo/scripts/build.sh" "$build_dir"
PYTHONPATH="$build_dir/python${PYTHONPATH:+:$PYTHONPATH}" /usr/bin/python3 "$repo/bench/run.py" \
  --out "$build_dir/bench/results.md" "$@"
