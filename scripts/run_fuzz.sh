#!/usr/bin/env bash
# Fuzzes the readers of the programs' inputs (point file, coefficient file, Imax/Lmax
# arguments) with libFuzzer under AddressSanitizer and UndefinedBehaviorSanitizer:
#
#   bash scripts/run_fuzz.sh <seconds>        e.g.  bash scripts/run_fuzz.sh 60
#
# Configures build-fuzz/ with clang++ (tests and benchmarks off), builds the targets of
# fuzz/ and runs each for its share of <seconds>. Exits non-zero on a finding; the
# crashing input is left in build-fuzz/findings/.
set -euo pipefail
cd "$(dirname "$0")/.."
total=${1:-60}
targets=(fuzz_point_file fuzz_parameter_file fuzz_command_line)
share=$(( total / ${#targets[@]} ))
[ "$share" -ge 1 ] || share=1

bash scripts/deps.sh clang libclang-rt-14-dev libomp-dev
dir=build-fuzz
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DPIPIDECAY_BUILD_FUZZ=ON -DPIPIDECAY_BUILD_TESTS=OFF -DPIPIDECAY_BUILD_BENCH=OFF \
  "-DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer" \
  >/dev/null
cmake --build "$dir" -j"$(nproc)" --target "${targets[@]}"

export ASAN_OPTIONS=abort_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
mkdir -p "$dir/findings"
for t in "${targets[@]}"; do
  corpus="$dir/corpus/$t"
  mkdir -p "$corpus"
  echo "== $t: ${share}s"
  "$dir/fuzz/$t" -max_total_time="$share" -timeout=20 -max_len=2048 \
    -artifact_prefix="$dir/findings/$t-" -print_final_stats=1 \
    "$corpus" "fuzz/seeds/$t"
done
echo "No findings."
