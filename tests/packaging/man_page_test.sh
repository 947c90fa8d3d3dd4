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
# That it describes every key the agent writes, as the administrator's guide
# does, is docs_agree_test.sh's to check.
echo "manual page: no warnings"
