#!/usr/bin/env bash
# Builds in Release, times one report of the agent against the plain baseline at
# 1, 8, 64 and 1024 GPUs, checks the ratios, draws the plot, and runs the
# footprint checks. Exits non-zero when a goal fails. Not part of CI: a shared
# machine's timings are no test. The figures and the plot go into the build
# folder; with --update they also replace bench/cost.dat and bench/cost.svg,
# the copies the README shows.
set -euo pipefail
update=0
[ "${1:-}" = --update ] && update=1
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh cmake g++ make libbenchmark-dev strace valgrind gnuplot-nox util-linux
build=build-release
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DGPU_SENSOR_BENCHMARKS=ON >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null

# One CPU, many short repetitions in random order, the fastest of each kept:
# the steadiest figure a shared machine gives.
table=$build/cost.dat # with the plot drawn from it
taskset -c "$(($(nproc) - 1))" "$build/bench/report_bench" --benchmark_repetitions=20 \
    --benchmark_min_time=0.02 --benchmark_enable_random_interleaving=true \
    --benchmark_report_aggregates_only=true 2>&1 >/dev/null |
    tee "$build/report_bench.txt" | awk 'found && NF == 5; /^gpus agent_ns/ {found = 1} /^$/ {found = 0}' >"$table"

echo "time per report, agent against the plain baseline (fastest of 20 runs):"
awk '!/^#/ {printf "  %5d GPUs: agent %10.0f ns, plain %10.0f ns, ratio %.3f, agent %.0f ns per GPU\n", $1, $2, $3, $4, $5}' "$table"
failed=0
awk '!/^#/ && $4 > 1.05 {exit 1}' "$table" && echo "ok    ratio agent/plain at most 1.05 at every GPU count" ||
    { echo "FAIL  ratio agent/plain above 1.05"; failed=1; }
awk 'found && NF == 5 {printf "  each group at %d GPUs: report %.0f ns, with --health %.0f ns (%.2f times), with --use %.0f ns (%.2f times), with --links %.0f ns (%.2f times)\n", $1, $2, $3, $3 / $2, $4, $4 / $2, $5, $5 / $2; found = 0} /^group_gpus/ {found = 1}' \
    "$build/report_bench.txt"
awk 'found && NF == 4 {printf "  --mig at %d GPUs, 7 MIG devices each: agent %.0f ns, plain loop %.0f ns, ratio %.3f\n", $1, $2, $3, $4; if ($4 > 1.05) bad = 1}
    /^mig_gpus/ {found = 1} END {exit bad}' "$build/report_bench.txt" &&
    echo "ok    --mig ratio agent/plain loop at most 1.05" ||
    { echo "FAIL  --mig ratio agent/plain loop above 1.05"; failed=1; }
flat=$(awk '$1 == 8 {e = $5} $1 == 1024 {t = $5} END {printf "%.3f", t / e}' "$table")
awk -v f="$flat" 'BEGIN {exit !(f <= 1.2)}' && echo "ok    cost per GPU, 1024 against 8 GPUs: $flat (goal 1.2)" ||
    { echo "FAIL  cost per GPU, 1024 against 8 GPUs: $flat (goal 1.2)"; failed=1; }

{
    echo "# gpus agent_ns plain_ns ratio agent_ns_per_gpu, $(date +%F), bash bench/run.sh"
    cat "$table"
} >"$table.new" && mv "$table.new" "$table"
gnuplot <<PLOT
set terminal svg size 640,420 dynamic font "sans,12" noenhanced
set output "$build/cost.svg"
set xrange [0.8:1400]
set title "gpu_sensor: time per report (constnvml, reports to /dev/null)"
set logscale xy
set xlabel "GPUs"
set ylabel "time per report (ns)"
set xtics (1, 8, 64, 1024)
set key top left
set grid
plot "$table" using 1:2 with linespoints title "agent", \
     "$table" using 1:3 with linespoints dashtype 2 title "plain C baseline"
PLOT
if [ $update -eq 1 ]; then
    cp "$table" bench/cost.dat
    cp "$build/cost.svg" bench/cost.svg
    echo "plot: bench/cost.svg (and its figures, bench/cost.dat)"
else
    echo "plot: $build/cost.svg (bench/run.sh --update puts it in bench/)"
fi

echo "footprint, agent against the plain C baseline:"
bash bench/footprint.sh "$build" || failed=1
exit "$failed"
