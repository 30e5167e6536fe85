#!/usr/bin/env bash
# Figures of the bundled example (Imax = Lmax = 2, input_params/input_fitting_params.txt,
# examples/dalitz_points.txt) as PNG files in a folder of your choice:
#   dalitz_duvex.png   |A|^2 over the Dalitz plot, two-body rescattering (duvex)  720x600
#   dalitz_trivex.png  |A|^2 over the Dalitz plot, three-body rescattering        720x600
#                      (trivex), on the color scale of dalitz_duvex.png
#   dalitz_ratio.png   |A_3b|^2 / |A_2b|^2 over the Dalitz plot (log scale)       720x600
#   phase_shifts.png   the five pi-pi phase shifts against sqrt(s)                720x480
#   ghat_abs.png       |G^| of the diagonal rescattering functions against s      720x480
#   ghat_arg.png       arg G^ of the same                                         720x480
#
# Usage: bash scripts/make_figures.sh <output-folder> [--nodes N] [--solver S]
#   --nodes N  Gauss-Legendre nodes of the three-body grid (default 601, as trivex;
#              at least 66); a reduced grid makes the figures in seconds
#   --solver S literal (default, as trivex) or converged (the converged three-body
#              solver at its default order; --nodes does not apply; the G^ figures then
#              show its Nystrom values above the grid where the literal one has the fit)
# Installs gnuplot (Debian gnuplot-nox, pngcairo terminal) through scripts/deps.sh, and
# builds pipi_table, ghat_table and dalitz_amps in build/ unless PIPIDECAY_BIN_DIR names
# a folder that holds them. The Dalitz maps use a grid of points with spacing 0.01 in x
# and y (PIPIDECAY_FIGURE_SPACING overrides it).
set -euo pipefail

usage() {
  echo "Usage: bash scripts/make_figures.sh <output-folder> [--nodes N] [--solver S]" >&2
  exit 1
}

out=""
nodes=601
solver=literal
while [ $# -gt 0 ]; do
  case "$1" in
    --nodes)
      [ $# -ge 2 ] || { echo "make_figures.sh: --nodes needs a value" >&2; usage; }
      nodes="$2"; shift 2 ;;
    --nodes=*) nodes="${1#--nodes=}"; shift ;;
    --solver)
      [ $# -ge 2 ] || { echo "make_figures.sh: --solver needs a value" >&2; usage; }
      solver="$2"; shift 2 ;;
    --solver=*) solver="${1#--solver=}"; shift ;;
    -h|--help) awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"; exit 0 ;;
    -*) echo "make_figures.sh: unknown option '$1'" >&2; usage ;;
    *)
      [ -z "$out" ] || { echo "make_figures.sh: more than one output folder" >&2; usage; }
      out="$1"; shift ;;
  esac
done
[ -n "$out" ] || usage
[[ "$nodes" =~ ^[0-9]+$ ]] || { echo "make_figures.sh: --nodes needs an integer, not '$nodes'" >&2; exit 1; }
case "$solver" in
  literal) solver_args=(--nodes "$nodes") ;;
  converged) solver_args=(--solver converged) ;;
  *) echo "make_figures.sh: --solver takes literal or converged, not '$solver'" >&2; exit 1 ;;
esac
spacing="${PIPIDECAY_FIGURE_SPACING:-0.01}"
[[ "$spacing" =~ ^0?\.[0-9]+$ ]] || { echo "make_figures.sh: PIPIDECAY_FIGURE_SPACING must be a decimal below 1" >&2; exit 1; }

mkdir -p -- "$out"
out="$(cd "$out" && pwd)"
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

bash scripts/deps.sh gnuplot-nox
if ! gnuplot -e "set terminal pngcairo" >/dev/null 2>&1; then
  echo "make_figures.sh: this gnuplot has no pngcairo terminal" >&2
  exit 1
fi

if [ -n "${PIPIDECAY_BIN_DIR:-}" ]; then
  bin="$PIPIDECAY_BIN_DIR"
else
  cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DPIPIDECAY_BUILD_TESTS=OFF >/dev/null
  cmake --build build -j"$(nproc)" --target pipi_table ghat_table dalitz_amps >/dev/null
  bin=build/tools
fi
for tool in pipi_table ghat_table dalitz_amps; do
  [ -x "$bin/$tool" ] || { echo "make_figures.sh: $bin/$tool not found" >&2; exit 1; }
done

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# Regular grid over the Dalitz plot (x outer, y inner), a little wider than the region.
awk -v h="$spacing" 'BEGIN {
  nx = int(2.1 / h + 0.5); ny = int(1.95 / h + 0.5)
  for (i = 0; i <= nx; i++) for (j = 0; j <= ny; j++)
    printf "%.6f %.6f\n", -1.05 + i * h, -1.1 + j * h
}' > "$work/grid.txt"

"$bin/dalitz_amps" "${solver_args[@]}" --params input_params/input_fitting_params.txt \
  2 2 "$work/grid.txt" > "$work/amps.txt"
# The converged solver names its node count per channel in its second header line.
if [ "$solver" = converged ]; then
  nodes="$(awk '/^# converged solver/ { sub(/,/, "", $6); print $6; exit }' "$work/amps.txt")"
fi
# Blank line after each block of equal x, as gnuplot's image plots read a grid.
awk '/^#/ { next } NR > 1 && $1 != prev { print "" } { prev = $1; print }' \
  "$work/amps.txt" > "$work/amps_blocks.txt"
points=""
[ -f examples/dalitz_points.txt ] && points="$root/examples/dalitz_points.txt"
# File and folder names reach gnuplot as the script's arguments ARG1, ARG2, ... (data,
# never code); only the checked integer nodes is written into a command.
gnuplot -e "nodes=$nodes" -c tools/figures/dalitz.gp "$work/amps_blocks.txt" "$points" "$out"

"$bin/pipi_table" > "$work/pipi.txt"
gnuplot -c tools/figures/phase_shifts.gp "$work/pipi.txt" "$out"

"$bin/ghat_table" "${solver_args[@]}" 2 2 > "$work/ghat.txt"
# One file per diagonal channel and origin: s re im (the converged solver's continuation
# above the grid takes the place of the fit rows).
# (The folder comes through the environment: awk -v would expand backslashes in it.)
PIPIDECAY_FIGURE_WORK="$work" awk '!/^#/ && $1 == $3 && $2 == $4 {
  o = $8 == "continued" ? "fit" : $8
  print $5, $6, $7 > (ENVIRON["PIPIDECAY_FIGURE_WORK"] "/ghat_I" $1 "L" $2 "_" o ".dat")
}' "$work/ghat.txt"
channels="$(awk '!/^#/ && $1 == $3 && $2 == $4 { c = $1 $2; if (!(c in seen)) { seen[c] = 1; printf "%s ", c } }' "$work/ghat.txt")"
gnuplot -e "nodes=$nodes" -c tools/figures/ghat.gp "$work" "$channels" "$out"

echo "Figures written to $out:"
for f in dalitz_duvex dalitz_trivex dalitz_ratio phase_shifts ghat_abs ghat_arg; do
  echo "  $f.png"
done
