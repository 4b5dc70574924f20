# Energy against distance for pairs of atom kinds, from the table that
# "rnapot --energies" prints. Run by plot_potential.sh:
#   gnuplot -c plot_potential.gp TABLE OUT.png NPAIRS TITLE
set terminal pngcairo size 960,600 font ",12" noenhanced
set output ARG2
set title ARG4
set xlabel "distance (A), bin midpoints"
set ylabel "energy"
set xrange [0:15]
set yrange [-0.025:0.105]
set xtics 1
set grid
set key center right box opaque
set style data linespoints
plot for [i = 2 : int(ARG3) + 1] ARG1 using 1:i lw 2 pt 7 ps 0.8 title columnhead(i), 0 notitle lc "black" dt 2
