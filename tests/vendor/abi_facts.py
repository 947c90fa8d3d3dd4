#!/usr/bin/env python3
"""abi_facts.py: lists what src/nvml_abi.h declares, for the check against nvml.h.

Reads our declarations (records and their fields, enum types and their values,
handles, constants) and writes facts.inc, one macro line per fact, which
abi_ours.cpp and abi_nvidia.cpp each expand against their own header. So a
record, field or constant added to nvml_abi.h is checked with no list to keep.
Also reads the operation list's symbols and tells which nvml.h does not declare,
or declares deprecated, since a missing declaration would stop the compile of
the operations' check instead of naming itself; and writes operations.inc, the
entries of the list that the operations' check compiles against nvml.h.

With --older, nvml.h is an older release's: what it does not declare yet (a
record, a field, an enum, a constant, an operation) is shown as absent and left
out of the facts, and everything it does declare is compared.

usage: abi_facts.py NVML_ABI_H NVML_OPERATIONS_DEF NVML_H OUT_DIR [--older]
Exits 1, naming each, where a declaration of ours is one it cannot read, or a
symbol or constant of ours is missing from the newest nvml.h.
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

# Records of ours that are the newest version of a record nvml.h keeps one of
# per version, naming the newest by an alias: ours is compared with each
# version nvml.h declares (by the fields that version has, its size shown where
# it is older), not with the alias, which older releases point at an older
# version. "ours": ["NVIDIA's newest", "NVIDIA's older", ...].
RECORD_VERSIONS = {
    "nvmlGpuFabricInfoV_t": ["nvmlGpuFabricInfo_v3_t", "nvmlGpuFabricInfo_v2_t"],
}

# Fields that an older nvml.h declares otherwise, on purpose and with the same
# layout: under another name, or with a type of the same size that the agent
# reads the same way. Where the pattern finds the older declaration in NVIDIA's
# record, the field is compared under the older name, its offset and size
# compared, and such a type shown.
# "record": {"field": (pattern, "the older name", type shown, "why")}.
OLDER_FIELDS = {
    "nvmlGpuFabricInfo_t": {
        "clusterUuid": (r"(?<!unsigned)\s+char\s+clusterUuid\b", "clusterUuid", True,
                        "R535 declares the bytes char; the agent writes them as hex"),
        "cliqueId": (r"\bpartitionId\b", "partitionId", False, "R535's name for the same word"),
    },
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
    """Our declarations: records (kind, name, fields), handles, enums (name,
    values) and constants."""
    text = strip_comments(open(path, encoding="utf-8").read())
    records = [(name, parse_fields(name, body))
               for kind, body, name in re.findall(r"typedef\s+(struct|union)\s*\{(.*?)\}\s*(\w+)\s*;", text, re.S)]
    handles = [name for tag, name in re.findall(r"typedef\s+struct\s+(\w+)\s*\*\s*(\w+)\s*;", text)]
    enums = []
    for tag, body, name in re.findall(r"typedef\s+NVML_ENUM\((\w+)\)\s*\{(.*?)\}\s*(\w+)\s*;", text, re.S):
        values = []
        for value in body.split(","):
            value = value.strip()
            if not value:
                continue
            match = re.fullmatch(r"(\w+)\s*=\s*[^=]+", value)
            if match is None:
                fail(f"{name}: cannot read the value '{value}'")
            values.append(match.group(1))
        enums.append((name, values))
    extents = {extent for _, extent in GROWING_ARRAYS.values()}
    constants = [name for name, rest in re.findall(r"^\s*#\s*define\s+(\w+)(.*)$", text, re.M)
                 if name not in HELPER_MACROS and name not in extents and not rest.startswith("(")]
    return records, handles, enums, constants


def nvidia_record(nvidia, name, seen=()):
    """The body of NVIDIA's record name, following a typedef to another
    name; None where nvml.h does not declare it."""
    match = re.search(rf"\}}\s*{name}\s*;", nvidia)
    if match is not None:
        depth, at = 0, match.start()
        while at >= 0:
            depth += {"}": 1, "{": -1}.get(nvidia[at], 0)
            if depth == 0:
                return nvidia[at:match.start()]
            at -= 1
        return None
    alias = re.search(rf"typedef\s+(?:struct\s+|union\s+)?(\w+)\s+{name}\s*;", nvidia)
    if alias is not None and alias.group(1) not in seen:
        return nvidia_record(nvidia, alias.group(1), seen + (name,))
    return None


def record_facts(nvidia, older, ours, fields, theirs_record, oldest_of_ours, absent):
    """The facts of our record ours against NVIDIA's theirs_record; with
    older, only those of the fields that nvml.h declares."""
    body = nvidia_record(nvidia, theirs_record)
    if body is None:
        absent.append(f"record {theirs_record}" + (f", for {ours}" if theirs_record != ours else "")
                      + ", not in this release")
        return []
    growing, extent = GROWING_ARRAYS.get(ours, (None, None))
    facts = []
    if growing is not None:
        facts += [f"ABI_GROWING_RECORD({ours}, {theirs_record})", f"ABI_SHOWN({extent})"]
    elif oldest_of_ours:
        facts.append(f"ABI_OLDER_RECORD({ours}, {theirs_record})")
    else:
        facts.append(f"ABI_RECORD({ours}, {theirs_record})")
    for field in fields:
        theirs = FIELD_NAMES.get(ours, {}).get(field, field)
        macro = "ABI_GROWING_FIELD" if field == growing else "ABI_FIELD"
        declared = lambda name: re.search(rf"\b{name.split('.')[-1]}\b", body)
        pattern, older_name, type_shown, why = OLDER_FIELDS.get(ours, {}).get(field, ("$^",) * 4)
        if older and re.search(pattern, body):
            print(f"declared otherwise on purpose: {theirs_record}.{older_name} for our {field}: {why}")
            theirs = older_name
            macro = "ABI_FIELD_TYPE_SHOWN" if type_shown else macro
        if (older or oldest_of_ours) and not declared(theirs):
            where = "this release" if not oldest_of_ours else f"the older record {theirs_record}"
            absent.append(f"field {theirs_record}.{theirs}, not in {where}")
            continue
        facts.append(f"{macro}({ours}, {theirs_record}, {field}, {theirs})")
    return facts


def facts_against(nvidia, older, records, handles, enums, constants):
    """Every fact of ours that nvml.h declares; what an older one does not,
    in absent; and the constants and enum values the newest lacks, in missing."""
    facts, absent, missing = [], [], []
    for name, fields in records:
        versions = RECORD_VERSIONS.get(name, [RECORD_NAMES.get(name, name)])
        alias = re.search(rf"typedef\s+(\w+)\s+{name}\s*;", nvidia)
        if name in RECORD_VERSIONS and alias is not None:
            print(f"alias: {name} is {alias.group(1)} in this release: compared as "
                  f"{' and '.join(versions)} instead")
        for n, theirs in enumerate(versions):
            facts += record_facts(nvidia, older, name, fields, theirs, n > 0, absent)
    for name in handles:
        if re.search(rf"typedef\s+struct\s+\w+\s*\*\s*{name}\s*;", nvidia) or not older:
            facts.append(f"ABI_HANDLE({name})")
        else:
            absent.append(f"handle {name}, not in this release")
    names = list(constants)
    for name, values in enums:
        if re.search(rf"\}}\s*{name}\s*;", nvidia) or not older:
            facts.append(f"ABI_ENUM({name})")
        else:
            absent.append(f"enum {name}, not in this release")
        names += values
    for name in names:
        if re.search(rf"\b{name}\b", nvidia):
            facts.append(f"ABI_CONSTANT({name})")
        elif older:
            absent.append(f"constant {name}, not in this release")
        else:
            missing.append(f"constant {name}: declared by us, not in nvml.h")
    return facts, absent, missing


def read_symbols(path):
    text = strip_comments(open(path, encoding="utf-8").read())
    entries = "\n".join(line for line in text.splitlines() if not line.lstrip().startswith("#"))
    symbols = re.findall(r"NVML_(?:LIFECYCLE|OPERATION)\((?:[^,]+,){1,2}\s*(\w+)\s*,", entries)
    symbols += re.findall(r"NVML_FALLBACK\(\s*\w+\s*,\s*(\w+)\s*\)", entries)
    if len(symbols) < 2:
        fail(f"{path}: no operations read")
    return symbols


def read_entries(path):
    """The list's entries, each as written, with the symbol it resolves."""
    text = strip_comments(open(path, encoding="utf-8").read())
    entries = []
    for line in text.splitlines():
        match = re.match(r"\s*NVML_(?:LIFECYCLE|OPERATION)\((?:[^,]+,){1,2}\s*(\w+)\s*,", line)
        fallback = re.match(r"\s*NVML_FALLBACK\(\s*\w+\s*,\s*(\w+)\s*\)", line)
        if match or fallback:
            entries.append(((match or fallback).group(1), line.strip()))
    return entries


