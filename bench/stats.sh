# shellcheck shell=bash
# Sourced by the benchmarks: medians of their samples.
#   median              the median of the numbers on standard input
#   column_median F C   the median of column C of file F
#   ratio A B           A / B to two places
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
column_median() { awk -v c="$2" '{ print $c }' "$1" | median; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
