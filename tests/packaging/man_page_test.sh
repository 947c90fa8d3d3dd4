#!/usr/bin/env bash
# The manual page renders with no warning from groff, nor from mandoc's linter
# where mandoc is installed.
set -euo pipefail
page=$1
warnings=$(groff -man -ww -z "$page" 2>&1)
if [ -n "$warnings" ]; then
    echo "groff: $warnings"
    exit 1
fi
if command -v mandoc >/dev/null; then
    mandoc -T lint -W warning "$page"
fi
# Every key a report can hold is described.
for key in name busId fanspeed clockspeed memfree memused memtotal utilgpu utilmem \
    prevhrsbiteccerror prevhrdbiteccerror sbiteccerror dbiteccerror temperature \
    uuid remappedrowspending remappedrowsfailure retiredpagespending recoveryaction xid \
    xidcount health processes powerdraw powerlimit pstate clockevents slowdown migmode; do
    grep -q "^\.[A-Z]*B.*\b$key\b" "$page" || { echo "no entry for the key $key"; exit 1; }
done
echo "manual page: no warnings, every key described"
