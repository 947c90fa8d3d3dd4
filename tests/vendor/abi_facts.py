#!/usr/bin/env python3
"""abi_facts.py: lists what src/nvml_abi.h declares, for the check against nvml.h.

Reads our declarations (records and their fields, enum types and their values,
handles, constants) and writes facts.inc, one macro line per fact, which
abi_ours.cpp and abi_nvidia.cpp each expand against their own header. So a
record, field or constant added to nvml_abi.h is checked with no list to keep.
Also reads the operation list's symbols and tells which nvml.h does not declare,
or declares deprecated, since a missing declaration would stop the compile of
the operations' check instead of naming itself.

usage: abi_facts.py NVML_ABI_H NVML_OPERATIONS_DEF NVML_H OUT_DIR
Exits 1, naming each, where a declaration of ours is one it cannot read, or a
symbol or constant of ours is missing from nvml.h.
"""
import re
import sys

# Our names for NVIDIA's records, where they differ: none today. A record of
# ours named otherwise goes here as "ours": "NVIDIA's".
RECORD_NAMES = {}

# Our fields that NVIDIA nests in an unnamed record of the record's own: ours
# are flat, at the same offsets. "record": {"ours": "NVIDIA's path"}.
FIELD_NAMES = {
    "nvmlGpmMetric_t": {
        "shortName": "metricInfo.shortName",
        "longName": "metricInfo.longName",
        "unit": "metricInfo.unit",
    },
}

# Trailing arrays whose extent nvml.h grows from release to release while the
# record's version stays: the library reads and writes only as many entries as
# the record's count says, so any extent is as good. Their record's size and
# the extent's constant are shown, not compared; the array's offset, element
# size and element type are. "record": ("field", "its extent's constant").
GROWING_ARRAYS = {
    "nvmlGpmMetricsGet_t": ("metrics", "NVML_GPM_METRIC_MAX"),
}

# Symbols the library no longer exports, each with NVIDIA's notice of it. The
# agent may still resolve them for older drivers; their declarations are gone
# from nvml.h, so only their presence here is checked.
REMOVED_SYMBOLS = {}

# Macros of ours that are helpers, not NVML's constants.
HELPER_MACROS = {"NVML_ENUM", "NVML_ALIGNOF"}


def strip_comments(text):
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    return re.sub(r"//[^\n]*", "", text)


def fail(message):
    print(f"abi_facts: {message}", file=sys.stderr)
    sys.exit(1)


def parse_fields(record, body):
    fields = []
    for declaration in body.split(";"):
        declaration = " ".join(declaration.split())
        if not declaration:
            continue
        match = re.fullmatch(r"[A-Za-z_][\w ]*?[\w*]\s*\*?\s*(\w+)(\s*\[[^\]]+\])?", declaration)
        if match is None:
            fail(f"{record}: cannot read the field '{declaration}'")
        fields.append(match.group(1))
    if not fields:
        fail(f"{record}: no fields read")
    return fields


def read_ours(path):
    text = strip_comments(open(path, encoding="utf-8").read())
    facts = []
    names = []  # constants and enum values, to look up in nvml.h
    for kind, body, name in re.findall(r"typedef\s+(struct|union)\s*\{(.*?)\}\s*(\w+)\s*;", text, re.S):
        theirs_record = RECORD_NAMES.get(name, name)
        growing, extent = GROWING_ARRAYS.get(name, (None, None))
        if growing is None:
            facts.append(f"ABI_RECORD({name}, {theirs_record})")
        else:
            facts.append(f"ABI_GROWING_RECORD({name}, {theirs_record})")
            facts.append(f"ABI_SHOWN({extent})")
        for field in parse_fields(name, body):
            theirs = FIELD_NAMES.get(name, {}).get(field, field)
            macro = "ABI_GROWING_FIELD" if field == growing else "ABI_FIELD"
            facts.append(f"{macro}({name}, {theirs_record}, {field}, {theirs})")
    for tag, name in re.findall(r"typedef\s+struct\s+(\w+)\s*\*\s*(\w+)\s*;", text):
        facts.append(f"ABI_HANDLE({name})")
    for tag, body, name in re.findall(r"typedef\s+NVML_ENUM\((\w+)\)\s*\{(.*?)\}\s*(\w+)\s*;", text, re.S):
        facts.append(f"ABI_ENUM({name})")
        for value in body.split(","):
            value = value.strip()
            if not value:
                continue
            match = re.fullmatch(r"(\w+)\s*=\s*[^=]+", value)
            if match is None:
                fail(f"{name}: cannot read the value '{value}'")
            names.append(match.group(1))
    extents = {extent for _, extent in GROWING_ARRAYS.values()}
    for name, rest in re.findall(r"^\s*#\s*define\s+(\w+)(.*)$", text, re.M):
        if name in HELPER_MACROS or name in extents or rest.startswith("("):
            continue
        names.append(name)
    return facts, names


def read_symbols(path):
    text = strip_comments(open(path, encoding="utf-8").read())
    entries = "\n".join(line for line in text.splitlines() if not line.lstrip().startswith("#"))
    symbols = re.findall(r"NVML_(?:LIFECYCLE|OPERATION)\((?:[^,]+,){1,2}\s*(\w+)\s*,", entries)
    symbols += re.findall(r"NVML_FALLBACK\(\s*\w+\s*,\s*(\w+)\s*\)", entries)
    if len(symbols) < 2:
        fail(f"{path}: no operations read")
    return symbols


def main():
    if len(sys.argv) != 5:
        fail("usage: abi_facts.py NVML_ABI_H NVML_OPERATIONS_DEF NVML_H OUT_DIR")
    abi_h, operations_def, nvml_h, out_dir = sys.argv[1:]
    facts, constants = read_ours(abi_h)
    symbols = read_symbols(operations_def)
    nvidia = strip_comments(open(nvml_h, encoding="utf-8", errors="replace").read())
    missing = []
    for name in constants:
        if re.search(rf"\b{name}\b", nvidia):
            facts.append(f"ABI_CONSTANT({name})")
        else:
            missing.append(f"constant {name}: declared by us, not in nvml.h")
    for symbol in symbols:
        declared = re.search(rf"(DEPRECATED\(([^)]*)\)\s*)?nvmlReturn_t\s+DECLDIR\s+{symbol}\s*\(", nvidia)
        if symbol in REMOVED_SYMBOLS:
            print(f"removed: {symbol}: {REMOVED_SYMBOLS[symbol]}")
        elif declared is None:
            missing.append(f"operation {symbol}: resolved by the agent, not declared in nvml.h")
        elif declared.group(2) is not None:
            print(f"deprecated in nvml.h since {declared.group(2)}: {symbol}")
    with open(f"{out_dir}/facts.inc", "w", encoding="utf-8") as out:
        out.write("// Written by abi_facts.py from src/nvml_abi.h.\n")
        out.write("\n".join(facts) + "\n")
    # Where nvml.h makes a name a macro for another symbol (under NVIDIA's switch
    # none should be), the compile of the operations' check stops on it.
    with open(f"{out_dir}/symbols.inc", "w", encoding="utf-8") as out:
        out.write("// Written by abi_facts.py from src/nvml_operations.def.\n")
        for symbol in symbols:
            out.write(f"#ifdef {symbol}\n#error \"{symbol} is a macro in nvml.h, not the library's symbol\"\n#endif\n")
    print(f"{len(facts)} facts of nvml_abi.h, {len(symbols)} symbols of nvml_operations.def")
    for line in missing:
        print(f"MISMATCH {line}")
    sys.exit(1 if missing else 0)


if __name__ == "__main__":
    main()
