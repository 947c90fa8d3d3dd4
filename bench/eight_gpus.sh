#!/usr/bin/env bash
# Prints a scenario of 8 simulated GPUs: simnvml's four built-in ones (every
# group's readings, MIG devices, NVLinks of each generation), then the same
# four again as GPUs 4 to 7, after the global lines given as arguments.
# usage: eight_gpus.sh [GLOBAL_LINE...]
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)
builtin=$(sed -n '/^const char default_scenario\[\] =/,/^)";/p' "$source_dir/simnvml/scenario.cpp" |
    sed '1d;$d' | sed '1s/^ *R"(//')
for line in "$@"; do printf '%s\n' "$line"; done
printf '%s\n' "$builtin"
printf '%s\n' "$builtin" | awk '/^gpu [0-9]+$/ { print "gpu " $2 + 4; next } { print }'
