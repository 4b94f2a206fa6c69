#!/usr/bin/env bash
# Installs what the host build, the tests, the demo and the device build need
# on Debian 12, and only what is missing: a machine that has everything is
# left alone (no apt-get call at all).
set -euo pipefail

packages=(
  # host build
  g++ cmake ninja-build binutils
  python3 python3-dev pybind11-dev
  python3-torch libtorch-dev
  libboost-context-dev libgoogle-glog-dev
  # platform layer: the GEMM stand-in (OpenBLAS), the collective calls (Gloo),
  # rocRAND's device-side Philox for the dropout kernels
  libopenblas-dev libgloo-dev librocrand-dev
  # tests
  libgtest-dev libgmock-dev python3-pytest
  # references of the loss and transducer tests; model checks of the
  # batch-norm group exchange
  python3-torchvision python3-torchaudio spin
  # device build: hipcc (brings clang-15, lld-15 and the device libraries),
  # the HIP headers, Thrust for the ATen headers that kernels include, and
  # hipSPARSE's header, which PyTorch's hipified GPU headers include
  hipcc libamdhip64-dev libthrust-dev libhipsparse-dev
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

echo "setup: installing ${missing[*]}"
as_root=()
if [[ $(id -u) -ne 0 ]]; then
  if command -v sudo >/dev/null; then
    as_root=(sudo)
  else
    echo "setup: these packages are missing and installing them needs root: ${missing[*]}" >&2
    exit 1
  fi
fi
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -q
"${as_root[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}" </dev/null
