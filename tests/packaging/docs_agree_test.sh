#!/usr/bin/env bash
# The manual page and the administrator's guide name the same options and exit
# statuses, and each describes the keys of the agent's list, src/report_keys.def;
# and those are the keys the agent writes: every key of every group, from two
# reports of the built-in simulated GPUs with every option, a Volta board's
# retired pages, a GB200's rack position and a GPU stalled past --deadline.
# usage: docs_agree_test.sh SOURCE_DIR AGENT SIMNVML_DIR
set -euo pipefail
src=$1 agent=$2 simnvml=$3
page=$src/doc/gpu_sensor.8
guide=$src/doc/admin.md
failed=0

sorted() { tr ' ' '\n' | sed '/^$/d' | LC_ALL=C sort -u | tr '\n' ' '; }

# The agent's list of keys: a GPU's, and a MIG device's after mig.SLOT.
listed_keys=$(sed -n 's/^REPORT_KEY(\([A-Za-z0-9]*\),.*/\1/p' "$src/src/report_keys.def" | sorted)
listed_mig_keys=$(sed -n 's/^MIG_KEY(\([A-Za-z0-9]*\),.*/\1/p' "$src/src/report_keys.def" | sorted)

# Keys: the man page's tagged paragraphs (.TP, then .B or .BR naming them) in
# the sections that list the lines; the guide's table rows under "The readings".
# migdevices, the MIG group's line of the GPU, stands in the text of its section.
page_keys=$(awk '/^\.SH/ { in_lines = ($2 == "REPORT" || $2 == "HEALTH" || $2 == "USE" || $2 == "LINK" || $2 == "ACTIVITY"); in_mig = ($2 == "MIG") }
    in_mig && /\.migdevices:/ { print "migdevices" }
    in_lines && tagged && /^\.BR? / { for (i = 2; i <= NF; i++) { w = $i; gsub(/[",]/, "", w);
        if (w ~ /^[A-Za-z][A-Za-z0-9]*$/) print w } }
    { tagged = ($0 == ".TP") }' "$page" | sorted)
guide_keys=$(awk '/^## / { in_readings = ($0 == "## The readings") }
    /^###? / { in_mig = ($0 ~ /^### The MIG group/) } in_mig { in_readings = 0 }
    in_readings && /^\| `/ { split($0, cell, "|"); n = split(cell[2], words, "`");
        for (i = 2; i <= n; i += 2) print words[i] }
    in_mig && /`gpu\.N\.migdevices`/ { print "migdevices" }' "$guide" | sorted)
# A MIG device's keys, after mig.SLOT.: the man page's MIG READINGS, the
# guide's MIG table.
page_mig_keys=$(awk '/^\.SH/ { in_mig = ($2 == "MIG") }
    in_mig && tagged && /^\.BR? / { for (i = 2; i <= NF; i++) { w = $i; gsub(/[",]/, "", w);
        if (w ~ /^[A-Za-z][A-Za-z0-9]*$/) print w } }
    { tagged = ($0 == ".TP") }' "$page" | sorted)
guide_mig_keys=$(awk '/^###? / { in_mig = ($0 ~ /^### The MIG group/) }
    in_mig && /^\| `/ { split($0, cell, "|"); n = split(cell[2], words, "`");
        for (i = 2; i <= n; i += 2) print words[i] }' "$guide" | sorted)
# The built-in GPUs carry every reading of every group: two reports, so that
# the account's previous-hour lines, the Xid lines and the activity over the
# 1.1 s between them (the group writes no interval under 1 s) are there.
standard_output=$({ printf '\n'; sleep 1.1; printf '\nquit\n'; } |
    env -u SIMNVML_SCENARIO LD_LIBRARY_PATH="$simnvml" "$agent" --health --use --links --mig --activity)
mig_output=$standard_output
# Retired pages are a reading of boards before Ampere, which the built-in GPUs are not.
volta_scenario=$(mktemp)
trap 'rm -f "$volta_scenario"' EXIT
printf 'gpu 0\nname Tesla V100-SXM2-16GB\nretiredpagespending 0\n' >"$volta_scenario"
standard_output+=$'\n'$(printf '\nquit\n' | SIMNVML_SCENARIO="$volta_scenario" \
    LD_LIBRARY_PATH="$simnvml" "$agent" --health)
# The rack position is a reading of Blackwell boards, which the built-in GPUs are not.
printf 'gpu 0\nname NVIDIA GB200\nplatform 3 1 0 2 5\nplatformserial 1821324000123\n' >"$volta_scenario"
standard_output+=$'\n'$(printf '\nquit\n' | SIMNVML_SCENARIO="$volta_scenario" \
    LD_LIBRARY_PATH="$simnvml" "$agent" --links)
# A GPU stalled: --deadline, and a name query that takes longer.
printf 'hang nvmlDeviceGetName 0 300\ngpu 0\nname NVIDIA H100 80GB HBM3\n' >"$volta_scenario"
standard_output+=$'\n'$(printf '\nquit\n' | SIMNVML_SCENARIO="$volta_scenario" \
    LD_LIBRARY_PATH="$simnvml" "$agent" --deadline 100)
agent_keys=$(printf '%s\n%s\n' "$standard_output" "$mig_output" |
    sed -n 's/^[^:]*:gpu\.[0-9]*\.\([A-Za-z0-9]*\):.*/\1/p' | sorted)
agent_mig_keys=$(printf '%s\n' "$mig_output" |
    sed -n 's/^[^:]*:gpu\.[0-9]*\.mig\.[0-9]*\.\([A-Za-z0-9]*\):.*/\1/p' | sorted)

# Options: the man page's OPTIONS section, the guide's options table.
page_options=$(awk '/^\.SH/ { in_options = ($2 == "OPTIONS") }
    in_options && /^\.B \\-\\-/ { o = $2; gsub(/\\/, "", o); print o }' "$page" | sorted)
guide_options=$(awk '/^\| `--/ { split($0, cell, "`"); print cell[2] }' "$guide" | sorted)

# Exit statuses: the man page's EXIT STATUS section, the guide's table.
page_statuses=$(awk '/^\.SH/ { in_status = ($2 == "EXIT") }
    in_status && /^\.B [0-9]+$/ { print $2 }' "$page" | sorted)
guide_statuses=$(awk '/^\| exit status/ { in_table = 1; next } in_table && /^\| [0-9]+ / { print $2 }
    in_table && !/^\|/ { in_table = 0 }' "$guide" | sorted)

same() {
    if [ "$2" != "$3" ]; then
        echo "$1 differ:"
        echo "  $4: $2"
        echo "  $5: $3"
        failed=1
    fi
}
[ -n "$listed_keys" ] && [ -n "$listed_mig_keys" ] && [ -n "$page_options" ] && [ -n "$page_statuses" ] ||
    { echo "nothing read: listed keys '$listed_keys', options '$page_options', statuses '$page_statuses'"; exit 1; }
same keys "$listed_keys" "$agent_keys" "the list holds" "the agent writes"
same keys "$listed_keys" "$page_keys" "the list holds" "the manual page describes"
same keys "$listed_keys" "$guide_keys" "the list holds" "the guide describes"
same "MIG device keys" "$listed_mig_keys" "$agent_mig_keys" "the list holds" "the agent writes"
same "MIG device keys" "$listed_mig_keys" "$page_mig_keys" "the list holds" "the manual page describes"
same "MIG device keys" "$listed_mig_keys" "$guide_mig_keys" "the list holds" "the guide describes"
same options "$page_options" "$guide_options" "the manual page" "the guide"
same "exit statuses" "$page_statuses" "$guide_statuses" "the manual page" "the guide"

# Every option the docs name is one the agent takes: not "usage", status 0.
for option in $page_options; do
    value=()
    [ "$option" = --host ] && value=(node17) # the options that take a value
    [ "$option" = --deadline ] && value=(1000)
    errors=$(printf 'quit\n' | env -u SIMNVML_SCENARIO LD_LIBRARY_PATH="$simnvml" \
        "$agent" "$option" "${value[@]}" 2>&1 >/dev/null) || { echo "$option: status $?"; failed=1; }
    [ "$errors" = "" ] || { echo "$option: $errors"; failed=1; }
done
# The guide's calls per report: the built-in GPUs' call log, the first report
# and the second, 1.1 s later, counted again for each row.
calls_of() { # the second report's key lines and calls, the first's calls
    local log out
    log=$(mktemp)
    out=$({ printf '\n'; sleep 1.1; printf '\nquit\n'; } |
        env -u SIMNVML_SCENARIO SIMNVML_LOG="$log" LD_LIBRARY_PATH="$simnvml" "$agent" "$@" 2>/dev/null)
    printf '%s\n' "$out" | awk '/^begin/ {r++} r == 2 && /:gpu\./ {n++} END {printf "%d ", n}'
    # From each report's count query on; what quit asks is no report's.
    awk '/^nvmlDeviceGetCount_v2/ {r++}
        r && !/^(nvmlShutdown|nvmlEventSetFree|nvmlGpmSampleFree|simnvml unloaded)/ {n[r]++}
        END {print n[2] + 0, n[1] + 0}' "$log"
    rm -f "$log"
}
calls_table=$(awk '/^### Calls per report/ {on = 1; next} on && /^#/ {on = 0}
    on && /^\| [^-o]/ { split($0, cell, "|"); o = cell[2]; gsub(/[ `]/, "", o);
        print o, cell[3] + 0, cell[4] + 0, cell[5] + 0 }' "$guide")
[ -n "$calls_table" ] || { echo "the guide has no table of calls per report"; failed=1; }
while read -r row lines calls first; do
    case "$row" in
    none) args=() ;;
    everygroup) args=(--health --use --links --mig --activity) ;;
    --deadline*) args=(--deadline "${row#--deadline}") ;;
    *) args=("$row") ;;
    esac
    counted=$(calls_of "${args[@]}")
    [ "$counted" = "$lines $calls $first" ] ||
        { echo "lines and calls per report, $row: the guide says $lines, $calls and $first, the agent $counted"; failed=1; }
done <<<"$calls_table"

# The guide's table of every key, as the list gives it.
guide_table=$(awk '/^## Every key/ {on = 1; next} on && /^#/ {on = 0} on && /^\|/' "$guide")
[ "$guide_table" = "$(python3 "$src/scripts/key-table.py" "$src")" ] ||
    { echo "the guide's table of every key is not the list's: run scripts/key-table.py"; failed=1; }

[ $failed -eq 0 ] && echo "the manual page and the guide agree: $(echo $listed_keys | wc -w) keys, options $page_options, exit statuses $page_statuses"
exit $failed
