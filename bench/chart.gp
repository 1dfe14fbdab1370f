# Draws the benchmark's results (bench/run writes them): bars of the main run's medians and the
# fresh install's time against the file count of the scaling run, each when its file is there.
# Usage: gnuplot -e "dir='build/bench-results'" bench/chart.gp   (writes dir/bench.svg)
bars = dir.'/bench.tsv'
scale = dir.'/scale.tsv'
have_bars = system('test -s '.bars.' && echo 1 || echo 0') + 0
have_scale = system('grep -qv "^#" '.scale.' 2>/dev/null && echo 1 || echo 0') + 0
if (!have_bars && !have_scale) exit

set terminal svg size (have_bars && have_scale ? 1100 : 560),440 dynamic font 'sans,11'
set output dir.'/bench.svg'
set multiplot layout 1,(have_bars && have_scale ? 2 : 1)
set grid ytics
set key top left

if (have_bars) {
    set title 'Installation benchmark (median seconds, log scale)'
    set logscale y
    set yrange [0.05:*]
    set style fill solid 0.85 border -1
    set boxwidth 0.7
    set xtics rotate by -35 nomirror noenhanced
    set ylabel 'seconds'
    plot bars using 0:2:xtic(1) with boxes lc rgb '#3d6fa8' notitle, \
         bars using 0:2:(sprintf('%.2f', $2)) with labels offset 0,0.7 font ',9' notitle
    unset logscale y
    unset xtics
    set xtics
    set yrange [*:*]
}
if (have_scale) {
    set title 'Fresh install against the number of files'
    set xlabel 'files fetched'
    set ylabel 'seconds'
    set xtics norotate
    set yrange [0:*]
    set xrange [0:*]
    plot scale using 2:3 with linespoints lw 2 pt 7 lc rgb '#3d6fa8' title 'fresh', \
         scale using 2:4 with lines dt 2 lc rgb '#999999' title 'floor (requests x delay / 16)', \
         scale using 2:3:1 with labels offset 0,1 font ',9' notitle
}
unset multiplot
