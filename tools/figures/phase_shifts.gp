# The five pi-pi phase shifts against sqrt(s). Variables: data (pipi_table output),
# outdir; or, called as  gnuplot -c phase_shifts.gp <data> <outdir>,  ARG1 and ARG2.
if (ARGC >= 2) { data = ARG1; outdir = ARG2 }
set terminal pngcairo size 720,480 enhanced font 'Sans,10'
set output outdir . '/phase_shifts.png'
set title 'π π phase shifts'
set xlabel '√s  [GeV]'
set ylabel 'δ^I_L  [degrees]'
set xrange [0.25:1.45]
set grid lc rgb '#dddddd'
set key left top box opaque
set xtics 0.1
set ytics 30
# Thresholds: K Kbar (2 mK = 0.992 GeV).
set arrow from 0.992, graph 0 to 0.992, graph 1 nohead dt 3 lc rgb 'gray40'
set label 'K K̄' at 0.998, graph 0.04 tc rgb 'gray40'
plot data using 2:3 with lines lw 2 lc rgb '#1b9e77' title 'I=0, L=0 (S)', \
     '' using 2:7 with lines lw 2 lc rgb '#d95f02' title 'I=1, L=1 (P)', \
     '' using 2:11 with lines lw 2 lc rgb '#7570b3' title 'I=0, L=2 (D)', \
     '' using 2:15 with lines lw 2 lc rgb '#e7298a' title 'I=2, L=0 (S)', \
     '' using 2:19 with lines lw 2 lc rgb '#66a61e' title 'I=2, L=2 (D)'
set output
