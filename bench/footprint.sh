#!/usr/bin/env bash
# The agent's footprint against the plain C baseline, on constnvml (a library
# that answers at once). Prints each figure and exits non-zero when a goal fails:
#   one write(2) per report (16 GPUs, 63-character host) and one read(2) per line;
#   no heap allocation per report once the first is done;
#   no CPU time and no system call while it waits for a request;
#   peak resident memory (VmHWM) at 64 GPUs at most 1.25 times the baseline's;
#   start-up to the first report at most 1.1 times the baseline's instructions;
#   with every group, --activity included, at 16 GPUs of 7 MIG devices: one
#   write(2) per report, and no heap allocation per report after the first;
#   --activity --mig at 8 GPUs of 7 MIG devices: instructions per report at
#   most the plain baseline's, which makes the same calls;
#   --deadline, every group: one writev(2) per report, no heap allocation per
#   report after the first, and instructions per report at 8 and 64 GPUs at
#   most 1.10 times the agent's without it.
# Usage: bench/footprint.sh BUILD_DIR (a Release build with GPU_SENSOR_BENCHMARKS=ON)
set -euo pipefail
build=$(cd "${1:-build-release}" && pwd)
agent=$build/gpu_sensor
plain=$build/bench/plain_agent
export LD_LIBRARY_PATH=$build/bench/constnvml
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
verdict() { # name, holds (0/1), text
    if [ "$2" -eq 1 ]; then echo "ok    $1: $3"; else echo "FAIL  $1: $3"; failed=1; fi
}

# serve PROGRAM REQUESTS [COMMAND...]: runs COMMAND PROGRAM (or PROGRAM alone),
# with the arguments in program_args, as a host daemon would, one request at a
# time, each answered before the next is sent; runs `on_idle PID` after the
# last report, before "quit".
on_idle() { :; }
program_args=()
serve() {
    local program=$1 requests=$2
    shift 2
    coproc SERVED { exec "$@" "$program" "${program_args[@]}"; }
    local pid=$SERVED_PID line
    for ((i = 0; i < requests; i++)); do
        echo >&"${SERVED[1]}"
        while read -r line <&"${SERVED[0]}"; do [ "$line" = end ] && break; done
    done
    on_idle "$pid"
    echo quit >&"${SERVED[1]}"
    wait "$pid"
}

# Writes and reads, in a UTS namespace with a 63-character host name.
host=$(printf 'n%.0s' {1..63})
export CONSTNVML_DEVICES=16
requests=20
serve "$agent" "$requests" unshare -u sh -c \
    "hostname $host && exec strace -qq -e trace=read,write -e signal=none -o $work/trace \"\$0\""
writes=$(grep -c '^write(1,' "$work/trace" || true)
reads=$(grep -c '^read(0,' "$work/trace" || true)
longest=$(sed -n 's/^write(1,.* = \([0-9]*\)$/\1/p' "$work/trace" | sort -n | tail -1)
verdict "writes" $((writes == requests)) \
    "$writes write(2) calls for $requests reports of 16 GPUs ($longest bytes each, host of ${#host} characters)"
verdict "reads" $((reads == requests + 1)) "$reads read(2) calls for $((requests + 1)) request lines"

# The same with every group, 7 MIG devices a GPU, and a monotonic clock that
# moves a second at each reading, so that --activity writes every line.
every_group=(--health --use --links --mig --activity)
stepping=$build/bench/libstepping_clock.so
export CONSTNVML_MIG_DEVICES=7
LD_PRELOAD=$stepping serve "$agent" "$requests" unshare -u sh -c \
    "hostname $host && exec strace -qq -e trace=read,write -e signal=none -o $work/trace \"\$0\" ${every_group[*]}"
writes=$(grep -c '^write(1,' "$work/trace" || true)
longest=$(sed -n 's/^write(1,.* = \([0-9]*\)$/\1/p' "$work/trace" | sort -n | tail -1)
verdict "writes, every group" $((writes == requests)) \
    "$writes write(2) calls for $requests reports of 16 GPUs with 7 MIG devices each ($longest bytes the longest)"
unset CONSTNVML_MIG_DEVICES

