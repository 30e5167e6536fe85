#!/usr/bin/env bash
# Builds duvex, trivex, the companion tools (build/tools) and, where its dependencies are
# installed, the Python package (build/python), and runs both programs on the bundled
# example (Imax = Lmax = 2).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DPIPIDECAY_BUILD_TESTS=OFF >/dev/null
cmake --build build -j"$(nproc)" --target duvex trivex pipi_table ghat_table dalitz_amps
# The Python package too, when the configuration found pybind11, the Python headers and
# numpy: then `cmake --install build --component python` installs it.
if cmake --build build --target help | grep -w _core >/dev/null; then
  cmake --build build -j"$(nproc)" --target _core python_package
else
  echo "Python package not built: it needs pybind11-dev python3-dev python3-numpy" \
       "(bash scripts/deps.sh pybind11-dev python3-dev python3-numpy, then run this again)"
fi
mkdir -p out
build/twobody/duvex 2 2 examples/dalitz_points.txt | tee out/duvex_example.txt
build/threebody/trivex 2 2 examples/dalitz_points.txt | tee out/trivex_example.txt
echo "Results written to out/duvex_example.txt and out/trivex_example.txt"
