#!/usr/bin/env bash
# Benchmark of the trivex precomputation (not a test): assembly, factor + solve and fits
# against a bare LAPACK solve, literal against fast solver, peak memory of trivex 2 2,
# convergence of G^ in the number of nodes; the LU against its thread count and the
# point loop's threads (bench_threads); the point loop against a printf floor
# (bench_points); the converged solver against the literal precomputation (order vs
# error vs time, bench_converged). Build folder build-bench/.
# Usage: bash scripts/run_bench.sh [--skip-literal]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DPIPIDECAY_BUILD_TESTS=OFF >/dev/null
cmake --build build-bench -j"$(nproc)" --target bench_solver bench_threads bench_points bench_converged duvex trivex
PIPIDECAY_SOURCE_DIR="$PWD" build-bench/bench/bench_solver build-bench/threebody/trivex "$@"
build-bench/bench/bench_threads
echo
PIPIDECAY_SOURCE_DIR="$PWD" build-bench/bench/bench_points build-bench/twobody/duvex build-bench/threebody/trivex
echo
build-bench/bench/bench_converged
