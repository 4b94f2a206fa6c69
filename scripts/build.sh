#!/usr/bin/env bash
# Configures (once) and builds the host build.
#   scripts/build.sh [BUILD_DIR] [extra cmake -D options...] [-- ninja targets...]
# BUILD_DIR defaults to build/ in the repository.  JOBS sets ninja's -j.
set -euo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${1:-$repo/build}
shift || true
cmake_args=()
targets=()
while (($#)); do
  if [[ $1 == -- ]]; then
    shift
    targets=("$@")
    break
  fi
  cmake_args+=("$1")
  shift
done

if [[ ! -f $build_dir/build.ninja ]] || ((${#cmake_args[@]})); then
  cmake -S "$repo" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release "${cmake_args[@]}"
fi
jobs=()
if [[ -n ${JOBS:-} ]]; then jobs=(-j "$JOBS"); fi
ninja -C "$build_dir" "${jobs[@]}" "${targets[@]}"
