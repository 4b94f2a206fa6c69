#!/usr/bin/env bash
# The ROCm build: on a machine with the ROCm SDK and a ROCm build of PyTorch,
# builds the seventeen modules for the GPU targets and installs them where
# that PyTorch's interpreter imports them, then writes the per-kernel
# resource report.
#
#   scripts/build_rocm.sh [BUILD_DIR] [extra cmake -D options...]
#
# PYTHON names the interpreter (default: python3 on PATH), ROCM_PATH the ROCm
# installation (default /opt/rocm), JOBS ninja's parallelism.  BUILD_DIR
# defaults to build-rocm/ in the repository.  The modules are installed into
# the interpreter's site-packages unless -DFUSEDOPS_INSTALL_DIR=... says
# otherwise.  PYTORCH_ROCM_ARCH (the GPU targets PyTorch's CMake package
# configures for) defaults to the modules' targets, gfx906 and gfx908.
set -euo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${1:-$repo/build-rocm}
shift || true
python=${PYTHON:-python3}
rocm=${ROCM_PATH:-/opt/rocm}
# hipcc in bin/, the LLVM tools of the resource report in llvm/bin/ (after
# the system's tools: that directory also holds a clang and a linker).
export PATH=$rocm/bin:$PATH:$rocm/llvm/bin
# Without it, PyTorch's CMake package asks rocm_agent_enumerator for the GPUs
# of this machine.
export PYTORCH_ROCM_ARCH=${PYTORCH_ROCM_ARCH:-gfx906;gfx908}

fail() { echo "build_rocm: $*" >&2; exit 1; }

torch_hip=$("$python" -c 'import torch; print(torch.version.hip or "")') ||
  fail "$python cannot import torch"
[[ -n $torch_hip ]] || fail "$python imports a PyTorch without HIP (torch.version.hip is unset)"

# The installed ROCm's version: its package's record, else hipconfig's.
rocm_version=""
if [[ -r $rocm/.info/version ]]; then
  rocm_version=$(head -n 1 "$rocm/.info/version")
elif [[ -x $rocm/bin/hipconfig ]]; then
  rocm_version=$("$rocm/bin/hipconfig" --version 2>/dev/null || true)
fi
[[ -n $rocm_version ]] ||
  fail "no ROCm version found under $rocm (neither .info/version nor bin/hipconfig): set ROCM_PATH"
# Two HIP runtimes in one process (the wheel's and this one) make PyTorch's
# streams invalid in the modules.
if [[ ${torch_hip%%.*} != "${rocm_version%%.*}" ]]; then
  fail "PyTorch ($python) is built for HIP $torch_hip, the ROCm installation at $rocm is" \
       "$rocm_version: their major versions differ (install the PyTorch wheel for ROCm" \
       "${rocm_version%%.*}, or point ROCM_PATH at a ROCm ${torch_hip%%.*} installation)"
fi

torch_prefix=$("$python" -c 'import torch; print(torch.utils.cmake_prefix_path)')
cmake -S "$repo" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DFUSEDOPS_ROCM=ON \
  -DPython3_EXECUTABLE="$(command -v "$python")" \
  -DCMAKE_PREFIX_PATH="$torch_prefix;$rocm" "$@"
jobs=()
if [[ -n ${JOBS:-} ]]; then jobs=(-j "$JOBS"); fi
ninja -C "$build_dir" "${jobs[@]}" all
cmake --install "$build_dir"

# The resource report needs the LLVM tools that read offload bundles and code
# objects; the installed modules do not.
missing=()
for tool in clang-offload-bundler llvm-readelf; do
  command -v "$tool" >/dev/null || missing+=("$tool")
done
if ((${#missing[@]})); then
  echo "build_rocm: modules installed; no resource report (${missing[*]} not found on PATH" \
       "or in $rocm/llvm/bin)"
  exit 0
fi
ninja -C "$build_dir" "${jobs[@]}" device-build ||
  fail "modules installed; the resource report or the bridge check failed (above)"
echo "build_rocm: modules installed; resource report: $build_dir/device/resource_report.md"