def main():
    args = [a for a in sys.argv[1:] if a != "--older"]
    older = "--older" in sys.argv[1:]
    if len(args) != 4:
        fail("usage: abi_facts.py NVML_ABI_H NVML_OPERATIONS_DEF NVML_H OUT_DIR [--older]")
    abi_h, operations_def, nvml_h, out_dir = args
    records, handles, enums, constants = read_ours(abi_h)
    symbols = read_symbols(operations_def)
    nvidia = strip_comments(open(nvml_h, encoding="utf-8", errors="replace").read())
    facts, absent, missing = facts_against(nvidia, older, records, handles, enums, constants)
    declared_symbols = set()
    for symbol in symbols:
        declared = re.search(rf"(DEPRECATED\(([^)]*)\)\s*)?nvmlReturn_t\s+DECLDIR\s+{symbol}\s*\(", nvidia)
        if declared is not None:
            declared_symbols.add(symbol)
        if symbol in REMOVED_SYMBOLS:
            print(f"removed: {symbol}: {REMOVED_SYMBOLS[symbol]}")
        elif declared is None and older:
            absent.append(f"operation {symbol}, not in this release")
        elif declared is None:
            missing.append(f"operation {symbol}: resolved by the agent, not declared in nvml.h")
        elif declared.group(2) is not None and not older:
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
    # The entries this nvml.h declares: an older one lacks some, whose types
    # would not compile against it.
    with open(f"{out_dir}/operations.inc", "w", encoding="utf-8") as out:
        out.write("// Written by abi_facts.py: the entries of src/nvml_operations.def that nvml.h declares.\n")
        for macro, params in (("NVML_LIFECYCLE", "ret, name, params"),
                              ("NVML_OPERATION", "group, ret, name, params, args"),
                              ("NVML_FALLBACK", "name, symbol")):
            out.write(f"#ifndef {macro}\n#define {macro}({params})\n#endif\n")
        for symbol, entry in read_entries(operations_def):
            if symbol in declared_symbols:
                out.write(entry + "\n")
        out.write("#undef NVML_LIFECYCLE\n#undef NVML_OPERATION\n#undef NVML_FALLBACK\n")
    print(f"{len(facts)} facts of nvml_abi.h, {len(symbols)} symbols of nvml_operations.def")
    for line in absent:
        print(f"absent: {line}")
    for line in missing:
        print(f"MISMATCH {line}")
    sys.exit(1 if missing else 0)


if __name__ == "__main__":
    main()
