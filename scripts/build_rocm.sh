#!/usr/bin/env bash
# The ROCm build: on a machine with ROCm (hipcc, hipBLAS, rocRAND, RCCL) and
# a ROCm build of PyTorch, builds the seventeen modules for the GPU targets
# and installs them where that PyTorch's interpreter imports them.
#
#   scripts/build_rocm.sh [BUILD_DIR] [extra cmake -D options...]
#
# PYTHON names the interpreter (default: python3 on PATH), ROCM_PATH the ROCm
# installation (default /opt/rocm), JOBS ninja's parallelism.  BUILD_DIR
# defaults to build-rocm/ in the repository.  The modules are installed into
# the interpreter's site-packages unless -DFUSEDOPS_INSTALL_DIR=... says
# otherwise.
set -euo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${1:-$repo/build-rocm}
shift || true
python=${PYTHON:-python3}
rocm=${ROCM_PATH:-/opt/rocm}
export PATH=$rocm/bin:$PATH

torch_prefix=$("$python" -c 'import torch; print(torch.utils.cmake_prefix_path)')
if [[ $("$python" -c 'import torch; print(torch.version.hip or "")') == "" ]]; then
  echo "build_rocm: $python imports a PyTorch without HIP (torch.version.hip is unset)" >&2
  exit 1
fi

cmake -S "$repo" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DFUSEDOPS_ROCM=ON \
  -DPython3_EXECUTABLE="$(command -v "$python")" \
  -DCMAKE_PREFIX_PATH="$torch_prefix;$rocm" "$@"
jobs=()
if [[ -n ${JOBS:-} ]]; then jobs=(-j "$JOBS"); fi
ninja -C "$build_dir" "${jobs[@]}" all device-build
cmake --install "$build_dir"
