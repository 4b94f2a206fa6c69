#!/usr/bin/env bash
# The test command: installs what is missing, builds, and runs every test.
#
#   scripts/test.sh              the ROCm build's configure check (below), host
#                                build (build/), C++ tests, Python tests
#                                (as scheduled by default, then under the
#                                descending schedule, then the output
#                                comparisons of the modules that use
#                                transcendental math under device math), then
#                                the device build (the ROCm build's compile:
#                                every module source with hipcc, kernels for
#                                gfx906 + gfx908), the check that no kernel
#                                spills or uses scratch but the known ones,
#                                and the tests of the occupancy it measures,
#                                then the
#                                race-detector pass (below)
#   scripts/test.sh --race       the race-detector pass alone: the host build
#                                with every kernel access checked for races
#                                (build-race/), its C++ tests and the Python
#                                tests under it
#   scripts/test.sh --sanitize   the same host build and tests under
#                                AddressSanitizer + UndefinedBehaviorSanitizer
#                                (build-sanitize/); no device build
#   scripts/test.sh --no-device  skip the device build
#
# Arguments after `--` go to pytest in place of `tests` (e.g. `-- tests/merovik -k adam`).
# JOBS sets the build's parallelism (default: ninja's own).
set -euo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

sanitize=0
device=1
race=1
race_only=0
pytest_args=(tests)
whole_suite=1
while (($#)); do
  case $1 in
    --sanitize) sanitize=1; device=0; race=0 ;;
    --race) race_only=1 ;;
    --no-device) device=0 ;;
    --) shift; pytest_args=("$@"); whole_suite=0; break ;;
    *) echo "usage: $0 [--sanitize] [--race] [--no-device] [-- pytest arguments]" >&2; exit 2 ;;
  esac
  shift
done

# The worker count the tests run with when they set none (HIPHOST_WORKERS,
# else one a core).  The C++ waits among blocks run again with one and two
# workers (workers1.*, workers2.*): not the copy whose count the plain run
# already has.
default_workers=${HIPHOST_WORKERS:-$(getconf _NPROCESSORS_ONLN)}
same_workers_copy='^$'
if [[ $default_workers =~ ^[12]$ ]]; then same_workers_copy="^workers${default_workers}[.]"; fi

step() { printf '\n== %s\n' "$*"; }
started=$SECONDS
elapsed() { printf "   (%ds since the start)\n" $((SECONDS - started)); }

step "set-up"
"$repo/scripts/setup.sh"

# Every script the README tells a reader to run is executable as written,
# in the checkout and as committed (a fresh clone takes the committed mode).
check_readme_scripts() {
  local script mode status=0
  for script in $(grep -oE '(scripts|\.ci)/[A-Za-z0-9_.-]+' "$repo/README.md" | sort -u); do
    if [[ ! -f $repo/$script ]]; then
      echo "README names $script, which does not exist" >&2; status=1
    elif [[ ! -x $repo/$script ]]; then
      echo "README names $script, which is not executable" >&2; status=1
    elif mode=$(git -C "$repo" ls-files -s -- "$script" 2>/dev/null | cut -d' ' -f1) &&
         [[ -n $mode && $mode != 100755 ]]; then
      echo "README names $script, which is committed without its run bit (mode $mode)" >&2
      status=1
    fi
  done
  return $status
}
step "scripts the README names are executable"
check_readme_scripts

if ((sanitize)); then
  build_dir=${BUILD_DIR:-$repo/build-sanitize}
  cmake_args=(-DHIPHOST_SANITIZE=ON)
else
  build_dir=${BUILD_DIR:-$repo/build}
  cmake_args=(-DHIPHOST_SANITIZE=OFF)
fi

run_pytest() {  # [VAR=value...] -- pytest arguments
  local env_vars=()
  while [[ $1 != -- ]]; do env_vars+=("$1"); shift; done
  shift
  local status=0
  (cd "$repo" && "${python_env[@]}" "${env_vars[@]}" /usr/bin/python3 -m pytest -q "$@") || status=$?
  if ((status == 5)); then
    echo "no Python tests were collected"
  elif ((status != 0)); then
    exit "$status"
  fi
  elapsed
}

