# Modulus and phase of the diagonal rescattering functions G^_IL (source = component)
# against s: solution on the grid (lines) and tail fit (dashed).
# Variables: dir (files ghat_I<I>L<L>_grid.dat / _fit.dat with columns s re im),
# channels (space-separated list like "00 02 11 20 22", isospin first), outdir, nodes.
set terminal pngcairo size 720,480 enhanced font 'Sans,10'
set xlabel 's  [GeV^2]'
set grid lc rgb '#dddddd'
set key left top box opaque
set xrange [0:0.68]
# Upper end of the grid and start of the fitted tail.
set arrow 1 from 0.607721, graph 0 to 0.607721, graph 1 nohead dt 3 lc rgb 'gray40'
set label 1 'fit' at 0.612, graph 0.05 tc rgb 'gray40'
file(c, origin) = sprintf('%s/ghat_I%sL%s_%s.dat', dir, c[1:1], c[2:2], origin)
name(c) = sprintf('I=%s, L=%s', c[1:1], c[2:2])
deg = 180 / pi

set output outdir . '/ghat_abs.png'
set title sprintf('|Ĝ_{IL}(s)|, diagonal components (%d nodes)', nodes)
set ylabel '|Ĝ|'
plot for [k=1:words(channels)] file(word(channels, k), 'grid') using 1:(sqrt($2**2 + $3**2)) \
         with lines lw 2 lc k title name(word(channels, k)), \
     for [k=1:words(channels)] file(word(channels, k), 'fit') using 1:(sqrt($2**2 + $3**2)) \
         with lines lw 2 dt 2 lc k notitle

set output outdir . '/ghat_arg.png'
set title sprintf('arg Ĝ_{IL}(s), diagonal components (%d nodes)', nodes)
set ylabel 'arg Ĝ  [degrees]'
plot for [k=1:words(channels)] file(word(channels, k), 'grid') using 1:(atan2($3, $2) * deg) \
         with lines lw 2 lc k title name(word(channels, k)), \
     for [k=1:words(channels)] file(word(channels, k), 'fit') using 1:(atan2($3, $2) * deg) \
         with lines lw 2 dt 2 lc k notitle
set output
