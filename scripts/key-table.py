#!/usr/bin/env python3
"""Prints the guide's table of every key, from src/report_keys.def: each key
with the options that write it, its unit and the range its type allows. The
docs test holds doc/admin.md's table (under "Every key") to this output.

usage: key-table.py [SOURCE_DIR]
"""
import os
import re
import sys

RANGES = {
    "text": "text",
    "percent": "0 to 100",
    "u32": "0 to 4294967295",
    "i32": "-2147483648 to 2147483647",
    "u64": "0 to 18446744073709551615",
    "i64": "-9223372036854775808 to 9223372036854775807",
    "u32_or_i32": "-2147483648 to 4294967295",
}


def main():
    source = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    entries = re.findall(r'^(REPORT_KEY|MIG_KEY)\((\w+),\s*(\w+),\s*([\w |]+),\s*"([^"]*)"\)',
                         open(os.path.join(source, "src", "report_keys.def")).read(), re.M)
    print("| key | options | unit | range |")
    print("|---|---|---|---|")
    for macro, key, kind, groups, unit in entries:
        groups = [g.strip() for g in groups.split("|")]
        options = "none" if groups == ["standard"] else " ".join(f"`--{g}`" for g in groups)
        name = f"mig.S.{key}" if macro == "MIG_KEY" else key
        print(f"| `{name}` | {options} | {unit} | {RANGES[kind]} |")


if __name__ == "__main__":
    main()
