# Dalitz-plot maps of |A|^2 with two-body (duvex) and three-body (trivex) rescattering
# on one color scale, and their ratio, with the physical boundary.
# Variables: data (dalitz_amps output, x blocks separated by blank lines), points
# (example point file or ''), outdir, nodes (three-body grid size, for the title).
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

set terminal pngcairo size 640,560 enhanced font 'Sans,10'
set size ratio -1
set xrange [-1.05:1.05]
set yrange [-1.1:0.85]
set xlabel 'x = √3 (T_{+} - T_{-}) / Q'
set ylabel 'y = 3 T_{0} / Q - 1'
# The same axes in invariants: s = m^2(π^+π^-) on the right, t - u on top.
set y2label 's = m^2(π^+π^-)  [GeV^2]'
set x2label 't - u  [GeV^2]'
set link y2 via (y + 1) * ((-2 * M * Q) / 3) + smax inverse (y - smax) / ((-2 * M * Q) / 3) - 1
set link x2 via 2 * (Q * M / 1.7320508075688772) * x inverse x * 1.7320508075688772 / (2 * Q * M)
set xtics nomirror
set ytics nomirror
set x2tics
set y2tics
set samples 400
set palette defined (0 '#0d0887', 1 '#6a00a8', 2 '#b12a90', 3 '#e16462', 4 '#fca636', 5 '#f0f921')
set colorbox user origin graph 1.18, graph 0 size character 1.5, graph 1
set rmargin 14
set key at graph 0.98, graph 0.97 box opaque samplen 1

# One color scale for both maps: the largest |A|^2 of either inside the region.
stats data using ($6 == 1 ? $9 : NaN) name 'A2' nooutput
stats data using ($6 == 1 ? $12 : NaN) name 'A3' nooutput
cbtop = A2_max > A3_max ? A2_max : A3_max
has_points = strlen(points) > 0

boundary = "sample [th=0:pi] '+' using (xof(sb($1), tlow(sb($1)))):(yof(sb($1))) with lines lw 2 lc rgb 'black' title 'physical boundary', '' using (xof(sb($1), thigh(sb($1)))):(yof(sb($1))) with lines lw 2 lc rgb 'black' notitle"
example = has_points ? ", points using 1:2 with points pt 6 ps 0.8 lc rgb 'white' title 'example points'" : ""

set cbrange [0:cbtop]
set cblabel '|A|^2'
set output outdir . '/dalitz_duvex.png'
set title 'duvex: |A|^2, two-body (π π) rescattering'
eval "plot data using 1:2:($6 == 1 ? $9 : NaN) with image notitle, " . boundary . example

set output outdir . '/dalitz_trivex.png'
set title sprintf('trivex: |A|^2, three-body rescattering (%d nodes)', nodes)
eval "plot data using 1:2:($6 == 1 ? $12 : NaN) with image notitle, " . boundary . example

stats data using ($6 == 1 && $9 > 0 ? $12 / $9 : NaN) name 'R' nooutput
set cbrange [R_min:R_max]
set cblabel '|A_{3b}|^2 / |A_{2b}|^2'
set palette defined (0 '#3b4cc0', 1 '#aac7fd', 2 '#f7f7f7', 3 '#f7a889', 4 '#b40426')
set output outdir . '/dalitz_ratio.png'
set title 'Ratio of |A|^2: three-body over two-body rescattering'
eval "plot data using 1:2:($6 == 1 && $9 > 0 ? $12 / $9 : NaN) with image notitle, " . boundary . example
set output
