# Dalitz-plot maps of |A|^2 with two-body (duvex) and three-body (trivex) rescattering
# on one color scale, and their ratio, with the physical boundary.
# Variables: data (dalitz_amps output, x blocks separated by blank lines), points
# (example point file or ''), outdir, nodes (three-body grid size, for the title).
# Called as  gnuplot -e "nodes=N" -c dalitz.gp <data> <points> <outdir>  the three
# names come in as ARG1..ARG3 (strings, not commands).
if (ARGC >= 3) { data = ARG1; points = ARG2; outdir = ARG3 }
M = 0.949; m1 = 0.13957; m2 = 0.13957; m3 = 0.13498
Q = M - m1 - m2 - m3
Sigma = M**2 + m1**2 + m2**2 + m3**2
smin = (m1 + m2)**2
smax = (M - m3)**2

# Boundary of the decay region: for each s the range of t, from the energies of
# pions 2 and 3 in the rest frame of the pair (1, 2); then (s, t) -> (x, y).
E2(s) = (s - m1**2 + m2**2) / (2 * sqrt(s))
E3(s) = (M**2 - s - m3**2) / (2 * sqrt(s))
pos(a) = a > 0 ? a : 0
p2(s) = sqrt(pos(E2(s)**2 - m2**2))
p3(s) = sqrt(pos(E3(s)**2 - m3**2))
tlow(s) = (E2(s) + E3(s))**2 - (p2(s) + p3(s))**2
thigh(s) = (E2(s) + E3(s))**2 - (p2(s) - p3(s))**2
xof(s, t) = (t - 0.5 * (Sigma - s)) * 1.7320508075688772 / (Q * M)
yof(s) = (s - smax) / ((-2 * M * Q) / 3) - 1
# s denser near both ends, where the boundary turns.
sb(th) = smin + (smax - smin) * (1 - cos(th)) / 2

# Ranges of the color scales, before any axis range is set (stats would apply it):
# one scale for both maps, the largest |A|^2 of either inside the region; the ratio
# where the two-body |A|^2 is not zero.
stats data using ($6 == 1 ? $9 : NaN) name 'A2' nooutput
stats data using ($6 == 1 ? $12 : NaN) name 'A3' nooutput
cbtop = A2_max > A3_max ? A2_max : A3_max
stats data using ($6 == 1 && $9 > 0 ? $12 / $9 : NaN) name 'R' nooutput

set terminal pngcairo size 720,600 enhanced font 'Sans,10'
set size ratio -1
set xrange [-1.05:1.05]
set yrange [-1.1:0.85]
# Kinetic energies T in the rest frame of the decaying meson, Q = M - 2 m_pi+ - m_pi0;
# pion 1 is the pi+, pion 2 the pi-, so t - u = 2 M (T(pi-) - T(pi+)).
set xlabel 'x = √3 [T(π^-) - T(π^+)] / Q'
set ylabel 'y = 3 T(π^0) / Q - 1'
# The same axes in invariants: s = m^2(π^+π^-) on the right, t - u on top.
set y2label 's = m^2(π^+π^-)  [GeV^2]'
set x2label 't - u  [GeV^2]'
set link y2 via (y + 1) * ((-2 * M * Q) / 3) + smax inverse (y - smax) / ((-2 * M * Q) / 3) - 1
set link x2 via 2 * (Q * M / 1.7320508075688772) * x inverse x * 1.7320508075688772 / (2 * Q * M)
set xtics nomirror
set ytics nomirror
set x2tics 0.2 format '%.1f'
set y2tics 0.1 format '%.1f'
set samples 400
set palette defined (0 '#0d0887', 1 '#6a00a8', 2 '#b12a90', 3 '#e16462', 4 '#fca636', 5 '#f0f921')
set colorbox vertical user origin screen 0.86, screen 0.12 size screen 0.025, screen 0.72
set rmargin at screen 0.72
set cbtics format '%.2g'
set key at graph 0.02, graph 0.02 left bottom box opaque samplen 1

has_points = strlen(points) > 0

boundary = "[th=0:pi] '+' using (xof(sb($1), tlow(sb($1)))):(yof(sb($1))) with lines lw 2 lc rgb 'black' title 'physical boundary', [th=0:pi] '+' using (xof(sb($1), thigh(sb($1)))):(yof(sb($1))) with lines lw 2 lc rgb 'black' notitle"
example = has_points ? ", points using 1:2 with points pt 7 ps 0.45 lc rgb 'white' notitle, points using 1:2 with points pt 6 ps 0.45 lc rgb 'black' title 'example points'" : ""

set cbrange [0:cbtop]
set cblabel '|A|^2'
set output outdir . '/dalitz_duvex.png'
set title 'duvex: |A|^2, two-body (π π) rescattering'
eval "plot data using 1:2:($6 == 1 ? $9 : NaN) with image notitle, " . boundary . example

set output outdir . '/dalitz_trivex.png'
set title sprintf('trivex: |A|^2, three-body rescattering (%d nodes)', nodes)
eval "plot data using 1:2:($6 == 1 ? $12 : NaN) with image notitle, " . boundary . example

# Logarithmic, symmetric about 1; where the two-body amplitude nearly vanishes the ratio
# is large, so the scale stops at a factor of 10 either way (darkest colors beyond).
rspan = R_max > 1 / R_min ? R_max : 1 / R_min
rspan = rspan < 2 ? 2 : (rspan > 10 ? 10 : rspan)
set cbrange [1 / rspan:rspan]
set logscale cb
set cbtics format '%g'
set cbtics (0.1, 0.2, 0.5, 1, 2, 5, 10)
set cblabel '|A_{3b}|^2 / |A_{2b}|^2'
set palette defined (0 '#3b4cc0', 1 '#aac7fd', 2 '#f7f7f7', 3 '#f7a889', 4 '#b40426')
set output outdir . '/dalitz_ratio.png'
set title 'Ratio of |A|^2: three-body over two-body rescattering'
eval "plot data using 1:2:($6 == 1 && $9 > 0 ? $12 / $9 : NaN) with image notitle, " . boundary . example
set output
