#!/usr/bin/env bash
# Soak: a million requests to the agent at 8 simulated GPUs, the clock moving an
# hour every 100,000 requests. Checks that every request got a whole report and
# that resident memory and open descriptors at the end are what they were after
# the first thousand requests; prints those figures. Not part of CI (minutes).
# Usage: scripts/soak.sh [REQUESTS]
set -euo pipefail
cd "$(dirname "$0")/.."
requests=${1:-1000000}
bash scripts/install-deps.sh cmake g++ make faketime libfaketime tzdata
cmake -S . -B build-soak -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-soak -j "$(nproc)" --target gpu_sensor simnvml >/dev/null
faketime_library=$(find /usr/lib -name libfaketime.so.1 -path '*faketime*' | head -1)

work=$(mktemp -d)
trap 'kill "$(cat "$work/pid" 2>/dev/null)" 2>/dev/null || true; rm -rf "$work"' EXIT
for gpu in 0 1 2 3 4 5 6 7; do
    printf 'gpu %d\nname NVIDIA H100 80GB HBM3\nbusid 0000:%02X:00.0\nfanspeed 30\nclock 1980\n' \
        "$gpu" $((0x18 + gpu))
    printf 'memory 85520809984 85000000000 520809984\nutilization 90 40\necc 1\n'
    printf 'eccerrors %d 0\ntemperature 55\n' "$gpu"
done >"$work/scenario"
clock=1796029500 # 2026-11-30 09:05 UTC
echo "$clock" >"$work/clock"
mkfifo "$work/requests" "$work/progress"

# Every report must be begin, 8 GPUs of 14 lines (12 at the first, before any
# GPU is armed), end; the count so far goes to a pipe every 1000 reports (mawk,
# Debian's own awk, reads its input line by line only when told -W interactive).
TZ=UTC LD_LIBRARY_PATH=build-soak/simnvml SIMNVML_SCENARIO="$work/scenario" \
    LD_PRELOAD="$faketime_library" FAKETIME_TIMESTAMP_FILE="$work/clock" FAKETIME_FMT=%s \
    FAKETIME_NO_CACHE=1 sh -c 'echo $$ >"$0" && exec "$1"' "$work/pid" build-soak/gpu_sensor \
    <"$work/requests" 2>"$work/stderr" |
    mawk -W interactive -v progress="$work/progress" '
        $0 == "begin" { lines = 0; inside = 1; next }
        $0 == "end" {
            want = reports == 0 ? 96 : 112
            if (!inside || lines != want) bad++
            reports++; inside = 0
            if (reports % 1000 == 0) { print reports, bad + 0 > progress; fflush(progress) }
            next
        }
        !inside || $0 !~ /^[^:]+:gpu\.[0-7]\.[a-zA-Z]+:/ { bad++ }
        { lines++ }
        END { print reports + 0, bad + 0 > progress }' &
exec 3>"$work/requests"
exec 4<>"$work/progress" # read and write: the open does not wait for awk
done_so_far=0
wait_for() { # reads the counts until N reports are done
    while [ "$done_so_far" -lt "$1" ] && read -r done_so_far bad <&4; do :; done
}
footprint() { # resident kB, open descriptors
    echo "$(awk '/VmRSS/ {print $2}' "/proc/$agent_pid/status") $(ls "/proc/$agent_pid/fd" | wc -l)"
}
lines() { head -c "$1" /dev/zero | tr '\0' '\n' >&3; }

start=$(date +%s)
lines 1000
wait_for 1000
agent_pid=$(cat "$work/pid")
read -r rss_first fds_first <<<"$(footprint)"
sent=1000
while [ "$sent" -lt "$requests" ]; do
    block=$((requests - sent < 10000 ? requests - sent : 10000))
    lines "$block"
    sent=$((sent + block))
    if [ $((sent / 100000)) -gt $(((sent - block) / 100000)) ]; then # each 100,000th passed
        clock=$((clock + 3600))
        echo "$clock" >"$work/clock.new" && mv "$work/clock.new" "$work/clock"
    fi
done
wait_for "$requests"
read -r rss_last fds_last <<<"$(footprint)"
echo quit >&3
exec 3>&-
wait
read -r reports bad <&4 || reports=$done_so_far
seconds=$(($(date +%s) - start))

echo "soak: $requests requests at 8 GPUs over $(((clock - 1796029500) / 3600 + 1)) local hours, $seconds s"
echo "  reports: $reports, malformed: $bad, diagnostics: $(wc -l <"$work/stderr")"
echo "  resident memory: $rss_first kB after 1000 requests, $rss_last kB after $requests"
echo "  open descriptors: $fds_first after 1000 requests, $fds_last after $requests"
[ "$reports" -eq "$requests" ] && [ "$bad" -eq 0 ] && [ ! -s "$work/stderr" ] &&
    [ "$rss_first" -eq "$rss_last" ] && [ "$fds_first" -eq "$fds_last" ]
