#!/usr/bin/env bash
# Builds duvex, trivex and the companion tools (build/tools) and runs both programs on
# the bundled example (Imax = Lmax = 2).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DPIPIDECAY_BUILD_TESTS=OFF >/dev/null
cmake --build build -j"$(nproc)" --target duvex trivex pipi_table ghat_table dalitz_amps
mkdir -p out
build/twobody/duvex 2 2 examples/dalitz_points.txt | tee out/duvex_example.txt
build/threebody/trivex 2 2 examples/dalitz_points.txt | tee out/trivex_example.txt
echo "Results written to out/duvex_example.txt and out/trivex_example.txt"
