#!/usr/bin/env bash
# Counts the library calls of one report at 8 GPUs with every group (the
# built-in simulated GPUs, twice over), and the distinct ones among them: an
# operation, a GPU (or MIG device) and its arguments (the link, the field ids,
# the counter) asked more than once in a report is a call that could have been
# shared. The second report counts: the first also arms and registers.
# usage: calls.sh AGENT SIMNVML_DIR [AGENT_OPTION...]
set -euo pipefail
agent=$1 simnvml=$2
shift 2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
bash "$(dirname "$0")/eight_gpus.sh" >"$work/scenario"
{ printf '\n'; sleep 1.1; printf '\nquit\n'; } |
    SIMNVML_SCENARIO="$work/scenario" SIMNVML_LOG="$work/calls" LD_LIBRARY_PATH="$simnvml" \
        "$agent" --health --use --links --mig --activity "$@" >/dev/null
# The second report's calls: from its device count to the shutdown.
awk '/^nvmlDeviceGetCount_v2/ { n++ } n == 2 && !/^nvmlShutdown|^nvmlGpmSampleFree|^simnvml/' \
    "$work/calls" >"$work/report"
calls=$(wc -l <"$work/report")
distinct=$(sed 's/ rc=-\{0,1\}[0-9]*$//' "$work/report" | sort -u | wc -l)
echo "calls $calls distinct $distinct"
sed 's/ rc=-\{0,1\}[0-9]*$//' "$work/report" | sort | uniq -d -c | sort -rn | head -20
