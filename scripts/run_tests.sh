#!/usr/bin/env bash
# Builds and runs the whole test suite. With --sanitize: the same suite under
# AddressSanitizer and UndefinedBehaviorSanitizer, in build-asan/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh gnuplot-nox pybind11-dev python3-dev python3-numpy python3-pytest \
  python3-iminuit python3-scipy python3-matplotlib python3-tqdm python3-yaml \
  python3-distributed jupyter-nbconvert python3-ipykernel
dir=build-tests
flags=(-DCMAKE_BUILD_TYPE=Release)
if [ "${1:-}" = "--sanitize" ]; then
  dir=build-asan
  flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DPIPIDECAY_SANITIZE=ON)
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  export PIPIDECAY_SANITIZED=1
fi
cmake -S . -B "$dir" "${flags[@]}" >/dev/null
cmake --build "$dir" -j"$(nproc)"
ctest --test-dir "$dir" --output-on-failure -j"$(nproc)"
