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
    coproc AGENT { SIMNVML_SCENARIO="$work/scenario" LD_LIBRARY_PATH="$simnvml" \
        exec "$agent" "$@"; }
    local line times=()
    for ((i = 0; i <= 20; i++)); do
        local started=$(date +%s%N)
        echo >&"${AGENT[1]}"
        while read -r line <&"${AGENT[0]}"; do [ "$line" = end ] && break; done
        [ "$i" -gt 0 ] && times+=($((($(date +%s%N) - started) / 1000)))
    done
    echo quit >&"${AGENT[1]}"
    wait "$AGENT_PID" || true
    printf '%s\n' "${times[@]}" | sort -n | awk '{t[NR] = $1} END {printf "%.1f", t[int((NR + 1) / 2)] / 1000}'
}
sequential=$(median_ms "${every_group[@]}")
side_by_side=$(median_ms "${every_group[@]}" --deadline 10000)
ratio=$(awk -v s="$sequential" -v d="$side_by_side" 'BEGIN {printf "%.3f", d / s}')
echo "report at 8 GPUs, every group, 0.2 ms a call: one after another $sequential ms, side by side (--deadline) $side_by_side ms, ratio $ratio (goal 0.25)"
awk -v r="$ratio" 'BEGIN {exit !(r <= 0.25)}'
