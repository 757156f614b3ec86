# The cell model (lines) against typical published curves (points): gnuplot fit.gp
set terminal pngcairo size 1100,760 font ',10'
set output 'fit.png'
set multiplot layout 2,2
set grid
set key left top
set xlabel 'charge put in, % of capacity'
set title 'AA 2000 mAh: voltage at 0.1C and 1C, 20 C air'
set ylabel 'terminal voltage, V'
plot 'fit.csv' index 0 using 1:2 with lines lw 2 lc rgb '#1f77b4' title 'model 0.1C', 'fit.csv' index 1 using 1:2 with points pt 7 lc rgb '#1f77b4' title 'published 0.1C', 'fit.csv' index 2 using 1:2 with lines lw 2 lc rgb '#d62728' title 'model 1C', 'fit.csv' index 3 using 1:2 with points pt 7 lc rgb '#d62728' title 'published 1C'
set title 'AA 2000 mAh: temperature at 0.1C and 1C, 20 C air'
set ylabel 'cell temperature, C'
plot 'fit.csv' index 0 using 1:3 with lines lw 2 lc rgb '#1f77b4' title 'model 0.1C', 'fit.csv' index 1 using 1:3 with points pt 7 lc rgb '#1f77b4' title 'published 0.1C', 'fit.csv' index 2 using 1:3 with lines lw 2 lc rgb '#d62728' title 'model 1C', 'fit.csv' index 3 using 1:3 with points pt 7 lc rgb '#d62728' title 'published 1C'
set title 'AAA 800 mAh: voltage at 0.1C and 1C, 20 C air'
set ylabel 'terminal voltage, V'
plot 'fit.csv' index 4 using 1:2 with lines lw 2 lc rgb '#1f77b4' title 'model 0.1C', 'fit.csv' index 5 using 1:2 with points pt 7 lc rgb '#1f77b4' title 'published 0.1C', 'fit.csv' index 6 using 1:2 with lines lw 2 lc rgb '#d62728' title 'model 1C', 'fit.csv' index 7 using 1:2 with points pt 7 lc rgb '#d62728' title 'published 1C'
set title 'AAA 800 mAh: temperature at 0.1C and 1C, 20 C air'
set ylabel 'cell temperature, C'
plot 'fit.csv' index 4 using 1:3 with lines lw 2 lc rgb '#1f77b4' title 'model 0.1C', 'fit.csv' index 5 using 1:3 with points pt 7 lc rgb '#1f77b4' title 'published 0.1C', 'fit.csv' index 6 using 1:3 with lines lw 2 lc rgb '#d62728' title 'model 1C', 'fit.csv' index 7 using 1:3 with points pt 7 lc rgb '#d62728' title 'published 1C'
unset multiplot