# Heap allocations: the same after 1 report as after 201, not counting those
# of glibc's time-zone set-up inside localtime, which come once per second the
# run spans, not per report (bench/README.md says more).
export CONSTNVML_DEVICES=8
count_allocations() {
    MALLOC_COUNT_FILE=$work/allocations LD_PRELOAD=$build/bench/libmalloc_count.so \
        serve "$agent" "$1" >/dev/null
    cat "$work/allocations"
}
read -r first first_tz <<<"$(count_allocations 1)"
read -r many many_tz <<<"$(count_allocations 201)"
verdict "heap" $((first == many)) \
    "$first allocations after 1 report, $many after 201 (8 GPUs); in localtime: $first_tz and $many_tz"
program_args=("${every_group[@]}")
count_allocations_migs() {
    MALLOC_COUNT_FILE=$work/allocations LD_PRELOAD="$build/bench/libmalloc_count.so $stepping" \
        CONSTNVML_MIG_DEVICES=7 serve "$agent" "$1" >/dev/null
    cat "$work/allocations"
}
read -r first first_tz <<<"$(count_allocations_migs 1)"
read -r many many_tz <<<"$(count_allocations_migs 201)"
verdict "heap, every group" $((first == many)) \
    "$first allocations after 1 report, $many after 201 (8 GPUs with 7 MIG devices each)"
program_args=()

# Waiting: no CPU time, no wake-up (so no system call) in two seconds.
waiting() { # pid: utime+stime, and context switches
    awk '{print $14 + $15}' "/proc/$1/stat"
    awk '/ctxt_switches/ {n += $2} END {print n}' "/proc/$1/status"
}
on_idle() {
    local before after
    before=$(waiting "$1")
    sleep 2
    after=$(waiting "$1")
    idle_syscall=$(cut -d' ' -f1 "/proc/$1/syscall")
    [ "$before" = "$after" ] && idle_same=1 || idle_same=0
    idle_figures="CPU ticks and context switches $(echo $before) before, $(echo $after) after 2 s"
}
serve "$agent" 1
on_idle() { :; }
verdict "idle" "$idle_same" "$idle_figures; blocked in system call $idle_syscall (0 is read)"

# Peak resident memory at 64 GPUs, after 100 reports.
export CONSTNVML_DEVICES=64
peak() {
    on_idle() { awk '/VmHWM/ {print $2}' "/proc/$1/status" >"$work/peak"; }
    serve "$1" 100 >/dev/null
    on_idle() { :; }
    cat "$work/peak"
}
agent_kb=$(peak "$agent")
plain_kb=$(peak "$plain")
ratio=$(awk -v a="$agent_kb" -v p="$plain_kb" 'BEGIN {printf "%.3f", a / p}')
holds=$(awk -v r="$ratio" 'BEGIN {print (r <= 1.25)}')
verdict "memory" "$holds" "VmHWM $agent_kb kB against the baseline's $plain_kb kB at 64 GPUs: ratio $ratio (goal 1.25)"

# Start-up: exec to the first complete report, counted by callgrind.
export CONSTNVML_DEVICES=8
instructions() {
    printf '\n' | valgrind --tool=callgrind --callgrind-out-file="$work/callgrind" "$1" 2>&1 >/dev/null |
        sed -n 's/.*Collected : \([0-9]*\).*/\1/p'
}
agent_ir=$(instructions "$agent")
plain_ir=$(instructions "$plain")
ratio=$(awk -v a="$agent_ir" -v p="$plain_ir" 'BEGIN {printf "%.3f", a / p}')
holds=$(awk -v r="$ratio" 'BEGIN {print (r <= 1.1)}')
verdict "start-up" "$holds" "$agent_ir instructions against the baseline's $plain_ir for start and one report of 8 GPUs: ratio $ratio (goal 1.1)"

