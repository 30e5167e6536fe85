# Modulus and phase of the diagonal rescattering functions G^_IL (source = component)
# against s: the solution on the grid where the amplitude reads it (lines), the grid
# values above sfitmin, which the amplitude replaces by the tail fit (dots), and the
# tail fit up to (M - m_pi0)^2 (dashed).
# Variables: dir (files ghat_I<I>L<L>_grid.dat / _fit.dat with columns s re im),
# channels (space-separated list like "00 02 11 20 22", isospin first), outdir, nodes.
# Called as  gnuplot -e "nodes=N" -c ghat.gp <dir> <channels> <outdir>  the three come
# in as ARG1..ARG3 (strings, not commands).
if (ARGC >= 3) { dir = ARG1; channels = ARG2; outdir = ARG3 }
sfitmin = 0.6077209999999998
file(c, origin) = sprintf('%s/ghat_I%sL%s_%s.dat', dir, c[1:1], c[2:2], origin)
name(c) = sprintf('I=%s, L=%s', c[1:1], c[2:2])
# The colors of the same waves in phase_shifts.png.
color(c) = c eq '00' ? '#1b9e77' : c eq '11' ? '#d95f02' : c eq '02' ? '#7570b3' : \
           c eq '20' ? '#e7298a' : c eq '22' ? '#66a61e' : '#444444'
deg = 180 / pi
modulus(re, im) = sqrt(re**2 + im**2)
phase(re, im) = atan2(im, re) * deg

# y range of the part the amplitude uses: the grid up to sfitmin and the fit.
absmax = 0; argmin = 0; argmax = 0
do for [k=1:words(channels)] {
  c = word(channels, k)
  stats file(c, 'grid') using ($1 <= sfitmin ? modulus($2, $3) : NaN) name 'G' nooutput
  absmax = G_max > absmax ? G_max : absmax
  stats file(c, 'fit') using (modulus($2, $3)) name 'G' nooutput
  absmax = G_max > absmax ? G_max : absmax
  stats file(c, 'grid') using ($1 <= sfitmin ? phase($2, $3) : NaN) name 'P' nooutput
  argmin = P_min < argmin ? P_min : argmin
  argmax = P_max > argmax ? P_max : argmax
  stats file(c, 'fit') using (phase($2, $3)) name 'P' nooutput
  argmin = P_min < argmin ? P_min : argmin
  argmax = P_max > argmax ? P_max : argmax
}

set terminal pngcairo size 720,480 enhanced font 'Sans,10'
set xlabel 's  [GeV^2]'
set grid lc rgb '#dddddd'
set key left bottom box opaque
set xrange [0:0.68]
set arrow 1 from sfitmin, graph 0 to sfitmin, graph 1 nohead dt 3 lc rgb 'gray40'
set label 1 'tail fit' at sfitmin + 0.004, graph 0.95 tc rgb 'gray40'

set output outdir . '/ghat_abs.png'
set title sprintf('|Ĝ_{IL}(s)| of the diagonal components, source = component (%d nodes)', nodes)
set ylabel '|Ĝ|'
set yrange [0:1.15 * absmax]
plot for [k=1:words(channels)] file(word(channels, k), 'grid') \
         using 1:($1 <= sfitmin ? modulus($2, $3) : NaN) \
         with lines lw 2 lc rgb color(word(channels, k)) title name(word(channels, k)), \
     for [k=1:words(channels)] file(word(channels, k), 'grid') \
         using 1:($1 > sfitmin ? modulus($2, $3) : NaN) \
         with points pt 7 ps 0.25 lc rgb color(word(channels, k)) notitle, \
     for [k=1:words(channels)] file(word(channels, k), 'fit') using 1:(modulus($2, $3)) \
         with lines lw 2 dt 2 lc rgb color(word(channels, k)) notitle

set output outdir . '/ghat_arg.png'
set title sprintf('arg Ĝ_{IL}(s) of the diagonal components, source = component (%d nodes)', nodes)
set ylabel 'arg Ĝ  [degrees]'
pad = 0.1 * (argmax - argmin) + 1
set yrange [argmin - pad:argmax + pad]
plot for [k=1:words(channels)] file(word(channels, k), 'grid') \
         using 1:($1 <= sfitmin ? phase($2, $3) : NaN) \
         with lines lw 2 lc rgb color(word(channels, k)) title name(word(channels, k)), \
     for [k=1:words(channels)] file(word(channels, k), 'grid') \
         using 1:($1 > sfitmin ? phase($2, $3) : NaN) \
         with points pt 7 ps 0.25 lc rgb color(word(channels, k)) notitle, \
     for [k=1:words(channels)] file(word(channels, k), 'fit') using 1:(phase($2, $3)) \
         with lines lw 2 dt 2 lc rgb color(word(channels, k)) notitle
set output