# Every kernel access checked against the launch's earlier accesses: the
# first two of different GPU threads that nothing orders stop the run with a
# report.  (The tests that race on purpose, to show what the schedules find,
# skip themselves here.)  The Python tests: those of every module that run its
# kernels, without the refusal and storage-offset tables and the tests that
# only repeat a kernel across processes (the whole suite passes too, in about
# twice the time).  ruvatte's exchanges across processes move their halos
# through the collective library, with no kernel of ours: only its one-process
# tests (the delay kernel) run here; quillane's widest row is left out (the
# same kernels as 4097, five times the iterations).
race_tests=(
  tests/corvalt/test_corvalt.py tests/dovrask/test_halo_entry.py tests/dovrask/test_raw_memory.py
  tests/fennox/test_fennox.py tests/glistrum/test_glistrum.py tests/hestrel/test_lamb.py
  tests/hestrel/test_norms.py tests/kibbrel tests/merovik/test_adam.py tests/merovik/test_cast.py
  tests/merovik/test_engine.py tests/pallucor/test_numerics.py tests/pallucor/test_determinism.py
  tests/quillane/test_quillane_forward.py tests/quillane/test_quillane_backward.py
  tests/quillane/test_quillane_widths.py tests/ruvatte/test_nccl_p2p.py tests/sollimar
  tests/trelquin/test_compute_update_term.py tests/trelquin/test_update_weights.py
  tests/tuvo/test_batch_norm.py tests/tuvo/test_group_exchange.py tests/vandrip
  tests/wexomir/test_index_mul_2d.py tests/yombrel tests/zenvoli
)
race_pass() {
  local race_dir=${RACE_BUILD_DIR:-$repo/build-race}
  step "race-detector build ($race_dir)"
  "$repo/scripts/build.sh" "$race_dir" -DHIPHOST_RACE_DETECTOR=ON
  elapsed
  step "C++ tests under the race detector"
  # (Not the rendezvous of every thread of 256 and 1024-thread blocks: the
  # one-thread rendezvous checks the same pattern at a fraction of the spinning.)
  ctest --test-dir "$race_dir" --output-on-failure -j "${CTEST_JOBS:-2}" \
    -E "^(perturbed|descending)[.]|RendezvousTest.*all_threads|$same_workers_copy"
  elapsed
  step "Python tests under the race detector"
  local tests=("${pytest_args[@]}")
  if ((whole_suite)); then tests=(--capture=sys -k "not 20001" "${race_tests[@]}"); fi
  run_pytest "PYTHONPATH=$race_dir/python${PYTHONPATH:+:$PYTHONPATH}" OMP_NUM_THREADS=1 -- \
    "${tests[@]}"
}

if ((race_only)); then
  python_env=(env)
  pytest_args=(--capture=sys "${pytest_args[@]}")
  race_pass
  exit 0
fi

# The ROCm build configured here against stand-ins for the ROCm packages
# and a ROCm wheel's Torch package, and the build it generates checked
# (nothing of it compiled): the target names the real packages export, the
# interpreter, torch's pybind11 key on the bindings, the GPU targets, glog's
# definitions, the libraries linked and the install RPATH.
step "ROCm build: configure check"
/usr/bin/python3 "$repo/scripts/check_rocm_configure.py" --work "$build_dir/rocm-configure-check"
elapsed

step "host build ($build_dir)"
"$repo/scripts/build.sh" "$build_dir" "${cmake_args[@]}"
elapsed

python_env=(env "PYTHONPATH=$build_dir/python${PYTHONPATH:+:$PYTHONPATH}")
if ((sanitize)); then
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:detect_odr_violation=0}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
  # The interpreter is not instrumented: the sanitizer runtimes must be loaded
  # before anything else for the instrumented modules to run under it.  Leak
  # checking is off (the interpreter and PyTorch keep much alive at exit).
  python_env+=("LD_PRELOAD=$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libubsan.so)")