# Instructions per report under --activity --mig, 8 GPUs of 7 MIG devices,
# each its own GPU instance, against the baseline making the same calls:
# callgrind's count for 101 reports less that for 1, over 100.
per_report() { # program, arguments...
    local program=$1 one many
    shift
    run_reports() {
        printf "%${1}s" | tr ' ' '\n' | { cat; echo quit; } |
            LD_PRELOAD=$stepping CONSTNVML_MIG_DEVICES=${per_report_migs:-7} valgrind --tool=callgrind \
                --callgrind-out-file="$work/callgrind" "$program" "${@:2}" 2>&1 >/dev/null |
            sed -n 's/.*Collected : \([0-9]*\).*/\1/p'
    }
    one=$(run_reports 1 "$@")
    many=$(run_reports 101 "$@")
    echo $(((many - one) / 100))
}
agent_ir=$(per_report "$agent" --activity --mig)
plain_ir=$(per_report "$plain" --activity --mig)
every_ir=$(per_report "$agent" "${every_group[@]}")
ratio=$(awk -v a="$agent_ir" -v p="$plain_ir" 'BEGIN {printf "%.3f", a / p}')
holds=$(awk -v r="$ratio" 'BEGIN {print (r <= 1.0)}')
verdict "activity instructions" "$holds" "$agent_ir a report with --activity --mig against the baseline's $plain_ir at 8 GPUs of 7 MIG devices: ratio $ratio (goal 1.00); with every group $every_ir"

# Instructions per report that --links adds, 8 GPUs of 18 NVLinks each,
# Hopper's per-link error counters (72 calls a GPU), against what the
# baseline's same calls add to its own standard report (whose cost the timing
# goal above holds); and the heap after 1 report and after 201.
per_report_migs=0
agent_ir=$(per_report "$agent" --links)
plain_ir=$(per_report "$plain" --links)
agent_base=$(per_report "$agent")
plain_base=$(per_report "$plain")
ratio=$(awk -v a="$agent_ir" -v p="$plain_ir" -v ab="$agent_base" -v pb="$plain_base" \
    'BEGIN {printf "%.3f", (a - ab) / (p - pb)}')
whole=$(awk -v a="$agent_ir" -v p="$plain_ir" 'BEGIN {printf "%.3f", a / p}')
holds=$(awk -v r="$ratio" 'BEGIN {print (r <= 1.0)}')
verdict "links instructions" "$holds" "--links adds $((agent_ir - agent_base)) a report to the agent's $agent_base, the baseline's same calls $((plain_ir - plain_base)) to its $plain_base, at 8 GPUs of 18 NVLinks: ratio $ratio (goal 1.00); whole reports $agent_ir against $plain_ir, $whole"
program_args=(--links)
read -r first first_tz <<<"$(count_allocations 1)"
read -r many many_tz <<<"$(count_allocations 201)"
verdict "heap, --links" $((first == many)) \
    "$first allocations after 1 report, $many after 201 (8 GPUs of 18 NVLinks)"
program_args=()

# --deadline: the GPUs read side by side, every group. One writev(2) per
# report; the heap after 1 report and after 201; instructions per report
# against the same agent without it, at 8 and 64 GPUs (callgrind counts
# every thread's; the hand-offs' futex calls are the kernel's).
deadline=(--deadline 10000)
export CONSTNVML_DEVICES=16
LD_PRELOAD=$stepping serve "$agent" "$requests" unshare -u sh -c \
    "hostname $host && exec strace -f -qq -e trace=write,writev -e signal=none -o $work/trace \"\$0\" ${every_group[*]} ${deadline[*]}"
writes=$(grep -c 'writev(1,' "$work/trace" || true)
others=$(grep -c 'write(1,' "$work/trace" || true)
verdict "writes, --deadline" $((writes == requests && others == 0)) \
    "$writes writev(2) and $others write(2) calls for $requests reports of 16 GPUs with every group"
export CONSTNVML_DEVICES=8
program_args=("${every_group[@]}" "${deadline[@]}")
read -r first first_tz <<<"$(count_allocations 1)"
read -r many many_tz <<<"$(count_allocations 201)"
verdict "heap, --deadline" $((first == many)) \
    "$first allocations after 1 report, $many after 201 (8 GPUs, every group)"
program_args=()
per_report_migs=0
for gpus in 8 64; do
    export CONSTNVML_DEVICES=$gpus
    alone=$(per_report "$agent" "${every_group[@]}")
    side=$(per_report "$agent" "${every_group[@]}" "${deadline[@]}")
    ratio=$(awk -v a="$side" -v p="$alone" 'BEGIN {printf "%.3f", a / p}')
    holds=$(awk -v r="$ratio" 'BEGIN {print (r <= 1.10)}')
    verdict "--deadline instructions, $gpus GPUs" "$holds" \
        "$side a report with every group and --deadline against $alone without: ratio $ratio (goal 1.10)"
done

exit "$failed"
