#!/usr/bin/env bash
# The wall time of a report at 8 GPUs with every group, each library call
# taking 0.2 ms (simnvml's latency 200, as a real board's 0.1 to 0.4 ms), read
# one after another and, with --deadline, side by side: the median of 20
# reports after the first, and their ratio. The goal: side by side at most a
# quarter of one after another.
# usage: wall_time.sh AGENT SIMNVML_DIR
set -euo pipefail
agent=$1 simnvml=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
bash "$(dirname "$0")/eight_gpus.sh" "latency 200" >"$work/scenario"
every_group=(--health --use --links --mig --activity)

median_ms() { # agent arguments: the median ms of 20 reports after the first
    SIMNVML_SCENARIO="$work/scenario" LD_LIBRARY_PATH="$simnvml" python3 - "$agent" "$@" <<'PY'
import os, subprocess, sys, time
# Read in large pieces: a shell's read, a byte at a time, would cost more
# than the report.
agent = subprocess.Popen(sys.argv[1:], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
times = []
for i in range(21):
    started = time.monotonic()
    os.write(agent.stdin.fileno(), b"\n")
    got = b""
    while not got.endswith(b"\nend\n"):
        got += os.read(agent.stdout.fileno(), 1 << 20)
    if i > 0:
        times.append(time.monotonic() - started)
os.write(agent.stdin.fileno(), b"quit\n")
agent.wait()
times.sort()
print("%.1f" % (times[len(times) // 2] * 1000))
PY
}
sequential=$(median_ms "${every_group[@]}")
side_by_side=$(median_ms "${every_group[@]}" --deadline 10000)
ratio=$(awk -v s="$sequential" -v d="$side_by_side" 'BEGIN {printf "%.3f", d / s}')
echo "report at 8 GPUs, every group, 0.2 ms a call: one after another $sequential ms, side by side (--deadline) $side_by_side ms, ratio $ratio (goal 0.25)"
awk -v r="$ratio" 'BEGIN {exit !(r <= 0.25)}'