fi
# pytest captures at the Python level only, so that what native code writes
# to file descriptor 2 just before the process ends (a sanitizer's report, the
# platform watchdog's) stays visible.
pytest_args=(--capture=sys "${pytest_args[@]}")

step "C++ tests"
ctest --test-dir "$build_dir" --output-on-failure -j "${CTEST_JOBS:-2}" -E "$same_workers_copy"
elapsed

step "Python tests"
run_pytest -- "${pytest_args[@]}"

# The default schedule runs the threads of a block in ascending order and
# lets the thread that completes a barrier or warp operation go on, which
# hides every race whose writer has the lower thread number.  Descending
# order shows those (a seeded random order shows some of both kinds, at
# about the same cost; the tests' own perturbed cases cover that).
# (Without the tests that run a kernel in several processes: each process
# schedules its own blocks as the single-process tests do, and starting the
# interpreters is most of their cost.)
descending_skip=()
if ((whole_suite)); then
  descending_skip=(--ignore=tests/ruvatte --ignore=tests/dovrask/test_across_processes.py
                   --ignore=tests/tuvo/test_multiprocess.py --ignore=tests/harness)
fi
step "Python tests under the descending schedule"
run_pytest HIPHOST_SCHEDULE=descending -- "${pytest_args[@]}" "${descending_skip[@]}"

# Results of expf, rsqrtf and friends moved within HIP's documented ulp
# bounds: comparisons that need the host's exact bits fail.
if ((whole_suite)); then
  step "Python tests under device math (softmax, layer norm forward, losses, attention: expf, logf, rsqrtf)"
  run_pytest HIPHOST_DEVICE_MATH=ulp:1 -- --capture=sys tests/fennox tests/glistrum \
    tests/sollimar tests/kibbrel tests/yombrel tests/zenvoli \
    tests/quillane/test_quillane_forward.py tests/pallucor/test_numerics.py \
    -k "not pallucor or rows_of_zeros or 768 or 12800"
fi

# A 2-core machine's default worker count: the blocks of an ordinary launch
# that wait on each other (tuvo's column barriers, the halo exchanges) share
# two threads.  The grid and exchange tests, and one exchange across
# processes; not again where the tests above already ran with two workers or
# fewer.
if ((whole_suite)); then
  step "tuvo and dovrask tests with two worker threads"
  if [[ $default_workers =~ ^[0-9]+$ ]] && ((default_workers <= 2)); then
    echo "   (the Python tests above ran with $default_workers worker threads)"
  else
    run_pytest HIPHOST_WORKERS=2 -- --capture=sys tests/tuvo/test_batch_norm.py \
      tests/tuvo/test_group_exchange.py tests/dovrask/test_halo_entry.py tests/dovrask/test_raw_memory.py \
      "tests/dovrask/test_across_processes.py::test_halo_chain_in_both_paths"
  fi
fi

if ((device)); then
  # The ROCm build compiled without linking: every source of the modules with
  # hipcc against PyTorch's hipified GPU headers, the kernels for gfx906 and
  # gfx908, and the bridge's ROCm face checked against what the modules use.
  step "device build: the ROCm build's compile (gfx906, gfx908)"
  ninja -C "$build_dir" ${JOBS:+-j "$JOBS"} device-build
  echo "resource report: $build_dir/device/resource_report.md"
  # No kernel spills registers or uses scratch, but the known ones listed
  # with their reasons in scripts/device_build.py.
  /usr/bin/python3 "$repo/scripts/device_build.py" check --usage "$build_dir/device/kernel_usage.tsv"
  elapsed

  # Occupancy and cooperative limits from the registers just measured.
  step "Python tests of occupancy from the device build"
  run_pytest -- --capture=sys tests/pallucor/test_occupancy.py tests/tuvo/test_occupancy.py
fi

if ((race)); then
  python_env=(env)
  race_pass
fi
